/*
 * Equality and ordering for the multicast join records, and the constructor that takes over a
 * board's two interfaces and reads its channel counts.
 */
#include "model/DeviceMapping.h"

#include <tuple>
#include <utility>

namespace quorvane::halvistra
{

// The same group on two ports counts as two joins, so leaving it on one port says nothing about
// the other.
bool operator==(const MulticastJoin& a, const MulticastJoin& b)
{
    return a.port == b.port && a.group == b.group;
}

bool operator!=(const MulticastJoin& a, const MulticastJoin& b)
{
    return !(a == b);
}

// Map order: channel first, then essence, then leg, so channel 0 leg 1 sorts before channel 1 leg
// 0. Dropping a field would merge different legs into one map entry.
bool operator<(const ReceiverLegKey& a, const ReceiverLegKey& b)
{
    return std::tie(a.channel, a.essence, a.leg) < std::tie(b.channel, b.essence, b.leg);
}

bool operator==(const ReceiverLegKey& a, const ReceiverLegKey& b)
{
    return std::tie(a.channel, a.essence, a.leg) == std::tie(b.channel, b.essence, b.leg);
}

// `board_` must not be null, since the body calls through it.
DeviceMapping::DeviceMapping(utility::string_t device_id_, std::string label_, std::string description_,
                             std::int32_t board_index_, std::unique_ptr<IBoardInterface> board_,
                             std::unique_ptr<IBoardHiddenInterface> hidden_, DeviceInfo device_info_)
    : device_id(std::move(device_id_)), label(std::move(label_)), description(std::move(description_)),
      board_index(board_index_), board(std::move(board_)), hidden(std::move(hidden_)),
      device_info(std::move(device_info_))
{
    // Counted once: the table's shape must not change under the users that walk it.
    rx_channel_count = board->rx_channel_count();
    // Read through the member, because the parameter `board_` is null once moved from.
    tx_channel_count = board->tx_channel_count();
}

} // namespace quorvane::halvistra
