#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
    // Why, in the coarse terms that may be told to whoever asked for the URL: the text may say more
    // of what was found at the address than they should learn.
    enum class failure
    {
        bad_url,   // not a URL this client fetches (the text says why)
        timeout,   // no complete answer within the time
        refused,   // no connection, a broken one, no name resolution, or an answer other than 200
        too_large, // the answer is larger than allowed
    };

    explicit client_error(const std::string& what, failure why = failure::refused)
        : std::runtime_error(what), why_(why)
    {
    }

    failure why() const { return why_; }

private:
    failure why_;
};

struct get_result
{
    std::string content_type;
    std::string body;
};

class fetch_stop;

// Fetches an "http://" URL with one GET (no redirects followed), bounded in time and size: the whole
// exchange, the lookup of a host name included, must end within the timeout and the body must not
// exceed max_body_bytes. Only a 200 answer counts. Throws client_error otherwise (other schemes
// included: this client speaks plain HTTP only). A fetch ended through `stop` fails as a timeout.
get_result get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body_bytes,
               fetch_stop* stop = nullptr);

// Ends fetches before their time is up, from any thread: whoever runs fetches on its threads can
// stop without waiting for them. Once requested, the fetches under way end at once and later ones
// fail at once.
class fetch_stop
{
public:
    void request();

private:
    friend get_result get(const std::string&, std::chrono::milliseconds, std::size_t, fetch_stop*);

    // `end` is called by request() while the fetch is registered; false when it came too late.
    bool enter(std::uint64_t& ticket, std::function<void()> end);
    void leave(std::uint64_t ticket);
    bool requested() const;

    mutable std::mutex mutex_;
    bool requested_ = false;
    std::uint64_t next_ticket_ = 0;
    std::map<std::uint64_t, std::function<void()>> under_way_;
};

} // namespace http
} // namespace nmos
