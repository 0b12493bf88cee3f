#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace nmos
{
namespace http
{

// A GET that did not give a usable answer; the text names the URL and the reason.
class client_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct get_result
{
    std::string content_type;
    std::string body;
};

// Fetches an "http://" URL with one GET (no redirects followed), bounded in time and size: the whole
// exchange must end within the timeout and the body must not exceed max_body_bytes. Only a 200
// answer counts. Throws client_error otherwise (other schemes included: this client speaks plain
// HTTP only).
get_result get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body_bytes);

} // namespace http
} // namespace nmos
