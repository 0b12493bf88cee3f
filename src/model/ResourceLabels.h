#pragma once

#include "service/Labels.h"
#include "service/video_standards.h"

#include <cstddef>
#include <cstdint>
#include <spdlog/logger.h>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::halvistra
{

class IBoardInterface;

// Which way a channel's streams flow, seen from the board.
enum class StreamDirection
{
    rx,
    tx,
};

// The NMOS resource a label is made for. Receive streams only ever use `receiver`; transmit
// streams use `source`, `flow` and `sender`.
enum class ResourceKind : int
{
    source = 0,
    flow = 1,
    sender = 2,
    receiver = 3,
};

// The boards' own NMOS nodes accept labels of at most this many bytes; default labels are fitted
// to it in both modes so that a resource looks the same whoever serves it.
constexpr std::size_t max_label_bytes = 63;

// "video", "audio", "ANC"; "anc" for a value outside the enum.
std::string essence_name(EssenceKind essence);

// "source", "flow", "sender"; "receiver" for every other value.
std::string resource_kind_name(ResourceKind kind);

// "<model> - <serial without leading zeros> / rx.<channel> / <role>", shortened to at most
// max_label_bytes by cutting the serial, or the serial and part of the model name, with a warning.
std::string fit_label(spdlog::logger& logger, const std::string& model_name, const std::string& serial,
                      std::uint32_t channel, StreamDirection direction, const std::string& role);

// The board's model name, " - " and its serial number without leading zeros. Also the name from
// which the board's device id is derived, so it must not depend on configured labels.
std::string make_board_label(IBoardInterface& board);

// Label (first) and description (second) of one stream resource: the configured texts where they
// are set, each falling back on its own to the default.
std::pair<std::string, std::string>
make_resource_labels(const std::vector<LabelsEntry>& labels, spdlog::logger& logger,
                     const std::string& model_name, const std::string& serial, std::uint32_t channel,
                     StreamDirection direction, EssenceKind essence, ResourceKind kind);

} // namespace quorvane::halvistra
