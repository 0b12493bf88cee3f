/*
 * Turns SDK status numbers into exceptions. A nonzero status is combined with the caller's
 * context, the SDK's text for it and the SDK's last-error message, and is_recoverable_status then
 * picks which of the two exception types is thrown. The last error is fetched only at that point,
 * so a status has to be checked before another SDK call is made.
 */
#include "board/wrapper/check_sdk_status.h"

#include "board/wrapper/ApiException.h"
#include "tessaline/tessaline.h"

#include <array>

namespace Quorvane::Wrapper
{

namespace
{

constexpr std::size_t last_error_buffer_size = 2048;

std::string status_text(std::uint32_t status)
{
    const char* text = TLX_ERRORCODE_ToPrettyString(static_cast<TLX_STATUS>(status));
    // Constructing a std::string from a null pointer is undefined, so a status without text gives
    // an empty string.
    return text != nullptr ? std::string(text) : std::string();
}

std::string last_error_text()
{
    std::array<char, last_error_buffer_size> buffer{};
    TLX_GetLastErrorMessage(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    // The SDK may fill the whole buffer; never read past it looking for the end of the text.
    std::size_t length = 0;
    while (length < buffer.size() && buffer[length] != '\0')
    {
        ++length;
    }
    return std::string(buffer.data(), length);
}

} // namespace

bool is_recoverable_status(std::uint32_t status)
{
    if (status > 65)
    {
        return false;
    }
    // Recoverable are the listed values plus 4 to 11 and 13 to 33. So 11 and 13 are recoverable
    // while 12 is not.
    switch (status)
    {
    case 2:
    case 41:
    case 45:
    case 50:
    case 58:
    case 59:
    case 60:
    case 63:
    case 64:
        return true;
    default:
        return (status >= 4 && status <= 11) || (status >= 13 && status <= 33);
    }
}

void check_sdk_status(std::uint32_t status, const char* context)
{
    if (status != 0)
    {
        // The explicit std::string selects the other overload; passing the pointer itself would
        // call this function again without end.
        check_sdk_status(status, std::string(context));
    }
}

void check_sdk_status(std::uint32_t status, const std::string& context)
{
    if (status == 0)
    {
        return;
    }
    // The number is shown as signed, so 0xFFFFFFFF reads as -1, the same value the exception
    // carries as its code.
    std::string message = context + " (API error " + std::to_string(static_cast<std::int32_t>(status)) +
                          " --> " + status_text(status) + ")";
    std::string last_error = last_error_text();
    const int code = static_cast<std::int32_t>(status);
    if (is_recoverable_status(status))
    {
        throw RecoverableApiException(code, std::move(message), std::move(last_error));
    }
    throw UnrecoverableApiException(code, std::move(message), std::move(last_error));
}

} // namespace Quorvane::Wrapper
