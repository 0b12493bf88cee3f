#pragma once

#include "board/TlxBoardFactory.h"
#include "model/ModelSynchronizer.h"
#include "model/ResourceMapping.h"
#include "recording_model.h"
#include "tessaline/simulator.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::halvistra::testing
{

// Keeps every message with its level, unformatted, for the tests to look for.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> messages;

    // Number of messages at that level whose text contains `part`.
    int count(spdlog::level::level_enum level, const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int found = 0;
        for (const auto& [l, text] : messages)
        {
            if (l == level && text.find(part) != std::string::npos)
            {
                ++found;
            }
        }
        return found;
    }

    bool has(spdlog::level::level_enum level, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [l, t] : messages)
        {
            if (l == level && t == text)
            {
                return true;
            }
        }
        return false;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        messages.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

inline std::shared_ptr<spdlog::logger> make_capture_logger(const std::shared_ptr<CaptureSink>& sink)
{
    auto logger = std::make_shared<spdlog::logger>("halvistra", sink);
    logger->set_level(spdlog::level::trace);
    return logger;
}

constexpr const char* test_seed = "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a29";

// One stream of a rig: {"essence": e} plus anything given.
inline nlohmann::json stream_json(const std::string& essence, nlohmann::json extra = nlohmann::json::object())
{
    extra["essence"] = essence;
    return extra;
}

// An IP channel carrying the given streams.
inline nlohmann::json ip_channel(std::vector<nlohmann::json> streams, bool dual_leg = false)
{
    nlohmann::json channel = {{"type", "ip"}, {"streams", streams}};
    if (dual_leg)
    {
        channel["dual_leg"] = true;
    }
    return channel;
}

// An IP board with `ports` ports, PTP locked. With n the low byte of the serial word, port p has
// the address 192.168.<10 * (p + 1)>.<n + 10> and the MAC 02:00:00:00:<n>:<p>.
inline nlohmann::json ip_board(const std::string& model, std::uint32_t serial_word,
                               std::vector<nlohmann::json> rx, std::vector<nlohmann::json> tx, int ports = 2)
{
    const std::uint32_t n = serial_word & 0xFF;
    nlohmann::json port_list = nlohmann::json::array();
    for (int p = 0; p < ports; ++p)
    {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", static_cast<unsigned>(n),
                      static_cast<unsigned>(p));
        port_list.push_back(
            {{"ipv4", "192.168." + std::to_string(10 * (p + 1)) + "." + std::to_string(n + 10)},
             {"mac", mac},
             {"ptp", {{"state", 9u}, {"locked", true}}}});
    }
    return {{"model", model},    {"serial", {serial_word, 0u, 0u, 0u}},
            {"nmos_node", true}, {"ip", {{"ptp", true}, {"ports", port_list}}},
            {"rx_channels", rx}, {"tx_channels", tx}};
}

inline nlohmann::json sdi_board(const std::string& model, std::uint32_t serial_word)
{
    return {{"model", model},
            {"serial", {serial_word, 0u, 0u, 0u}},
            {"rx_channels", {{{"type", "sdi"}}}},
            {"tx_channels", {{{"type", "sdi"}}}}};
}

// Makes the named SDK function of one board fail with `status` (TLX_ERR_FAILED unless given) on its
// nth call from now, or on every call from the nth on.
inline void fail_call(const std::string& function, std::uint32_t board, std::uint32_t nth = 1,
                      bool always = false, TLX_STATUS status = TLX_ERR_FAILED)
{
    tessaline::sim::FailureRule rule;
    rule.function = function;
    rule.board = board;
    rule.nth = nth;
    rule.always = always;
    rule.status = status;
    tessaline::sim::inject_failure(rule);
}

inline void load_rig(std::vector<nlohmann::json> boards)
{
    tessaline::sim::load_rig(tessaline::sim::Rig::from_json({{"boards", boards}}));
}

// A synchronizer on the simulated boards with a recording model and a capturing logger.
class SynchronizerTest : public ::testing::Test
{
protected:
    // The tests read the SDK calls that the synchronizer makes.
    SynchronizerTest() { tessaline::sim::record_calls(true); }

    std::shared_ptr<ResourceMapping> mapping = std::make_shared<ResourceMapping>();
    std::shared_ptr<RecordingModel> model = std::make_shared<RecordingModel>();
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<spdlog::logger> logger = make_capture_logger(sink);
    std::unique_ptr<ModelSynchronizer> sync;

    void start(bool on_board = false, std::vector<LabelsEntry> labels = {},
               const std::string& node_label = "", const std::string& node_description = "")
    {
        sync = std::make_unique<ModelSynchronizer>(mapping, model, logger,
                                                   std::make_shared<TlxBoardFactory>(), test_seed, node_label,
                                                   node_description, on_board, std::move(labels));
    }

    // One pass, with the calls of earlier passes forgotten.
    std::vector<std::string> pass()
    {
        model->clear();
        sync->poll();
        return model->ops();
    }

    DeviceMapping& entry(std::size_t i = 0) { return mapping->devices.at(i); }
};

} // namespace quorvane::halvistra::testing
