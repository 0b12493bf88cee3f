#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

namespace quorvane::halvistra
{

// Label and description of one NMOS resource; empty texts mean "not configured".
struct ResourceLabel
{
    std::string label;
    std::string description;
};

// A transmit channel's essence uses source, flow and sender; a receive channel's only receiver.
struct EssenceLabels
{
    ResourceLabel source;
    ResourceLabel flow;
    ResourceLabel sender;
    ResourceLabel receiver;
};

struct ChannelLabels
{
    std::uint32_t channel = 0;
    EssenceLabels video;
    EssenceLabels audio;
    EssenceLabels anc;
};

// The labels of the board or boards whose serial text contains `serial_number`.
struct LabelsEntry
{
    std::string serial_number;
    ResourceLabel device;
    std::vector<ChannelLabels> tx;
    std::vector<ChannelLabels> rx;
};

// Reads the "labels" member strictly: unknown keys and wrong types fail with
// std::invalid_argument naming the place, e.g. "labels[0].tx[1].video: unsupported key 'receiver'".
std::vector<LabelsEntry> read_labels(const nlohmann::json& labels);

// Helpers of read_labels; each throws std::invalid_argument with the context in its message.
void check_allowed_keys(const nlohmann::json& value, const std::set<std::string>& allowed,
                        const std::string& context);
std::string read_optional_string(const nlohmann::json& object, const std::string& key,
                                 const std::string& context);
ResourceLabel read_resource_label(const nlohmann::json& value, const std::string& context);
EssenceLabels read_essence_labels(const nlohmann::json& value, bool transmit, const std::string& context);
// `key` is "tx" or "rx"; `entry_context` is "labels[<i>]".
std::vector<ChannelLabels> read_channel_labels(const nlohmann::json& entry, const std::string& key,
                                               const std::string& entry_context);

// The first entry with a non-empty serial number that occurs anywhere in `board_serial`
// (case-sensitive), or nullptr. The pointer refers into `labels`.
const LabelsEntry* find_labels_entry(const std::vector<LabelsEntry>& labels, const std::string& board_serial);

// The device labels of find_labels_entry, empty when there is none.
ResourceLabel find_device_labels(const std::vector<LabelsEntry>& labels, const std::string& board_serial);

// Resource kinds and essences of find_channel_labels.
constexpr int label_essence_video = 0;
constexpr int label_essence_audio = 1;
constexpr int label_essence_anc = 2; // and every other value
constexpr int label_kind_source = 0;
constexpr int label_kind_flow = 1;
constexpr int label_kind_sender = 2;
constexpr int label_kind_receiver = 3; // and every other value

// The labels of one resource of one channel (counted from 0) of the first matching entry; the
// first channel object with that number wins. Empty when nothing matches.
ResourceLabel find_channel_labels(const std::vector<LabelsEntry>& labels, const std::string& board_serial,
                                  unsigned int channel, bool transmit, int essence, int resource_kind);

} // namespace quorvane::halvistra
