#pragma once

#include <cstdint>
#include <string>

namespace Quorvane::Wrapper
{

// Returns for status 0. Otherwise throws RecoverableApiException or UnrecoverableApiException
// (by status) with the message "<context> (API error <status> --> <SDK status text>)" and the
// SDK's last-error text. Every SDK status goes through here as soon as the call returns.
void check_sdk_status(std::uint32_t status, const std::string& context);
// The same for a fixed context text, which is made into a string only when the call failed: the
// poll makes thousands of calls a second that succeed.
void check_sdk_status(std::uint32_t status, const char* context);

// Whether a nonzero status leaves the board usable (RecoverableApiException) or not.
bool is_recoverable_status(std::uint32_t status);

} // namespace Quorvane::Wrapper
