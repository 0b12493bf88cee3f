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

IComponent& ComponentMap::get_component(std::type_index type, std::uint32_t index) const
{
    if (!has_component(type, index))
    {
        throw missing(type, index);
    }
    return *components_.at(type)[index];
}

bool ComponentMap::has_component(std::type_index type, std::uint32_t index) const
{
    const auto found = components_.find(type);
    return found != components_.end() && found->second.size() > index;
}

void ComponentMap::add_component(std::type_index type, std::unique_ptr<IComponent> component)
{
    if (!component)
    {
        throw std::invalid_argument("Cannot add a missing component of type " + component_type_name(type));
    }
    components_[type].push_back(std::move(component));
}

void ComponentMap::remove_last_component(std::type_index type)
{
    const auto found = components_.find(type);
    if (found != components_.end() && !found->second.empty())
    {
        found->second.pop_back();
    }
}

void ComponentMap::remove_components(std::type_index type)
{
    components_[type].clear();
}

void ComponentMap::remove_component_at(std::type_index type, std::uint32_t index)
{
    if (!has_component(type, index))
    {
        throw missing(type, index);
    }
    auto& list = components_.at(type);
    list.erase(list.begin() + index);
}

void ComponentMap::clear()
{
    // Types stay known with empty lists, like remove_components does for one type.
    for (auto& entry : components_)
    {
        entry.second.clear();
    }
}

std::uint32_t ComponentMap::component_count() const
{
    std::size_t count = 0;
    for (const auto& entry : components_)
    {
        count += entry.second.size();
    }
    return static_cast<std::uint32_t>(count);
}

const ComponentList& ComponentMap::components_of(std::type_index type) const
{
    const auto found = components_.find(type);
    return found == components_.end() ? empty_list() : found->second;
}

std::unique_ptr<IComponentMap> make_component_map()
{
    return std::make_unique<ComponentMap>();
}

void add_component(IComponentMap& map, std::unique_ptr<IComponent> component)
{
    if (component)
    {
        const std::type_index type(typeid(*component));
        map.add_component(type, std::move(component));
    }
}

} // namespace Quorvane::Wrapper
