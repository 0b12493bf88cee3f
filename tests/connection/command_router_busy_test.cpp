// A request that finds the boards busy for longer than it may wait is refused, having done nothing:
// the kit holds its model lock, and with it every other client, while the router runs.

#include "board_table_fixture.h"

#include "connection/CommandRouter.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace board_table_testing;

// Text that is not valid JSON makes the parse throw, so a typo in a test literal fails the test
// instead of passing as an empty value.
web::json::value json(const std::string& text)
{
    return web::json::value::parse(wide(text));
}

class BusyBoardTest : public BoardTableTest
{
protected:
    std::shared_ptr<CommandRouter> router;

    // Builds one board with one receiving and one sending channel, and registers "rx" and "tx" on
    // them, the ids the requests below name.
    void SetUp() override
    {
        load({ip_board({ip_channel({stream_json("video")})}, {ip_channel({stream_json("video")})})});
        add_rx(0, 0, EssenceKind::video, "rx");
        add_tx(0, 0, EssenceKind::video, "tx");
        // The 50 ms are the longest this router may wait for the boards. They lie far below the 30
        // seconds the tests allow a call, so a refusal and a hang cannot be confused.
        router = std::make_shared<CommandRouter>(mapping, logger, std::chrono::milliseconds(50));
        tsim::clear_call_log();
    }

    // Runs the call on another thread while this one holds the board table, as a poll pass stuck
    // in a board call would.
    void while_the_table_is_held(const std::function<void()>& call)
    {
        // Locked before the other thread starts, so the call cannot slip in ahead and find the
        // table free.
        std::unique_lock held(mapping->mutex);
        // The async policy forces a thread of its own. A deferred call would only run inside
        // get(), on the thread that holds the mutex.
        std::future<void> done = std::async(std::launch::async, call);
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        {
            ADD_FAILURE() << "still waiting for the board table";
            // A call that is still blocked needs the mutex to finish; without this unlock the
            // get() below would wait for it with no limit.
            held.unlock();
        }
        // Rethrows on this thread whatever the call threw, which is how the caller gets to catch
        // the refusal.
        done.get();
    }
};

TEST_F(BusyBoardTest, EveryRequestOfAControllerIsRefusedAsBusyWithoutTouchingTheBoard)
{
    // Already the endpoint object with its transport_params: a patch takes it as it is, while an
    // activation needs it wrapped under "active".
    const std::string rx_legs =
        R"({"transport_params": [{"multicast_ip": "239.9.0.1", "destination_port": 6000}]})";
    const std::string tx_legs =
        R"({"transport_params": [{"source_ip": "192.168.10.11", "destination_ip": "239.9.0.2", "destination_port": 6000, "source_port": 6000}]})";
    const auto rx = json(R"({"id": "rx", "device_id": "device-0"})");
    const auto tx = json(R"({"id": "tx", "device_id": "device-0"})");
    const auto active = [](const std::string& legs) { return json(R"({"active": )" + legs + "}"); };
    const std::string sdp = video_sdp("BT2100", "PQ");

    struct Case
    {
        const char* operation;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"validate_receiver_patch", [&]
         { router->validate_receiver_patch(make_receiver_patch_request(rx, json("{}"), json(rx_legs))); }},
        {"validate_sender_patch",
         [&] { router->validate_sender_patch(make_sender_patch_request(tx, json("{}"), json(tx_legs))); }},
        {"resolve_receiver_auto",
         [&]
         {
             // Made anew inside the lambda because resolving changes the request in place; the
             // second run of the case must start from "auto" again.
             auto request = make_receiver_auto_request(rx, json("{}"), json(R"([{"multicast_ip": "auto"}])"));
             router->resolve_receiver_auto(request);
         }},
        {"resolve_sender_auto",
         [&]
         {
             auto request = make_sender_auto_request(tx, json("{}"), json(R"([{"destination_ip": "auto"}])"));
             router->resolve_sender_auto(request);
         }},
        {"activate_receiver",
         [&] { router->activate_receiver(make_receiver_activation_request(rx, active(rx_legs))); }},
        {"activate_sender",
         [&] { router->activate_sender(make_sender_activation_request(tx, active(tx_legs))); }},
        {"transport_file_setter_sender",
         [&]
         {
             auto request = make_sender_transport_file_request(tx, active(tx_legs), json("null"));
             router->transport_file_setter_sender(request);
         }},
        // Otherwise only a warning: it must not add a second wait to the request's validation.
        {"transport_file_parser_receiver",
         [&]
         {
             router->transport_file_parser_receiver(
                 make_receiver_transport_file_request(rx, json("{}"), "application/sdp", sdp));
         }},
    };
    // Each case runs twice, first with the table held and then with it free, so a refusal cannot
    // be due to a malformed request.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.operation);
        // The successful second run of the previous case may have reached the board, and its calls
        // must not count against this one.
        tsim::clear_call_log();
        try
        {
            while_the_table_is_held(c.call);
            ADD_FAILURE() << "not refused";
        }
        catch (const nmos::experimental::busy_error& e)
        {
            // Caught as the NMOS library's busy_error, then checked to be the router's own
            // BoardBusyException, so both the base and the concrete type are fixed.
            EXPECT_NE(dynamic_cast<const BoardBusyException*>(&e), nullptr);
            EXPECT_EQ(std::string(e.what()), "the board is busy; try again later");
        }
        EXPECT_TRUE(tsim::call_log().empty());
        // The sink is not cleared between cases, so this also covers warnings from the earlier
        // successful runs.
        EXPECT_TRUE(sink->at(spdlog::level::warn).empty());

        // Once the table is free again, the same request goes through.
        EXPECT_NO_THROW(c.call());
        EXPECT_TRUE(board_unlocked(0));
    }
}

TEST_F(BusyBoardTest, OnceAWaitForAHolderRanOutLaterRequestsAreRefusedAtOnceUntilItLetsGo)
{
    // A router that would wait an hour: it must not, for a holder another request gave up on.
    const auto patient = std::make_shared<CommandRouter>(mapping, logger, std::chrono::hours(1));
    const auto request = make_sender_transport_file_request(
        json(R"({"id": "tx", "device_id": "device-0"})"),
        json(R"({"active": {"transport_params": [{"source_ip": "192.168.10.11", "destination_ip": "239.9.0.2", "destination_port": 6000, "source_port": 6000}]}})"),
        json("null"));
    const auto ask = [&](CommandRouter& r)
    {
        // The setter fills in the request it is given, so each call gets its own copy of the
        // untouched original.
        auto copy = request;
        r.transport_file_setter_sender(copy);
    };
    std::unique_lock held(mapping->mutex);
    // This wait runs its full 50 ms and gives up, which puts the table in the state the two calls
    // below must recognise.
    EXPECT_THROW(ask(*router), BoardBusyException);
    for (const auto& call : std::vector<std::function<void()>>{[&] { ask(*patient); },
                                                               [&] { patient->wait_for_boards(); }})
    {
        std::future<void> refused = std::async(std::launch::async, call);
        // A router that did use its hour would show up here as a timeout.
        ASSERT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "waiting for a holder that was already given up on";
        EXPECT_THROW(refused.get(), BoardBusyException);
    }

    // Letting go ends the refusals: the same router and the same request now succeed.
    held.unlock();
    EXPECT_NO_THROW(ask(*patient));
    EXPECT_NO_THROW(patient->wait_for_boards());
    // The check before a request leaves the table as it found it.
    EXPECT_TRUE(mapping->mutex.try_lock());
    // The try_lock above took the mutex when it succeeded, so it has to be given back before the
    // fixture is torn down.
    mapping->mutex.unlock();
}

TEST_F(BusyBoardTest, ABoardLockAnotherThreadCouldNotGiveBackMakesTheBoardBusyNotAWaitForEver)
{
    const std::string rx_legs =
        R"({"active": {"transport_params": [{"multicast_ip": "239.9.0.1", "destination_port": 6000}]}})";
    const auto rx = json(R"({"id": "rx", "device_id": "device-0"})");
    // Locks the board directly, without the model mutex, so the router gets past the mutex and
    // meets only the board lock.
    IBoardHiddenInterface& hidden = *mapping->devices[0].hidden;

    // The lock a poll pass could not give back stays kept while the board refuses to release it.
    std::promise<void> kept;
    // The two promises fix the order: the activation starts after the lock is stuck, and the
    // poller goes on only after the activation was refused.
    std::promise<void> next_pass;
    std::thread poller(
        [&]
        {
            hidden.lock_board();
            tsim::FailureRule rule;
            rule.function = "TLQ_UnlockBoard";
            rule.status = TLX_ERR_BOARD_BUSY;
            rule.always = true;
            // Injected after the lock was taken, so only giving it back fails.
            tsim::inject_failure(rule);
            EXPECT_ANY_THROW(hidden.unlock_board());
            kept.set_value();
            // Keeps the owning thread alive, since no other thread can give this lock back.
            next_pass.get_future().wait();
            hidden.lock_board();
            hidden.unlock_board();
        });
    kept.get_future().wait();
    // Drops the poller's own lock calls, so the check for TLQ_LockBoard below sees the activation
    // alone.
    tsim::clear_call_log();

    std::future<void> activation = std::async(
        std::launch::async, [&] { router->activate_receiver(make_receiver_activation_request(rx, json(rx_legs))); });
    ASSERT_EQ(activation.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "waiting for a board lock only another thread can give back";
    EXPECT_THROW(activation.get(), BoardBusyException);
    EXPECT_TRUE(calls("TLQ_SetStreamPropertyFromIndex").empty());
    // The router did not even ask the driver for the lock; it refused before any such call.
    EXPECT_TRUE(calls("TLQ_LockBoard").empty());

    // Must come before the poller goes on: its second unlock would otherwise throw out of the
    // thread function and end the program.
    tsim::clear_failures();
    next_pass.set_value();
    // Joined first, so the kept lock has been given back before it is checked.
    poller.join();
    ASSERT_TRUE(board_unlocked(0));
    EXPECT_NO_THROW(router->activate_receiver(make_receiver_activation_request(rx, json(rx_legs))));
    EXPECT_TRUE(board_unlocked(0));
    // Reads the address back from the simulated stream, proving that the retried activation did
    // its work and did not merely return.
    EXPECT_EQ(tsim::stream(0, rx_stream(0, tsim::Essence::video)).properties.at(TLX_ST2110_DESTINATION_IP_LEG0),
              ipv4("239.9.0.1"));
}

TEST_F(BusyBoardTest, SystemParametersWaitForTheBoardsInsteadOfBeingLost)
{
    SystemParameters parameters;
    parameters.domain_number = 42;
    parameters.announce_receipt_timeout = 4;
    // Declared outside the block so that the lock is released before get() waits for the update.
    std::future<void> update;
    {
        std::unique_lock held(mapping->mutex);
        update = std::async(std::launch::async, [&] { router->update_system_parameters(parameters); });
        // Well past the router's wait: still waiting, not refused.
        EXPECT_EQ(update.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    }
    EXPECT_NO_THROW(update.get());
    // Byte 16 of the block holds the domain number; 42 there shows that the delayed update reached
    // the board.
    EXPECT_EQ(tsim::ptp_configuration(0)[16], 42);
}

} // namespace
