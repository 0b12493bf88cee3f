/*
 * Converts rationals to and from JSON objects, with both directions sharing one pair of member
 * keys.
 */
#include "nmos/rational.h"

#include <cpprest/asyncrt_utils.h>

namespace nmos
{

namespace
{
const utility::string_t numerator_key = utility::conversions::to_string_t("numerator");
const utility::string_t denominator_key = utility::conversions::to_string_t("denominator");
} // namespace

web::json::value make_rational(const rational& value)
{
    web::json::value result = web::json::value::object();
    result[numerator_key] = web::json::value::number(value.numerator());
    // Written even when it is 1, so a rate of 25 becomes 25 over 1.
    result[denominator_key] = web::json::value::number(value.denominator());
    return result;
}

rational parse_rational(const web::json::value& value)
{
    const std::int64_t numerator = value.at(numerator_key).as_number().to_int64();
    const std::int64_t denominator =
        value.has_field(denominator_key) ? value.at(denominator_key).as_number().to_int64() : 1;
    // The constructor normalises: 50/-2 becomes -25/1, so writing the result back need not
    // reproduce the input.
    return rational(numerator, denominator);
}

} // namespace nmos
