#pragma once

#include <boost/rational.hpp>
#include <cpprest/json.h>
#include <cstdint>

namespace nmos
{

// Grain rates and sample rates. boost::rational keeps the value reduced to lowest terms and throws
// boost::bad_rational ("bad rational: zero denominator") for a zero denominator.
typedef boost::rational<std::int64_t> rational;

// {"numerator": n, "denominator": d}
web::json::value make_rational(const rational& value);

// Reads {"numerator": n, "denominator": d}; the denominator defaults to 1 as in the IS-04 schemas.
// Throws web::json::json_exception when the members are missing or not integers, and
// boost::bad_rational for a zero denominator.
rational parse_rational(const web::json::value& value);

} // namespace nmos
