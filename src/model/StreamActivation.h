#pragma once

#include "board/IBoardHiddenInterface.h"
#include "service/IpAddress.h"
#include "service/video_standards.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace spdlog
{
class logger;
}

namespace quorvane::halvistra
{

// One leg of an activation. An absent member leaves the stream property and the stored value of
// that leg as they are.
struct ActivationLeg
{
    // Receivers: the address listened on (the multicast group for multicast reception).
    // Senders: the destination address.
    std::optional<IpAddress> destination_ip;
    // Receivers only: the source-filter address. Ignored for senders, which send from their port.
    std::optional<IpAddress> source_ip;
    std::optional<std::uint32_t> destination_port;
    // Senders only.
    std::optional<std::uint32_t> source_port;
};

// An IS-05 activation of one receiver or sender as the hardware takes it: leg i of `legs` is leg i
// of the stream.
struct StreamActivation
{
    bool master_enable = false;
    std::vector<ActivationLeg> legs;
};

// The address rules of an activation, which the patch validators apply as well so that whatever is
// staged can be activated. Each throws std::runtime_error with the activation's own text.
// A destination (the address a receiver listens on, or a sender sends to) must be IPv4: the
// hardware takes it as one 32-bit word.
void check_activation_destination(const IpAddress& destination, bool ipv6_supported, bool sender);
// A receiver's source filter must be IPv4, whatever the stream supports.
void check_receiver_activation_source(const IpAddress& source);

// The SDK stream index among one channel's streams that carries the given essence: the first index
// whose processing mode maps to it. Streams in a mode other than ST 2110 are passed over.
// Throws std::runtime_error "No stream indexes available" for an empty list and "No stream index
// matches sender/receiver essence" when none matches; board failures pass out as thrown.
std::uint32_t find_stream_index_for_essence(IBoardHiddenInterface& hidden,
                                            const StreamIndexesAndBase& streams, EssenceKind essence);

// Holds a board's SDK lock for one piece of stream work and releases it on every way out. On the
// way out through an exception a failing unlock is dropped, so the caller sees the failure that
// ended the work rather than the one of the clean-up; on the normal way out (release) it is thrown.
// The lock counts as released only once the board has said so: after a failed release the
// destructor tries once more.
class ScopedBoardLock
{
public:
    explicit ScopedBoardLock(IBoardHiddenInterface& hidden) : hidden_(hidden)
    {
        hidden_.lock_board();
        held_ = true;
    }

    ScopedBoardLock(const ScopedBoardLock&) = delete;
    ScopedBoardLock& operator=(const ScopedBoardLock&) = delete;

    ~ScopedBoardLock()
    {
        if (held_)
        {
            try
            {
                hidden_.unlock_board();
            }
            catch (...)
            {
            }
        }
    }

    void release()
    {
        hidden_.unlock_board();
        held_ = false;
    }

private:
    IBoardHiddenInterface& hidden_;
    bool held_ = false;
};

} // namespace quorvane::halvistra
