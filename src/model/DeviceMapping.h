#pragma once

#include "board/IBoardHiddenInterface.h"
#include "board/IBoardInterface.h"
#include "model/IModelInterface.h"
#include "model/StreamActivation.h"
#include "model/StreamStates.h"

#include <cpprest/details/basic_types.h>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::halvistra
{

// A multicast group joined on one board port (the group as a host-order IPv4 value).
struct MulticastJoin
{
    std::uint32_t port = 0;
    std::uint32_t group = 0;
};

bool operator==(const MulticastJoin& a, const MulticastJoin& b);
bool operator!=(const MulticastJoin& a, const MulticastJoin& b);

// The receiving leg that listens to a group. Streams are told apart by channel and essence, as the poll
// matches them, so a stream that is made again after an important change still finds its joins.
struct ReceiverLegKey
{
    std::uint32_t channel = 0;
    EssenceKind essence = EssenceKind::video;
    std::size_t leg = 0;
};

bool operator<(const ReceiverLegKey& a, const ReceiverLegKey& b);
bool operator==(const ReceiverLegKey& a, const ReceiverLegKey& b);

// One mapped board: its two interfaces, the NMOS device made for it and the mirrored state of its
// NMOS-enabled streams. Reached only under the ResourceMapping mutex.
//
// Member order matters: members die in reverse order, so `hidden`, which refers into `board`,
// goes before `board` closes the board handle.
class DeviceMapping
{
public:
    DeviceMapping(utility::string_t device_id, std::string label, std::string description,
                  std::int32_t board_index, std::unique_ptr<IBoardInterface> board,
                  std::unique_ptr<IBoardHiddenInterface> hidden, DeviceInfo device_info);

    DeviceMapping(DeviceMapping&&) = default;
    DeviceMapping& operator=(DeviceMapping&&) = default;
    DeviceMapping(const DeviceMapping&) = delete;
    DeviceMapping& operator=(const DeviceMapping&) = delete;

    // The NMOS device id as UUID text; the same UUID as device_info.id.
    utility::string_t device_id;
    // The device label: the configured one, else "<model> - <serial without leading zeros>".
    std::string label;
    // Always "Quorvane board"; the device's published description is the one in device_info.
    std::string description;
    // The board's own index, which log messages call the board or device.
    std::int32_t board_index = 0;
    // Read once when the entry is made.
    std::uint32_t rx_channel_count = 0;
    std::uint32_t tx_channel_count = 0;
    std::unique_ptr<IBoardInterface> board;
    std::unique_ptr<IBoardHiddenInterface> hidden;
    std::vector<RxStreamState> rx_streams;
    std::vector<TxStreamState> tx_streams;
    DeviceInfo device_info;
    // The group each enabled receiving leg listens to, and on which port: what the board should have
    // joined. A port receives a joined group until it is left, so a leg leaves its group when it
    // takes another one or its receiver is disabled, unless another leg still listens to the same
    // group on the same port.
    std::map<ReceiverLegKey, MulticastJoin> multicast_joins;
    // The last state of each receiver stream (by channel and essence) that went while the IS-05
    // connection kept in it still held: a receiver made again for a board that still has that
    // state's addresses and ports takes the connection back.
    std::map<std::pair<std::uint32_t, EssenceKind>, RxStreamState> parked_rx_connections;
    // True from the poll pass that queued the device's creation until the pass that queued its
    // removal; the stream lists are empty whenever it is false.
    bool device_created = false;

    // Carry an IS-05 activation of one of this board's streams down to the hardware and into the
    // stored stream state, under the board's SDK lock. The caller holds the ResourceMapping mutex.
    // Every log message starts with `prefix`. Throws on failure; the board lock is released anyway.
    // Every leg is checked before the first board call, so a value the hardware cannot take changes
    // nothing; a board failure part-way puts back what the activation had changed on the stream
    // (properties, running state, groups it joined) and the stored state, and logs at error level
    // whatever could not be put back.
    void apply_receiver_activation(RxStreamState& stream, EssenceKind essence,
                                   const StreamActivation& activation, std::shared_ptr<spdlog::logger> logger,
                                   const std::string& prefix);
    void apply_sender_activation(TxStreamState& stream, EssenceKind essence,
                                 const StreamActivation& activation, std::shared_ptr<spdlog::logger> logger,
                                 const std::string& prefix);
};

} // namespace quorvane::halvistra
