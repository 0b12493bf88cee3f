/*
 * Reads and writes board, interface and channel properties and capabilities through the SDK. The
 * base managers hold the common path: fetch the current handle, call a stored getter or setter,
 * and check the status. The board and port classes only supply the lambdas that choose the SDK
 * function, while the channel manager calls the SDK directly. Byte arrays and texts of different
 * lengths all pass through one read and one write method. Failures leave as exceptions, with the
 * property's name in the message.
 */
#include "board/wrapper/managers.h"

#include "board/wrapper/check_sdk_status.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace Quorvane::Wrapper
{

namespace
{

// The texts of a failure are made only when a call failed: names come in as views, so a call that
// succeeds makes no text at all.
std::string named(const char* prefix, std::string_view name)
{
    // Uses append because std::string's operator+ has long not accepted a string_view. The view
    // need not end with a zero byte.
    return std::string(prefix).append(name);
}

std::string get_context(std::string_view name)
{
    return named("Failed to get property ", name);
}

std::string set_context(std::string_view name, const std::string& value_text)
{
    return named("Failed to set property ", name) + " to " + value_text;
}

// Hands a status to the policy, making the context text only for a failure.
template <typename Context>
void check_status(SdkStatus status, Context&& context)
{
    if (status != 0)
    {
        // The callable runs only here. The lambdas passed in capture by reference, which is fine
        // because they are used before check_status returns.
        check_sdk_status(status, context());
    }
}

std::uint32_t checked_size(std::size_t size, std::string_view name)
{
    // A plain cast would drop the upper bits: a size of 4294967296 would reach the SDK as 0 and
    // seem to succeed.
    if (size > UINT32_MAX)
    {
        throw std::invalid_argument(named("Value of property ", name) + " is too large for the board");
    }
    return static_cast<std::uint32_t>(size);
}

} // namespace

// The handle manager is kept as a plain pointer and is not owned, so it has to outlive this
// object.
PropertyManager::PropertyManager(const IHandleManager* hm, Getter getter, Setter setter)
    : hm_(hm), getter_(std::move(getter)), setter_(std::move(setter))
{
}

std::uint32_t PropertyManager::get_property(std::uint32_t id, std::string_view name, bool flag) const
{
    std::uint32_t value = 0;
    // The SDK's read mode is the inverse of the flag: the normal read (flag false) is mode 1.
    const SdkStatus status = getter_(hm_->get_handle(), id, flag ? 0 : 1, &value);
    check_status(status, [&] { return get_context(name); });
    return value;
}

void PropertyManager::set_property(std::uint32_t id, std::string_view name, std::uint32_t value,
                                   const std::string& value_text)
{
    // Only value goes to the SDK; value_text serves the error message alone, so the caller has to
    // keep the two in agreement.
    const SdkStatus status = setter_(hm_->get_handle(), id, value);
    check_status(status, [&] { return set_context(name, value_text); });
}

// Here the mode worked out in get_property is handed on to the SDK, unlike in the port manager.
BoardPropertyManager::BoardPropertyManager(const IHandleManager* hm)
    : PropertyManager(
          hm,
          [](BoardHandle handle, std::uint32_t id, int mode, std::uint32_t* value)
          { return TLX_GetBoardPropertyEx(handle, id, mode, value); },
          [](BoardHandle handle, std::uint32_t id, std::uint32_t value)
          { return TLX_SetBoardProperty(handle, id, value); })
{
}

// The lambdas capture the constructor's parameter by value. Capturing the member would be wrong
// here, because the base class is built before interface_id_ has a value.
PortPropertyManager::PortPropertyManager(const IHandleManager* hm, std::uint32_t interface_id)
    : PropertyManager(
          hm,
          // The interface call has no read mode.
          [interface_id](BoardHandle handle, std::uint32_t id, int, std::uint32_t* value)
          { return TLX_GetIpInterfaceProperty(handle, interface_id, id, value); },
          [interface_id](BoardHandle handle, std::uint32_t id, std::uint32_t value)
          { return TLX_SetIpInterfaceProperty(handle, interface_id, id, value); }),
      interface_id_(interface_id)
{
}

// Does the same as PropertyManager::get_property, but with a channel and a direction and without a
// read mode.
std::uint32_t ChannelPropertyManager::get_channel_property(std::uint32_t channel_index,
                                                           std::uint32_t direction, std::uint32_t id,
                                                           std::string_view name) const
{
    std::uint32_t value = 0;
    // The SDK takes the direction before the channel.
    const SdkStatus status = TLX_GetChannelProperty(hm_->get_handle(), direction, channel_index, id, &value);
    check_status(status, [&] { return named("Failed to get channel property ", name); });
    return value;
}

void ChannelPropertyManager::set_channel_property(std::uint32_t channel_index, std::uint32_t direction,
                                                  std::uint32_t id, std::string_view name,
                                                  std::uint32_t value, const std::string& value_text)
{
    // Direction and channel swap places here as in the getter. Both are 32-bit integers, so the
    // compiler would not notice a wrong order.
    const SdkStatus status = TLX_SetChannelProperty(hm_->get_handle(), direction, channel_index, id, value);
    // Shares the context text of ordinary properties, so a failed write reads "Failed to set
    // property", without the word channel and without the channel's index.
    check_status(status, [&] { return set_context(name, value_text); });
}

CapabilityManager::CapabilityManager(const IHandleManager* hm, Getter getter)
    : hm_(hm), getter_(std::move(getter))
{
}

// Has neither flag nor mode. A capability of 0 is a real answer, because a failed call throws
// instead of returning.
std::uint32_t CapabilityManager::get_capability(std::uint32_t id, std::string_view name) const
{
    std::uint32_t value = 0;
    const SdkStatus status = getter_(hm_->get_handle(), id, &value);
    check_status(status, [&] { return named("Failed to get capability ", name); });
    return value;
}

BoardCapabilityManager::BoardCapabilityManager(const IHandleManager* hm)
    : CapabilityManager(hm, [](BoardHandle handle, std::uint32_t id, std::uint32_t* value)
                        { return TLX_GetBoardCapability(handle, id, value); })
{
}

BytesPropertyManager::BytesPropertyManager(const IHandleManager* hm, Getter getter, Setter setter)
    : hm_(hm), getter_(std::move(getter)), setter_(std::move(setter))
{
}

// The size goes in as the buffer's capacity and comes back as the size of the value; callers
// decide what to do with the returned number.
void BytesPropertyManager::read(std::uint32_t id, std::string_view name, std::uint8_t* buffer,
                                std::uint32_t* size) const
{
    const SdkStatus status = getter_(hm_->get_handle(), id, buffer, size);
    check_status(status, [&] { return get_context(name); });
}

void BytesPropertyManager::write(std::uint32_t id, std::string_view name, const std::uint8_t* buffer,
                                 std::size_t size, const std::string& value_text)
{
    // The size is checked while the arguments are being built, so a value that is too long throws
    // std::invalid_argument before the setter runs and nothing is written.
    const SdkStatus status = setter_(hm_->get_handle(), id, buffer, checked_size(size, name));
    check_status(status, [&] { return set_context(name, value_text); });
}

std::array<std::uint8_t, 16> BytesPropertyManager::get_bytes16(std::uint32_t id, std::string_view name) const
{
    // Starts zeroed and the returned size is not looked at. If the SDK writes only 6 bytes, the
    // caller still gets 16, the last 10 of them zero.
    std::array<std::uint8_t, 16> value{};
    std::uint32_t size = static_cast<std::uint32_t>(value.size());
    read(id, name, value.data(), &size);
    return value;
}

void BytesPropertyManager::set_bytes16(std::uint32_t id, std::string_view name,
                                       const std::array<std::uint8_t, 16>& value,
                                       const std::string& value_text)
{
    write(id, name, value.data(), value.size(), value_text);
}

std::array<std::uint8_t, 256> BytesPropertyManager::get_bytes256(std::uint32_t id,
                                                                 std::string_view name) const
{
    // As with the 16-byte form, a shorter value is followed by zeros and its true length is not
    // reported.
    std::array<std::uint8_t, 256> value{};
    std::uint32_t size = static_cast<std::uint32_t>(value.size());
    read(id, name, value.data(), &size);
    return value;
}

void BytesPropertyManager::set_bytes256(std::uint32_t id, std::string_view name,
                                        const std::array<std::uint8_t, 256>& value,
                                        const std::string& value_text)
{
    write(id, name, value.data(), value.size(), value_text);
}

std::vector<std::uint8_t> BytesPropertyManager::get_bytes(std::uint32_t id, std::string_view name) const
{
    // The first read has no buffer and a size of 0; it serves to learn how many bytes to allocate.
    std::uint32_t size = 0;
    read(id, name, nullptr, &size);
    std::vector<std::uint8_t> value(size, 0);
    // Separate from size so that the allocated length stays known. With size 12, a returned 8
    // shortens the result to 8 bytes, and a returned 20 leaves it at 12.
    std::uint32_t filled = size;
    // Made even when the first read gave 0, in which case the buffer pointer may be null.
    read(id, name, value.data(), &filled);
    // Never report more than the buffer holds, should the value have shrunk in between.
    value.resize(std::min(filled, size));
    return value;
}

void BytesPropertyManager::set_bytes(std::uint32_t id, std::string_view name,
                                     const std::vector<std::uint8_t>& value, const std::string& value_text)
{
    // An empty vector is sent as size 0, possibly with a null pointer, and is not skipped.
    write(id, name, value.data(), value.size(), value_text);
}

std::string BytesPropertyManager::get_text(std::uint32_t id, std::string_view name) const
{
    // Takes the variable-length route, so reading one text costs two SDK calls.
    const std::vector<std::uint8_t> bytes = get_bytes(id, name);
    // The SDK's texts end with a zero byte; it is not part of the text.
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    // The bytes 'A', 'B', 0, 'C' give "AB". Without a zero byte, end is bytes.end() and the whole
    // value becomes the text.
    return std::string(bytes.begin(), end);
}

void BytesPropertyManager::set_text(std::uint32_t id, std::string_view name, const std::string& value,
                                    const std::string& value_text)
{
    // The size counts the characters without the zero byte that std::string keeps behind them. A
    // zero inside the value is sent too, but get_text would cut the text there when reading it
    // back.
    write(id, name, reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), value_text);
}

BoardBytesPropertyManager::BoardBytesPropertyManager(const IHandleManager* hm)
    : BytesPropertyManager(
          hm,
          [](BoardHandle handle, std::uint32_t id, std::uint8_t* buffer, std::uint32_t* size)
          { return TLX_GetBoardBytesProperty(handle, id, buffer, size); },
          [](BoardHandle handle, std::uint32_t id, const std::uint8_t* buffer, std::uint32_t size)
          { return TLX_SetBoardBytesProperty(handle, id, buffer, size); })
{
}

// As in PortPropertyManager, both lambdas carry their own copy of the interface id, since the
// member is not yet set when the base class is built.
PortBytesPropertyManager::PortBytesPropertyManager(const IHandleManager* hm, std::uint32_t interface_id)
    : BytesPropertyManager(
          hm,
          [interface_id](BoardHandle handle, std::uint32_t id, std::uint8_t* buffer, std::uint32_t* size)
          { return TLX_GetIpInterfaceBytesProperty(handle, interface_id, id, buffer, size); },
          [interface_id](BoardHandle handle, std::uint32_t id, const std::uint8_t* buffer, std::uint32_t size)
          { return TLX_SetIpInterfaceBytesProperty(handle, interface_id, id, buffer, size); }),
      interface_id_(interface_id)
{
}

} // namespace Quorvane::Wrapper
