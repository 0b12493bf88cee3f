/*
 * Builds the JSON objects that describe which integer, rational or string values a receiver
 * capability allows. The three public functions share one template, which decides what members to
 * write, and each passes it a converter from its own value type to JSON.
 */
#include "nmos/capabilities.h"

#include <cpprest/asyncrt_utils.h>

namespace nmos
{

namespace
{
// These keys are built during static initialization, so static initializers in other source files
// must not call the functions below.
const utility::string_t enum_key = utility::conversions::to_string_t("enum");
const utility::string_t minimum_key = utility::conversions::to_string_t("minimum");
const utility::string_t maximum_key = utility::conversions::to_string_t("maximum");
const utility::string_t pattern_key = utility::conversions::to_string_t("pattern");

// Calls convert on each allowed value and each bound present, so all of them get the same JSON
// form.
template <typename Value, typename Convert>
web::json::value make_constraint(const std::vector<Value>& enum_values, const std::optional<Value>& minimum,
                                 const std::optional<Value>& maximum, Convert convert)
{
    // Starting from an object makes a call without any limits return {} rather than null.
    web::json::value constraint = web::json::value::object();
    if (!enum_values.empty())
    {
        web::json::value values = web::json::value::array();
        for (std::size_t i = 0; i < enum_values.size(); ++i)
        {
            // Assigning one past the end grows a cpprest array, so the order of the input is kept.
            values[i] = convert(enum_values[i]);
        }
        constraint[enum_key] = values;
    }
    // Tests presence, not value: a minimum of 0 with a maximum of 60 gives
    // {"minimum":0,"maximum":60}.
    if (minimum)
    {
        constraint[minimum_key] = convert(*minimum);
    }
    if (maximum)
    {
        constraint[maximum_key] = convert(*maximum);
    }
    return constraint;
}
} // namespace

web::json::value make_caps_integer_constraint(const std::vector<std::int64_t>& enum_values,
                                              std::optional<std::int64_t> minimum,
                                              std::optional<std::int64_t> maximum)
{
    return make_constraint(enum_values, minimum, maximum,
                           [](std::int64_t value) { return web::json::value::number(value); });
}

web::json::value make_caps_rational_constraint(const std::vector<rational>& enum_values,
                                               std::optional<rational> minimum,
                                               std::optional<rational> maximum)
{
    return make_constraint(enum_values, minimum, maximum,
                           [](const rational& value) { return make_rational(value); });
}

web::json::value make_caps_string_constraint(const std::vector<utility::string_t>& enum_values,
                                             const utility::string_t& pattern)
{
    // The type is spelled out because it cannot be deduced through std::nullopt.
    web::json::value constraint = make_constraint<utility::string_t>(
        enum_values, std::nullopt, std::nullopt,
        [](const utility::string_t& value) { return web::json::value::string(value); });
    // Added to the same object, so a pattern can stand beside an enum.
    if (!pattern.empty())
    {
        constraint[pattern_key] = web::json::value::string(pattern);
    }
    return constraint;
}

} // namespace nmos
