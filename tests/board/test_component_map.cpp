/*
 * Checks how a map of components keyed by type and index stores, finds and destroys what it owns.
 * The fixture hands it components that write their id into a shared vector on destruction, so a
 * test can compare what is left in the map with what has died, and in which order. Ids are only
 * labels for telling components apart; lookups go by type and position.
 */
#include "board/wrapper/ApiException.h"
#include "board/wrapper/ComponentMap.h"
#include "board/wrapper/IpComponents.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using namespace Quorvane::Wrapper;

// Components that report their own destruction, so that the tests see what the map destroyed.
struct Tracked : IComponent
{
    Tracked(int id, std::vector<int>* destroyed) : id(id), destroyed(destroyed) {}
    ~Tracked() override { destroyed->push_back(id); }
    int id;
    std::vector<int>* destroyed;
};

// Derives from Tracked without changing it, so the tests have a second type key. A lookup for
// Tracked must not find these, although they are Tracked objects by inheritance.
struct OtherTracked : Tracked
{
    using Tracked::Tracked;
};

class ComponentMapTest : public ::testing::Test
{
protected:
    void add(int id) { map->add_component(typeid(Tracked), std::make_unique<Tracked>(id, &destroyed)); }
    void add_other(int id)
    {
        map->add_component(typeid(OtherTracked), std::make_unique<OtherTracked>(id, &destroyed));
    }
    int id_at(std::uint32_t index) const { return get_component<Tracked>(*map, index).id; }

    // Must stay declared before the map: members are destroyed in reverse order, and components
    // still in the map write to this vector as they die.
    std::vector<int> destroyed;
    std::unique_ptr<IComponentMap> map = make_component_map();
};

TEST_F(ComponentMapTest, MissingComponentThrowsUnavailableResourceNamingTypeAndIndex)
{
    try
    {
        map->get_component(typeid(BoardComponents::Ip), 0);
        FAIL() << "expected UnavailableResource";
    }
    catch (const UnavailableResource& e)
    {
        EXPECT_STREQ("Quorvane::Wrapper::BoardComponents::Ip at index 0 does not exist", e.what());
        EXPECT_EQ(5, e.code);
        EXPECT_TRUE(e.last_error.empty());
    }
}

TEST_F(ComponentMapTest, IndexesCountWithinTheirTypeInInsertionOrder)
{
    // Tracked gets 10 and 11 at indexes 0 and 1, while 20 takes index 0 of OtherTracked, so the
    // insertion between them leaves no gap.
    add(10);
    add_other(20);
    add(11);

    EXPECT_TRUE(map->has_component(typeid(Tracked), 1));
    EXPECT_FALSE(map->has_component(typeid(Tracked), 2)) << "an index equal to the count is past the end";
    EXPECT_FALSE(map->has_component(typeid(OtherTracked), 1));
    EXPECT_EQ(10, id_at(0));
    EXPECT_EQ(11, id_at(1));
    EXPECT_EQ(3u, map->component_count());
    EXPECT_EQ(2u, map->components_of(typeid(Tracked)).size());
    EXPECT_THROW(map->get_component(typeid(Tracked), 2), UnavailableResource);
}

TEST_F(ComponentMapTest, ComponentsOfAnAbsentTypeIsEmpty)
{
    EXPECT_TRUE(map->components_of(typeid(Tracked)).empty());
    EXPECT_EQ(0u, map->component_count());
}

TEST_F(ComponentMapTest, RemoveLastDestroysOnlyTheLast)
{
    add(1);
    add(2);
    map->remove_last_component(typeid(Tracked));

    EXPECT_EQ(std::vector<int>{2}, destroyed);
    EXPECT_EQ(1u, map->component_count());
    EXPECT_EQ(1, id_at(0));

    // Nothing left of an unknown or emptied type: the call must not touch anything.
    map->remove_last_component(typeid(OtherTracked));
    // This call takes the remaining id 1; the next one finds the type emptied and adds nothing to
    // the list.
    map->remove_last_component(typeid(Tracked));
    map->remove_last_component(typeid(Tracked));
    EXPECT_EQ((std::vector<int>{2, 1}), destroyed);
}

TEST_F(ComponentMapTest, RemoveComponentAtShiftsLaterOnesDown)
{
    add(1);
    add(2);
    add(3);
    map->remove_component_at(typeid(Tracked), 1);

    EXPECT_EQ(std::vector<int>{2}, destroyed);
    EXPECT_EQ(1, id_at(0));
    EXPECT_EQ(3, id_at(1));
    EXPECT_FALSE(map->has_component(typeid(Tracked), 2));
}

TEST_F(ComponentMapTest, RemoveComponentAtRefusesAMissingComponent)
{
    add(1);
    // With one component stored, index 1 equals the count. Unlike remove_last_component, which
    // ignores an absent component, removal by index throws.
    EXPECT_THROW(map->remove_component_at(typeid(Tracked), 1), UnavailableResource);
    EXPECT_THROW(map->remove_component_at(typeid(OtherTracked), 0), UnavailableResource);
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(1u, map->component_count());
}

TEST_F(ComponentMapTest, RemoveComponentsAndClearDestroyEverythingOfTheirScope)
{
    add(1);
    add(2);
    add_other(3);

    map->remove_components(typeid(Tracked));
    // Within one type the destruction order is checked too: first added, first destroyed.
    EXPECT_EQ((std::vector<int>{1, 2}), destroyed);
    EXPECT_TRUE(map->components_of(typeid(Tracked)).empty());
    EXPECT_EQ(1u, map->component_count());

    add(4);
    map->clear();
    EXPECT_EQ(0u, map->component_count());
    // Ids 1 and 2 went with remove_components, 3 and 4 with clear.
    EXPECT_EQ(4u, destroyed.size());
}

TEST_F(ComponentMapTest, DestroyingTheMapDestroysItsComponents)
{
    add(1);
    add_other(2);
    map.reset();
    EXPECT_EQ(2u, destroyed.size());
}

TEST_F(ComponentMapTest, AddComponentRefusesAnEmptyPointer)
{
    EXPECT_THROW(map->add_component(typeid(Tracked), nullptr), std::invalid_argument);
    EXPECT_EQ(0u, map->component_count());
}

TEST_F(ComponentMapTest, FreeAddUsesTheDynamicType)
{
    // The static type is IComponent, so the key can only come from the object itself.
    std::unique_ptr<IComponent> component = std::make_unique<OtherTracked>(7, &destroyed);
    add_component(*map, std::move(component));
    EXPECT_TRUE(map->has_component(typeid(OtherTracked), 0));
    EXPECT_FALSE(map->has_component(typeid(Tracked), 0));
}

} // namespace
