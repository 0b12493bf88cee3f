// What the synchronizer sends to a board's own node for an audio sender's source: the channel
// symbols follow the channel grouping that the sender's SDP declares, as in in-process mode.

#include "model/ModelSynchronizer.h"
#include "model/ResourceMapping.h"
#include "onboard/PerBoardOnBoardModelInterface.h"
#include "onboard/on_board_commands.h"
#include "onboard_fixture.h"

#include <gmock/gmock.h>

namespace onboard_test
{
namespace
{

// Polls a synchronizer once per channel count and reads back what board 0 accepted. The count goes
// into the board's JSON as a property of a single audio stream, the board is loaded from it, and
// after the poll the accepted commands are filtered down to the one that adds an audio source.
// That command must carry the count, the expected symbols and the labels, so the test covers the
// whole way from board description to command text.
TEST_F(OnBoardTest, AudioSourceCommandCarriesTheSymbolsOfTheChannelGroups)
{
    struct Case
    {
        std::uint32_t channels;
        std::vector<std::string> symbols;
    };
    const Case cases[] = {
        {1, {"M1"}},
        {2, {"L", "R"}},
        {4, {"U01", "U02", "U03", "U04"}},
        {8, {"L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        nlohmann::json board = board_json("Test IPX", 0x2110A001);
        board["tx_channels"] = {
            {{"type", "ip"},
             {"streams",
              {{{"essence", "audio"}, {"properties", {{"TLX_AUDIO_CHANNEL_COUNT", c.channels}}}}}}}};
        load_boards({board});
        auto model = std::make_shared<PerBoardOnBoardModelInterface>(factory, configuration, logger);
        ModelSynchronizer sync(std::make_shared<ResourceMapping>(), model, logger, factory,
                               "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a29", "", "", true, {});
        sync.poll();

        std::vector<nlohmann::json> sources;
        for (const auto& [number, text] : accepted(0))
        {
            if (number == on_board_command::add_audio_source)
            {
                sources.push_back(nlohmann::json::parse(text));
            }
        }
        // Guards the index below. A failed ASSERT leaves the whole test, so the remaining channel
        // counts are then not run.
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(sources[0].at("channel_count"), c.channels);
        EXPECT_EQ(sources[0].at("channel_symbols").get<std::vector<std::string>>(), c.symbols);
        std::vector<std::string> labels;
        // Labels count from 1: two channels give "Channel 1" and "Channel 2".
        for (std::uint32_t i = 1; i <= c.channels; ++i)
        {
            labels.push_back("Channel " + std::to_string(i));
        }
        EXPECT_EQ(sources[0].at("channel_labels").get<std::vector<std::string>>(), labels);
    }
}

} // namespace
} // namespace onboard_test
