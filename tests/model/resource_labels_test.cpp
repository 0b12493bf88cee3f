/*
 * Pins down the texts that name an NMOS resource: the short names of essences and kinds, the
 * default label built from model, serial, channel and role, and the configured texts that replace
 * the defaults. Most cases call fit_label directly and count bytes against the 63-byte limit; the
 * last two go through make_resource_labels, where configuration and defaults meet. A capturing
 * logger shows whether shortening was reported, so the tests check both the label and the
 * warnings.
 */
#include "model/ResourceLabels.h"

#include "model_synchronizer_fixture.h"

#include <gtest/gtest.h>

namespace quorvane::halvistra::testing
{
namespace
{

// GoogleTest makes a new fixture object for each test, so no test sees messages of another. The
// sink has to be declared before the logger, whose initializer uses it.
class ResourceLabelsTest : public ::testing::Test
{
protected:
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<spdlog::logger> logger = make_capture_logger(sink);
};

// The numbers 7 and 9 lie outside the enums and pin the fallbacks. An unknown essence gives "anc"
// in lower case, unlike the real enumerator's "ANC", and an unknown kind gives "receiver".
TEST_F(ResourceLabelsTest, NamesOfEssencesAndKindsIncludingValuesOutsideTheEnums)
{
    EXPECT_EQ(essence_name(EssenceKind::video), "video");
    EXPECT_EQ(essence_name(EssenceKind::audio), "audio");
    EXPECT_EQ(essence_name(EssenceKind::anc), "ANC");
    EXPECT_EQ(essence_name(static_cast<EssenceKind>(7)), "anc");
    EXPECT_EQ(resource_kind_name(ResourceKind::source), "source");
    EXPECT_EQ(resource_kind_name(ResourceKind::flow), "flow");
    EXPECT_EQ(resource_kind_name(ResourceKind::sender), "sender");
    EXPECT_EQ(resource_kind_name(ResourceKind::receiver), "receiver");
    EXPECT_EQ(resource_kind_name(static_cast<ResourceKind>(9)), "receiver");
}

TEST_F(ResourceLabelsTest, FitLabelKeepsShortLabelsAndShortensLongOnesToTheLimit)
{
    // Leading zeros do not reach the label: only A1B2C3D4, 8 bytes, is left to fit.
    const std::string serial32 = "000000000000000000000000A1B2C3D4";
    const std::string model20(20, 'M');
    const std::string model45(45, 'N');
    // With nothing to strip, all 32 bytes count. In the "serial cut" case 20 + 3 + 23 bytes are
    // taken by model, separator and suffix, which leaves 17 of the 63 for the serial, hence the 15
    // bytes reported as cut.
    const std::string long_serial = "F" + std::string(31, 'E'); // 32 bytes, no leading zero
    struct Case
    {
        const char* name;
        std::string model;
        std::string serial;
        std::uint32_t channel;
        StreamDirection direction;
        std::string role;
        std::string expected;
        const char* warning; // nullptr: no warning
    };
    // The serial gives way first. In "suffix only" even an empty serial would not help, as 45 + 3
    // + 23 = 71 bytes, so serial and separator go and the model is cut to 63 - 23 = 40. A serial
    // of zeros alone keeps one "0".
    const Case cases[] = {
        {"fits", "XYZ Card 10", serial32, 0, StreamDirection::rx, "video receiver",
         "XYZ Card 10 - A1B2C3D4 / rx.0 / video receiver", nullptr},
        // 29 + 3 + 8 + 23 = 63 bytes exactly.
        {"exactly 63", std::string(29, 'A'), serial32, 10, StreamDirection::tx, "anc receiver",
         std::string(29, 'A') + " - A1B2C3D4 / tx.10 / anc receiver", nullptr},
        // One byte more: the serial loses one byte.
        {"64 bytes", std::string(30, 'A'), serial32, 10, StreamDirection::tx, "anc receiver",
         std::string(30, 'A') + " - A1B2C3D / tx.10 / anc receiver",
         "Truncating serial number in label of 1 bytes"},
        {"serial cut", model20, long_serial, 11, StreamDirection::tx, "audio sender",
         model20 + " - " + long_serial.substr(0, 17) + " / tx.11 / audio sender",
         "Truncating serial number in label of 15 bytes"},
        {"suffix only", model45, long_serial, 11, StreamDirection::tx, "audio sender",
         std::string(40, 'N') + " / tx.11 / audio sender", "using suffix only"},
        {"zero serial", "XYZ", "0000", 3, StreamDirection::rx, "anc receiver",
         "XYZ - 0 / rx.3 / anc receiver", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The sink is shared by all cases, so a warning from the case before would otherwise be
        // counted here.
        sink->clear();
        const std::string label = fit_label(*logger, c.model, c.serial, c.channel, c.direction, c.role);
        EXPECT_EQ(label, c.expected);
        EXPECT_LE(label.size(), max_label_bytes);
        if (c.warning == nullptr)
        {
            EXPECT_TRUE(sink->messages.empty());
        }
        else
        {
            // One message in all, then one of the right level and text: together they rule out a
            // second warning beside the expected one.
            ASSERT_EQ(sink->messages.size(), 1u);
            EXPECT_EQ(sink->count(spdlog::level::warn, c.warning), 1);
        }
    }
}

TEST_F(ResourceLabelsTest, SuffixOnlyWarningNamesTheFullLabelAndTheLimit)
{
    const std::string model(45, 'N');
    // The full label has 45 + 3 + 3 + 23 = 74 bytes. The warning quotes it uncut, though already
    // with the serial's leading zero removed.
    fit_label(*logger, model, "0123", 11, StreamDirection::tx, "audio sender");
    EXPECT_TRUE(sink->has(spdlog::level::warn,
                          "Unable to fit full label '" + model +
                              " - 123 / tx.11 / audio sender' into 63 chars, using suffix only"));
}

TEST_F(ResourceLabelsTest, ShortenedModelNameNeverEndsInsideACharacter)
{
    // "\xC3\xA9" is one character; a cut after 40 bytes would keep only its first byte.
    const std::string model = std::string(39, 'N') + "\xC3\xA9" + std::string(5, 'N');
    // The suffix leaves 40 bytes for the model, and byte 40 is the first half of the two-byte
    // character. The cut therefore moves back to 39, and the label ends up at 62 bytes, one below
    // the limit.
    const std::string label = fit_label(*logger, model, "0123", 11, StreamDirection::tx, "audio sender");
    EXPECT_EQ(label, std::string(39, 'N') + " / tx.11 / audio sender");
    EXPECT_EQ(sink->count(spdlog::level::warn, "using suffix only"), 1);
}

TEST_F(ResourceLabelsTest, ConfiguredTextsWinAndEachFallsBackOnItsOwn)
{
    LabelsEntry entry;
    entry.serial_number = "A1B2C3D4";
    ChannelLabels rx0;
    rx0.channel = 0;
    rx0.video.receiver = {std::string(80, 'L'), ""}; // longer than the limit: used as configured
    rx0.audio.receiver = {"", "Commentary"};
    entry.rx.push_back(rx0);
    const std::vector<LabelsEntry> labels{entry};
    const std::string serial = "000000000000000000000000A1B2C3D4";

    // The entry is found although its serial is written without the zero padding that this one
    // carries.
    auto video = make_resource_labels(labels, *logger, "XYZ", serial, 0, StreamDirection::rx,
                                      EssenceKind::video, ResourceKind::receiver);
    EXPECT_EQ(video.first, std::string(80, 'L'));
    // The empty description falls back on the default while the label beside it stays as
    // configured; the audio receiver below shows the reverse.
    EXPECT_EQ(video.second, "Quorvane NMOS video receiver");

    auto audio = make_resource_labels(labels, *logger, "XYZ", serial, 0, StreamDirection::rx,
                                      EssenceKind::audio, ResourceKind::receiver);
    EXPECT_EQ(audio.first, "XYZ - A1B2C3D4 / rx.0 / audio receiver");
    EXPECT_EQ(audio.second, "Commentary");
    // Neither the 80-byte configured label nor the short default one gives a warning: the limit is
    // applied to built labels only.
    EXPECT_TRUE(sink->messages.empty());
}

TEST_F(ResourceLabelsTest, AncDefaultsUseLowerCaseRolesAndUpperCaseDescriptions)
{
    const std::pair<ResourceKind, const char*> kinds[] = {
        {ResourceKind::source, "source"}, {ResourceKind::flow, "flow"}, {ResourceKind::sender, "sender"}};
    for (const auto& [kind, word] : kinds)
    {
        // No configuration at all, so both texts are defaults. The role in the label says "anc"
        // while the description says "ANC".
        auto labels =
            make_resource_labels({}, *logger, "XYZ", "00AB", 2, StreamDirection::tx, EssenceKind::anc, kind);
        EXPECT_EQ(labels.first, std::string("XYZ - AB / tx.2 / anc ") + word);
        EXPECT_EQ(labels.second, std::string("Quorvane NMOS ANC ") + word);
    }
    auto receiver = make_resource_labels({}, *logger, "XYZ", "00AB", 2, StreamDirection::rx, EssenceKind::anc,
                                         ResourceKind::receiver);
    EXPECT_EQ(receiver.first, "XYZ - AB / rx.2 / anc receiver");
    EXPECT_EQ(receiver.second, "Quorvane NMOS ANC receiver");
}

} // namespace
} // namespace quorvane::halvistra::testing
