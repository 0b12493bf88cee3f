#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace Quorvane::Wrapper
{

// Base of every part of a board that the wrapper describes.
class IComponent
{
public:
    virtual ~IComponent() = default;
};

using ComponentList = std::vector<std::unique_ptr<IComponent>>;

// The components of one board (or of one component), by type and, within a type, by index in
// the order they were added. The map owns them.
class IComponentMap
{
public:
    virtual ~IComponentMap() = default;

    // Throws UnavailableResource "<type> at index <n> does not exist" when there is none.
    virtual IComponent& get_component(std::type_index type, std::uint32_t index) const = 0;
    virtual bool has_component(std::type_index type, std::uint32_t index) const = 0;
    virtual void add_component(std::type_index type, std::unique_ptr<IComponent> component) = 0;
    // The caller makes sure the type has at least one component.
    virtual void remove_last_component(std::type_index type) = 0;
    // Leaves the type in the map with no component.
    virtual void remove_components(std::type_index type) = 0;
    // Throws UnavailableResource like get_component; later components move down one place.
    virtual void remove_component_at(std::type_index type, std::uint32_t index) = 0;
    virtual void clear() = 0;
    virtual std::uint32_t component_count() const = 0;
    // An empty list for a type the map has never held.
    virtual const ComponentList& components_of(std::type_index type) const = 0;
};

class ComponentMap : public IComponentMap
{
public:
    IComponent& get_component(std::type_index type, std::uint32_t index) const override;
    bool has_component(std::type_index type, std::uint32_t index) const override;
    void add_component(std::type_index type, std::unique_ptr<IComponent> component) override;
    void remove_last_component(std::type_index type) override;
    void remove_components(std::type_index type) override;
    void remove_component_at(std::type_index type, std::uint32_t index) override;
    void clear() override;
    std::uint32_t component_count() const override;
    const ComponentList& components_of(std::type_index type) const override;

private:
    struct Entry
    {
        std::type_index type;
        // The type's name as its type information holds it: the same pointer for every look-up of
        // the type from this program, so a look-up compares pointers and hashes nothing.
        const char* name;
        ComponentList components;
    };

    const Entry* find(std::type_index type) const;
    Entry* find(std::type_index type);
    Entry& entry_of(std::type_index type);

    // A board has a few dozen types at most, and the board calls look them up all the time: a
    // short list read in order beats hashing the type's name. A deque leaves every list where it
    // is when a type is added, so a list that components_of handed out stays valid.
    std::deque<Entry> entries_;
};

std::unique_ptr<IComponentMap> make_component_map();

// The readable name of a component type, as the messages of the wrapper print it.
std::string component_type_name(std::type_index type);

// Typed access for the callers that know what they look for.
template <class T>
T& get_component(const IComponentMap& map, std::uint32_t index)
{
    return static_cast<T&>(map.get_component(typeid(T), index));
}

template <class T>
bool has_component(const IComponentMap& map, std::uint32_t index)
{
    return map.has_component(typeid(T), index);
}

// Adds the component under its own (dynamic) type.
void add_component(IComponentMap& map, std::unique_ptr<IComponent> component);

} // namespace Quorvane::Wrapper
