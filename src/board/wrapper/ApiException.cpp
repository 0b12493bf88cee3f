/*
 * Builds the wrapper's exceptions, each owning its texts.
 */
#include "board/wrapper/ApiException.h"

#include <utility>

namespace Quorvane::Wrapper
{

ApiException::ApiException(int code, std::string message, std::string last_error)
    : code(code), message(std::move(message)), last_error(std::move(last_error))
{
}

const char* ApiException::what() const noexcept
{
    // The pointer is valid only while this exception exists and its message is unchanged.
    return message.c_str();
}

UnavailableResource::UnavailableResource(std::string message)
    : ApiException(unavailable_code, std::move(message), std::string())
{
}

} // namespace Quorvane::Wrapper
