#pragma once

#include <exception>
#include <string>

namespace Quorvane::Wrapper
{

// A failed board SDK call: the SDK status, a message naming the operation and the SDK's own
// status text, and the SDK's last-error text. Callers catch it as std::exception and log what().
class ApiException : public std::exception
{
public:
    ApiException(int code, std::string message, std::string last_error);
    ~ApiException() override = default;

    // The full message; never the last-error text.
    const char* what() const noexcept override;

    // The SDK status, or 5 for a missing component.
    int code;
    std::string message;
    // The SDK's last-error text at the time of the failure; empty when none was fetched.
    std::string last_error;
};

// A status after which the board stays usable: the operation may be retried or skipped.
class RecoverableApiException : public ApiException
{
public:
    using ApiException::ApiException;
};

// A status that leaves the board, or the SDK, in a state the caller cannot work around.
class UnrecoverableApiException : public ApiException
{
public:
    using ApiException::ApiException;
};

// A component the board does not offer, or an index the wrapper does not know.
class UnavailableResource : public ApiException
{
public:
    static constexpr int unavailable_code = 5;

    explicit UnavailableResource(std::string message);
};

} // namespace Quorvane::Wrapper
