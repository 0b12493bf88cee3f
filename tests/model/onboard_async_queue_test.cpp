// The on-board event queue: the record layout, the drain and the handling of every event type, on
// simulated boards whose queues hold records built here byte by byte.

#include "../connection/board_table_fixture.h"

#include "model/OnBoardAsyncEvent.h"
#include "nmos/slog.h"
#include "tessaline/tessaline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace board_table_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------------------------
// Records, written at the offsets of the board's layout
// ---------------------------------------------------------------------------------------------

struct Record
{
    // Value-initialised, so every byte that no builder writes stays 0. A presence flag nobody set
    // therefore reads as absent, and the gaps between fields need no filling.
    NmosAsyncEventBuffer bytes{};

    // The setters return the record itself so that calls can be chained. Going through at() means
    // an offset past the buffer throws instead of writing outside it.
    Record& u8(std::size_t offset, std::uint8_t value)
    {
        bytes.at(offset) = value;
        return *this;
    }
    // Puts the lowest byte first whatever the byte order of the host: 0x11223344 at offset 4
    // becomes 44 33 22 11 in bytes 4 to 7. Writing byte by byte also allows offsets that are not
    // multiples of four, such as 34.
    Record& u32(std::size_t offset, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
        {
            bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return *this;
    }
    // The low half goes first, which keeps the whole value little endian: 0x0102030405060708 is
    // stored as 0x05060708 at the offset and 0x01020304 four bytes later.
    Record& u64(std::size_t offset, std::uint64_t value)
    {
        u32(offset, static_cast<std::uint32_t>(value));
        return u32(offset + 4, static_cast<std::uint32_t>(value >> 32));
    }
    // The UUID is copied as its raw bytes, not as text and not byte-swapped. The copy has no
    // bounds check of its own, unlike u8, so the caller picks an offset with room for it; the
    // records here place it at 8 and the next field at 24.
    Record& id(std::size_t offset, const std::string& uuid_text)
    {
        const Uuid id = parse_uuid(utility::conversions::to_string_t(uuid_text));
        std::memcpy(bytes.data() + offset, id.data(), id.size());
        return *this;
    }
    // An address field is 16 bytes wide in either family. An IPv4 address fills the first 4 bytes
    // and leaves the other 12 at 0. The size comes from the parsed text, not from the family byte
    // of the header, so a test with IPv6 legs has to set that byte itself.
    Record& address(std::size_t offset, const std::string& text)
    {
        const IpAddress address = IpAddress::parse(text);
        std::memcpy(bytes.data() + offset, address.bytes.data(), address.is_ipv4() ? 4 : 16);
        return *this;
    }
};

// Records of type 0 (empty queue) and of any other type without content.
inline Record typed_record(std::uint32_t type, std::uint32_t pending = 0)
{
    // Each setter returns a reference to the temporary Record, and returning by value copies it
    // out before the temporary ends. Callers can go on chaining fields onto the result in the same
    // way.
    return Record{}.u32(0, type).u32(4, pending);
}

// The three values follow the common type and pending words as consecutive 32-bit fields at 8, 12
// and 16.
inline Record system_changed_record(std::uint32_t heartbeat, std::uint32_t timeout, std::uint32_t domain)
{
    return typed_record(1).u32(8, heartbeat).u32(12, timeout).u32(16, domain);
}

struct Leg
{
    std::optional<std::string> destination_ip;
    std::optional<std::string> source_ip; // receivers only
    std::optional<std::uint32_t> destination_port;
    std::optional<std::uint32_t> source_port; // senders only
};

// The defaults describe an immediate IPv4 activation at time zero, so a test sets only what it is
// about. Both record builders take this type; each one writes the leg members its own layout has
// and ignores the other.
struct Activation
{
    std::string id;
    bool master_enable = true;
    std::vector<Leg> legs;
    std::optional<std::uint8_t> leg_count; // the number of legs when not set
    // Written as it is into the header: 4 or 6. It does not follow from the legs, so IPv6
    // addresses need it set to 6 to be read as such.
    std::uint8_t family = 4;
    std::uint8_t immediate = 1;
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// Covers the fields nearly every test needs. Time, the immediate flag and the family keep their
// defaults and are changed on the returned object where a test needs other values.
inline Activation activation(const std::string& id, bool master_enable, std::vector<Leg> legs)
{
    Activation a;
    a.id = id;
    a.master_enable = master_enable;
    a.legs = std::move(legs);
    return a;
}

// The part that sender (3) and receiver (5) activations share. The id takes bytes 8 to 23, the two
// flags 24 and 25, seconds 26 to 33, nanoseconds 34 to 37, then leg count and family. Bytes 40 to
// 56 stay 0, because the legs start at 57.
inline Record activation_header(std::uint32_t type, const Activation& a)
{
    return typed_record(type)
        .id(8, a.id)
        .u8(24, a.master_enable ? 1 : 0)
        .u8(25, a.immediate)
        .u64(26, a.seconds)
        .u32(34, a.nanoseconds)
        .u8(38, a.leg_count ? *a.leg_count : static_cast<std::uint8_t>(a.legs.size()))
        .u8(39, a.family);
}

inline Record receiver_activation_record(const Activation& a)
{
    Record r = activation_header(5, a);
    // The layout has room for two legs, so further entries of the vector are not written, although
    // the header's leg count would still include them.
    for (std::size_t i = 0; i < a.legs.size() && i < 2; ++i)
    {
        // Receiver legs are 58 bytes apart, so leg 0 starts at 57 and leg 1 at 115. Within a leg
        // each value follows its one-byte presence flag: destination address at +1, source address
        // at +18 and destination port at +35, which for leg 1 is byte 150.
        const std::size_t leg = 57 + 58 * i;
        const Leg& l = a.legs[i];
        if (l.destination_ip)
        {
            r.u8(leg, 1).address(leg + 1, *l.destination_ip);
        }
        if (l.source_ip)
        {
            r.u8(leg + 17, 1).address(leg + 18, *l.source_ip);
        }
        if (l.destination_port)
        {
            r.u8(leg + 34, 1).u32(leg + 35, *l.destination_port);
        }
    }
    return r;
}

inline Record sender_activation_record(const Activation& a)
{
    Record r = activation_header(3, a);
    for (std::size_t i = 0; i < a.legs.size() && i < 2; ++i)
    {
        // Sender legs are 46 bytes apart, so they start at 57 and 103. The destination address
        // sits where a receiver has it, but the source port follows directly at +18 and the
        // destination port at +23. Using the receiver stride here would put leg 1 at 115, where
        // the sender decoder does not look.
        const std::size_t leg = 57 + 46 * i;
        const Leg& l = a.legs[i];
        if (l.destination_ip)
        {
            r.u8(leg, 1).address(leg + 1, *l.destination_ip);
        }
        if (l.source_port)
        {
            r.u8(leg + 17, 1).u32(leg + 18, *l.source_port);
        }
        if (l.destination_port)
        {
            r.u8(leg + 22, 1).u32(leg + 23, *l.destination_port);
        }
    }
    return r;
}

// The text fills the record from offset 28 as far as it fits; the length field says `length`.
inline Record receiver_sdp_record(const std::string& receiver_id, const std::string& sdp,
                                  std::optional<std::uint32_t> length = std::nullopt)
{
    // The length is written as given, even when it is larger than the text or the record. That is
    // how the tests declare 5000 or 0xFFFFFFFF bytes.
    Record r =
        typed_record(7).id(8, receiver_id).u32(24, length ? *length : static_cast<std::uint32_t>(sdp.size()));
    // The text area holds 2048 bytes. The copy is limited by the real size of the text and not by
    // the declared length, so a false length never makes the builder read beyond the string.
    std::memcpy(r.bytes.data() + 28, sdp.data(), std::min<std::size_t>(sdp.size(), 2048));
    return r;
}

// ---------------------------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------------------------

const std::string rx_video_id = "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a01";      // channel 0, two legs
const std::string rx_audio_id = "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a02";      // channel 0, two legs
const std::string rx_single_leg_id = "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a03"; // channel 1 video
const std::string tx_video_id = "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3b01";      // channel 0, one leg
const std::string other_board_id = "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3c01";   // board 1 channel 0 video

// A template: @C and @T stand for the colorimetry and the transfer characteristic and are replaced
// by video_sdp_with before use.
const std::string video_sdp =
    "v=0\r\n"
    "o=- 1 1 IN IP4 192.168.1.10\r\n"
    "s=Camera\r\n"
    "t=0 0\r\n"
    "m=video 5004 RTP/AVP 96\r\n"
    "c=IN IP4 239.1.1.1/32\r\n"
    "a=rtpmap:96 raw/90000\r\n"
    "a=fmtp:96 width=1920; height=1080; exactframerate=50; depth=10; "
    "sampling=YCbCr-4:2:2; colorimetry=@C; TCS=@T; PM=2110GPM; SSN=ST2110-20:2017\r\n"
    "a=mediaclk:direct=0\r\n";

// A valid description of another media type. It is sent to a video receiver to get the parse
// error.
const std::string audio_sdp = "v=0\r\n"
                              "o=- 1 1 IN IP4 192.168.1.10\r\n"
                              "s=Microphone\r\n"
                              "t=0 0\r\n"
                              "m=audio 5006 RTP/AVP 97\r\n"
                              "c=IN IP4 239.1.1.2/32\r\n"
                              "a=rtpmap:97 L24/48000/2\r\n"
                              "a=ptime:1\r\n"
                              "a=mediaclk:direct=0\r\n";

// Works on a copy, so the template stays intact for the next case. @C is replaced first and @T is
// then searched from the start, so a colorimetry value must not itself contain @T.
std::string video_sdp_with(const std::string& colorimetry, const std::string& tcs)
{
    std::string sdp = video_sdp;
    sdp.replace(sdp.find("@C"), 2, colorimetry);
    sdp.replace(sdp.find("@T"), 2, tcs);
    return sdp;
}

// Builds two receive channels and one transmit channel with video, audio and anc streams on each.
// Only the first receive channel is created with the extra true argument, and its receivers are
// the ones with two legs.
nlohmann::json on_board_board(std::uint32_t serial_word)
{
    const auto three = [] {
        return std::vector<nlohmann::json>{stream_json("video"), stream_json("audio"), stream_json("anc")};
    };
    auto board = ip_board({ip_channel(three(), true), ip_channel(three())}, {ip_channel(three())},
                          {"192.168.10.11", "192.168.20.11"}, serial_word);
    board["nmos_node"] = true;
    return board;
}

// Two boards share one table, and only the receiver other_board_id is registered on board 1. This
// lets a test show that a record from one board's queue does not act on the other.
class OnBoardAsyncTest : public BoardTableTest
{
protected:
    void SetUp() override
    {
        load({on_board_board(0x2110A001), on_board_board(0x2110A002)});
        add_rx(0, 0, EssenceKind::video, rx_video_id);
        add_rx(0, 0, EssenceKind::audio, rx_audio_id);
        add_rx(0, 1, EssenceKind::video, rx_single_leg_id);
        add_tx(0, 0, EssenceKind::video, tx_video_id);
        add_rx(1, 0, EssenceKind::video, other_board_id);
        // Drops what loading and registering logged. Many tests compare the complete list of lines
        // at a level, so anything left over from the setup would fail them.
        sink->clear();
    }

    void drain() { drain_on_board_async_queues(*mapping, logger, drain_warnings); }

    // Kept from one drain to the next, because the limit on repeated warnings depends on what
    // earlier passes saw. GoogleTest creates a new fixture object per test, so nothing carries
    // over between tests.
    OnBoardDrainWarnings drain_warnings;

    static void push(std::uint32_t board, const Record& record) { tsim::push_event(board, record.bytes); }

    // The stream property writes of one board, in order.
    static std::vector<std::pair<std::uint32_t, std::uint32_t>> writes_on(std::uint32_t board)
    {
        // The log is in call order, and filtering keeps that order, so a test can check the
        // sequence of writes as well as their values. The result covers everything since the call
        // log was last cleared.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
        for (const auto& call : tsim::call_log("TLQ_SetStreamPropertyFromIndex"))
        {
            if (call.board == board)
            {
                writes.emplace_back(static_cast<std::uint32_t>(*call.arg("id")),
                                    static_cast<std::uint32_t>(*call.arg("value")));
            }
        }
        return writes;
    }

    // Counts since the last clear of the call log, which is why tests that run several passes or
    // cases clear it before each one.
    static std::size_t count_of(const std::string& function, std::uint32_t board)
    {
        std::size_t count = 0;
        for (const auto& call : tsim::call_log(function))
        {
            count += call.board == board ? 1 : 0;
        }
        return count;
    }
};

// ---------------------------------------------------------------------------------------------
// The record layout
// ---------------------------------------------------------------------------------------------

TEST(OnBoardAsyncRecord, FieldsAreReadLittleEndianAtTheirOffsets)
{
    Activation sender;
    sender.id = tx_video_id;
    // Every byte has a different value, so a swapped, shifted or shortened read shows up in the
    // comparison.
    sender.seconds = 0x0102030405060708ull;
    sender.nanoseconds = 0x0A0B0C0Du;
    // The default is 1, so a 0 here shows that the flag is really read from its own byte, next to
    // master_enable, which stays 1.
    sender.immediate = 0;
    // Leg 1 has no source port, which checks the presence flag per leg. Its destination port
    // 0x01020304 does not fit in 16 bits, so the check fails if only two bytes of the field are
    // read.
    sender.legs = {{"239.1.1.1", std::nullopt, 5006, 5004},
                   {"239.2.2.2", std::nullopt, 0x01020304u, std::nullopt}};
    OnBoardAsyncEvent event;
    // The builder has already set pending to 0; the chained call overwrites that word and leaves
    // the rest of the record alone.
    event.bytes = sender_activation_record(sender).u32(4, 0x11223344u).bytes;
    EXPECT_EQ(event.type(), 3u);
    EXPECT_EQ(event.pending(), 0x11223344u);
    const OnBoardActivation a = event.sender_activation();
    EXPECT_EQ(a.id, parse_uuid(wide(tx_video_id)));
    EXPECT_EQ(a.master_enable, 1);
    EXPECT_EQ(a.immediate, 0);
    EXPECT_EQ(a.seconds, 0x0102030405060708ull);
    EXPECT_EQ(a.nanoseconds, 0x0A0B0C0Du);
    EXPECT_EQ(a.leg_count, 2);
    EXPECT_FALSE(a.is_ipv6());
    EXPECT_TRUE(a.legs[0].has_destination_ip);
    // An IPv4 address occupies only the first four of the field's bytes, so just those are passed
    // on.
    EXPECT_EQ(IpAddress::from_ipv4_bytes({a.legs[0].destination_ip[0], a.legs[0].destination_ip[1],
                                          a.legs[0].destination_ip[2], a.legs[0].destination_ip[3]})
                  .to_string(),
              "239.1.1.1");
    EXPECT_TRUE(a.legs[0].has_source_port);
    EXPECT_EQ(a.legs[0].source_port, 5004u);
    EXPECT_EQ(a.legs[0].destination_port, 5006u);
    EXPECT_EQ(a.legs[1].destination_ip[3], 2);
    EXPECT_FALSE(a.legs[1].has_source_port);
    EXPECT_TRUE(a.legs[1].has_destination_port);
    EXPECT_EQ(a.legs[1].destination_port, 0x01020304u);

    Activation receiver;
    receiver.id = rx_video_id;
    receiver.family = 6;
    // Leg 0 is empty and leg 1 is full. The second leg must be found at its fixed place even when
    // nothing precedes it, and none of its values may show up in leg 0.
    receiver.legs = {{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                     {"ff3e::1", "2001:db8::7", 6000, std::nullopt}};
    event.bytes = receiver_activation_record(receiver).bytes;
    const OnBoardActivation r = event.receiver_activation();
    EXPECT_TRUE(r.is_ipv6());
    EXPECT_FALSE(r.legs[0].has_destination_ip || r.legs[0].has_source_ip || r.legs[0].has_destination_port);
    EXPECT_EQ(IpAddress::from_ipv6_bytes(r.legs[1].destination_ip).to_string(), "ff3e::1");
    EXPECT_EQ(IpAddress::from_ipv6_bytes(r.legs[1].source_ip).to_string(), "2001:db8::7");
    EXPECT_EQ(r.legs[1].destination_port, 6000u);

    event.bytes = system_changed_record(5, 3, 127).bytes;
    EXPECT_EQ(event.system_change().heartbeat_interval, 5u);
    EXPECT_EQ(event.system_change().announce_receipt_timeout, 3u);
    EXPECT_EQ(event.system_change().domain_number, 127u);
}

TEST(OnBoardAsyncRecord, SdpTextIsBoundedByTheRecord)
{
    OnBoardAsyncEvent event;
    const std::string filler(2048, 'x');
    // Pairs of declared length and characters expected back. The edge lies between 2048, used in
    // full, and 2049, cut to 2048; the largest 32-bit value shows that the limit also holds where
    // adding an offset to the length could wrap around.
    const std::pair<std::uint32_t, std::size_t> cases[] = {{0, 0},       {11, 11},     {2048, 2048},
                                                           {2049, 2048}, {5000, 2048}, {0xFFFFFFFFu, 2048}};
    for (const auto& [declared, used] : cases)
    {
        event.bytes = receiver_sdp_record(rx_video_id, filler, declared).bytes;
        const OnBoardReceiverSdp sdp = event.receiver_sdp();
        // The declared length is kept as received while the text is cut, so the handler can still
        // tell that the two differ and report it.
        EXPECT_EQ(sdp.declared_length, declared);
        EXPECT_EQ(sdp.text, filler.substr(0, used)) << declared;
    }
}

TEST(OnBoardAsyncRecord, TypeNames)
{
    // Covers the four handled types, the gaps at 2 and 4 between them and the largest value. An
    // unlisted number gets a name too, so the log lines can print it for whatever the board sends.
    const std::pair<std::uint32_t, const char*> names[] = {{0, "none"},
                                                           {1, "system_changed"},
                                                           {2, "unknown"},
                                                           {3, "sender_activated"},
                                                           {4, "unknown"},
                                                           {5, "receiver_activated"},
                                                           {7, "receiver_sdp_updated"},
                                                           {0xFFFFFFFFu, "unknown"}};
    for (const auto& [type, name] : names)
    {
        EXPECT_STREQ(on_board_event_type_name(type), name);
    }
}

// ---------------------------------------------------------------------------------------------
// The drain
// ---------------------------------------------------------------------------------------------

TEST_F(OnBoardAsyncTest, EmptyQueuesCostOneCountReadPerBoardAndNoMutex)
{
    // This thread holds the table's mutex while the drain runs on another one. A drain that tried
    // to take it for empty queues would block, and the wait below would time out.
    std::unique_lock held(mapping->mutex);
    auto pass = std::async(std::launch::async, [this] { drain(); });
    const bool finished = pass.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The mutex has to be released before the unconditional wait. Otherwise a drain that did block
    // would never end, and the test would hang instead of failing.
    held.unlock();
    pass.wait();
    EXPECT_TRUE(finished) << "the drain waited for the board table";
    // With a count of zero, that single read is all a board costs: no record is read and no line
    // is logged at any level.
    EXPECT_EQ(count_of("TLQ_ReadBramStructure", 0), 1u);
    EXPECT_EQ(count_of("TLQ_ReadBramStructure", 1), 1u);
    EXPECT_TRUE(tsim::call_log("TLQ_NMOS_ReadAsyncQueue").empty());
    EXPECT_EQ(sink->size(), 0u);
}

TEST_F(OnBoardAsyncTest, ThreeQueuedRecordsAreHandledInOnePass)
{
    Activation receiver = activation(rx_video_id, true, {{"239.1.1.1", std::nullopt, 5004, std::nullopt}});
    Activation sender = activation(tx_video_id, false, {});
    // The records are built with pending 0. The 2, 1 and 0 expected in the trace lines are the
    // records still waiting after each read, so they come from the simulated queue and not from
    // the builder.
    push(0, receiver_activation_record(receiver));
    push(0, sender_activation_record(sender));
    push(0, typed_record(9));
    drain();

    EXPECT_EQ(count_of("TLQ_NMOS_ReadAsyncQueue", 0), 3u) << "no read after the record with pending 0";
    EXPECT_EQ(tsim::pending_events(0), 0u);
    EXPECT_THAT(sink->at(spdlog::level::warn),
                ElementsAre("[OnBoardAsync][trace] board=0 dequeued type=receiver_activated pending=2",
                            "[OnBoardAsync][trace] board=0 dequeued type=sender_activated pending=1",
                            "[OnBoardAsync][trace] board=0 dequeued type=unknown pending=0"));
    EXPECT_TRUE(
        sink->has(spdlog::level::debug, "[OnBoardAsync] board=0 pending_count=3 - draining async queue"));
    EXPECT_TRUE(
        sink->has(spdlog::level::info, "[OnBoardAsync] board=0 receiver activation applied to hardware"));
    EXPECT_TRUE(
        sink->has(spdlog::level::info, "[OnBoardAsync] board=0 sender activation applied to hardware"));
    EXPECT_TRUE(sink->at(spdlog::level::err).empty());
    EXPECT_TRUE(board_unlocked(0));
}

TEST_F(OnBoardAsyncTest, EmptyRecordEndsTheBoardsLoop)
{
    // The empty record comes first with a real one behind it. The loop must stop at the empty
    // record although one more is waiting.
    push(0, typed_record(0));
    push(0, typed_record(4));
    drain();
    EXPECT_EQ(count_of("TLQ_NMOS_ReadAsyncQueue", 0), 1u);
    EXPECT_EQ(tsim::pending_events(0), 1u);
    EXPECT_EQ(sink->at(spdlog::level::warn).size(), 0u) << "an empty record has no trace line";

    // The record behind the empty one was not lost: the next pass picks it up.
    drain();
    EXPECT_EQ(tsim::pending_events(0), 0u);
}

TEST_F(OnBoardAsyncTest, UnknownTypeIsLoggedAndSkipped)
{
    push(0, typed_record(4));
    drain();
    EXPECT_THAT(sink->at(spdlog::level::warn),
                ElementsAre("[OnBoardAsync][trace] board=0 dequeued type=unknown pending=0"));
    EXPECT_THAT(sink->at(spdlog::level::info), ElementsAre("[OnBoardAsync] board=0 type=unknown pending=0"));
    EXPECT_TRUE(writes_on(0).empty());
    // An unknown type must not touch the hardware at all, not even by taking the board's lock.
    EXPECT_EQ(count_of("TLQ_LockBoard", 0), 0u);
}

TEST_F(OnBoardAsyncTest, FailingReadEndsOnlyThatBoard)
{
    push(0, typed_record(4));
    push(1, typed_record(4));
    // Only board 0 fails to deliver its record. Its queue keeps the record for a later pass, board
    // 1 is drained as usual, and no error is logged. A failure while handling a record ends the
    // whole pass instead, as the PTP test shows.
    fail("TLQ_NMOS_ReadAsyncQueue", 0);
    drain();
    EXPECT_EQ(tsim::pending_events(0), 1u);
    EXPECT_EQ(tsim::pending_events(1), 0u);
    EXPECT_TRUE(sink->at(spdlog::level::err).empty());
}

// A board whose queue never reports itself empty: one pass reads a bounded number of its records,
// warns naming the board, and the boards after it are still drained in the same pass.
TEST_F(OnBoardAsyncTest, QueueThatNeverEmptiesIsReadAtMostTheBoundPerPass)
{
    push(0, typed_record(4));
    push(0, typed_record(4));
    // From here on each record read is replaced by another, so the count stays at 2 and only the
    // bound can end the loop.
    tsim::set_event_refill(0, true);
    push(1, typed_record(4));

    for (int pass = 1; pass <= 2; ++pass)
    {
        SCOPED_TRACE(pass);
        // Both logs are cleared so that reads and warnings are counted for this pass alone. The
        // second pass must do the same bounded work but stay silent about it.
        sink->clear();
        tsim::clear_call_log();
        // Runs on its own thread with a time limit, so that a drain without a bound shows up as a
        // failed assertion and not as a test that never returns.
        auto drained = std::async(std::launch::async, [this] { drain(); });
        const bool ended = drained.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        if (!ended)
        {
            // Let the queue empty so that the pass, and the test, can end.
            tsim::set_event_refill(0, false);
        }
        drained.wait();
        ASSERT_TRUE(ended) << "the drain pass did not end";

        EXPECT_EQ(count_of("TLQ_NMOS_ReadAsyncQueue", 0), max_async_events_per_pass);
        const auto warnings = sink->at(spdlog::level::warn);
        // Said when it starts; the next pass, moments later, leaves it out.
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                             "[OnBoardAsync] board=0 still reports queued events after 256 records, leaving "
                             "them to the next pass"),
                  pass == 1 ? 1 : 0);
        EXPECT_EQ(tsim::pending_events(0), 2u);
        EXPECT_EQ(tsim::pending_events(1), 0u) << "the next board waited";
        EXPECT_TRUE(sink->at(spdlog::level::err).empty());
        // Gives board 1 something to do in the second pass, so that the check that it is drained
        // after board 0 means something there too.
        push(1, typed_record(4));
    }
}

// A queue that never empties is warned about when it starts, then at most once a minute with the
// passes left out, and once when it reports itself empty again; the other board is not named.
TEST_F(OnBoardAsyncTest, QueueThatNeverEmptiesIsWarnedOnceAMinuteAndWhenItEmpties)
{
    SteadyClock::time_point now{};
    // Replaces the clock before the first pass, so that every time the warnings compare comes from
    // the test. The lambda refers to the local variable: assigning now moves the clock, and no
    // drain may run after the test body has ended.
    drain_warnings.clock = [&now] { return now; };
    push(0, typed_record(4));
    push(0, typed_record(4));
    tsim::set_event_refill(0, true);

    // Four passes at 0, 20, 40 and 60 seconds. The first warns although the clock stands at its
    // zero point, those at 20 and 40 are left out, and the one at 60 warns again and reports 2
    // passes.
    for (int second = 0; second <= 60; second += 20)
    {
        now = SteadyClock::time_point{} + std::chrono::seconds(second);
        drain();
    }
    // Counts lines that contain the text, since the trace lines of all the dequeued records are
    // logged at the same level.
    auto at_warn = [this](const std::string& part)
    {
        const auto warnings = sink->at(spdlog::level::warn);
        return std::count_if(warnings.begin(), warnings.end(),
                             [&part](const std::string& text)
                             { return text.find(part) != std::string::npos; });
    };
    EXPECT_EQ(at_warn("[OnBoardAsync] board=0 still reports queued events after 256 records, leaving them to "
                      "the next pass"),
              1);
    EXPECT_EQ(at_warn("[OnBoardAsync] board=0 still reports queued events after 256 records in every pass (2 "
                      "passes not reported)"),
              1);

    tsim::set_event_refill(0, false);
    // The first of these passes empties the queue and says so; the second finds it empty and must
    // not say it again.
    drain();
    drain();
    EXPECT_EQ(at_warn("[OnBoardAsync] board=0 reports its queue empty again"), 1);
    EXPECT_EQ(at_warn("board=1"), 0);
}

// ---------------------------------------------------------------------------------------------
// System changes
// ---------------------------------------------------------------------------------------------

TEST_F(OnBoardAsyncTest, SystemChangeWritesThePtpParameters)
{
    // Three different values, so that a mix-up shows: the domain 42 has to arrive in byte 16 of
    // the block and the timeout 4 in byte 29. The heartbeat interval is checked in the log line.
    push(0, system_changed_record(5, 4, 42));
    drain();
    const auto block = tsim::ptp_configuration(0);
    EXPECT_EQ(block[16], 42);
    EXPECT_EQ(block[29], 4);
    EXPECT_THAT(
        sink->at(spdlog::level::info),
        ElementsAre("[OnBoardAsync] board=0 type=system_changed is04_hb=5 ptp_timeout=4 ptp_domain=42 "
                    "pending=0"));
}

TEST_F(OnBoardAsyncTest, FailingPtpWriteEndsThePassAndLaterBoardsWait)
{
    push(0, system_changed_record(5, 3, 1));
    push(0, typed_record(4));
    push(1, typed_record(4));
    // Makes the handling of a record fail after it was taken from the queue. Board 0 is left with
    // one of its two records, and board 1 is not reached.
    fail("TLX_SetPTPConfiguration", 0);
    drain();

    const auto errors = sink->at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("[OnBoardAsync] Failed draining async queue: "));
    EXPECT_EQ(tsim::pending_events(0), 1u);
    EXPECT_EQ(tsim::pending_events(1), 1u);
    // The lock can be taken only if the failing pass gave it up on its way out. It is released
    // again at once, because the next drain needs it.
    EXPECT_TRUE(mapping->mutex.try_lock()) << "the pass released the board table";
    mapping->mutex.unlock();

    tsim::clear_failures();
    // The remaining records are handled once the fault is gone. The system change itself does not
    // come back, since it had already left the queue.
    drain();
    EXPECT_EQ(tsim::pending_events(0), 0u);
    EXPECT_EQ(tsim::pending_events(1), 0u);
}

// ---------------------------------------------------------------------------------------------
// Activations
// ---------------------------------------------------------------------------------------------

TEST_F(OnBoardAsyncTest, ReceiverActivationReachesTheStream)
{
    Activation a = activation(
        rx_video_id, true,
        {{"239.1.1.1", "192.168.1.10", 5004, std::nullopt}, {"239.2.2.2", std::nullopt, 5006, std::nullopt}});
    // Seconds and nanoseconds are printed as two plain integers with a dot between them, so this
    // gives t=12.34. It is not a decimal fraction: the 34 means nanoseconds.
    a.seconds = 12;
    a.nanoseconds = 34;
    push(0, receiver_activation_record(a));
    drain();

    EXPECT_THAT(
        sink->at(spdlog::level::info),
        ElementsAre("[OnBoardAsync] board=0 type=receiver_activated receiver_id=" + rx_video_id +
                        " master_enable=1 immediate=1 t=12.34 leg_count=2 pending=0 legs=2 [0:dst_port=5004] "
                        "[1:dst_port=5006]",
                    "[OnBoardAsync] board=0 receiver activation applied to hardware"));
    // The order is part of the check: for each leg destination address, source address if there is
    // one, then port, with the filter mode last. Leg 1 brings no source address, yet the one on
    // leg 0 is enough to select filtering by destination and source.
    EXPECT_THAT(writes_on(0), ElementsAre(std::make_pair(TLX_ST2110_DESTINATION_IP_LEG0, ipv4("239.1.1.1")),
                                          std::make_pair(TLX_ST2110_SOURCE_IP_LEG0, ipv4("192.168.1.10")),
                                          std::make_pair(TLX_ST2110_DESTINATION_PORT_LEG0, 5004u),
                                          std::make_pair(TLX_ST2110_DESTINATION_IP_LEG1, ipv4("239.2.2.2")),
                                          std::make_pair(TLX_ST2110_DESTINATION_PORT_LEG1, 5006u),
                                          std::make_pair(TLX_ST2110_RX_FILTER_MODE,
                                                         TLX_ST2110_RX_FILTER_DESTINATION_AND_SOURCE)));
    EXPECT_EQ(count_of("TLQ_StartHardwareStream", 0), 1u);
    const RxStreamState& stream = device(0).rx_streams[0];
    EXPECT_TRUE(stream.running);
    EXPECT_EQ(stream.destination_ips[1].to_string(), "239.2.2.2");
    EXPECT_TRUE(board_unlocked(0));
}

TEST_F(OnBoardAsyncTest, TwoLegsForASingleLegStreamApplyOnlyLegZero)
{
    Activation a = activation(
        rx_single_leg_id, true,
        {{"239.1.1.1", std::nullopt, 5004, std::nullopt}, {"239.2.2.2", std::nullopt, 5006, std::nullopt}});
    push(0, receiver_activation_record(a));
    drain();
    EXPECT_THAT(writes_on(0),
                ElementsAre(std::make_pair(TLX_ST2110_DESTINATION_IP_LEG0, ipv4("239.1.1.1")),
                            std::make_pair(TLX_ST2110_DESTINATION_PORT_LEG0, 5004u),
                            std::make_pair(TLX_ST2110_RX_FILTER_MODE, TLX_ST2110_RX_FILTER_DESTINATION)));
    EXPECT_TRUE(
        sink->has(spdlog::level::info, "[OnBoardAsync] board=0 receiver activation applied to hardware"));
    EXPECT_TRUE(sink->at(spdlog::level::err).empty());
}

TEST_F(OnBoardAsyncTest, SenderActivationLogsItsLegsAndReachesTheStream)
{
    // Leg 1 carries nothing but a destination port. The log line prints for each leg only the
    // ports that are present, so it shows both legs although the hardware gets just the first.
    Activation a = activation(
        tx_video_id, true,
        {{"239.9.9.9", std::nullopt, 5004, 5004}, {std::nullopt, std::nullopt, 5006, std::nullopt}});
    push(0, sender_activation_record(a));
    drain();
    EXPECT_TRUE(sink->has(spdlog::level::info,
                          "[OnBoardAsync] board=0 type=sender_activated sender_id=" + tx_video_id +
                              " master_enable=1 immediate=1 t=0.0 leg_count=2 pending=0 legs=2 "
                              "[0:src_port=5004,dst_port=5004] [1:dst_port=5006]"));
    // The stream has one leg: the second is not applied.
    EXPECT_THAT(writes_on(0), ElementsAre(std::make_pair(TLX_ST2110_DESTINATION_IP_LEG0, ipv4("239.9.9.9")),
                                          std::make_pair(TLX_ST2110_DESTINATION_PORT_LEG0, 5004u),
                                          std::make_pair(TLX_ST2110_SOURCE_PORT_LEG0, 5004u)));
    EXPECT_TRUE(
        sink->has(spdlog::level::info, "[OnBoardAsync] board=0 sender activation applied to hardware"));
}

TEST_F(OnBoardAsyncTest, RefusedActivationsAreLoggedAndTheNextRecordIsHandled)
{
    // Three records that are refused for different reasons, then a good one: an IPv6 sender on a
    // stream without IPv6, a receiver that belongs to board 1, and a receiver's id in a sender
    // record. Each refusal is logged in queue order and the loop goes on.
    Activation ipv6_sender =
        activation(tx_video_id, true, {{"ff3e::1234", std::nullopt, 5004, std::nullopt}});
    // Needed besides the IPv6 address, since the decoder takes the family from this byte and not
    // from the leg.
    ipv6_sender.family = 6;
    Activation foreign = activation(other_board_id, true, {{"239.1.1.1", std::nullopt, 5004, std::nullopt}});
    Activation unknown_sender = activation(rx_video_id, true, {});
    Activation good = activation(rx_audio_id, false, {});
    push(0, sender_activation_record(ipv6_sender));
    push(0, receiver_activation_record(foreign));
    push(0, sender_activation_record(unknown_sender));
    push(0, receiver_activation_record(good));
    drain();

    EXPECT_THAT(
        sink->at(spdlog::level::err),
        ElementsAre(
            "[OnBoardAsync] board=0 failed applying sender activation to hardware: Runtime error: IPv6 "
            "address received for sender but stream does not support IPv6",
            "[OnBoardAsync] board=0 failed applying receiver activation to hardware: Receiver not "
            "found for async activation event",
            "[OnBoardAsync] board=0 failed applying sender activation to hardware: Sender not found "
            "for async activation event"));
    EXPECT_TRUE(
        sink->has(spdlog::level::info, "[OnBoardAsync] board=0 receiver activation applied to hardware"));
    EXPECT_TRUE(writes_on(1).empty()) << "the other board is not searched";
    EXPECT_EQ(tsim::pending_events(0), 0u);
    EXPECT_TRUE(board_unlocked(0));
}

// ---------------------------------------------------------------------------------------------
// Receiver SDPs
// ---------------------------------------------------------------------------------------------

TEST_F(OnBoardAsyncTest, ReceiverSdpWritesColorimetryAndTransferCharacteristicOfVideoReceiversOnly)
{
    struct Case
    {
        const char* what;
        std::string receiver_id;
        std::string sdp;
        bool running;
        // Expected property writes in order, colorimetry before transfer characteristic. Empty
        // means that the SDP must not change the stream.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
        // Whether the written properties are applied to the stream: true when the receiver is
        // running and at least one value was written. A stopped receiver gets the writes alone.
        bool applied;
        std::vector<std::string> warnings; // besides the trace line
        // Only the start of the message is compared, as the rest is the parser's own text.
        std::optional<std::string> error;
    };
    // The cases fix the codes: BT709, BT2020 and BT2100 give 1, 2 and 3, and SDR, HLG and PQ give
    // 0, 1 and 2. An unknown value is skipped with a warning while the other one is still written.
    // In the escape case the literal is split after \x9b because a hex escape takes in all hex
    // digits that follow, and would swallow the 2.
    const std::vector<Case> cases = {
        {"BT2020 and HLG on a running video receiver",
         rx_video_id,
         video_sdp_with("BT2020", "HLG"),
         true,
         {{TLX_VIDEO_COLORIMETRY, 2}, {TLX_VIDEO_TRANSFER_CHARACTERISTIC, 1}},
         true,
         {},
         std::nullopt},
        {"a stopped video receiver is not re-applied",
         rx_video_id,
         video_sdp_with("BT709", "SDR"),
         false,
         {{TLX_VIDEO_COLORIMETRY, 1}, {TLX_VIDEO_TRANSFER_CHARACTERISTIC, 0}},
         false,
         {},
         std::nullopt},
        {"unknown colorimetry",
         rx_video_id,
         video_sdp_with("XYZ", "PQ"),
         true,
         {{TLX_VIDEO_TRANSFER_CHARACTERISTIC, 2}},
         true,
         {"[OnBoardAsync] Unknown colorimetry 'XYZ', skipping hardware update"},
         std::nullopt},
        {"a colorimetry with a terminal escape is logged escaped",
         rx_video_id,
         video_sdp_with("\xc2\x9b"
                        "2JBT709",
                        "PQ"),
         true,
         {{TLX_VIDEO_TRANSFER_CHARACTERISTIC, 2}},
         true,
         {"[OnBoardAsync] Unknown colorimetry '\\u009b2JBT709', skipping hardware update"},
         std::nullopt},
        {"unknown transfer characteristic",
         rx_video_id,
         video_sdp_with("BT2100", "ST2065-1"),
         true,
         {{TLX_VIDEO_COLORIMETRY, 3}},
         true,
         {"[OnBoardAsync] Unknown transfer characteristics 'ST2065-1', skipping hardware update"},
         std::nullopt},
        {"a video SDP for an audio receiver",
         rx_audio_id,
         video_sdp_with("BT2020", "HLG"),
         true,
         {},
         false,
         {},
         std::nullopt},
        {"an audio SDP for a video receiver",
         rx_video_id,
         audio_sdp,
         true,
         {},
         false,
         {},
         "[OnBoardAsync] board=0 failed parsing receiver SDP: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        device(0).rx_streams[0].running = c.running;
        // Both channel 0 receivers get the state, because the audio case addresses the second one.
        device(0).rx_streams[1].running = c.running;
        sink->clear();
        tsim::clear_call_log();
        push(0, receiver_sdp_record(c.receiver_id, c.sdp));
        drain();

        EXPECT_EQ(writes_on(0), c.writes);
        EXPECT_EQ(count_of("TLQ_ApplyStreamProperties", 0), c.applied ? 1u : 0u);
        std::vector<std::string> warnings{
            "[OnBoardAsync][trace] board=0 dequeued type=receiver_sdp_updated pending=0"};
        warnings.insert(warnings.end(), c.warnings.begin(), c.warnings.end());
        EXPECT_EQ(sink->at(spdlog::level::warn), warnings);
        // Both lines are expected in every case, including the one whose SDP cannot be parsed: a
        // parse error is logged in addition and does not cut the handling of the record short.
        EXPECT_THAT(
            sink->at(spdlog::level::info),
            ElementsAre("[OnBoardAsync] board=0 type=receiver_sdp_updated receiver_id=" + c.receiver_id +
                            " sdp_length=" + std::to_string(c.sdp.size()) + " pending=0",
                        "[OnBoardAsync] board=0 type=receiver_sdp_updated pending=0"));
        // The text comes from outside the program, so it is logged escaped. The expected line uses
        // the same function, so this checks that escaping takes place, not how it is done.
        EXPECT_TRUE(sink->has(spdlog::level::debug,
                              "[OnBoardAsync] receiver SDP:\n" + slog::escape_client_text(c.sdp)));
        const auto errors = sink->at(spdlog::level::err);
        if (c.error)
        {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors[0], StartsWith(*c.error));
        }
        else
        {
            EXPECT_TRUE(errors.empty());
        }
        EXPECT_TRUE(board_unlocked(0));
    }
}

TEST_F(OnBoardAsyncTest, SdpLengthBeyondTheRecordIsBoundedAndWarned)
{
    const std::string sdp = video_sdp_with("BT2020", "HLG");
    // The real text is far shorter than 2048 bytes but is declared as 5000, so the decoder takes
    // the whole text area, including the zero bytes behind the SDP.
    push(0, receiver_sdp_record(rx_video_id, sdp, 5000));
    drain();
    EXPECT_TRUE(sink->has(spdlog::level::warn,
                          "[OnBoardAsync] board=0 receiver SDP length 5000 exceeds the 2048 "
                          "bytes an event record holds; using the first 2048 bytes"));
    // The log shows the length the board declared and not the 2048 bytes that were used.
    EXPECT_TRUE(sink->has(spdlog::level::info,
                          "[OnBoardAsync] board=0 type=receiver_sdp_updated receiver_id=" + rx_video_id +
                              " sdp_length=5000 pending=0"));
    std::string bounded = sdp;
    // Rebuilds what the decoder sees: the SDP followed by zero bytes up to 2048. Without the
    // padding the expected debug line would be shorter than the logged one.
    bounded.resize(2048, '\0');
    EXPECT_TRUE(sink->has(spdlog::level::debug,
                          "[OnBoardAsync] receiver SDP:\n" + slog::escape_client_text(bounded)));
    EXPECT_TRUE(sink->has(spdlog::level::info, "[OnBoardAsync] board=0 type=receiver_sdp_updated pending=0"));
    EXPECT_TRUE(board_unlocked(0));
}

} // namespace
