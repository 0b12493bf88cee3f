/*
 * Builds the exceptions with which a request is refused. Each constructor makes its whole message
 * before the base class is set up and, apart from the busy board's, also keeps its arguments in
 * public fields, so that a handler can read them without parsing the text. The three not-found
 * types differ only in the type name they pass on, so one catch of their common base covers them.
 */
#include "connection/CommandRouterExceptions.h"

#include <cpprest/asyncrt_utils.h>

#include <string>

namespace quorvane::halvistra
{

namespace
{

using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

std::string not_found_message(const utility::string_t& id, const utility::string_t& type)
{
    return "Resource not found: " + to_utf8string(id) + " of type " + to_utf8string(type);
}

std::string leg_count_message(int expected, int actual, const utility::string_t& id,
                              const utility::string_t& type)
{
    // For example, expected 2 and actual 1 for receiver r1 end in "r1 of type receiver: expected
    // 2, got 1".
    return "Unexpected leg count for resource " + to_utf8string(id) + " of type " + to_utf8string(type) +
           ": expected " + std::to_string(expected) + ", got " + std::to_string(actual);
}

} // namespace

ResourceNotFoundException::ResourceNotFoundException(const utility::string_t& id_,
                                                     const utility::string_t& type_)
    : std::runtime_error(not_found_message(id_, type_)), id(id_), type(type_)
{
}

DeviceNotFoundException::DeviceNotFoundException(const utility::string_t& id_)
    : ResourceNotFoundException(id_, to_string_t(std::string("device")))
{
}

ReceiverNotFoundException::ReceiverNotFoundException(const utility::string_t& id_)
    : ResourceNotFoundException(id_, to_string_t(std::string("receiver")))
{
}

SenderNotFoundException::SenderNotFoundException(const utility::string_t& id_)
    : ResourceNotFoundException(id_, to_string_t(std::string("sender")))
{
}

UnexpectedLegCountException::UnexpectedLegCountException(int expected_, int actual_,
                                                         const utility::string_t& id_,
                                                         const utility::string_t& type_)
    : std::runtime_error(leg_count_message(expected_, actual_, id_, type_)), expected(expected_),
      actual(actual_), id(id_), type(type_)
{
}

// Takes no id: the refusal concerns the boards, not the resource that was asked for.
BoardBusyException::BoardBusyException()
    : nmos::experimental::busy_error("the board is busy; try again later")
{
}

} // namespace quorvane::halvistra
