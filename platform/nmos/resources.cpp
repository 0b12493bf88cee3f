#include "nmos/resources.h"

#include <cpprest/asyncrt_utils.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace nmos
{

namespace
{
const utility::string_t version_key = utility::conversions::to_string_t("version");
const utility::string_t node_id_key = utility::conversions::to_string_t("node_id");
const utility::string_t device_id_key = utility::conversions::to_string_t("device_id");

// The type a resource of the given type registers under, or an empty type.
nmos::type super_resource_type(const nmos::type& type)
{
    if (type == types::device)
    {
        return types::node;
    }
    if (type == types::source || type == types::flow || type == types::sender || type == types::receiver)
    {
        return types::device;
    }
    return {};
}

std::optional<utility::string_t> version_of(const web::json::value& data)
{
    if (data.is_object() && data.has_field(version_key) && data.at(version_key).is_string())
    {
        return data.at(version_key).as_string();
    }
    return std::nullopt;
}

void stamp_version(web::json::value& data, const tai& stamp)
{
    if (data.is_object() && data.has_field(version_key))
    {
        data[version_key] = web::json::value::string(make_version(stamp));
    }
}

// Whether candidate may register under the resource super.
bool belongs_under(const resource& candidate, const resource& super)
{
    return super_resource_type(candidate.type) == super.type && super_resource_id(candidate) == super.id &&
           candidate.id != super.id;
}
} // namespace

nmos::id super_resource_id(const resource& resource)
{
    const auto super_type = super_resource_type(resource.type);
    if (super_type == nmos::type{} || !resource.data.is_object())
    {
        return {};
    }
    const auto& key = super_type == types::node ? node_id_key : device_id_key;
    if (resource.data.has_field(key) && resource.data.at(key).is_string())
    {
        return resource.data.at(key).as_string();
    }
    return {};
}

std::uint64_t change_count(const resources& resources, const nmos::type& type)
{
    const auto found = resources.changes.find(type);
    return found == resources.changes.end() ? 0 : found->second;
}

void resources::clear()
{
    for (const auto& resource : *this)
    {
        ++changes[resource.type];
    }
    resource_container::clear();
}

resources::iterator find_resource(resources& resources, const id& id)
{
    const auto& by_id = resources.get<tags::id>();
    const auto found = by_id.find(id);
    return found == by_id.end() ? resources.end() : resources.project<0>(found);
}

resources::const_iterator find_resource(const resources& resources, const id& id)
{
    const auto& by_id = resources.get<tags::id>();
    const auto found = by_id.find(id);
    return found == by_id.end() ? resources.end() : resources.project<0>(found);
}

std::pair<resources::iterator, bool> insert_resource(resources& resources, resource&& resource,
                                                     bool join_sub_resources)
{
    if (resource.id.empty())
    {
        throw std::invalid_argument("insert_resource: the resource has no id");
    }
    auto& by_id = resources.get<tags::id>();
    const auto present = by_id.find(resource.id);
    if (present != by_id.end())
    {
        return {resources.project<0>(present), false};
    }

    const tai stamp = strictly_increasing_update();
    resource.created = stamp;
    resource.updated = stamp;
    resource.health = stamp.seconds;
    stamp_version(resource.data, stamp);

    if (join_sub_resources)
    {
        for (const auto& other : resources)
        {
            if (belongs_under(other, resource))
            {
                resource.sub_resources.insert(other.id);
            }
        }
    }

    const nmos::id id = resource.id;
    const auto inserted = resources.push_back(std::move(resource));
    ++resources.changes[inserted.first->type];

    const auto super = by_id.find(super_resource_id(*inserted.first));
    if (super != by_id.end() && belongs_under(*inserted.first, *super))
    {
        by_id.modify(super,
                     [&](nmos::resource& r)
                     {
                         r.sub_resources.insert(id);
                         r.updated = strictly_increasing_update();
                     });
    }
    return inserted;
}

namespace
{
// Stamps data that takes the place of a resource's data whose version was previous_version: its
// "version" member (when it has one) and the returned stamp become the later of the version the
// new data wrote and the next strictly increasing instant.
tai stamp_replacement(web::json::value& data, const std::optional<utility::string_t>& previous_version)
{
    tai candidate = tai_now();
    const auto written_version = version_of(data);
    if (written_version && written_version != previous_version)
    {
        try
        {
            candidate = parse_version(*written_version);
        }
        catch (const std::invalid_argument&)
        {
            // an unreadable version is replaced by the stamp below
        }
    }
    const tai stamp = strictly_increasing_update(candidate);
    stamp_version(data, stamp);
    return stamp;
}
} // namespace

bool modify_resource(resources& resources, const id& id, const std::function<void(resource&)>& change)
{
    auto& by_id = resources.get<tags::id>();
    const auto found = by_id.find(id);
    if (found == by_id.end())
    {
        return false;
    }

    // The change works on a copy, so that one that throws half-way leaves nothing half done.
    resource changed = *found;
    const auto previous_version = version_of(changed.data);
    change(changed);
    if (changed.id != id)
    {
        throw std::logic_error("modify_resource: the change altered the id of resource " +
                               utility::conversions::to_utf8string(id));
    }
    changed.updated = stamp_replacement(changed.data, previous_version);

    by_id.modify(found, [&](resource& r) { r = std::move(changed); });
    ++resources.changes[found->type];
    return true;
}

bool replace_resource_data(resources& resources, const id& id, web::json::value data)
{
    auto& by_id = resources.get<tags::id>();
    const auto found = by_id.find(id);
    if (found == by_id.end())
    {
        return false;
    }
    // Everything that may throw happens before the resource is touched; moving the data in cannot.
    const tai stamp = stamp_replacement(data, version_of(found->data));
    by_id.modify(found,
                 [&](resource& r)
                 {
                     r.data = std::move(data);
                     r.updated = stamp;
                 });
    ++resources.changes[found->type];
    return true;
}

std::size_t erase_resource(resources& resources, const id& id, bool permanent)
{
    if (!permanent)
    {
        throw std::invalid_argument("erase_resource: only permanent erasure is supported");
    }
    auto& by_id = resources.get<tags::id>();
    auto found = by_id.find(id);
    if (found == by_id.end())
    {
        return 0;
    }

    std::size_t erased = 0;
    const auto sub_resources = found->sub_resources;
    for (const auto& sub_resource : sub_resources)
    {
        erased += erase_resource(resources, sub_resource, true);
    }

    // iterators of the other elements stay valid, but look it up again rather than rely on that
    found = by_id.find(id);
    const nmos::id super_id = super_resource_id(*found);
    ++resources.changes[found->type];
    by_id.erase(found);
    ++erased;

    const auto super = by_id.find(super_id);
    if (super != by_id.end() && super->sub_resources.count(id) != 0)
    {
        by_id.modify(super,
                     [&](resource& r)
                     {
                         r.sub_resources.erase(id);
                         r.updated = strictly_increasing_update();
                     });
    }
    return erased;
}

std::shared_ptr<const std::string> data_text(const resource& resource)
{
    // Readers under a shared lock may race to fill the cache: each pointer is read and replaced
    // atomically, and a text is only ever used with the stamp it was made for.
    auto cached = std::atomic_load(&resource.text_cache);
    if (!cached || cached->updated != resource.updated)
    {
        auto made = std::make_shared<data_text_cache>();
        made->updated = resource.updated;
        made->text = utility::conversions::to_utf8string(resource.data.serialize());
        cached = made;
        std::atomic_store(&resource.text_cache, cached);
    }
    // Shares the cache's ownership, so the text outlives a later replacement of the cache.
    return std::shared_ptr<const std::string>(cached, &cached->text);
}

} // namespace nmos
