/*
 * Checks the behaviour of a set of NMOS resources: inserting, changing, replacing and erasing
 * records, the serialized text kept for a record, and the per-type change counts. Most tests start
 * from make_tree, which builds a fresh seven-record tree out of documents from make, then act
 * through the free functions in nmos and look the records up again by id. The set is local to each
 * test, but the version stamps are process-wide, so expectations compare stamps with one another
 * and not with fixed times. Where a test compares before and after, it copies the record or stamp
 * first, because the set is changed in place.
 */
#include "nmos/resources.h"

#include <cpprest/asyncrt_utils.h>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Converts narrow literals to the cpprest string type, which is wide on Windows and narrow on
// other platforms, so the same test text builds on both.
utility::string_t T(const char* text)
{
    return utility::conversions::to_string_t(text);
}

// The ids differ only in their last digit, and the tests use one ending in ff as an id that is
// never inserted. They are built at start-up through T, before any test runs.
const nmos::id node_id = T("00000000-0000-5000-8000-000000000001");
const nmos::id device_id = T("00000000-0000-5000-8000-000000000002");
const nmos::id other_device_id = T("00000000-0000-5000-8000-000000000003");
const nmos::id source_id = T("00000000-0000-5000-8000-000000000004");
const nmos::id flow_id = T("00000000-0000-5000-8000-000000000005");
const nmos::id sender_id = T("00000000-0000-5000-8000-000000000006");
const nmos::id receiver_id = T("00000000-0000-5000-8000-000000000007");

// A minimal IS-04-like document: an id, a version, and the reference to the super-resource.
nmos::resource make(const nmos::type& type, const nmos::id& id, const char* super_key = nullptr,
                    const nmos::id& super_id = {})
{
    // The id goes both into the document and into the record built below, so the two agree from
    // the start.
    web::json::value data = web::json::value::object();
    data[T("id")] = web::json::value::string(id);
    // A placeholder that is lower than any real stamp. Insertion replaces it, so a test that still
    // read 0:0 afterwards would show that no stamping took place.
    data[T("version")] = web::json::value::string(T("0:0"));
    // A node is made without a super key, so its document has no reference at all, not one with an
    // empty id.
    if (super_key != nullptr)
    {
        data[T(super_key)] = web::json::value::string(super_id);
    }
    return nmos::resource{nmos::is04_versions::v1_3, type, data, id};
}

// Reads the version from the document and not from the record's created or updated stamps, which
// lets tests compare the two. The id must be present, since the record found is dereferenced.
nmos::tai version_of(const nmos::resources& resources, const nmos::id& id)
{
    const auto found = nmos::find_resource(resources, id);
    EXPECT_NE(resources.end(), found);
    return nmos::parse_version(found->data.at(T("version")).as_string());
}

// node <- device <- {source, flow, sender, receiver}, other device empty
nmos::resources make_tree()
{
    // Super-resources go in before what refers to them: without the join argument, a resource is
    // registered only under a super-resource that is already in the set. Inserting a device after
    // its source would leave its sub_resources empty and break the tests that rely on the tree.
    nmos::resources resources;
    nmos::insert_resource(resources, make(nmos::types::node, node_id));
    nmos::insert_resource(resources, make(nmos::types::device, device_id, "node_id", node_id));
    nmos::insert_resource(resources, make(nmos::types::device, other_device_id, "node_id", node_id));
    nmos::insert_resource(resources, make(nmos::types::source, source_id, "device_id", device_id));
    nmos::insert_resource(resources, make(nmos::types::flow, flow_id, "device_id", device_id));
    nmos::insert_resource(resources, make(nmos::types::sender, sender_id, "device_id", device_id));
    nmos::insert_resource(resources, make(nmos::types::receiver, receiver_id, "device_id", device_id));
    return resources;
}
TEST(DataText, MadeOncePerChangeAndKeptForThoseWhoHoldIt)
{
    nmos::resources set;
    nmos::insert_resource(set, make(nmos::types::node, node_id));
    const auto first = nmos::data_text(*nmos::find_resource(set, node_id));
    // This compares the two returned handles, not the characters they lead to, so it holds only if
    // the second call gives back the very same text object.
    EXPECT_EQ(first, nmos::data_text(*nmos::find_resource(set, node_id))) << "served again as it was made";
    EXPECT_EQ(utility::conversions::to_utf8string(nmos::find_resource(set, node_id)->data.serialize()),
              *first);

    // Copied by value, so that the later check compares the held text with an independent string
    // and not with itself.
    const std::string before = *first;
    nmos::modify_resource(set, node_id,
                          [](nmos::resource& r) { r.data[T("label")] = web::json::value::string(T("x")); });
    const auto second = nmos::data_text(*nmos::find_resource(set, node_id));
    EXPECT_EQ(utility::conversions::to_utf8string(nmos::find_resource(set, node_id)->data.serialize()),
              *second);
    // The serialized form has no spaces around the colon, so the label can be searched for as one
    // exact piece of text.
    EXPECT_NE(std::string::npos, second->find("\"label\":\"x\""));
    EXPECT_EQ(before, *first) << "a text already handed out stays as it was";

    // Registering a device under the node changes the node's stamp; its text is made again.
    nmos::insert_resource(set, make(nmos::types::device, device_id, "node_id", node_id));
    // The handles differ while the texts are equal: registering the device touches the node's
    // record but not its document, so the new text has the same characters as the old one.
    EXPECT_NE(second, nmos::data_text(*nmos::find_resource(set, node_id)));
    EXPECT_EQ(*second, *nmos::data_text(*nmos::find_resource(set, node_id)));
}

TEST(DataText, ReadersAtTheSameTimeAllGetTheDocument)
{
    nmos::resources set;
    nmos::insert_resource(set, make(nmos::types::node, node_id));
    // The reference stays valid because nothing changes the set while the threads run.
    const auto& node = *nmos::find_resource(set, node_id);
    // Serialized directly and not through data_text, so no call before the threads start has asked
    // for the text, and the readers may compete over the first request.
    const std::string expected = utility::conversions::to_utf8string(node.data.serialize());
    std::vector<std::thread> readers;
    // One slot per thread, so the readers write to separate elements and need no lock. The counts
    // are checked on the main thread afterwards.
    std::vector<int> matches(8, 0);
    for (std::size_t t = 0; t < matches.size(); ++t)
    {
        // The index t is captured by value because the loop goes on changing it while earlier
        // threads run; the rest is shared by reference and outlives the threads, which are joined
        // below.
        readers.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 200; ++i)
                {
                    matches[t] += *nmos::data_text(node) == expected ? 1 : 0;
                }
            });
    }
    for (auto& reader : readers)
    {
        // Joining makes each thread's writes to its slot visible here, so the counts may be read
        // only after this loop.
        reader.join();
    }
    // Each reader compares 200 times and adds one per match, so a count of 199 would mean that one
    // read returned a different text.
    for (const int count : matches)
    {
        EXPECT_EQ(200, count);
    }
}

} // namespace

TEST(InsertResource, StampsAndRegistersUnderTheSuperResource)
{
    const auto resources = make_tree();
    // One node, two devices and the four resources under the first device. ASSERT stops here if
    // the tree is incomplete, before the iterators below are dereferenced.
    ASSERT_EQ(7u, resources.size());

    const auto node = nmos::find_resource(resources, node_id);
    EXPECT_EQ((std::set<nmos::id>{device_id, other_device_id}), node->sub_resources);
    const auto device = nmos::find_resource(resources, device_id);
    EXPECT_EQ((std::set<nmos::id>{source_id, flow_id, sender_id, receiver_id}), device->sub_resources);

    // the builder's "0:0" is replaced by the insert stamp, which the record keeps too
    const auto source = nmos::find_resource(resources, source_id);
    // One stamp serves three places: the document's version, created and updated are equal for a
    // resource that nothing has touched since its insertion.
    EXPECT_EQ(source->created, version_of(resources, source_id));
    EXPECT_EQ(source->created, source->updated);
    EXPECT_GT(source->created, nmos::tai{});
    // registering a sub-resource renews the super-resource's updated stamp, not its data version
    EXPECT_GT(device->updated, device->created);
    // The device's four sub-resources came after it and moved its updated stamp, yet the version
    // in its document still equals created. Clients that compare versions therefore see no change.
    EXPECT_EQ(device->created, version_of(resources, device_id));
}

TEST(InsertResource, IterationKeepsInsertionOrder)
{
    const auto resources = make_tree();
    std::vector<nmos::id> order;
    for (const auto& resource : resources)
    {
        order.push_back(resource.id);
    }
    EXPECT_EQ((std::vector<nmos::id>{node_id, device_id, other_device_id, source_id, flow_id, sender_id,
                                     receiver_id}),
              order);
}

TEST(InsertResource, RefusesAPresentIdAndChangesNothing)
{
    auto resources = make_tree();
    // A copy, because an iterator would show the record's present state and the comparison below
    // could not fail.
    const auto before = *nmos::find_resource(resources, source_id);

    // The duplicate names the other device, so a refused insertion that still registered its id
    // would show up in that device's sub_resources.
    auto duplicate = make(nmos::types::source, source_id, "device_id", other_device_id);
    duplicate.data[T("label")] = web::json::value::string(T("intruder"));
    const auto result = nmos::insert_resource(resources, std::move(duplicate));

    EXPECT_FALSE(result.second);
    // On refusal the returned iterator leads to the record already present, and the flag beside it
    // is false.
    EXPECT_EQ(source_id, result.first->id);
    EXPECT_EQ(7u, resources.size());
    const auto after = nmos::find_resource(resources, source_id);
    EXPECT_EQ(before.data, after->data);
    EXPECT_EQ(before.updated, after->updated);
    EXPECT_TRUE(nmos::find_resource(resources, other_device_id)->sub_resources.empty());
}

TEST(InsertResource, RegistersOnlyUnderASuperResourceOfTheRightType)
{
    nmos::resources resources;
    // a device whose node is absent, and a source that names a node as its device
    nmos::insert_resource(resources, make(nmos::types::device, device_id, "node_id", node_id));
    // The node arrives after the device that names it and is inserted without the join argument,
    // so it does not adopt that device.
    nmos::insert_resource(resources, make(nmos::types::node, node_id));
    // The id given as device_id is present but belongs to a node. Finding the id is not enough:
    // the type must match too, so the source is registered nowhere.
    nmos::insert_resource(resources, make(nmos::types::source, source_id, "device_id", node_id));
    EXPECT_TRUE(nmos::find_resource(resources, node_id)->sub_resources.empty());
    EXPECT_TRUE(nmos::find_resource(resources, device_id)->sub_resources.empty());
}

TEST(InsertResource, JoinAdoptsResourcesAlreadyPresent)
{
    nmos::resources resources;
    // The sender and the flow arrive before the devices they name, so at this point there is
    // nothing to register them under.
    nmos::insert_resource(resources, make(nmos::types::sender, sender_id, "device_id", device_id));
    nmos::insert_resource(resources, make(nmos::types::flow, flow_id, "device_id", other_device_id));
    // With join set to true, the new device collects the waiting sender. The next insertion passes
    // false, and its device stays empty although the flow names it.
    nmos::insert_resource(resources, make(nmos::types::device, device_id, "node_id", node_id), true);
    nmos::insert_resource(resources, make(nmos::types::device, other_device_id, "node_id", node_id), false);

    EXPECT_EQ(std::set<nmos::id>{sender_id}, nmos::find_resource(resources, device_id)->sub_resources);
    EXPECT_TRUE(nmos::find_resource(resources, other_device_id)->sub_resources.empty());
}

TEST(InsertResource, RejectsAnEmptyId)
{
    nmos::resources resources;
    // The empty id is refused with an exception and not with a false flag as a duplicate is, and
    // nothing is stored.
    EXPECT_THROW(nmos::insert_resource(resources, make(nmos::types::node, nmos::id{})),
                 std::invalid_argument);
    EXPECT_TRUE(resources.empty());
}

TEST(ModifyResource, StampsANewStrictlyLaterVersion)
{
    auto resources = make_tree();
    nmos::tai previous = version_of(resources, sender_id);
    // Fifty changes in quick succession may fall within one tick of the clock, so strict ordering
    // must come from the stamping and not from time passing between the calls.
    for (int i = 0; i < 50; ++i)
    {
        ASSERT_TRUE(nmos::modify_resource(resources, sender_id,
                                          [&](nmos::resource& sender)
                                          {
                                              sender.data[T("label")] = web::json::value::string(
                                                  utility::conversions::to_string_t(std::to_string(i)));
                                          }));
        const auto now = version_of(resources, sender_id);
        EXPECT_GT(now, previous);
        // The document's version and the record's updated stamp are given the same value by a
        // change, unlike a sub-resource's registration, which moves only the latter.
        EXPECT_EQ(now, nmos::find_resource(resources, sender_id)->updated);
        previous = now;
    }
    EXPECT_EQ(T("49"), nmos::find_resource(resources, sender_id)->data.at(T("label")).as_string());
}

TEST(ModifyResource, KeepsAVersionTheChangeWroteWhenItIsLater)
{
    auto resources = make_tree();
    // a little ahead of every stamp so far (the stamps are process-wide)
    const auto base = nmos::strictly_increasing_update();
    // One second past a stamp just taken: a base of 100:5 gives 101:5. This is later than the
    // receiver's own version, so the change's value wins over a new stamp.
    const nmos::tai future{base.seconds + 1, base.nanoseconds};
    nmos::modify_resource(resources, receiver_id,
                          [&](nmos::resource& receiver) {
                              receiver.data[T("version")] =
                                  web::json::value::string(nmos::make_version(future));
                          });
    EXPECT_EQ(future, version_of(resources, receiver_id));

    // a version that would go back is moved on instead
    nmos::modify_resource(resources, receiver_id,
                          [&](nmos::resource& receiver)
                          { receiver.data[T("version")] = web::json::value::string(T("1:0")); });
    // A stamp taken right after base could still be below future, so the result must be moved past
    // the version already stored and not merely past 1:0.
    EXPECT_GT(version_of(resources, receiver_id), future);
}

TEST(ModifyResource, AnAbsentIdChangesNothing)
{
    auto resources = make_tree();
    bool called = false;
    EXPECT_FALSE(nmos::modify_resource(resources, T("00000000-0000-5000-8000-0000000000ff"),
                                       [&](nmos::resource&) { called = true; }));
    // The callback must not run for an absent id, as there is no record to hand it.
    EXPECT_FALSE(called);
    EXPECT_EQ(7u, resources.size());
}

// Replacing the data stamps it as a change does, and keeps the rest of the record.
TEST(ReplaceResourceData, StampsTheNewDataAndKeepsTheRecord)
{
    auto resources = make_tree();
    const auto before = *nmos::find_resource(resources, device_id);
    // The tree holds two devices, so this count starts at 2. The checks below are relative to it.
    const auto changes = nmos::change_count(resources, nmos::types::device);

    // The copied document still carries the device's present version. That is not later than the
    // stored one, so the replacement gets a new stamp.
    auto data = before.data;
    data[T("label")] = web::json::value::string(T("new"));
    ASSERT_TRUE(nmos::replace_resource_data(resources, device_id, data));
    const auto after = nmos::find_resource(resources, device_id);
    EXPECT_EQ(T("new"), after->data.at(T("label")).as_string());
    EXPECT_GT(version_of(resources, device_id),
              nmos::parse_version(before.data.at(T("version")).as_string()));
    EXPECT_GT(after->updated, before.updated);
    EXPECT_EQ(after->updated, version_of(resources, device_id));
    // The creation stamp and the registered sub-resources live in the record and not in the
    // document, so replacing the document must leave both alone.
    EXPECT_EQ(before.created, after->created);
    EXPECT_EQ(before.sub_resources, after->sub_resources);
    EXPECT_EQ(changes + 1, nmos::change_count(resources, nmos::types::device));

    // a later version the new data carries is kept, as modify_resource keeps it
    const auto base = nmos::strictly_increasing_update();
    const nmos::tai future{base.seconds + 1, base.nanoseconds};
    data[T("version")] = web::json::value::string(nmos::make_version(future));
    ASSERT_TRUE(nmos::replace_resource_data(resources, device_id, data));
    EXPECT_EQ(future, version_of(resources, device_id));

    EXPECT_FALSE(nmos::replace_resource_data(resources, T("00000000-0000-5000-8000-0000000000ff"), data));
    // Two successful replacements add two; the call with the absent id returns false and adds
    // nothing.
    EXPECT_EQ(changes + 2, nmos::change_count(resources, nmos::types::device));
}

TEST(ModifyResource, AChangeThatThrowsLeavesTheResourceAsItWas)
{
    auto resources = make_tree();
    const auto before = *nmos::find_resource(resources, sender_id);
    EXPECT_THROW(nmos::modify_resource(resources, sender_id,
                                       [&](nmos::resource& sender)
                                       {
                                           // The label is written before the lookup of a missing
                                           // key throws, so the exception arrives with the change
                                           // half made. Comparing the whole document afterwards
                                           // shows that this label did not reach the stored
                                           // record.
                                           sender.data[T("label")] = web::json::value::string(T("half"));
                                           sender.data.at(T("missing"));
                                       }),
                 web::json::json_exception);
    const auto after = nmos::find_resource(resources, sender_id);
    ASSERT_NE(resources.end(), after);
    EXPECT_EQ(before.data, after->data);
    EXPECT_EQ(before.updated, after->updated);
}

TEST(ModifyResource, RefusesAChangeOfId)
{
    auto resources = make_tree();
    // The new id is one already in use, the harshest case: letting it through would leave two
    // records with the same id. Both the sender and the receiver must still be found under their
    // own ids.
    EXPECT_THROW(
        nmos::modify_resource(resources, sender_id, [&](nmos::resource& sender) { sender.id = receiver_id; }),
        std::logic_error);
    EXPECT_NE(resources.end(), nmos::find_resource(resources, sender_id));
    EXPECT_EQ(nmos::types::receiver, nmos::find_resource(resources, receiver_id)->type);
}

TEST(EraseResource, ErasesWhatIsRegisteredUnderItFirst)
{
    auto resources = make_tree();
    // The return value counts the whole subtree: the device itself plus its source, flow, sender
    // and receiver.
    EXPECT_EQ(5u, nmos::erase_resource(resources, device_id));
    for (const auto& gone : {device_id, source_id, flow_id, sender_id, receiver_id})
    {
        EXPECT_EQ(resources.end(), nmos::find_resource(resources, gone));
    }
    // Erasing the device also removes its id from the node, which keeps sub_resources free of ids
    // that no longer exist.
    EXPECT_EQ(std::set<nmos::id>{other_device_id}, nmos::find_resource(resources, node_id)->sub_resources);

    // Two are left by now, the node and the other device, so erasing the root empties the set.
    EXPECT_EQ(2u, nmos::erase_resource(resources, node_id));
    EXPECT_TRUE(resources.empty());
}

TEST(EraseResource, UnregistersFromTheSuperResource)
{
    auto resources = make_tree();
    // Copied as a value, because the erasure below moves this stamp on the device's record.
    const auto updated_before = nmos::find_resource(resources, device_id)->updated;
    EXPECT_EQ(1u, nmos::erase_resource(resources, flow_id));
    const auto device = nmos::find_resource(resources, device_id);
    EXPECT_EQ((std::set<nmos::id>{source_id, sender_id, receiver_id}), device->sub_resources);
    EXPECT_GT(device->updated, updated_before);

    // a resource inserted again under the same id registers again
    nmos::insert_resource(resources, make(nmos::types::flow, flow_id, "device_id", device_id));
    EXPECT_EQ(1u, nmos::find_resource(resources, device_id)->sub_resources.count(flow_id));
}

TEST(EraseResource, AnAbsentIdErasesNothing)
{
    auto resources = make_tree();
    EXPECT_EQ(0u, nmos::erase_resource(resources, T("00000000-0000-5000-8000-0000000000ff")));
    EXPECT_EQ(1u, nmos::erase_resource(resources, source_id));
    // Erasing the same id a second time is harmless and returns 0, so a caller can tell from the
    // result whether anything went.
    EXPECT_EQ(0u, nmos::erase_resource(resources, source_id));
    EXPECT_EQ(6u, resources.size());
}

TEST(EraseResource, OffersOnlyPermanentErasure)
{
    auto resources = make_tree();
    // Passing false for the third argument throws before anything is erased, so the set keeps its
    // seven records.
    EXPECT_THROW(nmos::erase_resource(resources, sender_id, false), std::invalid_argument);
    EXPECT_EQ(7u, resources.size());
}

// The change counts say which types changed, and only those: a sub-resource's arrival or departure
// is not a change of its super-resource, and an operation that changes nothing counts nothing.
TEST(ChangeCount, CountsEachInsertChangeAndErasureByTheTypeOfTheResourceItTouches)
{
    auto resources = make_tree();
    // Captures the set by reference, so each call reads the current counts. It returns six types
    // together, so a count that moved for the wrong type fails the comparison as well.
    const auto counts = [&]
    {
        std::map<std::string, std::uint64_t> out;
        for (const auto& type : {nmos::types::node, nmos::types::device, nmos::types::source,
                                 nmos::types::flow, nmos::types::sender, nmos::types::receiver})
        {
            out[utility::conversions::to_utf8string(type.name)] = nmos::change_count(resources, type);
        }
        return out;
    };
    // Building the tree gives one count per insertion. The device count is 2 for the two devices,
    // and the four resources registered under the first of them add nothing to it.
    EXPECT_EQ((std::map<std::string, std::uint64_t>{
                  {"node", 1}, {"device", 2}, {"source", 1}, {"flow", 1}, {"sender", 1}, {"receiver", 1}}),
              counts());

    const auto label = [](nmos::resource& r) { r.data[T("label")] = web::json::value::string(T("x")); };
    const nmos::id absent = T("00000000-0000-5000-8000-0000000000ff");
    // One operation with the counts expected after it. The text in what is printed on failure to
    // say which step went wrong.
    struct step
    {
        const char* what;
        std::function<void()> run;
        std::map<std::string, std::uint64_t> expected;
    };
    // The steps share one set and the expected counts are running totals, so their order matters:
    // inserting or moving a step changes the numbers of those after it. Counts never go down,
    // since an erasure adds one just as an insertion does; the receiver goes from 1 to 2 when
    // erased and to 3 when inserted again.
    const std::vector<step> steps = {
        {"a sender changes",
         [&] { nmos::modify_resource(resources, sender_id, label); },
         {{"node", 1}, {"device", 2}, {"source", 1}, {"flow", 1}, {"sender", 2}, {"receiver", 1}}},
        {"a present id is inserted again",
         [&] { nmos::insert_resource(resources, make(nmos::types::flow, flow_id, "device_id", device_id)); },
         {{"node", 1}, {"device", 2}, {"source", 1}, {"flow", 1}, {"sender", 2}, {"receiver", 1}}},
        {"an absent id is changed",
         [&] { nmos::modify_resource(resources, absent, label); },
         {{"node", 1}, {"device", 2}, {"source", 1}, {"flow", 1}, {"sender", 2}, {"receiver", 1}}},
        {"a change that throws",
         [&]
         {
             // The exception is caught inside the step, so the loop can go on to check that the
             // source count is still 1.
             EXPECT_THROW(nmos::modify_resource(resources, source_id,
                                                [](nmos::resource& r) { r.data.at(T("missing")); }),
                          web::json::json_exception);
         },
         {{"node", 1}, {"device", 2}, {"source", 1}, {"flow", 1}, {"sender", 2}, {"receiver", 1}}},
        {"a receiver goes, its device stays as it was",
         [&] { nmos::erase_resource(resources, receiver_id); },
         {{"node", 1}, {"device", 2}, {"source", 1}, {"flow", 1}, {"sender", 2}, {"receiver", 2}}},
        {"a receiver comes, its device stays as it was",
         [&] {
             // The receiver returns under the other device, so erasing the first device in the
             // next step leaves it alone. That step raises device, source, flow and sender by one
             // each, while receiver stays at 3.
             nmos::insert_resource(resources,
                                   make(nmos::types::receiver, receiver_id, "device_id", other_device_id));
         },
         {{"node", 1}, {"device", 2}, {"source", 1}, {"flow", 1}, {"sender", 2}, {"receiver", 3}}},
        {"a device goes with everything under it",
         [&] { nmos::erase_resource(resources, device_id); },
         {{"node", 1}, {"device", 3}, {"source", 2}, {"flow", 2}, {"sender", 3}, {"receiver", 3}}},
        {"an absent id is erased",
         [&] { nmos::erase_resource(resources, absent); },
         {{"node", 1}, {"device", 3}, {"source", 2}, {"flow", 2}, {"sender", 3}, {"receiver", 3}}},
        {"the set is emptied: the node, the other device and its receiver go",
         [&] { resources.clear(); },
         {{"node", 2}, {"device", 4}, {"source", 2}, {"flow", 2}, {"sender", 3}, {"receiver", 4}}},
    };
    // The last step clears a set holding the node, the other device and its receiver, so node goes
    // from 1 to 2, device from 3 to 4 and receiver from 3 to 4. The counts outlive the records
    // they describe.
    for (const auto& s : steps)
    {
        s.run();
        EXPECT_EQ(s.expected, counts()) << s.what;
    }
}
