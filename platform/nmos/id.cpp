#include "nmos/id.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cpprest/asyncrt_utils.h>
#include <mutex>
#include <stdexcept>
#include <string>

namespace nmos
{

namespace
{
bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Strict 8-4-4-4-12 text, with or without braces around it; the generator of the uuid library
// accepts more (missing hyphens, trailing garbage in some versions), which would let a mistyped
// seed silently give a different id space.
bool is_uuid_text(const std::string& text)
{
    std::string body = text;
    if (body.size() == 38 && body.front() == '{' && body.back() == '}')
    {
        body = body.substr(1, 36);
    }
    if (body.size() != 36)
    {
        return false;
    }
    for (std::size_t i = 0; i < body.size(); ++i)
    {
        const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_position ? body[i] != '-' : !is_hex_digit(body[i]))
        {
            return false;
        }
    }
    return true;
}

id to_id(const boost::uuids::uuid& uuid)
{
    // uuid_io writes lower-case hexadecimal digits
    return utility::conversions::to_string_t(boost::uuids::to_string(uuid));
}
} // namespace

id make_id()
{
    // The random generator is not safe to share between threads without a guard.
    static std::mutex mutex;
    static boost::uuids::random_generator generator;
    std::lock_guard<std::mutex> lock(mutex);
    return to_id(generator());
}

id make_repeatable_id(const id& seed, const utility::string_t& name)
{
    const std::string seed_utf8 = utility::conversions::to_utf8string(seed);
    if (!is_uuid_text(seed_utf8))
    {
        throw std::invalid_argument("invalid id seed, not a UUID: \"" + seed_utf8 + "\"");
    }
    const boost::uuids::uuid namespace_uuid = boost::uuids::string_generator()(seed_utf8);
    const std::string name_utf8 = utility::conversions::to_utf8string(name);
    boost::uuids::name_generator_sha1 generator(namespace_uuid);
    return to_id(generator(name_utf8.data(), name_utf8.size()));
}

} // namespace nmos
