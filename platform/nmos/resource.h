#pragma once

#include "nmos/id.h"
#include "nmos/tai.h"
#include "nmos/type.h"

#include <cpprest/json.h>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace nmos
{

// Seconds (TAI) of the last sign of life of a resource; the node model sets it when the resource
// is inserted.
typedef std::int64_t health;

// The JSON text of a resource's data as it stood at one change stamp.
struct data_text_cache
{
    tai updated;
    std::string text;
};

// One resource of the node model: the IS-04 or IS-05 document with its bookkeeping.
struct resource
{
    resource() = default;
    resource(api_version version, nmos::type type, web::json::value data, nmos::id id)
        : version(std::move(version)), type(std::move(type)), data(std::move(data)), id(std::move(id))
    {
    }

    // The API version the data follows (IS-04 "v1.3", IS-05 "v1.1").
    api_version version;
    nmos::type type;
    // The document as served; for IS-04 resources its "version" member is the resource version.
    web::json::value data;
    nmos::id id;

    // Ids of the resources registered under this one (a node's devices, a device's sources, flows,
    // senders and receivers); erasing this resource erases them first.
    std::set<nmos::id> sub_resources;

    // Change stamps within the model, from nmos::strictly_increasing_update: when the resource was
    // inserted, and when it or its set of sub-resources last changed.
    tai created;
    tai updated;

    nmos::health health = 0;

    // The text that data_text (resources.h) made last; only that function reads or writes it.
    mutable std::shared_ptr<const data_text_cache> text_cache;
};

} // namespace nmos
