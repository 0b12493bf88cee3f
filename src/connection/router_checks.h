#pragma once

// Small checks shared by the command router's operations.

#include "connection/CommandRouterExceptions.h"

#include <cpprest/asyncrt_utils.h>
#include <cpprest/details/basic_types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvane::halvistra::router_checks
{

// The kit's resource type names, as the exceptions carry them.
inline const utility::string_t& receiver_type()
{
    static const utility::string_t type = utility::conversions::to_string_t(std::string("receiver"));
    return type;
}

inline const utility::string_t& sender_type()
{
    static const utility::string_t type = utility::conversions::to_string_t(std::string("sender"));
    return type;
}

// A request must give exactly the stream's number of legs.
inline void check_leg_count(std::size_t given, std::uint32_t leg_count, const utility::string_t& id,
                            const utility::string_t& type)
{
    if (given != leg_count)
    {
        throw UnexpectedLegCountException(static_cast<int>(leg_count), static_cast<int>(given), id, type);
    }
}

// The stream states keep two legs, of which the first leg_count belong to the stream.
inline void check_leg_index(std::size_t leg, std::uint32_t leg_count)
{
    if (leg >= leg_count || leg >= 2)
    {
        throw std::out_of_range("Invalid leg index");
    }
}

} // namespace quorvane::halvistra::router_checks
