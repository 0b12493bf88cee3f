#pragma once

#include "board/TlxBoardFactory.h"
#include "onboard/OnBoardModelInterface.h"
#include "service/Configuration.h"
#include "tessaline/simulator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace onboard_test
{

namespace sim = tessaline::sim;
using namespace quorvane::halvistra;

// Keeps every message with its level, as formatted by the caller.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> messages;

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

    // Number of messages, at any level, whose text contains `part`.
    int count_containing(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int found = 0;
        for (const auto& message : messages)
        {
            if (message.second.find(part) != std::string::npos)
            {
                ++found;
            }
        }
        return found;
    }

    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages.size();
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

// An id whose 16 bytes are all `byte`: its text is the byte's two digits 16 times, hyphenated.
inline Uuid id_of(std::uint8_t byte)
{
    Uuid id;
    id.fill(byte);
    return id;
}

inline std::string id_text_of(std::uint8_t byte)
{
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(byte));
    std::string text;
    for (int i = 0; i < 16; ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
        {
            text += '-';
        }
        text += two;
    }
    return text;
}

// A simulated IP board; its serial text is 24 zeros followed by the eight digits of the word.
inline nlohmann::json board_json(const std::string& model, std::uint32_t serial_word, bool nmos_node = true,
                                 bool ip = true)
{
    nlohmann::json board{{"model", model}, {"serial", {serial_word, 0u, 0u, 0u}}, {"nmos_node", nmos_node}};
    if (ip)
    {
        board["ip"] = {{"ptp", true}, {"ports", {{{"ipv4", "192.168.10.11"}, {"mac", "02:00:00:00:00:01"}}}}};
    }
    return board;
}

inline void load_boards(const std::vector<nlohmann::json>& boards)
{
    sim::load_rig(sim::Rig::from_json({{"boards", boards}}));
}

inline OnBoardNodeSettings on_board_entry(const std::string& serial = "",
                                          const std::string& host_ip = "192.168.10.11")
{
    OnBoardNodeSettings entry;
    entry.serial_number = serial;
    entry.host_ip = host_ip;
    return entry;
}

// The commands board `board` accepted, as "number text".
inline std::vector<std::pair<std::uint32_t, std::string>> accepted(std::uint32_t board)
{
    std::vector<std::pair<std::uint32_t, std::string>> commands;
    for (const auto& command : sim::nmos_commands(board))
    {
        commands.emplace_back(command.command, command.request);
    }
    return commands;
}

// Simulated boards, a configuration with one entry for every board, a capturing logger and a
// scratch directory for certificate files.
class OnBoardTest : public ::testing::Test
{
protected:
    // The tests read the SDK calls that the on-board model makes.
    OnBoardTest() { sim::record_calls(true); }

    std::shared_ptr<TlxBoardFactory> factory = std::make_shared<TlxBoardFactory>();
    Configuration configuration;
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("halvistra", sink);
    std::filesystem::path scratch;

    void SetUp() override
    {
        logger->set_level(spdlog::level::trace);
        configuration.service.verbosity = "info";
        configuration.service.nmos_on_board = {on_board_entry()};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        scratch = std::filesystem::temp_directory_path() /
                  ("halvistra-onboard-" + std::string(info->test_suite_name()) + "-" + info->name());
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch);
        load_boards({board_json("Test IPX", 0x2110A001)});
    }

    void TearDown() override
    {
        sim::clear_failures();
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }

    std::unique_ptr<OnBoardModelInterface> make_model(std::uint32_t board_index = 0,
                                                      std::shared_ptr<spdlog::logger> with_logger = nullptr,
                                                      bool use_logger = true)
    {
        auto board = factory->open_board(board_index);
        auto hidden = factory->open_board_hidden(*board);
        return std::make_unique<OnBoardModelInterface>(std::move(board), std::move(hidden), configuration,
                                                       use_logger ? (with_logger ? with_logger : logger)
                                                                  : nullptr);
    }

    // Writes `size` bytes (a repeating pattern of every byte value) and returns the path.
    std::string write_file(const std::string& name, std::size_t size)
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
        {
            bytes[i] = static_cast<char>(i * 7 + 3);
        }
        return write_file(name, bytes);
    }

    std::string write_file(const std::string& name, const std::string& bytes)
    {
        const auto path = scratch / name;
        std::ofstream file(path, std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    static std::string read_file(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
};

} // namespace onboard_test
