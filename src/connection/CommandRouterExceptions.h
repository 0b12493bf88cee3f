#pragma once

#include "nmos/busy_error.h"

#include <cpprest/details/basic_types.h>

#include <stdexcept>

namespace quorvane::halvistra
{

// No mapped board carries the resource a request names. The type is the kit's resource type name
// ("device", "receiver" or "sender").
class ResourceNotFoundException : public std::runtime_error
{
public:
    ResourceNotFoundException(const utility::string_t& id, const utility::string_t& type);

    utility::string_t id;
    utility::string_t type;
};

class DeviceNotFoundException : public ResourceNotFoundException
{
public:
    explicit DeviceNotFoundException(const utility::string_t& id);
};

class ReceiverNotFoundException : public ResourceNotFoundException
{
public:
    explicit ReceiverNotFoundException(const utility::string_t& id);
};

class SenderNotFoundException : public ResourceNotFoundException
{
public:
    explicit SenderNotFoundException(const utility::string_t& id);
};

// A request gives another number of legs than the stream has.
class UnexpectedLegCountException : public std::runtime_error
{
public:
    UnexpectedLegCountException(int expected, int actual, const utility::string_t& id,
                                const utility::string_t& type);

    int expected;
    int actual;
    utility::string_t id;
    utility::string_t type;
};

// The boards stayed busy for as long as a request may wait for them: nothing was done, and the
// client may try again later. The kit answers it with 503.
class BoardBusyException : public nmos::experimental::busy_error
{
public:
    BoardBusyException();
};

} // namespace quorvane::halvistra
