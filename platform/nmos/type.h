#pragma once

#include <cpprest/asyncrt_utils.h>
#include <cpprest/details/basic_types.h>

namespace nmos
{

// The kind of a resource, by its IS-04 type name ("node", "device", ...). Connection (IS-05)
// resources take the type of the sender or receiver they belong to.
struct type
{
    utility::string_t name;

    type() = default;
    explicit type(utility::string_t name) : name(std::move(name)) {}
    explicit type(const char* name) : name(utility::conversions::to_string_t(name)) {}

    friend bool operator==(const type& lhs, const type& rhs) { return lhs.name == rhs.name; }
    friend bool operator!=(const type& lhs, const type& rhs) { return lhs.name != rhs.name; }
    friend bool operator<(const type& lhs, const type& rhs) { return lhs.name < rhs.name; }
};

namespace types
{
const type node{"node"};
const type device{"device"};
const type source{"source"};
const type flow{"flow"};
const type sender{"sender"};
const type receiver{"receiver"};
} // namespace types

// The API version a resource's data follows, e.g. "v1.3".
struct api_version
{
    utility::string_t name;

    api_version() = default;
    explicit api_version(const char* name) : name(utility::conversions::to_string_t(name)) {}

    friend bool operator==(const api_version& lhs, const api_version& rhs) { return lhs.name == rhs.name; }
    friend bool operator!=(const api_version& lhs, const api_version& rhs) { return lhs.name != rhs.name; }
};

namespace is04_versions
{
const api_version v1_3{"v1.3"};
} // namespace is04_versions

namespace is05_versions
{
const api_version v1_1{"v1.1"};
} // namespace is05_versions

} // namespace nmos
