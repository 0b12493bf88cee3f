#pragma once

// The simulated rigs the poll and activation benchmarks run on: IP boards with 2 ports (PTP
// locked) and 12 RX and 12 TX channels each, every channel carrying NMOS-enabled video, audio and
// ANC streams: 4 boards (144 senders and 144 receivers) or 64 boards (2,304 of each).

#include <cstdint>

#include "tessaline/simulator.h"

namespace bench
{

constexpr int rig_board_count = 4;
constexpr int large_rig_board_count = 64;
constexpr int rig_channels = 12;

// Port addresses are 192.168.10.(11 + b) and 192.168.20.(11 + b), so at most 244 boards.
inline tessaline::sim::Rig ip_rig(int board_count)
{
    namespace sim = tessaline::sim;
    sim::Rig rig;
    for (int b = 0; b < board_count; ++b)
    {
        sim::BoardSetup board;
        board.model = "Quorvane IPX-1212";
        board.serial = {0x2110B000u + static_cast<std::uint32_t>(b), 0, 0, 0};
        board.ip = true;
        board.ptp = true;
        board.ptp_configuration = sim::default_ptp_configuration();
        for (std::uint32_t p = 0; p < 2; ++p)
        {
            sim::PortSetup port;
            port.ipv4 =
                (192u << 24) | (168u << 16) | ((10u * (p + 1)) << 8) | (11u + static_cast<std::uint32_t>(b));
            port.mac = 0x02517a000000ull | (static_cast<std::uint64_t>(b) << 8) | p;
            board.ports.push_back(port);
        }
        for (int c = 0; c < rig_channels; ++c)
        {
            sim::ChannelSetup channel;
            channel.type = TLX_CHANNELTYPE_IP;
            for (const auto essence : {sim::Essence::video, sim::Essence::audio, sim::Essence::anc})
            {
                sim::StreamSetup stream;
                stream.essence = essence;
                channel.streams.push_back(stream);
            }
            board.rx_channels.push_back(channel);
            board.tx_channels.push_back(channel);
        }
        rig.boards.push_back(board);
    }
    return rig;
}

inline tessaline::sim::Rig four_board_rig()
{
    return ip_rig(rig_board_count);
}

} // namespace bench
