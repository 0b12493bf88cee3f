/*
 * Turns the "labels" part of the configuration into LabelsEntry records and looks labels up in
 * them by board serial, channel, essence and resource kind. Reading goes down from entry to tx or
 * rx channel to essence to resource, extending a context path such as labels[0].tx[1].video.sender
 * for the error messages. The first bad value throws std::invalid_argument, so no partly read list
 * is returned. A lookup without a match does not throw.
 */
#include "service/Labels.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

namespace quorvane::halvistra
{

// Callers run this before looking members up, because find() on a JSON value that is not an object
// just returns end(): a wrong type would otherwise pass as a set of absent members. Null is
// refused too, so a section must be left out rather than set to null.
void check_allowed_keys(const nlohmann::json& value, const std::set<std::string>& allowed,
                        const std::string& context)
{
    if (!value.is_object())
    {
        throw std::invalid_argument(context + " must be an object");
    }
    // Object members iterate in ascending byte order, so the first unsupported key in that order
    // is the one reported.
    for (const auto& member : value.items())
    {
        if (allowed.count(member.key()) == 0)
        {
            throw std::invalid_argument(context + ": unsupported key '" + member.key() + "'");
        }
    }
}

// An absent key and an explicit empty string give the same result, so callers cannot tell them
// apart; null counts as a wrong type and throws.
std::string read_optional_string(const nlohmann::json& object, const std::string& key,
                                 const std::string& context)
{
    const auto it = object.find(key);
    if (it == object.end())
    {
        return {};
    }
    if (!it->is_string())
    {
        throw std::invalid_argument(context + "." + key + " must be a string");
    }
    return it->get<std::string>();
}

ResourceLabel read_resource_label(const nlohmann::json& value, const std::string& context)
{
    check_allowed_keys(value, {"label", "description"}, context);
    ResourceLabel label;
    label.label = read_optional_string(value, "label", context);
    label.description = read_optional_string(value, "description", context);
    return label;
}

EssenceLabels read_essence_labels(const nlohmann::json& value, bool transmit, const std::string& context)
{
    if (transmit)
    {
        check_allowed_keys(value, {"source", "flow", "sender"}, context);
    }
    else
    {
        check_allowed_keys(value, {"receiver"}, context);
    }
    EssenceLabels essence;
    const auto read = [&](const char* key, ResourceLabel& target)
    {
        const auto it = value.find(key);
        if (it != value.end())
        {
            target = read_resource_label(*it, context + "." + key);
        }
    };
    // All four keys can be tried for both directions, because the check above has already refused
    // those of the other one; their targets stay empty.
    read("source", essence.source);
    read("flow", essence.flow);
    read("sender", essence.sender);
    read("receiver", essence.receiver);
    return essence;
}

std::vector<ChannelLabels> read_channel_labels(const nlohmann::json& entry, const std::string& key,
                                               const std::string& entry_context)
{
    std::vector<ChannelLabels> channels;
    const auto list = entry.find(key);
    if (list == entry.end())
    {
        return channels;
    }
    if (!list->is_array())
    {
        throw std::invalid_argument(entry_context + "." + key + " must be an array");
    }
    const bool transmit = key == "tx";
    for (std::size_t j = 0; j < list->size(); ++j)
    {
        const nlohmann::json& element = (*list)[j];
        const std::string context = entry_context + "." + key + "[" + std::to_string(j) + "]";
        check_allowed_keys(element, {"channel", "video", "audio", "anc"}, context);

        const auto number = element.find("channel");
        // The JSON library stores a parsed integer without a minus sign as unsigned, so 0 and 7
        // pass while -1, 1.0 and "1" are refused.
        if (number == element.end() || !number->is_number_unsigned())
        {
            throw std::invalid_argument(context + ": 'channel' (unsigned integer) is required");
        }
        const auto value = number->get<std::uint64_t>();
        // Cutting a larger number to 32 bits would silently label some other channel.
        if (value > std::numeric_limits<std::uint32_t>::max())
        {
            throw std::invalid_argument(context + ": 'channel' " + std::to_string(value) +
                                        " is out of range");
        }
        ChannelLabels channel;
        channel.channel = static_cast<std::uint32_t>(value);

        const auto read = [&](const char* essence_key, EssenceLabels& target)
        {
            const auto it = element.find(essence_key);
            if (it != element.end())
            {
                target = read_essence_labels(*it, transmit, context + "." + essence_key);
            }
        };
        read("video", channel.video);
        read("audio", channel.audio);
        read("anc", channel.anc);
        channels.push_back(std::move(channel));
    }
    return channels;
}

std::vector<LabelsEntry> read_labels(const nlohmann::json& labels)
{
    if (!labels.is_array())
    {
        throw std::invalid_argument("labels must be an array");
    }
    std::vector<LabelsEntry> entries;
    entries.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
    {
        const nlohmann::json& element = labels[i];
        const std::string context = "labels[" + std::to_string(i) + "]";
        check_allowed_keys(element, {"serial_number", "device", "tx", "rx"}, context);

        LabelsEntry entry;
        const auto serial = element.find("serial_number");
        if (serial != element.end())
        {
            if (!serial->is_string())
            {
                throw std::invalid_argument(context + ".serial_number must be a string");
            }
            entry.serial_number = serial->get<std::string>();
        }
        // A missing serial and an empty one fail alike. An empty text is contained in every board
        // serial, so it could not tell boards apart.
        if (entry.serial_number.empty())
        {
            throw std::invalid_argument(context + ": serial_number is required");
        }

        const auto device = element.find("device");
        if (device != element.end())
        {
            entry.device = read_resource_label(*device, context + ".device");
        }
        entry.tx = read_channel_labels(element, "tx", context);
        entry.rx = read_channel_labels(element, "rx", context);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Matches by containment: an entry "123" fits the board serial "A1234". The first fit in list
// order wins, so a longer serial has to come before a shorter one it contains. The pointer refers
// into the caller's vector and is valid only while that vector lives and is not changed.
const LabelsEntry* find_labels_entry(const std::vector<LabelsEntry>& labels, const std::string& board_serial)
{
    for (const LabelsEntry& entry : labels)
    {
        if (!entry.serial_number.empty() && board_serial.find(entry.serial_number) != std::string::npos)
        {
            return &entry;
        }
    }
    return nullptr;
}

ResourceLabel find_device_labels(const std::vector<LabelsEntry>& labels, const std::string& board_serial)
{
    const LabelsEntry* entry = find_labels_entry(labels, board_serial);
    return entry != nullptr ? entry->device : ResourceLabel{};
}

// Settles on one board entry first; a later entry that also fits the board is not tried when the
// chosen one lacks the channel. When a channel number is listed twice, the first one is used, even
// if its labels are empty. No match gives empty labels.
ResourceLabel find_channel_labels(const std::vector<LabelsEntry>& labels, const std::string& board_serial,
                                  unsigned int channel, bool transmit, int essence, int resource_kind)
{
    const LabelsEntry* entry = find_labels_entry(labels, board_serial);
    if (entry == nullptr)
    {
        return {};
    }
    const std::vector<ChannelLabels>& channels = transmit ? entry->tx : entry->rx;
    for (const ChannelLabels& candidate : channels)
    {
        if (candidate.channel != channel)
        {
            continue;
        }
        // Any essence code other than video and audio selects the anc labels.
        const EssenceLabels& essence_labels = essence == label_essence_video   ? candidate.video
                                              : essence == label_essence_audio ? candidate.audio
                                                                               : candidate.anc;
        switch (resource_kind)
        {
        case label_kind_source:
            return essence_labels.source;
        case label_kind_flow:
            return essence_labels.flow;
        case label_kind_sender:
            return essence_labels.sender;
        // Any other kind gives the receiver label, which is empty for a tx channel read from the
        // configuration, since that key is refused there.
        default:
            return essence_labels.receiver;
        }
    }
    return {};
}

} // namespace quorvane::halvistra
