#pragma once

#include "nmos/rational.h"

#include <cpprest/json.h>
#include <cstdint>
#include <optional>
#include <vector>

namespace nmos
{

// Constraints of receiver capabilities ("caps" "constraint_sets"). Each holds "enum" when allowed
// values are given, and "minimum" / "maximum" (or "pattern") when given; nothing else.
web::json::value make_caps_integer_constraint(const std::vector<std::int64_t>& enum_values,
                                              std::optional<std::int64_t> minimum = std::nullopt,
                                              std::optional<std::int64_t> maximum = std::nullopt);

web::json::value make_caps_rational_constraint(const std::vector<rational>& enum_values,
                                               std::optional<rational> minimum = std::nullopt,
                                               std::optional<rational> maximum = std::nullopt);

// An empty pattern is left out.
web::json::value make_caps_string_constraint(const std::vector<utility::string_t>& enum_values,
                                             const utility::string_t& pattern = {});

} // namespace nmos
