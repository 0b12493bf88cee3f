/*
 * Declares the managers through which properties and capabilities of a board are read and written
 * by numeric id. For each kind there is an interface and a class that implements it, and the board
 * and port variants derive from that class just to bind it to particular SDK functions. The
 * managers share one IHandleManager, which they point to but do not own, and ask it for the handle
 * on each call. Getters return the value itself, since errors are reported by exceptions.
 */
#pragma once

#include "tessaline/tessaline.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Wrapper
{

using BoardHandle = TLX_HANDLE;
using SdkStatus = TLX_STATUS;

// Gives the SDK handle of the board to every manager and component, so that they never hold
// a copy of it.
class IHandleManager
{
public:
    // Virtual so that an implementation can be deleted through a pointer to the interface; the
    // other interfaces here do it for the same reason.
    virtual ~IHandleManager() = default;
    virtual BoardHandle get_handle() const = 0;
};

// Holds the handle; closing it is the Board's job, not this one's.
class HandleManager : public IHandleManager
{
public:
    // Takes the handle as it is, without checking it or opening anything.
    explicit HandleManager(BoardHandle handle) : handle_(handle) {}
    BoardHandle get_handle() const override { return handle_; }

private:
    // Set once by the constructor. Managers that point to this object see the same handle for as
    // long as it lives.
    BoardHandle handle_;
};

// 32-bit properties by id. The name is the SDK's text for the id, used in error messages; it is
// a view, so that a call that succeeds makes no text.
class IPropertyManager
{
public:
    virtual ~IPropertyManager() = default;
    virtual std::uint32_t get_property(std::uint32_t id, std::string_view name, bool flag) const = 0;
    // value_text is the value as it should appear in an error message; it is neither parsed nor
    // compared with value.
    virtual void set_property(std::uint32_t id, std::string_view name, std::uint32_t value,
                              const std::string& value_text) = 0;
};

// Holds the common call and error handling, while the two stored functions decide which SDK call
// is made. A new kind of 32-bit property needs only a new pair of functions, not new overrides.
class PropertyManager : public IPropertyManager
{
public:
    using Getter = std::function<SdkStatus(BoardHandle, std::uint32_t id, int mode, std::uint32_t* value)>;
    using Setter = std::function<SdkStatus(BoardHandle, std::uint32_t id, std::uint32_t value)>;

    // hm must be non-null and outlive the manager, as it is used without a check on each call.
    // Both functions have to be set too: calling an empty std::function throws
    // std::bad_function_call.
    PropertyManager(const IHandleManager* hm, Getter getter, Setter setter);

    // The getter receives 1 when flag is false and 0 when it is true.
    std::uint32_t get_property(std::uint32_t id, std::string_view name, bool flag) const override;
    // Not const, unlike the getter, so code holding a const manager can read but not write.
    void set_property(std::uint32_t id, std::string_view name, std::uint32_t value,
                      const std::string& value_text) override;

private:
    const IHandleManager* hm_;
    Getter getter_;
    Setter setter_;
};

// Core, IP-board and SDI board properties.
class BoardPropertyManager : public PropertyManager
{
public:
    // Needs no further state: the handle is enough to address the board, so the class adds only
    // its constructor.
    explicit BoardPropertyManager(const IHandleManager* hm);
};

// Properties of one IP interface (a port or a VLAN interface).
class PortPropertyManager : public PropertyManager
{
public:
    // One manager serves one interface for its whole life; another interface needs its own object.
    PortPropertyManager(const IHandleManager* hm, std::uint32_t interface_id);

    std::uint32_t interface_id() const { return interface_id_; }

private:
    // Kept only for the accessor above. The stored functions use their own copy, so changing this
    // member would not redirect the calls.
    std::uint32_t interface_id_;
};

// Properties of one channel; direction 0 is RX, 1 is TX.
class IChannelPropertyManager
{
public:
    virtual ~IChannelPropertyManager() = default;
    // The channel comes before the direction here, the reverse of the SDK's order. Channel 1 on RX
    // is (1, 0), and a swapped pair compiles without complaint as channel 0 on TX.
    virtual std::uint32_t get_channel_property(std::uint32_t channel_index, std::uint32_t direction,
                                               std::uint32_t id, std::string_view name) const = 0;
    virtual void set_channel_property(std::uint32_t channel_index, std::uint32_t direction, std::uint32_t id,
                                      std::string_view name, std::uint32_t value,
                                      const std::string& value_text) = 0;
};

// Unlike PropertyManager it stores no functions, because the channel and direction arrive with
// each call and one object covers them all.
class ChannelPropertyManager : public IChannelPropertyManager
{
public:
    explicit ChannelPropertyManager(const IHandleManager* hm) : hm_(hm) {}

    std::uint32_t get_channel_property(std::uint32_t channel_index, std::uint32_t direction, std::uint32_t id,
                                       std::string_view name) const override;
    void set_channel_property(std::uint32_t channel_index, std::uint32_t direction, std::uint32_t id,
                              std::string_view name, std::uint32_t value,
                              const std::string& value_text) override;

private:
    // Not owned; has to stay valid as long as this manager is used.
    const IHandleManager* hm_;
};

// Capabilities can only be read, so there is no setter and no text for a value.
class ICapabilityManager
{
public:
    virtual ~ICapabilityManager() = default;
    virtual std::uint32_t get_capability(std::uint32_t id, std::string_view name) const = 0;
};

// The read-only counterpart of PropertyManager, with the SDK call again supplied as a function.
class CapabilityManager : public ICapabilityManager
{
public:
    using Getter = std::function<SdkStatus(BoardHandle, std::uint32_t id, std::uint32_t* value)>;

    // The same conditions hold as for PropertyManager: hm has to outlive the object and the getter
    // must not be empty.
    CapabilityManager(const IHandleManager* hm, Getter getter);

    std::uint32_t get_capability(std::uint32_t id, std::string_view name) const override;

private:
    const IHandleManager* hm_;
    Getter getter_;
};

// Binds the getter to the board-wide capability call; error handling stays in the base class.
class BoardCapabilityManager : public CapabilityManager
{
public:
    explicit BoardCapabilityManager(const IHandleManager* hm);
};

// Byte-array and text properties.
class IBytesPropertyManager
{
public:
    virtual ~IBytesPropertyManager() = default;
    // The fixed-length forms return an array of full length whatever the value's real size. Use
    // get_bytes where the real length matters.
    virtual std::array<std::uint8_t, 16> get_bytes16(std::uint32_t id, std::string_view name) const = 0;
    virtual void set_bytes16(std::uint32_t id, std::string_view name,
                             const std::array<std::uint8_t, 16>& value, const std::string& value_text) = 0;
    virtual std::array<std::uint8_t, 256> get_bytes256(std::uint32_t id, std::string_view name) const = 0;
    virtual void set_bytes256(std::uint32_t id, std::string_view name,
                              const std::array<std::uint8_t, 256>& value, const std::string& value_text) = 0;
    // The length is asked from the SDK at run time, so the result may be empty.
    virtual std::vector<std::uint8_t> get_bytes(std::uint32_t id, std::string_view name) const = 0;
    virtual void set_bytes(std::uint32_t id, std::string_view name, const std::vector<std::uint8_t>& value,
                           const std::string& value_text) = 0;
    // Returns the characters before the first zero byte, so it does not suit binary values that
    // may contain zeros.
    virtual std::string get_text(std::uint32_t id, std::string_view name) const = 0;
    virtual void set_text(std::uint32_t id, std::string_view name, const std::string& value,
                          const std::string& value_text) = 0;
};

// The typed methods only prepare a buffer and its size; the SDK is reached solely through the
// private read and write, which also check the status.
class BytesPropertyManager : public IBytesPropertyManager
{
public:
    // (handle, id, buffer, in: buffer size / out: size of the value) -> status
    using Getter =
        std::function<SdkStatus(BoardHandle, std::uint32_t id, std::uint8_t* buffer, std::uint32_t* size)>;
    using Setter = std::function<SdkStatus(BoardHandle, std::uint32_t id, const std::uint8_t* buffer,
                                           std::uint32_t size)>;

    // The getter has to accept a null buffer with size 0, because get_bytes starts with such a
    // call to learn the length.
    BytesPropertyManager(const IHandleManager* hm, Getter getter, Setter setter);

    std::array<std::uint8_t, 16> get_bytes16(std::uint32_t id, std::string_view name) const override;
    void set_bytes16(std::uint32_t id, std::string_view name, const std::array<std::uint8_t, 16>& value,
                     const std::string& value_text) override;
    std::array<std::uint8_t, 256> get_bytes256(std::uint32_t id, std::string_view name) const override;
    void set_bytes256(std::uint32_t id, std::string_view name, const std::array<std::uint8_t, 256>& value,
                      const std::string& value_text) override;
    std::vector<std::uint8_t> get_bytes(std::uint32_t id, std::string_view name) const override;
    void set_bytes(std::uint32_t id, std::string_view name, const std::vector<std::uint8_t>& value,
                   const std::string& value_text) override;
    std::string get_text(std::uint32_t id, std::string_view name) const override;
    void set_text(std::uint32_t id, std::string_view name, const std::string& value,
                  const std::string& value_text) override;

private:
    // size must point to a valid number even when buffer is null. It is overwritten by the call,
    // so callers keep their own copy of the capacity if they need it later.
    void read(std::uint32_t id, std::string_view name, std::uint8_t* buffer, std::uint32_t* size) const;
    // Takes size_t so that callers can pass a container's size unchanged; the narrowing to 32 bits
    // is checked in this one place.
    void write(std::uint32_t id, std::string_view name, const std::uint8_t* buffer, std::size_t size,
               const std::string& value_text);

    // Borrowed, like in the other managers; the handle is fetched from it on each read and write.
    const IHandleManager* hm_;
    Getter getter_;
    Setter setter_;
};

class BoardBytesPropertyManager : public BytesPropertyManager
{
public:
    explicit BoardBytesPropertyManager(const IHandleManager* hm);
};

// The byte-array counterpart of PortPropertyManager. The two are separate objects, so code that
// needs both kinds for one interface has to give them the same id.
class PortBytesPropertyManager : public BytesPropertyManager
{
public:
    PortBytesPropertyManager(const IHandleManager* hm, std::uint32_t interface_id);

    std::uint32_t interface_id() const { return interface_id_; }

private:
    // Only reported by interface_id(); reads and writes use the copies inside the stored
    // functions.
    std::uint32_t interface_id_;
};

} // namespace Quorvane::Wrapper
