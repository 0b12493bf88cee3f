#include "nmos/slog.h"

namespace slog
{

log_statement::~log_statement()
{
    if (!wanted_)
    {
        return;
    }
    try
    {
        log_message message(level_, stream_.str());
        if (request_uri_)
        {
            message.stash_request_uri(*request_uri_);
        }
        if (http_method_)
        {
            message.stash_http_method(*http_method_);
        }
        if (remote_address_)
        {
            message.stash_remote_address(*remote_address_);
        }
        gate_.write_message(message);
    }
    catch (...)
    {
        // logging must never take down the code that logs
    }
}

log_statement& log_statement::request(web::uri uri, utility::string_t method,
                                      utility::string_t remote_address)
{
    request_uri_ = std::move(uri);
    http_method_ = std::move(method);
    remote_address_ = std::move(remote_address);
    return *this;
}

} // namespace slog
