#pragma once

// A board table on simulated boards, filled by hand: each test maps exactly the streams it needs,
// with the ids it chooses, without the model synchronizer. Shared by the connection tests and the
// hardware activation tests of the model folder.

#include "board/TlxBoardFactory.h"
#include "model/ResourceMapping.h"
#include "model/StreamActivation.h"
#include "service/IpAddress.h"
#include "tessaline/simulator.h"

#include <cpprest/asyncrt_utils.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace board_table_testing
{

using namespace quorvane::halvistra;
namespace tsim = tessaline::sim;

// Keeps every message with its level, for the tests to look for.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> entries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    // The texts logged at that level, in order.
    std::vector<std::string> at(spdlog::level::level_enum level)
    {
        std::vector<std::string> texts;
        for (const auto& [l, text] : entries())
        {
            if (l == level)
            {
                texts.push_back(text);
            }
        }
        return texts;
    }

    bool has(spdlog::level::level_enum level, const std::string& text)
    {
        for (const auto& t : at(level))
        {
            if (t == text)
            {
                return true;
            }
        }
        return false;
    }

    std::size_t size() { return entries().size(); }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        messages_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> messages_;
};

inline utility::string_t wide(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

inline std::uint32_t ipv4(const std::string& text)
{
    return IpAddress::parse(text).to_ulong();
}

// One stream of a rig channel: {"essence": e} plus anything given (e.g. "running", "properties").
inline nlohmann::json stream_json(const std::string& essence, nlohmann::json extra = nlohmann::json::object())
{
    extra["essence"] = essence;
    return extra;
}

inline nlohmann::json ip_channel(std::vector<nlohmann::json> streams, bool dual_leg = false)
{
    return {{"type", "ip"}, {"dual_leg", dual_leg}, {"streams", std::move(streams)}};
}

// An IP board, PTP locked, with one port per address given.
inline nlohmann::json ip_board(std::vector<nlohmann::json> rx, std::vector<nlohmann::json> tx,
                               std::vector<std::string> port_addresses = {"192.168.10.11", "192.168.20.11"},
                               std::uint32_t serial_word = 0x2110A001)
{
    nlohmann::json ports = nlohmann::json::array();
    for (std::size_t p = 0; p < port_addresses.size(); ++p)
    {
        ports.push_back({{"ipv4", port_addresses[p]},
                         {"mac", "02:51:7a:00:00:0" + std::to_string(p + 1)},
                         {"ptp", {{"state", 9}, {"locked", true}}}});
    }
    return {{"model", "Test IPX"},
            {"serial", {serial_word, 0, 0, 0}},
            {"ip", {{"ptp", true}, {"ports", ports}}},
            {"rx_channels", std::move(rx)},
            {"tx_channels", std::move(tx)}};
}

// A receiver's SDP for a 1080p50 video stream with the given colorimetry and TCS texts.
inline std::string video_sdp(const std::string& colorimetry, const std::string& tcs)
{
    return "v=0\r\n"
           "o=- 1 1 IN IP4 192.168.10.20\r\n"
           "s=Test\r\n"
           "t=0 0\r\n"
           "m=video 5004 RTP/AVP 96\r\n"
           "c=IN IP4 239.10.0.1/32\r\n"
           "a=rtpmap:96 raw/90000\r\n"
           "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=50; depth=10; TCS=" +
           tcs + "; colorimetry=" + colorimetry +
           "; PM=2110GPM; SSN=ST2110-20:2017\r\n"
           "a=mediaclk:direct=0\r\n";
}

// Loads a rig, opens every board into a ResourceMapping entry (device ids "device-0", "device-1",
// ...) and lets each test add the stream states it needs.
class BoardTableTest : public ::testing::Test
{
protected:
    // The tests read the SDK calls that the code under test makes.
    BoardTableTest() { tsim::record_calls(true); }

    std::shared_ptr<ResourceMapping> mapping = std::make_shared<ResourceMapping>();
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<spdlog::logger> logger = [this]
    {
        auto l = std::make_shared<spdlog::logger>("halvistra", sink);
        l->set_level(spdlog::level::trace);
        return l;
    }();

    void TearDown() override { tsim::clear_failures(); }

    // May be called again within a test: the table then holds the new rig's boards only.
    void load(std::vector<nlohmann::json> boards)
    {
        mapping->devices.clear();
        tsim::load_rig(tsim::Rig::from_json({{"boards", std::move(boards)}}));
        TlxBoardFactory factory;
        const std::uint32_t count = factory.board_count();
        mapping->devices.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i)
        {
            auto board = factory.open_board(i);
            auto hidden = factory.open_board_hidden(*board);
            mapping->devices.emplace_back(wide("device-" + std::to_string(i)), "Board " + std::to_string(i),
                                          "Quorvane board", static_cast<std::int32_t>(i), std::move(board),
                                          std::move(hidden), DeviceInfo{});
            // Room enough that the references add_rx and add_tx hand out stay valid within a test.
            mapping->devices.back().rx_streams.reserve(16);
            mapping->devices.back().tx_streams.reserve(16);
        }
        tsim::clear_call_log();
    }

    DeviceMapping& device(std::size_t board = 0) { return mapping->devices.at(board); }

    // Maps the stream of that essence on an RX channel as the poll would, with the given receiver id.
    RxStreamState& add_rx(std::size_t board, std::uint32_t channel, EssenceKind essence,
                          const std::string& id)
    {
        DeviceMapping& entry = device(board);
        const auto streams =
            entry.hidden->get_stream_indexes_and_base_from_stream_type(rx_channel_stream_type(channel));
        const std::uint32_t index = find_stream_index_for_essence(*entry.hidden, streams, essence);
        const auto state = entry.hidden->get_stream_state(index, streams.base);
        const auto snapshot = read_rx_stream_snapshot(*entry.hidden, index, streams.base, state, channel);
        RxStreamState stream(snapshot, port_address(entry, 0), port_address(entry, 1));
        (essence == EssenceKind::video   ? stream.video_receiver_id
         : essence == EssenceKind::audio ? stream.audio_receiver_id
                                         : stream.anc_receiver_id) = wide(id);
        entry.rx_streams.push_back(stream);
        tsim::clear_call_log();
        return entry.rx_streams.back();
    }

    TxStreamState& add_tx(std::size_t board, std::uint32_t channel, EssenceKind essence,
                          const std::string& id)
    {
        DeviceMapping& entry = device(board);
        const auto streams =
            entry.hidden->get_stream_indexes_and_base_from_stream_type(tx_channel_stream_type(channel));
        const std::uint32_t index = find_stream_index_for_essence(*entry.hidden, streams, essence);
        const auto state = entry.hidden->get_stream_state(index, streams.base);
        const auto snapshot = read_tx_stream_snapshot(*entry.hidden, index, streams.base, state, channel);
        TxStreamState stream(snapshot, port_address(entry, 0), port_address(entry, 1));
        (essence == EssenceKind::video   ? stream.video_sender_id
         : essence == EssenceKind::audio ? stream.audio_sender_id
                                         : stream.anc_sender_id) = wide(id);
        entry.tx_streams.push_back(stream);
        tsim::clear_call_log();
        return entry.tx_streams.back();
    }

    static std::vector<tsim::CallRecord> calls(const std::string& function)
    {
        return tsim::call_log(function);
    }

    // Every call since the last clear, as "function" names in order, without the reads that do
    // not change anything.
    static std::vector<std::string> changing_calls()
    {
        std::vector<std::string> names;
        for (const auto& call : tsim::call_log())
        {
            if (call.function.find("Get") == std::string::npos &&
                call.function.find("Is") == std::string::npos)
            {
                names.push_back(call.function);
            }
        }
        return names;
    }

    // The (property, value) pairs written to streams, in order.
    static std::vector<std::pair<std::uint32_t, std::uint32_t>> property_writes()
    {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
        for (const auto& call : tsim::call_log("TLQ_SetStreamPropertyFromIndex"))
        {
            writes.emplace_back(static_cast<std::uint32_t>(*call.arg("id")),
                                static_cast<std::uint32_t>(*call.arg("value")));
        }
        return writes;
    }

    static tsim::StreamRef rx_stream(std::uint32_t channel, tsim::Essence essence)
    {
        return tsim::StreamRef::of(tsim::Direction::rx, channel, essence);
    }

    static tsim::StreamRef tx_stream(std::uint32_t channel, tsim::Essence essence)
    {
        return tsim::StreamRef::of(tsim::Direction::tx, channel, essence);
    }

    static void fail(const std::string& function, std::uint32_t board, std::uint32_t nth = 1,
                     bool always = false)
    {
        tsim::FailureRule rule;
        rule.function = function;
        rule.board = board;
        rule.nth = nth;
        rule.always = always;
        tsim::inject_failure(rule);
    }

    // Whether the board's SDK lock is free again.
    static bool board_unlocked(std::uint32_t board) { return !tsim::board_status(board).locked; }

private:
    static std::uint32_t port_address(DeviceMapping& entry, std::uint32_t port)
    {
        return port < entry.board->port_count() ? entry.board->port_ip_address(port) : 0;
    }
};

} // namespace board_table_testing
