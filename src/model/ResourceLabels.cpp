/*
 * Builds the label and description texts of a board's NMOS resources. make_resource_labels looks
 * for configured texts first and, for each one that is empty, composes a default from what it
 * knows of the board, channel and essence. Default labels go through fit_label, which gives up the
 * serial number first and then part of the model name, while the suffix with channel and role
 * stays whole. Configured labels skip that fitting and are returned as they were found.
 */
#include "model/ResourceLabels.h"

#include "board/IBoardInterface.h"
#include "service/identifiers.h"

#include <algorithm>

namespace quorvane::halvistra
{

std::string essence_name(EssenceKind essence)
{
    switch (essence)
    {
    case EssenceKind::video:
        return "video";
    case EssenceKind::audio:
        return "audio";
    case EssenceKind::anc:
        return "ANC";
    }
    return "anc";
}

std::string resource_kind_name(ResourceKind kind)
{
    switch (kind)
    {
    case ResourceKind::source:
        return "source";
    case ResourceKind::flow:
        return "flow";
    case ResourceKind::sender:
        return "sender";
    case ResourceKind::receiver:
        break;
    }
    return "receiver";
}

namespace
{

// At most `bytes` bytes of the text, never ending inside a multi-byte UTF-8 character: labels go
// into JSON documents and on-board commands, where a broken character makes the whole resource
// unreadable.
std::string utf8_prefix(const std::string& text, std::size_t bytes)
{
    if (bytes >= text.size())
    {
        return text;
    }
    // text[bytes] is the first byte cut off; it exists because the early return has dealt with
    // larger limits. While it is a continuation byte (binary 10xxxxxx) the cut moves back: for the
    // bytes 61 C3 A9 and a limit of 2, index 2 holds A9 and index 1 holds C3, so one byte is kept.
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
    {
        --bytes;
    }
    return text.substr(0, bytes);
}

} // namespace

std::string fit_label(spdlog::logger& logger, const std::string& model_name, const std::string& serial,
                      std::uint32_t channel, StreamDirection direction, const std::string& role)
{
    const std::string suffix = " / " + std::string(direction == StreamDirection::tx ? "tx." : "rx.") +
                               std::to_string(channel) + " / " + role;
    const std::string stripped_serial = strip_leading_zeros(serial);
    const std::string full = model_name + " - " + stripped_serial + suffix;
    if (full.size() <= max_label_bytes)
    {
        return full;
    }

    const std::size_t m = model_name.size();
    const std::size_t s = suffix.size();
    // At exactly 63 no byte would be left for the serial, so the separator goes too. With a model
    // name of 40 bytes and the suffix " / tx.0 / video sender" (22 bytes), 40 + 3 + 22 is 65, and
    // the label becomes model and suffix, 62 bytes.
    if (m + 3 + s >= max_label_bytes)
    {
        logger.warn("Unable to fit full label '{}' into {} chars, using suffix only", full, max_label_bytes);
        // The first test keeps the unsigned subtraction from wrapping round when the suffix alone
        // fills the label.
        const std::size_t model_room = s >= max_label_bytes ? 0 : std::min(m, max_label_bytes - s);
        return utf8_prefix(model_name, model_room) + suffix;
    }

    // Here m + s <= 59 and the full label is too long, so the serial is longer than the room left.
    const std::size_t room = max_label_bytes - 3 - s - m;
    const std::string kept_serial = utf8_prefix(stripped_serial, room);
    logger.warn("Truncating serial number in label of {} bytes", stripped_serial.size() - kept_serial.size());
    return model_name + " - " + kept_serial + suffix;
}

std::string make_board_label(IBoardInterface& board)
{
    return board.model_name() + " - " + strip_leading_zeros(board.serial_number());
}

std::pair<std::string, std::string>
make_resource_labels(const std::vector<LabelsEntry>& labels, spdlog::logger& logger,
                     const std::string& model_name, const std::string& serial, std::uint32_t channel,
                     StreamDirection direction, EssenceKind essence, ResourceKind kind)
{
    // The lookup takes the numeric values of both enums, so renumbering ResourceKind would change
    // what is asked for.
    const ResourceLabel configured =
        find_channel_labels(labels, serial, channel, direction == StreamDirection::tx,
                            static_cast<int>(essence), static_cast<int>(kind));

    std::string label = configured.label;
    if (label.empty())
    {
        // Lower case in the label, unlike the "ANC" of the description.
        const char* essence_word = essence == EssenceKind::video   ? "video"
                                   : essence == EssenceKind::audio ? "audio"
                                                                   : "anc";
        label = fit_label(logger, model_name, serial, channel, direction,
                          std::string(essence_word) + " " + resource_kind_name(kind));
    }

    std::string description = configured.description;
    if (description.empty())
    {
        description = "Quorvane NMOS " + essence_name(essence) + " " + resource_kind_name(kind);
    }
    return {std::move(label), std::move(description)};
}

} // namespace quorvane::halvistra
