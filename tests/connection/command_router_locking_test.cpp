// The lock rule of the command router: every board call happens with the ResourceMapping mutex held,
// inside the board's SDK lock where streams change, and callers on several threads are serialised.

#include "board_table_fixture.h"

#include "connection/CommandRouter.h"
#include "mutex_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

using namespace board_table_testing;
using test_support::held_elsewhere;

// A board that records, for every call, whether the table's mutex and its own SDK lock were held.
struct Probe
{
    // Has to be set before the first board call, because call() dereferences it without a check;
    // RouterLockRuleTest sets it first thing in SetUp.
    BoardTableMutex* mutex = nullptr;
    int calls = 0;
    int calls_without_mutex = 0;
    int stream_changes_without_board_lock = 0;
    // A plain flag, not a depth count: the first unlock clears it however many locks came before.
    bool board_locked = false;

    // Callers pass true for operations that change a stream, which must also run inside the
    // board's SDK lock. Breaches are counted rather than asserted here, so the test can drive many
    // entry points and judge the totals at the end. The counters are not atomic, so calls that
    // overlap would race on them.
    void call(bool changes_stream = false)
    {
        ++calls;
        if (!held_elsewhere(*mutex))
        {
            ++calls_without_mutex;
        }
        if (changes_stream && !board_locked)
        {
            ++stream_changes_without_board_lock;
        }
    }
};

// Only the methods that go through probe_.call() take part in the counts. The others return fixed
// answers and leave no trace.
class ProbeBoard : public IBoardInterface
{
public:
    explicit ProbeBoard(Probe& probe) : probe_(probe) {}
    bool has_ip() override { return true; }
    bool supports_st2110() override { return true; }
    std::string model_name() override { return "Probe"; }
    std::string serial_number() override { return std::string(32, '0'); }
    std::uint32_t board_index() override { return 0; }
    std::uint32_t rx_channel_count() override { return 1; }
    std::uint32_t tx_channel_count() override { return 1; }
    // Counted without the stream flag, so this call needs the mutex but not the board lock.
    void set_ptp_parameters(int, int) override { probe_.call(); }
    bool is_ptp_locked() override { return true; }
    std::string ptp_grandmaster_id() override { return "00-00-00-00-00-00-00-00"; }
    std::uint32_t ptp_domain() override
    {
        probe_.call();
        return 127;
    }
    // Joining and leaving a group count as stream changes, so doing either outside lock_board()
    // and unlock_board() shows up as a breach.
    void join_multicast_group(std::uint32_t, std::uint32_t) override { probe_.call(true); }
    void leave_multicast_group(std::uint32_t, std::uint32_t) override { probe_.call(true); }
    std::uint32_t port_count() override { return 2; }
    std::uint32_t port_ip_address(std::uint32_t port) override
    {
        probe_.call();
        return port == 0 ? 0xC0A80A0B : 0xC0A8140B;
    }
    std::uint64_t port_mac_address(std::uint32_t) override { return 0; }

private:
    Probe& probe_;
};

// Shares one Probe with ProbeBoard, so a lock taken through this interface is seen by a group join
// made through the other one. Reads of stream state need only the mutex, while writes, starts and
// stops pass the stream flag.
class ProbeHidden : public IBoardHiddenInterface
{
public:
    explicit ProbeHidden(Probe& probe) : probe_(probe) {}
    StreamIndexesAndBase get_stream_indexes_and_base_from_stream_type(std::uint32_t) override
    {
        probe_.call();
        // The same answer for every stream type, so all essences resolve to the same three
        // indexes.
        return StreamIndexesAndBase{{0, 1, 2}, 0x20000000};
    }
    HardwareStreamState get_stream_state(std::uint32_t index, std::uint32_t) override
    {
        probe_.call();
        // The last value is the base from the method above plus the index, so index 2 gives
        // 0x20000002.
        return HardwareStreamState{true, 0, 0x20000000 + index};
    }
    std::uint32_t get_stream_property_from_index(std::uint32_t, std::uint32_t, std::uint32_t,
                                                 std::uint8_t) override
    {
        probe_.call();
        return 0;
    }
    void set_stream_property_from_index(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override
    {
        probe_.call(true);
    }
    void apply_stream_properties(std::uint32_t, std::uint32_t) override { probe_.call(true); }
    void start_hardware_stream(std::uint32_t, std::uint32_t) override { probe_.call(true); }
    void stop_hardware_stream(std::uint32_t, std::uint32_t) override { probe_.call(true); }
    void enable_automatic_hardware_start(std::uint32_t) override { probe_.call(true); }
    void disable_automatic_hardware_start(std::uint32_t) override { probe_.call(true); }
    void set_prevent_stream_auto_detection_enabled(std::uint32_t, bool) override { probe_.call(true); }
    bool is_hardware_stream_running(std::uint32_t, std::uint32_t) override
    {
        probe_.call();
        // Stays false even after a start, as the probe keeps no stream state.
        return false;
    }
    void lock_board() override
    {
        // Recorded before the flag is set, so taking the board lock is itself checked against the
        // mutex. This fixes the order: table mutex first, board lock inside it.
        probe_.call();
        probe_.board_locked = true;
    }
    void unlock_board() override
    {
        // Giving the board lock back is recorded too, so the mutex has to outlast the board lock.
        probe_.call();
        probe_.board_locked = false;
    }
    bool supports_on_board_nmos() override { return false; }
    bool nmos_call(std::uint32_t, const std::string&) override { return false; }
    bool read_nmos_async_queue(NmosAsyncEventBuffer&) override { return false; }
    std::uint32_t pending_async_count() override { return 0; }

private:
    Probe& probe_;
};

web::json::value json(const std::string& text)
{
    return web::json::value::parse(wide(text));
}

class RouterLockRuleTest : public ::testing::Test
{
protected:
    std::shared_ptr<ResourceMapping> mapping = std::make_shared<ResourceMapping>();
    // Declared after mapping and so destroyed before it, while the boards inside the mapping still
    // refer to it. The probe boards must therefore not touch it in a destructor.
    Probe probe;
    std::shared_ptr<CommandRouter> router;

    void SetUp() override
    {
        probe.mutex = &mapping->mutex;
        mapping->devices.emplace_back(wide("device-0"), "Probe", "Quorvane board", 0,
                                      std::make_unique<ProbeBoard>(probe),
                                      std::make_unique<ProbeHidden>(probe), DeviceInfo{});
        RxStreamState rx;
        // Has to equal the number of transport_params entries in the requests below, or the router
        // refuses them before any board call.
        rx.leg_count = 1;
        // The address ProbeBoard reports for port 1, so the receiver's single leg belongs to the
        // second port.
        rx.interface_ips[0] = IpAddress::parse("192.168.20.11");
        rx.video_receiver_id = wide("rx");
        mapping->devices[0].rx_streams.push_back(rx);
        TxStreamState tx;
        tx.leg_count = 1;
        tx.ptp_locked = true;
        tx.video_standard = 13;
        tx.video_sender_id = wide("tx");
        mapping->devices[0].tx_streams.push_back(tx);
        // The second argument is where the other fixtures pass their logger; this one runs without
        // any.
        router = std::make_shared<CommandRouter>(mapping, nullptr);
    }
};

// Drives five router entry points one after another from a single thread without taking the mutex,
// so whatever locking the probe sees was done by the router.
TEST_F(RouterLockRuleTest, EveryBoardCallHoldsTheMutexAndStreamChangesHoldTheBoardLock)
{
    router->activate_receiver(make_receiver_activation_request(
        json(R"({"id": "rx"})"), json(R"({"active": {"master_enable": true, "sender_id": null,
                 "transport_params": [{"multicast_ip": "239.1.1.1", "source_ip": "10.0.0.1", "destination_port": 5004}]}})")));
    router->activate_sender(make_sender_activation_request(
        json(R"({"id": "tx"})"),
        json(
            R"({"active": {"master_enable": false, "transport_params": [{"destination_ip": "239.2.2.2", "destination_port": 5004, "source_port": 5004}]}})")));
    router->transport_file_parser_receiver(make_receiver_transport_file_request(
        json(R"({"id": "rx", "device_id": "device-0"})"), json("{}"), "application/sdp",
        "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 5004 RTP/AVP 96\r\nc=IN IP4 "
        "239.1.1.1/32\r\n"
        "a=rtpmap:96 raw/90000\r\na=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; "
        "exactframerate=50; "
        "depth=10; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017\r\n"));
    // Kept as a named object because the router writes its result into the request, and the last
    // check reads it back.
    auto setter = make_sender_transport_file_request(
        json(R"({"id": "tx"})"),
        json(
            R"({"active": {"transport_params": [{"source_ip": "192.168.10.11", "destination_ip": "239.2.2.2", "destination_port": 5004}]}})"),
        json("null"));
    router->transport_file_setter_sender(setter);
    router->update_system_parameters(SystemParameters{5, 3, 127});

    // Without this lower bound the zero counts below would also hold for a router that never
    // reached the board.
    EXPECT_GT(probe.calls, 20);
    EXPECT_EQ(probe.calls_without_mutex, 0);
    EXPECT_EQ(probe.stream_changes_without_board_lock, 0);
    // The last lock_board() was followed by an unlock_board().
    EXPECT_FALSE(probe.board_locked);
    EXPECT_FALSE(setter.transport_file.data.empty());
}

// Activations from several threads while a poll-like thread walks the table: every activation
// completes, the last write of each thread is kept, and the board is left unlocked.
class ConcurrentRouterTest : public BoardTableTest
{
};

TEST_F(ConcurrentRouterTest, CallersOnSeveralThreadsAreSerialisedByTheMutex)
{
    load({ip_board({ip_channel({stream_json("video"), stream_json("audio"), stream_json("anc")})},
                   {ip_channel({stream_json("video")})})});
    add_rx(0, 0, EssenceKind::video, "rx-video");
    add_rx(0, 0, EssenceKind::audio, "rx-audio");
    add_rx(0, 0, EssenceKind::anc, "rx-anc");
    add_tx(0, 0, EssenceKind::video, "tx-video");
    CommandRouter router(mapping, logger);

    // Also sets the final addresses: the last octet is i + 1, so it runs from 1 to 40.
    constexpr int rounds = 40;
    // Failures are counted because an exception leaving a thread function would end the whole
    // process, and the main thread can check the number after joining.
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    const std::vector<std::string> receivers = {"rx-video", "rx-audio", "rx-anc"};
    for (std::size_t t = 0; t < receivers.size(); ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < rounds; ++i)
                {
                    try
                    {
                        router.activate_receiver(make_receiver_activation_request(
                            json(R"({"id": ")" + receivers[t] + R"("})"),
                            json(
                                R"({"active": {"master_enable": true, "sender_id": null, "transport_params": [
                            {"multicast_ip": "239.0.)" +
                                std::to_string(t) + "." + std::to_string(i + 1) +
                                R"(", "destination_port": 5004}]}})")));
                    }
                    catch (const std::exception&)
                    {
                        ++failures;
                    }
                }
            });
    }
    threads.emplace_back(
        [&]
        {
            for (int i = 0; i < rounds; ++i)
            {
                try
                {
                    auto request = make_sender_transport_file_request(
                        json(R"({"id": "tx-video"})"),
                        json(
                            R"({"active": {"transport_params": [{"source_ip": "192.168.10.11", "destination_ip": "239.9.9.9", "destination_port": 5004}]}})"),
                        json("null"));
                    router.transport_file_setter_sender(request);
                    // The last value cycles through 100 to 119, so it differs from one round to
                    // the next.
                    router.update_system_parameters(SystemParameters{5, 3, 100 + i % 20});
                }
                catch (const std::exception&)
                {
                    ++failures;
                }
            }
        });
    // Kept out of the threads vector because it only ends once done is set; joining it in the loop
    // below would wait forever.
    std::thread poll(
        [&]
        {
            while (!done)
            {
                // Taken anew on each pass and released at its end, which gives the activating
                // threads a chance to get in between.
                std::lock_guard lock(mapping->mutex);
                for (auto& stream : device().rx_streams)
                {
                    stream.stale = !stream.stale;
                }
            }
        });
    for (auto& thread : threads)
    {
        thread.join();
    }
    // Set after the workers are joined, so the polling overlaps their whole run, and before
    // poll.join(), which depends on it.
    done = true;
    poll.join();

    EXPECT_EQ(failures.load(), 0);
    for (std::size_t t = 0; t < receivers.size(); ++t)
    {
        // Follows the order of the receivers vector; the two must be changed together.
        const auto essence = t == 0   ? tsim::Essence::video
                             : t == 1 ? tsim::Essence::audio
                                      : tsim::Essence::anc;
        EXPECT_EQ(tsim::stream_property(0, rx_stream(0, essence), TLX_ST2110_DESTINATION_IP_LEG0),
                  ipv4("239.0." + std::to_string(t) + "." + std::to_string(rounds)));
        EXPECT_TRUE(device().rx_streams[t].running);
    }
    EXPECT_TRUE(board_unlocked(0));
}

} // namespace
