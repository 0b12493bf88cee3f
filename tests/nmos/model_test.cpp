/*
 * Exercises the timestamps, version texts and locking that the node model rests on. The time tests
 * go from a system time to a TAI pair and on to "seconds:nanoseconds" text and back. The model
 * tests share one model between threads: changes are made under the write lock, notify is called
 * after the lock is released, and readers walk the resources under the read lock. The threads are
 * joined before the final state is checked.
 */
#include "nmos/model.h"

#include <atomic>
#include <chrono>
#include <cpprest/asyncrt_utils.h>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
utility::string_t T(const char* text)
{
    return utility::conversions::to_string_t(text);
}
} // namespace

TEST(Tai, IsTheSystemTimePlus37Seconds)
{
    // With the 37 second offset the epoch itself becomes 37:0. One millisecond earlier is -1 s
    // plus 999 ms, which gives 36 s and 999000000 ns rather than a negative nanosecond part.
    const auto epoch = std::chrono::system_clock::time_point{};
    EXPECT_EQ((nmos::tai{37, 0}), nmos::tai_from_time_point(epoch));
    EXPECT_EQ(
        (nmos::tai{1700000037, 250000000}),
        nmos::tai_from_time_point(epoch + std::chrono::seconds(1700000000) + std::chrono::milliseconds(250)));
    // before the epoch the nanoseconds stay within one second
    EXPECT_EQ((nmos::tai{36, 999000000}), nmos::tai_from_time_point(epoch - std::chrono::milliseconds(1)));
}

TEST(Version, TextRoundTrips)
{
    EXPECT_EQ(T("1700000037:5"), nmos::make_version(nmos::tai{1700000037, 5}));
    EXPECT_EQ(T("0:0"), nmos::make_version(nmos::tai{}));
    EXPECT_EQ((nmos::tai{1700000037, 999999999}), nmos::parse_version(T("1700000037:999999999")));
    EXPECT_EQ((nmos::tai{12, 34}), nmos::parse_version(nmos::make_version(nmos::tai{12, 34})));
}

TEST(Version, RejectsMalformedTexts)
{
    // Signs and spaces are refused, even in "-0". Nanoseconds must stay below one second, so
    // 1000000000 fails where 999999999 is accepted above, and the twenty nines do not fit in 64
    // bits.
    for (const char* text : {"", ":", "1", "1:", ":1", "1:2:3", "a:1", "1:a", "-1:0", "1:-0", " 1:0",
                             "1:1000000000", "99999999999999999999:0"})
    {
        SCOPED_TRACE(text);
        try
        {
            nmos::parse_version(T(text));
            FAIL() << "no exception";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ("invalid version: \"" + std::string(text) + "\"", e.what());
        }
    }
}

TEST(StrictlyIncreasingUpdate, NeverRepeatsAcrossThreadsEvenWhenTheClockStandsStill)
{
    // Every call offers the same candidate, so at most one can be returned as it is and the rest
    // must be moved past the last stamp given out.
    const nmos::tai frozen{1000, 0};
    constexpr int threads = 4;
    constexpr int per_thread = 2000;
    // The outer vector gets its full size before the threads start and each thread appends only to
    // its own element, so the stamps need no lock.
    std::vector<std::vector<nmos::tai>> stamps(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back(
            [&, t]
            {
                for (int i = 0; i < per_thread; ++i)
                {
                    stamps[t].push_back(nmos::strictly_increasing_update(frozen));
                }
            });
    }
    for (auto& worker : workers)
    {
        worker.join();
    }
    std::set<std::pair<std::int64_t, std::int64_t>> all;
    for (const auto& list : stamps)
    {
        for (std::size_t i = 1; i < list.size(); ++i)
        {
            // Within one thread each stamp must be later than the one before. The set below then
            // finds duplicates between threads: 4 threads of 2000 calls must leave 8000 distinct
            // pairs.
            ASSERT_LT(list[i - 1], list[i]);
        }
        for (const auto& stamp : list)
        {
            all.insert({stamp.seconds, stamp.nanoseconds});
        }
    }
    EXPECT_EQ(static_cast<std::size_t>(threads * per_thread), all.size());
    // and a later candidate is taken as it is
    const auto base = nmos::strictly_increasing_update();
    // The workers have been joined, so no other call comes between these two and base is still the
    // last stamp given out.
    const nmos::tai later{base.seconds + 1, base.nanoseconds};
    EXPECT_EQ(later, nmos::strictly_increasing_update(later));
}

TEST(NodeModel, StartsWithAnEmptySettingsObject)
{
    nmos::node_model model;
    // A default-constructed JSON value is null, so the model has to make the object itself.
    EXPECT_TRUE(model.settings.is_object());
    EXPECT_EQ(0u, model.settings.size());
    EXPECT_TRUE(model.node_resources.empty());
    EXPECT_TRUE(model.connection_resources.empty());
    EXPECT_FALSE(model.shutdown);
}

TEST(NodeModel, NotifyWakesAWaiterThatHoldsTheLock)
{
    nmos::node_model model;
    std::atomic<bool> woke{false};
    std::thread waiter(
        [&]
        {
            auto lock = model.write_lock();
            // wait_for releases the lock while it waits, which lets the main thread take it to set
            // shutdown. The predicate is tested before the first wait, so a notify that comes
            // before this thread gets here is not lost. The timeout turns a missed wake-up into a
            // failed test instead of a hang.
            const bool done =
                model.condition.wait_for(lock, std::chrono::seconds(30), [&] { return model.shutdown; });
            woke = done;
        });
    {
        // The flag is changed under the same lock the waiter's predicate is tested under. The
        // inner scope releases it before notify, so the woken thread can take it at once.
        auto lock = model.write_lock();
        model.shutdown = true;
    }
    model.notify();
    waiter.join();
    EXPECT_TRUE(woke);
}

// Writers insert, modify and erase while readers walk the sets under the read lock; every reader
// must see each device either with all of its sub-resources or not at all.
TEST(NodeModel, WritersAndReadersUnderTheLock)
{
    nmos::node_model model;
    // A null super_key makes a resource that names no parent.
    const auto make =
        [](const nmos::type& type, const nmos::id& id, const char* super_key, const nmos::id& super)
    {
        web::json::value data = web::json::value::object();
        data[T("id")] = web::json::value::string(id);
        data[T("version")] = web::json::value::string(T("0:0"));
        if (super_key != nullptr)
        {
            data[T(super_key)] = web::json::value::string(super);
        }
        return nmos::resource{nmos::is04_versions::v1_3, type, data, id};
    };
    // Four numbers are set aside for each round, so the kinds 0 to 2 never collide: writer 1,
    // round 2, kind 1 gives 2 * 4 + 1 and ends in 000000000009. The text is 36 characters and the
    // terminator fills the buffer of 37.
    const auto id_of = [](int writer, int round, int kind)
    {
        char text[37];
        std::snprintf(text, sizeof(text), "%08x-0000-5000-8000-%012x", writer, round * 4 + kind);
        return T(text);
    };

    {
        auto lock = model.write_lock();
        nmos::insert_resource(
            model.node_resources,
            make(nmos::types::node, T("00000000-0000-5000-8000-00000000ffff"), nullptr, {}));
    }

    constexpr int writers = 3;
    // An even count, so exactly half the rounds, 75 of 150, are erased again.
    constexpr int rounds = 150;
    std::atomic<int> writers_done{0};
    std::atomic<bool> inconsistent{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
    {
        threads.emplace_back(
            [&, w]
            {
                for (int r = 0; r < rounds; ++r)
                {
                    const auto device = id_of(w + 1, r, 0);
                    {
                        // One lock covers the device and both its children. If it were released
                        // between the inserts, a reader could find a device with fewer than two
                        // sub-resources. The parent goes in before the children that name it.
                        auto lock = model.write_lock();
                        nmos::insert_resource(model.node_resources,
                                              make(nmos::types::device, device, "node_id",
                                                   T("00000000-0000-5000-8000-00000000ffff")));
                        nmos::insert_resource(
                            model.node_resources,
                            make(nmos::types::source, id_of(w + 1, r, 1), "device_id", device));
                        nmos::insert_resource(
                            model.node_resources,
                            make(nmos::types::sender, id_of(w + 1, r, 2), "device_id", device));
                        nmos::insert_resource(model.connection_resources,
                                              make(nmos::types::sender, id_of(w + 1, r, 2), nullptr, {}));
                    }
                    model.notify();
                    {
                        // A separate lock lets readers in between insert and change. The change
                        // touches only the sender's data, so the device still has its two
                        // children.
                        auto lock = model.write_lock();
                        nmos::modify_resource(model.node_resources, id_of(w + 1, r, 2),
                                              [](nmos::resource& sender) {
                                                  sender.data[T("label")] =
                                                      web::json::value::string(T("changed"));
                                              });
                    }
                    if (r % 2 == 0)
                    {
                        auto lock = model.write_lock();
                        // Only the device is named here, and the final count requires its source
                        // and sender to go with it. The connection sender is in another set and
                        // has to be erased by its own id.
                        nmos::erase_resource(model.node_resources, device);
                        nmos::erase_resource(model.connection_resources, id_of(w + 1, r, 2));
                    }
                }
                ++writers_done;
                model.notify();
            });
    }
    for (int reader = 0; reader < 2; ++reader)
    {
        threads.emplace_back(
            [&]
            {
                // The lock is taken anew on each pass, so it is released between walks and the
                // writers can get in.
                while (writers_done < writers)
                {
                    auto lock = model.read_lock();
                    for (const auto& resource : model.node_resources)
                    {
                        if (resource.type == nmos::types::device && resource.sub_resources.size() != 2)
                        {
                            // Both readers may set this at once, hence the atomic. The result is
                            // asserted after the join.
                            inconsistent = true;
                        }
                    }
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_FALSE(inconsistent);
    auto lock = model.read_lock();
    // the node and, of each writer's rounds, the half that was kept: device, source and sender
    EXPECT_EQ(1u + writers * (rounds / 2) * 3, model.node_resources.size());
    // The sums are 1 + 3 * 75 * 3 = 676 node resources and 3 * 75 = 225 connection resources.
    EXPECT_EQ(static_cast<std::size_t>(writers * (rounds / 2)), model.connection_resources.size());
    for (const auto& resource : model.node_resources)
    {
        if (resource.type == nmos::types::sender)
        {
            // The senders that remain come from the odd rounds, and each was labelled after its
            // insert, so a missing label means a lost change.
            EXPECT_EQ(T("changed"), resource.data.at(T("label")).as_string());
        }
    }
}
