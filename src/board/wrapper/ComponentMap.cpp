/*
 * Keeps a board's components in one list per type and owns them. Look-ups go through find, which
 * leaves the map unchanged, while entry_of adds an entry for a type it does not find. Entries are
 * not removed once made, so a known type may have an empty list, and callers of find check both
 * for null and for the size. Nothing here locks, so threads that share a map while it changes must
 * synchronize themselves.
 */
#include "board/wrapper/ComponentMap.h"

#include "board/wrapper/ApiException.h"

#include <cstdlib>
#include <stdexcept>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace Quorvane::Wrapper
{

namespace
{

// components_of returns a reference, so the empty result needs an object that outlives the call.
const ComponentList& empty_list()
{
    static const ComponentList empty;
    return empty;
}

UnavailableResource missing(std::type_index type, std::uint32_t index)
{
    return UnavailableResource(component_type_name(type) + " at index " + std::to_string(index) +
                               " does not exist");
}

} // namespace

std::string component_type_name(std::type_index type)
{
#if defined(__GNUG__)
    // The compiler's own type names are mangled; a message a person reads wants the C++ name.
    int status = 0;
    // With no buffer passed in, the function allocates the result with malloc, hence std::free
    // rather than delete.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr)
    {
        std::string name(demangled);
        std::free(demangled);
        return name;
    }
    std::free(demangled);
#endif
    return type.name();
}

const ComponentMap::Entry* ComponentMap::find(std::type_index type) const
{
    // Compares addresses, not text, so a miss here is not final and the second pass must follow.
    const char* name = type.name();
    for (const Entry& entry : entries_)
    {
        if (entry.name == name)
        {
            return &entry;
        }
    }
    // The same type may reach us with another copy of its type information (from another shared
    // object); the type's own comparison decides then.
    for (const Entry& entry : entries_)
    {
        if (entry.type == type)
        {
            return &entry;
        }
    }
    return nullptr;
}

ComponentMap::Entry* ComponentMap::find(std::type_index type)
{
    // The cast to const selects the other overload; without it this function would call itself
    // forever. Dropping const again is allowed because the map itself is not const here.
    return const_cast<Entry*>(static_cast<const ComponentMap&>(*this).find(type));
}

ComponentMap::Entry& ComponentMap::entry_of(std::type_index type)
{
    if (Entry* found = find(type))
    {
        return *found;
    }
    entries_.push_back(Entry{type, type.name(), {}});
    return entries_.back();
}

IComponent& ComponentMap::get_component(std::type_index type, std::uint32_t index) const
{
    const Entry* found = find(type);
    // With two components, indexes 0 and 1 pass and index 2 throws.
    if (found == nullptr || found->components.size() <= index)
    {
        throw missing(type, index);
    }
    return *found->components[index];
}

bool ComponentMap::has_component(std::type_index type, std::uint32_t index) const
{
    const Entry* found = find(type);
    return found != nullptr && found->components.size() > index;
}

void ComponentMap::add_component(std::type_index type, std::unique_ptr<IComponent> component)
{
    // Refusing null here lets get_component dereference a stored pointer without a check.
    if (!component)
    {
        throw std::invalid_argument("Cannot add a missing component of type " + component_type_name(type));
    }
    entry_of(type).components.push_back(std::move(component));
}

void ComponentMap::remove_last_component(std::type_index type)
{
    Entry* found = find(type);
    if (found != nullptr && !found->components.empty())
    {
        found->components.pop_back();
    }
}

void ComponentMap::remove_components(std::type_index type)
{
    // Uses entry_of, so even a type never seen before becomes known, with an empty list.
    entry_of(type).components.clear();
}

void ComponentMap::remove_component_at(std::type_index type, std::uint32_t index)
{
    Entry* found = find(type);
    if (found == nullptr || found->components.size() <= index)
    {
        throw missing(type, index);
    }
    // Destroys the component. Removing index 1 of A, B, C leaves C at index 1, so indexes kept by
    // callers go stale.
    found->components.erase(found->components.begin() + index);
}

void ComponentMap::clear()
{
    // Types stay known with empty lists, like remove_components does for one type.
    for (Entry& entry : entries_)
    {
        entry.components.clear();
    }
}

std::uint32_t ComponentMap::component_count() const
{
    std::size_t count = 0;
    for (const Entry& entry : entries_)
    {
        count += entry.components.size();
    }
    return static_cast<std::uint32_t>(count);
}

const ComponentList& ComponentMap::components_of(std::type_index type) const
{
    const Entry* found = find(type);
    // The reference follows later changes to a known type. For an unknown type it stays on the
    // shared empty list, even if that type is added afterwards.
    return found == nullptr ? empty_list() : found->components;
}

std::unique_ptr<IComponentMap> make_component_map()
{
    return std::make_unique<ComponentMap>();
}

void add_component(IComponentMap& map, std::unique_ptr<IComponent> component)
{
    if (component)
    {
        // The type has to be read before the move: afterwards the pointer is null, and typeid on
        // it would throw std::bad_typeid.
        const std::type_index type(typeid(*component));
        map.add_component(type, std::move(component));
    }
}

} // namespace Quorvane::Wrapper
