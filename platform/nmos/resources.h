#pragma once

#include "nmos/resource.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace nmos
{

namespace tags
{
struct id;
} // namespace tags

struct id_hash
{
    std::size_t operator()(const nmos::id& id) const { return std::hash<nmos::id>()(id); }
};

typedef boost::multi_index_container<
    resource, boost::multi_index::indexed_by<
                  boost::multi_index::sequenced<>,
                  boost::multi_index::hashed_unique<
                      boost::multi_index::tag<tags::id>,
                      boost::multi_index::member<resource, nmos::id, &resource::id>, id_hash>>>
    resource_container;

// A set of resources keyed by id. Iteration (the default index) runs in insertion order; look-up by
// id goes through find_resource or the index tagged tags::id. Elements are const: change them only
// through insert_resource, modify_resource and erase_resource, which keep the version stamps and
// the change counts right.
struct resources : resource_container
{
    // How many times insert_resource, modify_resource and erase_resource have inserted, changed or
    // erased a resource of each type in this set (a type never changed is absent). A reader that
    // only needs to know whether a type changed compares these instead of every resource.
    std::map<nmos::type, std::uint64_t> changes;

    // Empties the set, counting a change of every type it held (the container's own clear would
    // leave the counts as they were).
    void clear();
};

// The change count of a type in the set (see resources::changes).
std::uint64_t change_count(const resources& resources, const nmos::type& type);

// The resource with this id, or end().
resources::iterator find_resource(resources& resources, const id& id);
resources::const_iterator find_resource(const resources& resources, const id& id);

// Inserts the resource unless its id is already present, in which case nothing changes and the
// result is the present resource with false. On success the resource is stamped (created, updated,
// health, and the data's "version" member when it has one), registered under its super-resource
// (a device under its node, a source, flow, sender or receiver under its device) when that is in
// the set, and the super-resource's updated stamp is renewed. With join_sub_resources, resources
// already in the set that name this one as their super-resource are registered under it too.
// Throws std::invalid_argument when the resource has an empty id.
std::pair<resources::iterator, bool> insert_resource(resources& resources, resource&& resource,
                                                     bool join_sub_resources = false);

// Runs the change on a copy of the resource and, when it returns, puts the copy in place stamped
// with a new version: the data's "version" member (when it has one) and the updated stamp become
// the later of the version the change wrote and the next strictly increasing instant, so versions
// never go back or repeat. An exception from the change leaves the resource as it was and passes
// on. The change must not alter the id (std::logic_error). Returns false, changing nothing, when
// the id is not in the set.
bool modify_resource(resources& resources, const id& id, const std::function<void(resource&)>& change);

// Puts the data in place of the resource's data, stamped as modify_resource stamps it, without
// copying the data it replaces (for a change that makes the whole document anew). Returns false,
// changing nothing, when the id is not in the set.
bool replace_resource_data(resources& resources, const id& id, web::json::value data);

// Erases the resource and, first, recursively, every resource registered under it; the resource is
// also unregistered from its super-resource. Returns the number of resources erased: 0 when the id
// is not in the set. This model keeps no record of erased resources, so only permanent erasure is
// offered; permanent = false throws std::invalid_argument.
std::size_t erase_resource(resources& resources, const id& id, bool permanent = true);

// The UTF-8 JSON text of the data of a resource held in a set. It is made once per change of the
// resource (its updated stamp, which insert_resource and modify_resource renew) and then shared by
// every reader, so that a document served again and again is serialized once. Safe for readers
// that hold the model's read lock at the same time.
std::shared_ptr<const std::string> data_text(const resource& resource);

// The id of the resource that this one registers under, from its type and data ("node_id" of a
// device, "device_id" of a source, flow, sender or receiver), or an empty id.
nmos::id super_resource_id(const resource& resource);

} // namespace nmos
