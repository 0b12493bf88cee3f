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

// The SDK stream index among one channel's streams that carries the given essence: the first index
// whose processing mode maps to it. Streams in a mode other than ST 2110 are passed over.
// Throws std::runtime_error "No stream indexes available" for an empty list and "No stream index
// matches sender/receiver essence" when none matches; board failures pass out as thrown.
std::uint32_t find_stream_index_for_essence(IBoardHiddenInterface& hidden, const StreamIndexesAndBase& streams,
                                            EssenceKind essence);

} // namespace quorvane::halvistra
