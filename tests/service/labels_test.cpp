/*
 * Checks how a JSON array of label entries is turned into LabelsEntry values and how labels are
 * then looked up for a board and channel. The reading tests feed literal JSON to read_labels and
 * compare either the resulting fields or the exact failure message, which carries the path to the
 * faulty place. The lookup tests read one shared fixture text and query it by board serial,
 * channel, direction, essence and kind. Reading is strict and throws std::invalid_argument,
 * whereas a lookup that finds nothing gives a null pointer or blank labels.
 */
#include "service/Labels.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quorvane::halvistra
{
namespace
{

using json = nlohmann::json;

// Returns the message of the std::invalid_argument that read_labels throws for this text. If
// nothing is thrown, the test is marked as failed and an empty string comes back, so the caller's
// loop still goes on to its next row.
std::string read_failure(const std::string& labels_text)
{
    // Parsing stays outside the try block, so a JSON syntax error in a test row is not mistaken
    // for a refusal by read_labels.
    const json labels = json::parse(labels_text);
    try
    {
        read_labels(labels);
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
    ADD_FAILURE() << "read_labels accepted " << labels_text;
    return {};
}

TEST(ReadLabels, ReadsEveryFieldInFileOrder)
{
    // The entries cover a full one, one that has only the required serial_number, and one with
    // empty channel lists. The first two share a serial on purpose: reading keeps both.
    const json labels = json::parse(R"([
        {
            "serial_number": "0123",
            "device": {"label": "Main board", "description": "Rack 4"},
            "tx": [
                {"channel": 3,
                 "video": {"source": {"label": "cam 3"}, "flow": {"description": "flow 3"},
                           "sender": {"label": "tx 3", "description": "sender 3"}},
                 "anc": {"sender": {"label": "anc tx 3"}}},
                {"channel": 1}
            ],
            "rx": [
                {"channel": 0, "audio": {"receiver": {"label": "mix in"}}},
                {"channel": 0, "audio": {"receiver": {"label": "second"}}}
            ]
        },
        {"serial_number": "0123"},
        {"serial_number": "\u00c4x", "tx": [], "rx": []}
    ])");
    const std::vector<LabelsEntry> entries = read_labels(labels);
    // ASSERT rather than EXPECT, because the lines below index into the list and must not run if
    // it is shorter.
    ASSERT_EQ(entries.size(), 3u);

    const LabelsEntry& first = entries[0];
    EXPECT_EQ(first.serial_number, "0123");
    EXPECT_EQ(first.device.label, "Main board");
    EXPECT_EQ(first.device.description, "Rack 4");
    ASSERT_EQ(first.tx.size(), 2u);
    EXPECT_EQ(first.tx[0].channel, 3u);
    EXPECT_EQ(first.tx[0].video.source.label, "cam 3");
    // A label object may leave out either member, and the missing one reads as an empty string.
    EXPECT_EQ(first.tx[0].video.source.description, "");
    EXPECT_EQ(first.tx[0].video.flow.label, "");
    EXPECT_EQ(first.tx[0].video.flow.description, "flow 3");
    EXPECT_EQ(first.tx[0].video.sender.label, "tx 3");
    EXPECT_EQ(first.tx[0].video.sender.description, "sender 3");
    EXPECT_EQ(first.tx[0].anc.sender.label, "anc tx 3");
    // The whole audio object is missing from this channel, yet its fields can be read and are
    // blank.
    EXPECT_EQ(first.tx[0].audio.source.label, "");
    EXPECT_EQ(first.tx[1].channel, 1u);
    // Duplicate channel numbers stay in the list, in file order.
    ASSERT_EQ(first.rx.size(), 2u);
    EXPECT_EQ(first.rx[0].audio.receiver.label, "mix in");
    EXPECT_EQ(first.rx[1].audio.receiver.label, "second");

    EXPECT_EQ(entries[1].serial_number, "0123");
    EXPECT_TRUE(entries[1].tx.empty());
    EXPECT_EQ(entries[2].serial_number, "\xc3\x84x");

    // An empty array is valid input and gives an empty list, unlike null or an object, which are
    // refused.
    EXPECT_TRUE(read_labels(json::array()).empty());
}

TEST(ReadLabels, ChannelNumbers)
{
    // The number is pasted into the JSON as raw text, so the parser sees it exactly as written.
    // The channel is returned by value, because the list it is read from is a temporary that ends
    // with the statement.
    const auto channel_of = [](const std::string& number)
    {
        return read_labels(json::parse(R"([{"serial_number":"1","tx":[{"channel":)" + number + "}]}]"))[0]
            .tx[0]
            .channel;
    };
    EXPECT_EQ(channel_of("0"), 0u);
    EXPECT_EQ(channel_of("11"), 11u);
    // 4294967295 is 2^32 - 1, the largest value 32 bits can hold. The next number up is refused in
    // the failure table below.
    EXPECT_EQ(channel_of("4294967295"), 4294967295u);
}

TEST(ReadLabels, FailuresNameThePlace)
{
    // Pairs of input and full message. A wrong type is reported as the path followed by "must be",
    // while an unknown key or a missing required value puts a colon after the path of the
    // enclosing object. Transmit and receive channels allow different keys: receiver is refused
    // under tx, and sender under rx. The channel must be written as an unsigned integer, so 1.0
    // and 1e0 fail although their value is whole, because the parser stores them as floating
    // point.
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "labels must be an array"},
        {R"("labels")", "labels must be an array"},
        {R"(null)", "labels must be an array"},
        {R"([5])", "labels[0] must be an object"},
        {R"([{"serial_number":"1"}, []])", "labels[1] must be an object"},
        {R"([{"serial_number":"1","comment":"x"}])", "labels[0]: unsupported key 'comment'"},
        // Keys are checked in byte order, and before any value is read.
        {R"([{"zeta":1,"Alpha":2,"serial_number":5}])", "labels[0]: unsupported key 'Alpha'"},
        {R"([{"Serial_number":"1"}])", "labels[0]: unsupported key 'Serial_number'"},
        {R"([{}])", "labels[0]: serial_number is required"},
        {R"([{"serial_number":""}])", "labels[0]: serial_number is required"},
        {R"([{"serial_number":1234}])", "labels[0].serial_number must be a string"},
        {R"([{"serial_number":null}])", "labels[0].serial_number must be a string"},
        {R"([{"serial_number":"1"},{"serial_number":"2","device":[]}])",
         "labels[1].device must be an object"},
        {R"([{"serial_number":"1","device":{"name":"x"}}])", "labels[0].device: unsupported key 'name'"},
        {R"([{"serial_number":"1","device":{"label":null}}])", "labels[0].device.label must be a string"},
        {R"([{"serial_number":"1","device":{"description":7}}])",
         "labels[0].device.description must be a string"},
        {R"([{"serial_number":"1","tx":{}}])", "labels[0].tx must be an array"},
        {R"([{"serial_number":"1","rx":"0"}])", "labels[0].rx must be an array"},
        {R"([{"serial_number":"1","tx":[5]}])", "labels[0].tx[0] must be an object"},
        {R"([{"serial_number":"1","tx":[{"channel":0},{"channel":1,"name":"x"}]}])",
         "labels[0].tx[1]: unsupported key 'name'"},
        {R"([{"serial_number":"1","tx":[{"channel":0,"video":{"receiver":{}}}]}])",
         "labels[0].tx[0].video: unsupported key 'receiver'"},
        {R"([{"serial_number":"1","rx":[{"channel":0,"audio":{"sender":{}}}]}])",
         "labels[0].rx[0].audio: unsupported key 'sender'"},
        {R"([{"serial_number":"1","rx":[{"channel":0,"anc":{"receiver":{"label":"a","name":"b"}}}]}])",
         "labels[0].rx[0].anc.receiver: unsupported key 'name'"},
        {R"([{"serial_number":"1","tx":[{"channel":0,"video":"x"}]}])",
         "labels[0].tx[0].video must be an object"},
        {R"([{"serial_number":"1","tx":[{"channel":0},{"channel":1,"anc":{"flow":"x"}}]}])",
         "labels[0].tx[1].anc.flow must be an object"},
        {R"([{"serial_number":"1","tx":[{"channel":0,"video":{"sender":{"label":null}}}]}])",
         "labels[0].tx[0].video.sender.label must be a string"},
        {R"([{"serial_number":"1","tx":[{"video":{}}]}])",
         "labels[0].tx[0]: 'channel' (unsigned integer) is required"},
        {R"([{"serial_number":"1","tx":[{"channel":-1}]}])",
         "labels[0].tx[0]: 'channel' (unsigned integer) is required"},
        {R"([{"serial_number":"1","tx":[{"channel":1.5}]}])",
         "labels[0].tx[0]: 'channel' (unsigned integer) is required"},
        {R"([{"serial_number":"1","tx":[{"channel":1e0}]}])",
         "labels[0].tx[0]: 'channel' (unsigned integer) is required"},
        {R"([{"serial_number":"1","tx":[{"channel":1.0}]}])",
         "labels[0].tx[0]: 'channel' (unsigned integer) is required"},
        {R"([{"serial_number":"1","rx":[{"channel":"1"}]}])",
         "labels[0].rx[0]: 'channel' (unsigned integer) is required"},
        {R"([{"serial_number":"1","rx":[{"channel":true}]}])",
         "labels[0].rx[0]: 'channel' (unsigned integer) is required"},
        {R"([{"serial_number":"1","rx":[{"channel":null}]}])",
         "labels[0].rx[0]: 'channel' (unsigned integer) is required"},
        // A number that does not fit 32 bits would otherwise wrap onto a real channel.
        {R"([{"serial_number":"1","rx":[{"channel":4294967296}]}])",
         "labels[0].rx[0]: 'channel' 4294967296 is out of range"},
        // The allowed-key test of a channel comes before its "channel" member.
        {R"([{"serial_number":"1","tx":[{"Channel":0}]}])", "labels[0].tx[0]: unsupported key 'Channel'"},
    };
    for (const auto& [text, message] : cases)
    {
        EXPECT_EQ(read_failure(text), message) << text;
    }
}

TEST(ReadLabels, HelpersOnTheirOwn)
{
    // An empty object has no key to refuse, so it passes even when the list of allowed keys is
    // empty.
    EXPECT_NO_THROW(check_allowed_keys(json::object(), {}, "ctx"));
    // An absent key is not an error for an optional string. Only a present value of another type
    // is, as the array below shows.
    EXPECT_EQ(read_optional_string(json::parse(R"({"a":"x"})"), "b", "ctx"), "");
    EXPECT_EQ(read_optional_string(json::parse(R"({"a":"x"})"), "a", "ctx"), "x");
    try
    {
        read_optional_string(json::parse(R"({"a":[]})"), "a", "ctx");
        ADD_FAILURE();
    }
    catch (const std::invalid_argument& e)
    {
        // The context passed in is the front part of the reported path: "ctx" and the key "a" give
        // "ctx.a".
        EXPECT_STREQ(e.what(), "ctx.a must be a string");
    }
}

// Labels laid out to make wrong lookups visible. "123" is part of "0123", so the first entry hides
// the second for a board serial that contains "0123". Channel 2 appears twice under tx, and the
// serial "123" appears again in the last entry. The labels "shadowed" and "never" must not come
// out of a lookup.
std::vector<LabelsEntry> lookup_fixture()
{
    return read_labels(json::parse(R"([
        {"serial_number": "123", "device": {"label": "first"},
         "tx": [{"channel": 2, "video": {"source": {"label": "v-src"}, "flow": {"label": "v-flow"},
                                          "sender": {"label": "v-snd", "description": "d"}},
                                "audio": {"sender": {"label": "a-snd"}}},
                {"channel": 2, "video": {"sender": {"label": "shadowed"}}}],
         "rx": [{"channel": 2, "anc": {"receiver": {"label": "anc-rcv"}},
                               "video": {"receiver": {"label": "v-rcv"}}}]},
        {"serial_number": "0123", "device": {"label": "second"}},
        {"serial_number": "ABC", "device": {"label": "letters"}},
        {"serial_number": "123", "device": {"label": "duplicate"},
         "tx": [{"channel": 5, "video": {"sender": {"label": "never"}}}]}
    ])"));
}

TEST(LabelLookups, EntryBySerialSubstring)
{
    // The lookup returns pointers to elements of this list, so the list has to stay alive and
    // unchanged while they are compared.
    const std::vector<LabelsEntry> labels = lookup_fixture();
    // The first entry whose serial occurs anywhere in the board's serial text wins.
    EXPECT_EQ(find_labels_entry(labels, "000123"), &labels[0]);
    EXPECT_EQ(find_labels_entry(labels, "1234"), &labels[0]);
    // Both "123" and "0123" occur in this text. The earlier entry wins, not the longer or closer
    // match.
    EXPECT_EQ(find_labels_entry(labels, "x0123"), &labels[0]);
    EXPECT_EQ(find_labels_entry(labels, "ABCD"), &labels[2]);
    // The comparison is case-sensitive: "abc" does not find the entry "ABC".
    EXPECT_EQ(find_labels_entry(labels, "abc"), nullptr);
    // The search goes one way only. The entry's serial must lie inside the board's serial, so a
    // board text shorter than "123" cannot match it.
    EXPECT_EQ(find_labels_entry(labels, "12"), nullptr);
    EXPECT_EQ(find_labels_entry(labels, ""), nullptr);
    EXPECT_EQ(find_labels_entry({}, "123"), nullptr);

    EXPECT_EQ(find_device_labels(labels, "000123").label, "first");
    EXPECT_EQ(find_device_labels(labels, "00ABC").label, "letters");
    // An unknown board gives blank labels instead of an exception, so the result can be read
    // without a check.
    const ResourceLabel none = find_device_labels(labels, "999");
    EXPECT_EQ(none.label, "");
    EXPECT_EQ(none.description, "");

    // An entry with an empty serial (possible only when built in code) matches nothing.
    std::vector<LabelsEntry> with_empty(1);
    with_empty[0].device.label = "empty";
    // An empty string is a substring of any text, so a bare substring test would pick this entry
    // for every board.
    EXPECT_EQ(find_labels_entry(with_empty, "123"), nullptr);
}

TEST(LabelLookups, ChannelLabels)
{
    const std::vector<LabelsEntry> labels = lookup_fixture();
    // One lookup and the label it must give. Essence 0 selects video, 1 audio and other values
    // anc. Kind 0 selects source, 1 flow, 2 sender and other values receiver.
    struct Case
    {
        unsigned int channel;
        bool transmit;
        int essence;
        int kind;
        const char* label;
    };
    const Case cases[] = {
        {2, true, 0, 0, "v-src"},     {2, true, 0, 1, "v-flow"},
        {2, true, 0, 2, "v-snd"}, // the first object for channel 2, not the later duplicate
        {2, true, 1, 2, "a-snd"},     {2, true, 1, 0, ""},
        {2, false, 0, 3, "v-rcv"},    {2, false, 2, 3, "anc-rcv"},
        {2, false, 7, 9, "anc-rcv"}, // every other essence is anc, every other kind receiver
        {2, false, 2, -1, "anc-rcv"}, {2, true, 0, 3, ""}, // a transmit channel has no receiver labels
        {0, true, 0, 2, ""},                               // the list position is not the channel number
        {5, true, 0, 2, ""}, // a later entry with the same serial is not searched
        {3, false, 0, 3, ""},
    };
    for (const Case& c : cases)
    {
        // "00123" contains the first entry's serial "123", so the rows are answered from that
        // entry alone. The row for channel 5 is blank for this reason, although the last entry has
        // such a channel.
        EXPECT_EQ(find_channel_labels(labels, "00123", c.channel, c.transmit, c.essence, c.kind).label,
                  c.label)
            << c.channel << " " << c.transmit << " " << c.essence << " " << c.kind;
    }
    EXPECT_EQ(find_channel_labels(labels, "00123", 2, true, 0, 2).description, "d");
    // A serial without an entry gives a blank label here too, even though channel 2 exists in the
    // fixture.
    EXPECT_EQ(find_channel_labels(labels, "none", 2, true, 0, 2).label, "");
}

} // namespace
} // namespace quorvane::halvistra
