/*
 * Checks that name-based ids are a pure function of seed and name, and that random ids differ from
 * call to call. Fixed expected values pin the exact bytes that are hashed, while the two patterns
 * check only the shape where no value is given. Ids that were made from the same seed and name
 * must stay the same, so a change that breaks a fixed value changes ids everywhere.
 */
#include "nmos/id.h"

#include <cpprest/asyncrt_utils.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <stdexcept>

namespace
{
utility::string_t T(const char* text)
{
    return utility::conversions::to_string_t(text);
}

// The first digit of the third group is the version, and the first digit of the fourth is limited
// to 8, 9, a or b because the top two bits of that byte are fixed to 10. Only lower case matches.
const std::regex v4_pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
const std::regex v5_pattern("^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
} // namespace

// The DNS-namespace example of RFC 4122 (corrected in its errata) is the published v5 vector.
TEST(RepeatableId, MatchesPublishedVersion5Vector)
{
    EXPECT_EQ(T("2ed6657d-e927-568b-95e1-2665a8aea6a2"),
              nmos::make_repeatable_id(T("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), T("www.example.com")));
}

TEST(RepeatableId, UpperCaseSeedGivesTheSameLowerCaseId)
{
    // The case of the seed's digits must not reach the hash, so the expected id is the one the
    // lower-case seed gives.
    const auto id = nmos::make_repeatable_id(T("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), T("www.example.com"));
    EXPECT_EQ(T("2ed6657d-e927-568b-95e1-2665a8aea6a2"), id);
}

TEST(RepeatableId, IsStableAndSeparatesNamesAndSeeds)
{
    const auto seed = T("3b8be755-08ff-452b-b217-c9151eb21193");
    // Differs from the first seed in its last digit only.
    const auto other_seed = T("3b8be755-08ff-452b-b217-c9151eb21194");
    const auto a = nmos::make_repeatable_id(seed, T("videosender_0.tx.2"));
    EXPECT_EQ(a, nmos::make_repeatable_id(seed, T("videosender_0.tx.2")));
    EXPECT_NE(a, nmos::make_repeatable_id(seed, T("videosender_0.tx.3")));
    EXPECT_NE(a, nmos::make_repeatable_id(other_seed, T("videosender_0.tx.2")));
    EXPECT_TRUE(std::regex_match(utility::conversions::to_utf8string(a), v5_pattern));
}

TEST(RepeatableId, HashesTheNameAsUtf8)
{
    // Reference values from an independent v5 implementation that hashes names as UTF-8.
    const auto dns = T("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    // The two bytes are the UTF-8 form of U+00FC. Where string_t is wide, the name is held as one
    // 16-bit unit, and hashing that unit directly would give another id.
    EXPECT_EQ(T("ad6339e7-66ab-5d3c-be44-818ca72b7a8f"),
              nmos::make_repeatable_id(dns, utility::conversions::to_string_t("\xC3\xBC")));
    EXPECT_EQ(T("bd6ae486-45ec-5cad-ba12-a15c5d2cc71a"),
              nmos::make_repeatable_id(T("3b8be755-08ff-452b-b217-c9151eb21193"), T("node")));
    EXPECT_TRUE(std::regex_match(utility::conversions::to_utf8string(nmos::make_repeatable_id(dns, T(""))),
                                 v5_pattern));
}

TEST(RepeatableId, RejectsSeedsThatAreNotUuidText)
{
    // Among the cases are a seed without hyphens, one a digit short, one a character too long, one
    // with a "g" and one with a colon in place of a hyphen.
    for (const char* seed : {"", "node", "6ba7b8109dad11d180b400c04fd430c8",
                             "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430c8x",
                             "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b810:9dad-11d1-80b4-00c04fd430c8"})
    {
        SCOPED_TRACE(seed);
        try
        {
            nmos::make_repeatable_id(T(seed), T("node"));
            // FAIL returns from the test, so the seeds after a wrongly accepted one are not tried.
            FAIL() << "no exception";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("\"" + std::string(seed) + "\""));
        }
    }
}

TEST(RandomId, IsVersion4AndUnique)
{
    std::set<nmos::id> ids;
    for (int i = 0; i < 100; ++i)
    {
        const auto id = nmos::make_id();
        EXPECT_TRUE(std::regex_match(utility::conversions::to_utf8string(id), v4_pattern));
        ids.insert(id);
    }
    // A repeated id would be dropped by the set and leave fewer than 100.
    EXPECT_EQ(100u, ids.size());
}
