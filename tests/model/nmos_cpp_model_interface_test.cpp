/*
 * Drives NmosCppModelInterface against a real in-memory nmos::node_model and checks the JSON that
 * its operations leave in the model's node and connection resource sets. A fixture owns the model,
 * a logger that writes to a string, and the interface; a test calls an operation, checks the
 * return code (0 for done, 255 for refused or failed) and then reads the model and the log text
 * directly. A sender or receiver has one resource in each set under the same id, so many tests
 * look at both. State and connection updates change the connection resource, and a subscription
 * update takes the peer's id from there, so the subscription call has to come after the connection
 * call. The closing tests cover waking waiters, validation against the NMOS schemas, and writers
 * running alongside readers.
 */
#include "model/NmosCppModelInterface.h"

#include "../nmos/schema_validation.h"
#include "nmos/connection_resources.h"
#include "nmos/model.h"
#include "nmos/node_resources.h"

#include <atomic>
#include <cpprest/asyncrt_utils.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <thread>

using namespace quorvane::halvistra;

namespace
{
// Converts UTF-8 text to the string type cpprest uses, which is wide on Windows and narrow
// elsewhere. Keys and expected values go through it because a bare literal would not match that
// type on Windows.
utility::string_t T(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

// Expected values are compared as parsed JSON, so the spacing and line breaks in the raw literals
// play no part. A malformed literal makes parse throw, which fails the test that holds it.
web::json::value J(const std::string& text)
{
    return web::json::value::parse(T(text));
}

// Distinct valid (version 5) ids: kind and number in the last bytes.
Uuid make_uuid(std::uint8_t kind, std::uint8_t number = 0)
{
    // The braces zero the whole id, so bytes not set below are equal in all ids and the last two
    // alone tell them apart. Example: make_uuid(12, 1) reads 4e000000-0000-5000-8000-000000000c01.
    Uuid id{};
    id[0] = 0x4e;
    // The high four bits of byte 6 hold the UUID version, here 5, and the top two bits of byte 8
    // hold the variant, binary 10. With zeros in these places the ids would not fit the UUID
    // pattern in the NMOS schemas.
    id[6] = 0x50;
    id[8] = 0x80;
    id[14] = kind;
    id[15] = number;
    return id;
}

// Gives the narrow form of an id, for trace messages and for pasting into expected JSON and URLs.
// Model lookups take the result of uuid_to_string without this step.
std::string text_of(const Uuid& id)
{
    return utility::conversions::to_utf8string(uuid_to_string(id));
}

// The fixed ids use kinds 1 to 14 with number 0. A test that needs a further resource raises the
// number, as in make_uuid(2, 1), or takes a kind outside that range, such as 77, 99 or 0x40 and
// up. A clash would get the insert refused.
const Uuid node_id = make_uuid(1);
const Uuid device_id = make_uuid(2);
const Uuid video_source_id = make_uuid(3);
const Uuid audio_source_id = make_uuid(4);
const Uuid anc_source_id = make_uuid(5);
const Uuid video_flow_id = make_uuid(6);
const Uuid audio_flow_id = make_uuid(7);
const Uuid anc_flow_id = make_uuid(8);
const Uuid video_sender_id = make_uuid(9);
const Uuid audio_sender_id = make_uuid(10);
const Uuid anc_sender_id = make_uuid(11);
const Uuid video_receiver_id = make_uuid(12);
const Uuid audio_receiver_id = make_uuid(13);
const Uuid anc_receiver_id = make_uuid(14);

// The first half of each pair marks the member as present; a member left at its default is not
// written over what the builder put in the leg. One port serves as source and destination port, so
// tests that must tell the two apart pass different ports to update_sender_state.
SenderLegParams sender_leg(const std::string& source, const std::string& destination, int port)
{
    SenderLegParams leg;
    leg.source_ip = {true, source};
    leg.destination_ip = {true, destination};
    leg.source_port = {true, port};
    leg.destination_port = {true, port};
    leg.rtp_enabled = {true, true};
    return leg;
}

ReceiverLegParams receiver_leg(const std::string& interface, const std::string& group, int port)
{
    ReceiverLegParams leg;
    leg.interface_ip = {true, interface};
    leg.multicast_ip = {true, group};
    leg.source_ip = {true, "192.0.2.99"};
    leg.destination_port = {true, port};
    leg.rtp_enabled = {true, true};
    return leg;
}

// googletest builds a new fixture for each test, so the model and the log start empty each time.
// The lookup helpers read model_ without taking its lock; use them while no other thread works on
// the model.
class NmosCppModelInterfaceTest : public ::testing::Test
{
protected:
    // The sink keeps a reference to log_, so log_ has to exist before the sink and outlive it. The
    // declaration order of the members takes care of that.
    NmosCppModelInterfaceTest()
        : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
          logger_(std::make_shared<spdlog::logger>("model-test", sink_))
    {
        // Writes the level name, a bar and the message, with no time or logger name, so a test can
        // compare the whole log text, for example "error|Failed to insert node resource" and a
        // newline.
        logger_->set_pattern("%l|%v");
        // The lowest level lets everything through. A test that expects an empty log therefore
        // shows that nothing was logged at any level, not merely that no error was.
        logger_->set_level(spdlog::level::trace);
        // Expected values further down repeat parts of these settings: the address and port 3212
        // appear in the node's href and in a sender's manifest_href, and the label is checked
        // after a device is created. Change them together.
        model_.settings = J(R"({"label": "node label", "description": "node description", "host_name": "n1",
                                "host_addresses": ["192.0.2.10"], "host_address": "192.0.2.10", "node_port": 3212,
                                "connection_port": 3215, "manifest_port": 3212, "href_mode": 2})");
        // The last argument is the product text that create_node puts into the node's product tag.
        // The interface works on the fixture's own model_, which is why tests can look there for
        // the result.
        model_interface_ = std::make_unique<NmosCppModelInterface>(model_, logger_, "Halvistra 2.0.2");
    }

    // Returns the abstract type, so calls made through it use the interface as its callers see it
    // rather than the members of the concrete class.
    IModelInterface& model() { return *model_interface_; }

    std::string log() const { return log_.str(); }
    // Empties the stream in place, because the sink goes on writing to this same object. str("")
    // drops the text and clear() resets the state flags; neither does the work of the other.
    void clear_log()
    {
        log_.str("");
        log_.clear();
    }

    // Finds the resource in the node set, or gives nullptr when the id is absent. The pointer
    // leads into the container, so do not keep it across an operation that may erase the resource.
    const nmos::resource* node_resource(const Uuid& id) const
    {
        const auto found = nmos::find_resource(model_.node_resources, uuid_to_string(id));
        return found == model_.node_resources.end() ? nullptr : &*found;
    }
    // The same id can be present here and in the node set, as it is for senders and receivers.
    // Sources, flows, devices and the node have no entry in this set.
    const nmos::resource* connection_resource(const Uuid& id) const
    {
        const auto found = nmos::find_resource(model_.connection_resources, uuid_to_string(id));
        return found == model_.connection_resources.end() ? nullptr : &*found;
    }
    // Returns a copy, so a test can hold the data from before an update and compare it with the
    // data after.
    web::json::value node_data(const Uuid& id) const
    {
        const auto* resource = node_resource(id);
        // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void. For a
        // missing id the result is a JSON null, and the caller's next at() on it throws and ends
        // the test.
        EXPECT_NE(nullptr, resource) << text_of(id);
        return resource == nullptr ? web::json::value::null() : resource->data;
    }
    web::json::value connection_data(const Uuid& id) const
    {
        const auto* resource = connection_resource(id);
        EXPECT_NE(nullptr, resource) << text_of(id);
        return resource == nullptr ? web::json::value::null() : resource->data;
    }

    // A snapshot of both sets, to show that a refused operation changed nothing.
    std::string snapshot() const
    {
        // Holds the serialised data of the node set, a separator, then that of the connection set.
        // The data includes each resource's version, so an update that changed nothing but the
        // version would still show up as a difference.
        std::string text;
        for (const auto* set : {&model_.node_resources, &model_.connection_resources})
        {
            for (const auto& resource : *set)
            {
                text += utility::conversions::to_utf8string(resource.data.serialize()) + "\n";
            }
            text += "--\n";
        }
        return text;
    }

    // A failed ASSERT in a helper leaves the helper, not the test that called it. After such a
    // failure the test body runs on with an incomplete model, so look at the first message
    // reported.
    void create_node_and_device()
    {
        ASSERT_EQ(0, model().create_node(node_id, "label", "description", {}, {}));
        DeviceInfo device;
        device.id = device_id;
        device.label = "device";
        // The functions end up in the device's function tag, in this order.
        device.functions = {"RX", "TX"};
        ASSERT_EQ(0, model().create_device(node_id, device));
    }

    // One stream of each essence in each direction, with the given number of legs.
    void create_everything(std::size_t legs)
    {
        // Leaves 14 node resources (node, device and three each of sources, flows, senders and
        // receivers) and 6 connection resources. Several tests count on these numbers.
        create_node_and_device();
        // The lists are written for two legs and then cut to the number asked for, so legs has to
        // be 1 or 2. A larger value would append empty names and default leg records.
        std::vector<std::string> bindings{"vexa-0-0", "vexa-0-1"};
        std::vector<std::string> addresses{"192.0.2.10", "192.0.2.11"};
        std::vector<SenderLegParams> sender_legs{sender_leg("192.0.2.10", "239.1.1.1", 5004),
                                                 sender_leg("192.0.2.11", "239.2.1.1", 5006)};
        std::vector<ReceiverLegParams> receiver_legs{receiver_leg("192.0.2.10", "239.3.1.1", 5008),
                                                     receiver_leg("192.0.2.11", "239.4.1.1", 5010)};
        bindings.resize(legs);
        addresses.resize(legs);
        sender_legs.resize(legs);
        receiver_legs.resize(legs);

        // Sources, flows and senders are added in the order in which they refer to one another.
        // The model does not insist on it: elsewhere in these tests a flow is accepted although
        // its source was not added.
        ASSERT_EQ(0, model().add_video_source(video_source_id, device_id, "clk1", "vs d", "vs", {50, 1}));
        ASSERT_EQ(0, model().add_audio_source(audio_source_id, device_id, "clk1", "as d", "as", {48000, 1}, 2,
                                              {"Channel 1", "Channel 2"}, {"L", "R"}));
        ASSERT_EQ(0, model().add_anc_source(anc_source_id, device_id, "clk0", "ds d", "ds", {25, 1}));
        ASSERT_EQ(0, model().add_video_flow(video_flow_id, video_source_id, device_id, "vf d", "vf", {50, 1},
                                            1920, 1080, InterlaceMode::interlaced_tff, Colorspace::bt_709,
                                            TransferCharacteristic::sdr, 10));
        ASSERT_EQ(0, model().add_audio_flow(audio_flow_id, audio_source_id, device_id, "af d", "af",
                                            {48000, 1}, 24));
        ASSERT_EQ(0, model().add_anc_flow(anc_flow_id, anc_source_id, device_id, "df d", "df", {25, 1}));
        for (const auto& [sender, flow] :
             {std::pair{video_sender_id, video_flow_id}, std::pair{audio_sender_id, audio_flow_id},
              std::pair{anc_sender_id, anc_flow_id}})
        {
            // The closing true becomes master_enable in both the staged and the active endpoint.
            ASSERT_EQ(0, model().add_sender(sender, flow, device_id, "s d", "s", Transport::rtp, bindings,
                                            addresses, sender_legs, true));
            // add_sender leaves the transport file's data null, so the text is supplied in a
            // second step. A minimal one will do, as the tests compare it as text.
            ASSERT_EQ(0, model().update_sender_connection_sdp(sender, "v=0\r\n"));
        }
        // For receivers the bool after the legs asks for a constraint set built from the values
        // that follow it, and the closing bool of the video and audio calls is master_enable.
        ASSERT_EQ(0, model().add_video_receiver(video_receiver_id, device_id, "vr d", "vr", Transport::rtp,
                                                bindings, addresses, receiver_legs, true, 1920, 1080, {25, 1},
                                                InterlaceMode::interlaced_bff, 10, false));
        ASSERT_EQ(0, model().add_audio_receiver(audio_receiver_id, device_id, "ar d", "ar", Transport::rtp,
                                                bindings, addresses, receiver_legs, true, 8, {48000, 1}, 24,
                                                true));
        ASSERT_EQ(0, model().add_anc_receiver(anc_receiver_id, device_id, "dr d", "dr", Transport::rtp,
                                              bindings, addresses, receiver_legs, false));
    }

    // Members are built in this order and destroyed in reverse. The model and the log stream have
    // to stay ahead of the objects that refer to them, and the interface has to stay last so that
    // it goes first.
    nmos::node_model model_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<NmosCppModelInterface> model_interface_;
};
} // namespace

// The board number has no influence here: board 0 and board 7 both map to the id passed in. The
// call is a pure lookup and puts nothing into the model.
TEST_F(NmosCppModelInterfaceTest, NodeIdForBoardIsTheBaseId)
{
    EXPECT_EQ(node_id, model().node_id_for_board(node_id, 0));
    EXPECT_EQ(node_id, model().node_id_for_board(node_id, 7));
    EXPECT_TRUE(model_.node_resources.empty());
}

// Checks how the clock and interface lists are turned into the node's JSON, and which tags are
// added without the caller passing them.
TEST_F(NmosCppModelInterfaceTest, CreateNodeWithClocksInterfacesAndAssetTags)
{
    // The second member picks the reference type. For an internal clock the identity and the last
    // flag are dropped, and only name and ref_type appear in the JSON.
    ClockInfo internal{"clk0", false, "", false};
    ClockInfo ptp{"clk1", true, "ac-de-48-ff-fe-00-11-22", true};
    ASSERT_EQ(0, model().create_node(node_id, "my label", "my description", {internal, ptp},
                                     {{"vexa-0-0", "a1-b2-c3-d4-e5-f6"}, {"vexa-0-1", "a1-b2-c3-d4-e5-f7"}}));
    const auto node = node_data(node_id);
    EXPECT_EQ(T(text_of(node_id)), node.at(T("id")).as_string());
    EXPECT_EQ(T("my label"), node.at(T("label")).as_string());
    EXPECT_EQ(T("my description"), node.at(T("description")).as_string());
    EXPECT_EQ(J(R"([{"name": "clk0", "ref_type": "internal"},
                    {"name": "clk1", "ref_type": "ptp", "traceable": true, "version": "IEEE1588-2008",
                     "gmid": "ac-de-48-ff-fe-00-11-22", "locked": true}])"),
              node.at(T("clocks")));
    // The second text of an interface entry becomes its port_id, while chassis_id is not known
    // from the arguments and is written as null.
    EXPECT_EQ(J(R"([{"name": "vexa-0-0", "chassis_id": null, "port_id": "a1-b2-c3-d4-e5-f6"},
                    {"name": "vexa-0-1", "chassis_id": null, "port_id": "a1-b2-c3-d4-e5-f7"}])"),
              node.at(T("interfaces")));
    // The manufacturer is fixed by the implementation, the product is the text given to the
    // interface's constructor, and the instance id is the node's own id.
    EXPECT_EQ(J(R"({"urn:x-nmos:tag:asset:manufacturer/v1.0": ["Quorvane"],
                    "urn:x-nmos:tag:asset:product/v1.0": ["Halvistra 2.0.2"],
                    "urn:x-nmos:tag:asset:instance-id/v1.0": [")" +
                text_of(node_id) + R"("]})"),
              node.at(T("tags")));
    // The href follows from the model's settings, not from an argument of create_node.
    EXPECT_EQ(T("http://192.0.2.10:3212/"), node.at(T("href")).as_string());
    EXPECT_EQ(std::string(), log());
}

// Uses a second interface on the same model and logger, because the product text is set at
// construction. Without one the node still has a tags member, but as an empty object.
TEST_F(NmosCppModelInterfaceTest, AnEmptyProductTextAddsNoTags)
{
    NmosCppModelInterface untagged(model_, logger_, "");
    ASSERT_EQ(0, untagged.create_node(node_id, "l", "d", {}, {}));
    EXPECT_EQ(web::json::value::object(), node_data(node_id).at(T("tags")));
}

// A device takes its tags from its own record, unlike the node, whose tags come from the product
// text and the node id.
TEST_F(NmosCppModelInterfaceTest, CreateDeviceWithTagsLabelAndDescription)
{
    ASSERT_EQ(0, model().create_node(node_id, "l", "d", {}, {}));
    DeviceInfo info;
    info.id = device_id;
    info.label = "UHD-4 - 1234";
    info.description = "Quorvane board";
    info.manufacturer = "Quorvane";
    info.product = "UHD-4";
    info.instance_id = "1234";
    info.functions = {"RX", "TX"};
    ASSERT_EQ(0, model().create_device(node_id, info));
    const auto device = node_data(device_id);
    EXPECT_EQ(T("UHD-4 - 1234"), device.at(T("label")).as_string());
    EXPECT_EQ(T("Quorvane board"), device.at(T("description")).as_string());
    EXPECT_EQ(T(text_of(node_id)), device.at(T("node_id")).as_string());
    EXPECT_EQ(J(R"({"urn:x-nmos:tag:asset:manufacturer/v1.0": ["Quorvane"],
                    "urn:x-nmos:tag:asset:product/v1.0": ["UHD-4"],
                    "urn:x-nmos:tag:asset:instance-id/v1.0": ["1234"],
                    "urn:x-nmos:tag:asset:function/v1.0": ["RX", "TX"]})"),
              device.at(T("tags")));
    // the settings copy only served the builder: the node's settings are untouched
    EXPECT_EQ(T("node label"), model_.settings.at(T("label")).as_string());

    // A record with nothing but an id is accepted. The function tag is then present with an empty
    // array, and not left out.
    DeviceInfo bare;
    bare.id = make_uuid(2, 1);
    ASSERT_EQ(0, model().create_device(node_id, bare));
    EXPECT_EQ(web::json::value::array(),
              node_data(bare.id).at(T("tags")).at(T("urn:x-nmos:tag:asset:function/v1.0")));
}

// Tries to add each kind of resource a second time under an id already in use. The first version
// has to survive, so the new attempts carry other labels and values that would show in the
// snapshot.
TEST_F(NmosCppModelInterfaceTest, RefusedInsertsLogTheKindAndChangeNothing)
{
    create_everything(1);
    const struct
    {
        // The exact log text belongs to the expected behaviour, and it differs by kind, which also
        // tells which add operation refused.
        const char* message;
        std::function<int()> add_again;
    } cases[] = {
        {"Failed to insert node resource", [&] { return model().create_node(node_id, "x", "x", {}, {}); }},
        {"Failed to insert device resource",
         [&]
         {
             DeviceInfo info;
             info.id = device_id;
             return model().create_device(node_id, info);
         }},
        {"Failed to insert video source resource",
         [&] {
             return model().add_video_source(video_source_id, device_id, "clk0", "x", "x", {25, 1});
         }},
        {"Failed to insert audio source resource",
         [&] {
             return model().add_audio_source(audio_source_id, device_id, "clk0", "x", "x", {48000, 1}, 1,
                                             {"a"}, {});
         }},
        {"Failed to insert ANC source resource",
         [&] {
             return model().add_anc_source(anc_source_id, device_id, "clk0", "x", "x", {25, 1});
         }},
        {"Failed to insert video flow resource",
         [&]
         {
             return model().add_video_flow(video_flow_id, video_source_id, device_id, "x", "x", {25, 1}, 1, 1,
                                           InterlaceMode::progressive, Colorspace::bt_601,
                                           TransferCharacteristic::pq, 8);
         }},
        {"Failed to insert audio flow resource",
         [&] {
             return model().add_audio_flow(audio_flow_id, audio_source_id, device_id, "x", "x", {48000, 1},
                                           16);
         }},
        {"Failed to insert ANC flow resource",
         [&] {
             return model().add_anc_flow(anc_flow_id, anc_source_id, device_id, "x", "x", {25, 1});
         }},
        {"Failed to insert sender resource",
         [&]
         {
             // The node resource is inserted first, so that is the insert that gets refused. The
             // existing connection resource is not reached, and no second message is logged.
             return model().add_sender(video_sender_id, video_flow_id, device_id, "x", "x", Transport::rtp,
                                       {}, {}, {}, false);
         }},
        {"Failed to insert video receiver resource",
         [&]
         {
             return model().add_video_receiver(video_receiver_id, device_id, "x", "x", Transport::rtp, {}, {},
                                               {}, false, 0, 0, {25, 1}, InterlaceMode::progressive, 0,
                                               false);
         }},
        {"Failed to insert audio receiver resource",
         [&]
         {
             return model().add_audio_receiver(audio_receiver_id, device_id, "x", "x", Transport::rtp, {}, {},
                                               {}, false, 2, {48000, 1}, 24, false);
         }},
        {"Failed to insert ANC receiver resource",
         [&]
         {
             return model().add_anc_receiver(anc_receiver_id, device_id, "x", "x", Transport::rtp, {}, {}, {},
                                             false);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        // Taken for each case, right before the call, so a difference can be put down to that one
        // operation. The log is emptied at the same point for the same reason.
        const auto before = snapshot();
        clear_log();
        EXPECT_EQ(255, c.add_again());
        EXPECT_EQ(std::string("error|") + c.message + "\n", log());
        EXPECT_EQ(before, snapshot());
    }
}

// Covers the second half of adding a sender or receiver: the node resource goes in, then the
// insert of the connection resource is refused because its id is taken.
TEST_F(NmosCppModelInterfaceTest, AConnectionRefusalKeepsTheNodeResource)
{
    create_node_and_device();
    // connection resources that stand in the way of new senders and receivers
    for (const auto& id : {video_sender_id, video_receiver_id, audio_receiver_id, anc_receiver_id})
    {
        // A connection resource of type sender is planted under the receiver ids too. The wrong
        // type is deliberate and serves as a mark for the check at the end of the loop.
        nmos::insert_resource(model_.connection_resources,
                              nmos::make_connection_rtp_sender(uuid_to_string(id), false, T("")));
    }
    const struct
    {
        // Video and audio receivers share one message while the ANC receiver has its own, so the
        // id and not the text tells the first two apart.
        const char* message;
        Uuid id;
        std::function<int()> add;
    } cases[] = {
        {"Failed to insert sender connection resource", video_sender_id,
         [&]
         {
             return model().add_sender(video_sender_id, video_flow_id, device_id, "x", "x", Transport::rtp,
                                       {}, {}, {}, false);
         }},
        {"Failed to insert receiver connection resource", video_receiver_id,
         [&]
         {
             return model().add_video_receiver(video_receiver_id, device_id, "x", "x", Transport::rtp, {}, {},
                                               {}, false, 0, 0, {25, 1}, InterlaceMode::progressive, 0,
                                               false);
         }},
        {"Failed to insert receiver connection resource", audio_receiver_id,
         [&]
         {
             return model().add_audio_receiver(audio_receiver_id, device_id, "x", "x", Transport::rtp, {}, {},
                                               {}, false, 2, {48000, 1}, 24, false);
         }},
        {"Failed to insert ANC receiver connection resource", anc_receiver_id,
         [&]
         {
             return model().add_anc_receiver(anc_receiver_id, device_id, "x", "x", Transport::rtp, {}, {}, {},
                                             false);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        clear_log();
        EXPECT_EQ(255, c.add());
        EXPECT_EQ(std::string("error|") + c.message + "\n", log());
        // The operation is not undone: it returns 255, yet the node resource stays. Adding the
        // same id again would then already be refused at the node insert, until the resource has
        // been removed.
        EXPECT_NE(nullptr, node_resource(c.id));
        // the connection resource in the way is the one that was there
        EXPECT_EQ(nmos::types::sender, connection_resource(c.id)->type);
    }
}

// Arguments that cannot be converted raise an exception inside the operation. It must not reach
// the caller: it turns into 255 and one error line that names the operation.
TEST_F(NmosCppModelInterfaceTest, ExceptionsAreLoggedWithTheOperationNameAndAddNothing)
{
    create_node_and_device();
    const struct
    {
        // The cases also pin down the order of the checks in add_video_flow: rate, interlace mode,
        // colour space, transfer characteristic. With several bad arguments in one call, the
        // earliest of these is the one reported.
        const char* message;
        std::function<int()> operation;
    } cases[] = {
        {"Exception in add_video_flow: Invalid interlace mode",
         [&]
         {
             return model().add_video_flow(video_flow_id, video_source_id, device_id, "x", "x", {25, 1}, 1, 1,
                                           static_cast<InterlaceMode>(4), Colorspace::bt_601,
                                           TransferCharacteristic::sdr, 8);
         }},
        // the interlace mode is checked before the colour space
        {"Exception in add_video_flow: Invalid interlace mode",
         [&]
         {
             return model().add_video_flow(video_flow_id, video_source_id, device_id, "x", "x", {25, 1}, 1, 1,
                                           static_cast<InterlaceMode>(9), static_cast<Colorspace>(9),
                                           TransferCharacteristic::sdr, 8);
         }},
        {"Exception in add_video_flow: Invalid colorspace",
         [&]
         {
             // Colour space and transfer characteristic are both out of range here. The message
             // names the colour space, so that is converted first.
             return model().add_video_flow(video_flow_id, video_source_id, device_id, "x", "x", {25, 1}, 1, 1,
                                           InterlaceMode::progressive, static_cast<Colorspace>(4),
                                           static_cast<TransferCharacteristic>(3), 8);
         }},
        {"Exception in add_video_flow: Invalid transfer characteristic",
         [&]
         {
             return model().add_video_flow(video_flow_id, video_source_id, device_id, "x", "x", {25, 1}, 1, 1,
                                           InterlaceMode::progressive, Colorspace::bt_601,
                                           static_cast<TransferCharacteristic>(3), 8);
         }},
        // the rate is checked before the enums
        {"Exception in add_video_flow: bad rational: zero denominator",
         [&]
         {
             return model().add_video_flow(video_flow_id, video_source_id, device_id, "x", "x", {25, 0}, 1, 1,
                                           static_cast<InterlaceMode>(4), Colorspace::bt_601,
                                           TransferCharacteristic::sdr, 8);
         }},
        {"Exception in add_video_source: bad rational: zero denominator",
         [&] {
             // The wording after the operation name is that of boost::bad_rational, which
             // boost::rational throws when it is built with a zero denominator.
             return model().add_video_source(video_source_id, device_id, "clk0", "x", "x", {25, 0});
         }},
        {"Exception in add_audio_source: bad rational: zero denominator",
         [&] {
             return model().add_audio_source(audio_source_id, device_id, "clk0", "x", "x", {48000, 0}, 1,
                                             {"a"}, {});
         }},
        {"Exception in add_anc_source: bad rational: zero denominator",
         [&] {
             // A numerator of zero makes no difference: 0/0 is refused for its denominator like
             // 25/0.
             return model().add_anc_source(anc_source_id, device_id, "clk0", "x", "x", {0, 0});
         }},
        {"Exception in add_audio_flow: bad rational: zero denominator",
         [&] {
             return model().add_audio_flow(audio_flow_id, audio_source_id, device_id, "x", "x", {48000, 0},
                                           24);
         }},
        {"Exception in add_anc_flow: bad rational: zero denominator",
         [&] {
             return model().add_anc_flow(anc_flow_id, anc_source_id, device_id, "x", "x", {25, 0});
         }},
        {"Exception in add_sender: Invalid transport",
         [&]
         {
             return model().add_sender(video_sender_id, video_flow_id, device_id, "x", "x",
                                       static_cast<Transport>(5), {}, {}, {}, false);
         }},
        {"Exception in add_video_receiver: Invalid transport",
         [&]
         {
             // The transport is looked at even though no constraint set is asked for, in contrast
             // to the rate and the interlace mode.
             return model().add_video_receiver(video_receiver_id, device_id, "x", "x",
                                               static_cast<Transport>(5), {}, {}, {}, false, 0, 0, {25, 1},
                                               InterlaceMode::progressive, 0, false);
         }},
        {"Exception in add_video_receiver: Invalid interlace mode",
         [&]
         {
             // The true after the legs is needed here. Without a constraint set the interlace mode
             // is not converted, and this call would succeed.
             return model().add_video_receiver(video_receiver_id, device_id, "x", "x", Transport::rtp, {}, {},
                                               {}, true, 1920, 1080, {25, 1}, static_cast<InterlaceMode>(4),
                                               10, false);
         }},
        {"Exception in add_video_receiver: bad rational: zero denominator",
         [&]
         {
             return model().add_video_receiver(video_receiver_id, device_id, "x", "x", Transport::rtp, {}, {},
                                               {}, true, 1920, 1080, {25, 0}, InterlaceMode::progressive, 10,
                                               false);
         }},
        {"Exception in add_audio_receiver: bad rational: zero denominator",
         [&]
         {
             return model().add_audio_receiver(audio_receiver_id, device_id, "x", "x", Transport::rtp, {}, {},
                                               {}, true, 2, {48000, 0}, 24, false);
         }},
        {"Exception in add_anc_receiver: Invalid transport",
         [&]
         {
             return model().add_anc_receiver(anc_receiver_id, device_id, "x", "x",
                                             static_cast<Transport>(200), {}, {}, {}, false);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        const auto before = snapshot();
        clear_log();
        EXPECT_EQ(255, c.operation());
        EXPECT_EQ(std::string("error|") + c.message + "\n", log());
        // The conversions have to come before the first insert. A sender with a bad transport, for
        // example, must not leave a node resource behind.
        EXPECT_EQ(before, snapshot());
    }
}

// Passes the same rates and interlace mode that fail in the test above, but with the constraint
// set switched off. The values are then not converted, so callers without known capabilities may
// pass placeholders.
TEST_F(NmosCppModelInterfaceTest, WithoutCapsTheReceiverRateAndInterlaceModeAreNotLookedAt)
{
    create_node_and_device();
    EXPECT_EQ(0,
              model().add_video_receiver(video_receiver_id, device_id, "x", "x", Transport::rtp, {}, {}, {},
                                         false, 0, 0, {25, 0}, static_cast<InterlaceMode>(4), 0, false));
    EXPECT_EQ(0, model().add_audio_receiver(audio_receiver_id, device_id, "x", "x", Transport::rtp, {}, {},
                                            {}, false, 2, {48000, 0}, 24, false));
    EXPECT_EQ(std::string(), log());
}

// Rates are stored in lowest terms, so clients see one spelling of a rate whatever the caller
// passed.
TEST_F(NmosCppModelInterfaceTest, RatesAreReducedAndBitDepthZeroMeansTen)
{
    create_node_and_device();
    // 50/2 shares the factor 2 and is stored as 25/1. The flow below uses 60000/1001, which has no
    // common factor and comes out unchanged.
    ASSERT_EQ(0, model().add_video_source(video_source_id, device_id, "clk0", "d", "l", {50, 2}));
    EXPECT_EQ(J(R"({"numerator": 25, "denominator": 1})"), node_data(video_source_id).at(T("grain_rate")));

    ASSERT_EQ(0, model().add_video_flow(video_flow_id, video_source_id, device_id, "d", "l", {60000, 1001},
                                        1280, 720, InterlaceMode::progressive, Colorspace::bt_2100,
                                        TransferCharacteristic::hlg, 0));
    const auto flow = node_data(video_flow_id);
    EXPECT_EQ(J(R"({"numerator": 60000, "denominator": 1001})"), flow.at(T("grain_rate")));
    // The two colour difference components have half the width and the full height, 1280 / 2 = 640
    // by 720, which is 4:2:2 sampling. The depth of 10 stands in for the 0 that was passed.
    EXPECT_EQ(J(R"([{"name": "Y", "width": 1280, "height": 720, "bit_depth": 10},
                    {"name": "Cb", "width": 640, "height": 720, "bit_depth": 10},
                    {"name": "Cr", "width": 640, "height": 720, "bit_depth": 10}])"),
              flow.at(T("components")));
    EXPECT_EQ(T("BT2100"), flow.at(T("colorspace")).as_string());
    EXPECT_EQ(T("HLG"), flow.at(T("transfer_characteristic")).as_string());
    EXPECT_EQ(T("progressive"), flow.at(T("interlace_mode")).as_string());
    EXPECT_EQ(T("video/raw"), flow.at(T("media_type")).as_string());
    // The add operations take the description before the label, while create_node takes the label
    // first. Both are strings, so the compiler does not notice a swap.
    EXPECT_EQ(T("l"), flow.at(T("label")).as_string());
    EXPECT_EQ(T("d"), flow.at(T("description")).as_string());

    // the largest 32-bit values are widened, not wrapped
    ASSERT_EQ(
        0, model().add_anc_flow(anc_flow_id, anc_source_id, device_id, "d", "l", {4294967295u, 4294967294u}));
    // Consecutive integers have no common factor, so reducing leaves this rate as it is. Both
    // numbers are above the largest signed 32-bit value, 2147483647, and would come out negative
    // if narrowed to that type.
    EXPECT_EQ(J(R"({"numerator": 4294967295, "denominator": 4294967294})"),
              node_data(anc_flow_id).at(T("grain_rate")));
    EXPECT_EQ(T("video/smpte291"), node_data(anc_flow_id).at(T("media_type")).as_string());
}

// The number of channels written is the smaller of the channel count and the number of labels.
// Symbols are optional and matched by position.
TEST_F(NmosCppModelInterfaceTest, AudioChannelsFollowTheCountAndTheLabels)
{
    create_node_and_device();
    // Count 8 with two labels gives two channels. There is one symbol, so the second channel has
    // no symbol member at all, rather than an empty one.
    ASSERT_EQ(0, model().add_audio_source(audio_source_id, device_id, "clk1", "d", "l", {48000, 1}, 8,
                                          {"Left", "Right"}, {"L"}));
    EXPECT_EQ(J(R"([{"label": "Left", "symbol": "L"}, {"label": "Right"}])"),
              node_data(audio_source_id).at(T("channels")));

    // Here the count is the limit: 1 channel out of two labels, and the second label and symbol
    // are ignored.
    ASSERT_EQ(0, model().add_audio_source(make_uuid(4, 1), device_id, "clk1", "d", "l", {48000, 1}, 1,
                                          {"Left", "Right"}, {"L", "R"}));
    EXPECT_EQ(J(R"([{"label": "Left", "symbol": "L"}])"), node_data(make_uuid(4, 1)).at(T("channels")));

    ASSERT_EQ(0, model().add_audio_flow(audio_flow_id, audio_source_id, device_id, "d", "l", {96000, 1}, 24));
    const auto flow = node_data(audio_flow_id);
    // The media type is put together from the bit depth: 24 gives audio/L24.
    EXPECT_EQ(T("audio/L24"), flow.at(T("media_type")).as_string());
    EXPECT_EQ(24, flow.at(T("bit_depth")).as_integer());
    EXPECT_EQ(J(R"({"numerator": 96000, "denominator": 1})"), flow.at(T("sample_rate")));
}

// Follows one sender into both sets: transport, bindings and links in the node resource,
// constraints and leg values in the connection resource.
TEST_F(NmosCppModelInterfaceTest, SenderWithTwoLegsGetsConstraintsAndLegValues)
{
    create_node_and_device();
    ASSERT_EQ(0,
              model().add_sender(
                  video_sender_id, video_flow_id, device_id, "sd", "sl", Transport::rtp_mcast,
                  {"vexa-0-0", "vexa-0-1"}, {"192.0.2.10", "192.0.2.11"},
                  {sender_leg("192.0.2.10", "239.1.1.1", 5004), sender_leg("192.0.2.11", "239.2.1.1", 5006)},
                  true));
    const auto sender = node_data(video_sender_id);
    EXPECT_EQ(T("urn:x-nmos:transport:rtp.mcast"), sender.at(T("transport")).as_string());
    EXPECT_EQ(J(R"(["vexa-0-0", "vexa-0-1"])"), sender.at(T("interface_bindings")));
    // The address and port come from the settings and the last part from the sender's id, so the
    // link is known before there is a transport file to serve.
    EXPECT_EQ(T("http://192.0.2.10:3212/x-manifest/senders/" + text_of(video_sender_id) + "/manifest"),
              sender.at(T("manifest_href")).as_string());
    EXPECT_EQ(T(text_of(video_flow_id)), sender.at(T("flow_id")).as_string());
    EXPECT_EQ(T("sl"), sender.at(T("label")).as_string());

    const auto connection = connection_data(video_sender_id);
    // The source address of a leg is limited to the one address of its interface, matched by
    // position: address 0 for leg 0, address 1 for leg 1.
    EXPECT_EQ(T("192.0.2.10"),
              connection.at(T("constraints")).at(0).at(T("source_ip")).at(T("enum")).at(0).as_string());
    EXPECT_EQ(J(R"({"enum": ["192.0.2.11"]})"), connection.at(T("constraints")).at(1).at(T("source_ip")));
    // Both endpoints start with the same values. If staged kept the builder's defaults, activating
    // it unchanged would alter a running sender.
    for (const char* endpoint : {"staged", "active"})
    {
        SCOPED_TRACE(endpoint);
        EXPECT_TRUE(connection.at(T(endpoint)).at(T("master_enable")).as_bool());
        EXPECT_EQ(J(R"([{"source_ip": "192.0.2.10", "destination_ip": "239.1.1.1", "source_port": 5004,
                         "destination_port": 5004, "rtp_enabled": true},
                        {"source_ip": "192.0.2.11", "destination_ip": "239.2.1.1", "source_port": 5006,
                         "destination_port": 5006, "rtp_enabled": true}])"),
                  connection.at(T(endpoint)).at(T("transport_params")));
    }
    // the SDP arrives later
    EXPECT_TRUE(connection.at(T("transportfile")).at(T("data")).is_null());
}

// Shows what decides the number of legs and what happens to members that the caller leaves out.
TEST_F(NmosCppModelInterfaceTest, SenderLegValuesFollowTheLegRecords)
{
    create_node_and_device();
    // one leg record and two source addresses: one leg, constrained on leg 0 only
    SenderLegParams partial;
    partial.destination_ip = {true, "239.9.9.9"};
    ASSERT_EQ(0, model().add_sender(video_sender_id, video_flow_id, device_id, "d", "l", Transport::rtp, {},
                                    {"192.0.2.10", "192.0.2.11"}, {partial}, false));
    auto connection = connection_data(video_sender_id);
    // The leg records decide the count: one record gives one leg, and the second address has no
    // leg to go to. Members without a constraint appear as empty objects.
    ASSERT_EQ(1u, connection.at(T("constraints")).size());
    EXPECT_EQ(J(R"({"source_ip": {"enum": ["192.0.2.10"]}, "destination_ip": {}, "source_port": {},
                    "destination_port": {}, "rtp_enabled": {"enum": [true]}})"),
              connection.at(T("constraints")).at(0));
    // only the present member is written; master_enable stays as built
    for (const char* endpoint : {"staged", "active"})
    {
        EXPECT_FALSE(connection.at(T(endpoint)).at(T("master_enable")).as_bool());
        EXPECT_EQ(J(R"([{"source_ip": "auto", "destination_ip": "239.9.9.9", "source_port": "auto",
                         "destination_port": "auto", "rtp_enabled": true}])"),
                  connection.at(T(endpoint)).at(T("transport_params")));
    }

    // a leg record with nothing present, no addresses: the leg stays as built
    ASSERT_EQ(0, model().add_sender(audio_sender_id, audio_flow_id, device_id, "d", "l", Transport::rtp, {},
                                    {}, {SenderLegParams{}}, false));
    // The reference is a one-leg sender fresh from the nmos-cpp builder, so the library's defaults
    // need not be repeated here. Equality means that nothing in the active endpoint was
    // overwritten.
    EXPECT_EQ(nmos::make_connection_rtp_sender(uuid_to_string(audio_sender_id), false).data.at(T("active")),
              connection_data(audio_sender_id).at(T("active")));
}

// Walks through receivers with and without a constraint set for each essence, and checks that the
// media types are there in both cases.
TEST_F(NmosCppModelInterfaceTest, ReceiversGetCapsConstraintSetsAndMediaTypes)
{
    create_node_and_device();
    // The rate 50/2 is passed unreduced on purpose. The constraint set below has to show 25/1, as
    // it does in sources and flows.
    ASSERT_EQ(0,
              model().add_video_receiver(video_receiver_id, device_id, "d", "l", Transport::rtp, {"vexa-0-0"},
                                         {"192.0.2.10"}, {receiver_leg("192.0.2.10", "239.3.1.1", 5008)},
                                         true, 1920, 1080, {50, 2}, InterlaceMode::interlaced_bff, 10, true));
    auto caps = node_data(video_receiver_id).at(T("caps"));
    // Each value becomes an enum with one entry, so the receiver declares exactly one accepted
    // format.
    EXPECT_EQ(J(R"([{"urn:x-nmos:cap:format:grain_rate": {"enum": [{"numerator": 25, "denominator": 1}]},
                     "urn:x-nmos:cap:format:frame_width": {"enum": [1920]},
                     "urn:x-nmos:cap:format:frame_height": {"enum": [1080]},
                     "urn:x-nmos:cap:format:interlace_mode": {"enum": ["interlaced_bff"]},
                     "urn:x-nmos:cap:format:component_depth": {"enum": [10]}}])"),
              caps.at(T("constraint_sets")));
    EXPECT_EQ(J(R"(["video/raw"])"), caps.at(T("media_types")));
    EXPECT_NO_THROW(nmos::parse_version(caps.at(T("version")).as_string()));

    // bit depth 0: no depth constraint
    ASSERT_EQ(0, model().add_video_receiver(make_uuid(12, 1), device_id, "d", "l", Transport::rtp, {}, {}, {},
                                            true, 720, 576, {25, 1}, InterlaceMode::progressive, 0, false));
    EXPECT_FALSE(node_data(make_uuid(12, 1))
                     .at(T("caps"))
                     .at(T("constraint_sets"))
                     .at(0)
                     .has_field(T("urn:x-nmos:cap:format:component_depth")));

    ASSERT_EQ(0, model().add_audio_receiver(audio_receiver_id, device_id, "d", "l", Transport::rtp, {}, {},
                                            {}, true, 8, {96000, 1}, 24, false));
    caps = node_data(audio_receiver_id).at(T("caps"));
    // An audio receiver's set names channel count, sample rate and sample depth in place of frame
    // size, grain rate and interlace mode.
    EXPECT_EQ(J(R"([{"urn:x-nmos:cap:format:channel_count": {"enum": [8]},
                     "urn:x-nmos:cap:format:sample_rate": {"enum": [{"numerator": 96000, "denominator": 1}]},
                     "urn:x-nmos:cap:format:sample_depth": {"enum": [24]}}])"),
              caps.at(T("constraint_sets")));
    EXPECT_EQ(J(R"(["audio/L24"])"), caps.at(T("media_types")));

    ASSERT_EQ(0, model().add_audio_receiver(make_uuid(13, 1), device_id, "d", "l", Transport::rtp, {}, {}, {},
                                            false, 8, {96000, 1}, 24, false));
    caps = node_data(make_uuid(13, 1)).at(T("caps"));
    // Without the flag the member is still there as an empty array, so a reader of the caps need
    // not deal with a missing key.
    EXPECT_EQ(web::json::value::array(), caps.at(T("constraint_sets")));
    EXPECT_EQ(J(R"(["audio/L24"])"), caps.at(T("media_types")));
    EXPECT_NO_THROW(nmos::parse_version(caps.at(T("version")).as_string()));

    ASSERT_EQ(
        0, model().add_anc_receiver(anc_receiver_id, device_id, "d", "l", Transport::rtp, {}, {}, {}, false));
    caps = node_data(anc_receiver_id).at(T("caps"));
    // add_anc_receiver has no format arguments to build constraints from, so the array is empty
    // here too, while the media type is fixed.
    EXPECT_EQ(web::json::value::array(), caps.at(T("constraint_sets")));
    EXPECT_EQ(J(R"(["video/smpte291"])"), caps.at(T("media_types")));
    EXPECT_EQ(T("urn:x-nmos:format:data"), node_data(anc_receiver_id).at(T("format")).as_string());
}

// The receiver's counterpart to the two-leg sender test: the limited member is interface_ip, and
// the group is written to multicast_ip.
TEST_F(NmosCppModelInterfaceTest, ReceiverLegValuesAndInterfaceConstraints)
{
    create_node_and_device();
    ASSERT_EQ(0, model().add_video_receiver(video_receiver_id, device_id, "d", "l", Transport::rtp,
                                            {"vexa-0-0", "vexa-0-1"}, {"192.0.2.10", "192.0.2.11"},
                                            {receiver_leg("192.0.2.10", "239.3.1.1", 5008),
                                             receiver_leg("192.0.2.11", "239.4.1.1", 5010)},
                                            false, 0, 0, {25, 1}, InterlaceMode::progressive, 0, true));
    const auto connection = connection_data(video_receiver_id);
    // Leg 1 has to carry the second address; with the first one, both legs would be tied to the
    // same interface.
    EXPECT_EQ(J(R"({"enum": ["192.0.2.11"]})"), connection.at(T("constraints")).at(1).at(T("interface_ip")));
    for (const char* endpoint : {"staged", "active"})
    {
        SCOPED_TRACE(endpoint);
        EXPECT_TRUE(connection.at(T(endpoint)).at(T("master_enable")).as_bool());
        EXPECT_EQ(J(R"([{"source_ip": "192.0.2.99", "multicast_ip": "239.3.1.1", "interface_ip": "192.0.2.10",
                         "destination_port": 5008, "rtp_enabled": true},
                        {"source_ip": "192.0.2.99", "multicast_ip": "239.4.1.1", "interface_ip": "192.0.2.11",
                         "destination_port": 5010, "rtp_enabled": true}])"),
                  connection.at(T(endpoint)).at(T("transport_params")));
    }
}

// Removing a device takes the sources, flows, senders and receivers below it out of the node set
// and leaves just the node.
TEST_F(NmosCppModelInterfaceTest, RemovingADeviceTakesItsResourcesButNotTheirConnections)
{
    create_everything(1);
    ASSERT_EQ(0, model().remove_device(device_id));
    ASSERT_EQ(1u, model_.node_resources.size());
    EXPECT_NE(nullptr, node_resource(node_id));
    // All six connection resources are still there. The removals for single senders and receivers
    // take both entries, so use those as well when the connection side has to go.
    EXPECT_EQ(6u, model_.connection_resources.size());
    EXPECT_EQ(std::string(), log());
}

// Removes resources one at a time and counts after each step. Senders and receivers lose both
// their entries, flows and sources their single one.
TEST_F(NmosCppModelInterfaceTest, RemovalsErasePermanentlyAndToleratesAbsentIds)
{
    create_everything(2);
    const std::size_t node_count = model_.node_resources.size();
    const struct
    {
        // Senders and receivers come first, then flows, then sources, so users mostly go before
        // what they use. The audio and ANC flows are the exception: their senders stay in the
        // model and still name them.
        Uuid id;
        std::function<int(const Uuid&)> remove;
        bool with_connection;
    } cases[] = {
        {video_sender_id, [&](const Uuid& id) { return model().remove_sender(id); }, true},
        {video_receiver_id, [&](const Uuid& id) { return model().remove_video_receiver(id); }, true},
        {audio_receiver_id, [&](const Uuid& id) { return model().remove_audio_receiver(id); }, true},
        {anc_receiver_id, [&](const Uuid& id) { return model().remove_anc_receiver(id); }, true},
        {video_flow_id, [&](const Uuid& id) { return model().remove_video_flow(id); }, false},
        {audio_flow_id, [&](const Uuid& id) { return model().remove_audio_flow(id); }, false},
        {anc_flow_id, [&](const Uuid& id) { return model().remove_anc_flow(id); }, false},
        {video_source_id, [&](const Uuid& id) { return model().remove_video_source(id); }, false},
        {audio_source_id, [&](const Uuid& id) { return model().remove_audio_source(id); }, false},
        {anc_source_id, [&](const Uuid& id) { return model().remove_anc_source(id); }, false},
    };
    std::size_t removed = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(text_of(c.id));
        EXPECT_EQ(0, c.remove(c.id));
        ++removed;
        EXPECT_EQ(nullptr, node_resource(c.id));
        EXPECT_EQ(nullptr, connection_resource(c.id));
        // The count drops by exactly one for each call. That shows the entry has left the
        // container, and that removing a flow does not take along the sender that refers to it.
        EXPECT_EQ(node_count - removed, model_.node_resources.size());
        // again: nothing there, still done
        const auto before = snapshot();
        // A repeated removal counts as success, so a caller may clean up without remembering how
        // far it got.
        EXPECT_EQ(0, c.remove(c.id));
        EXPECT_EQ(before, snapshot());
    }
    // the audio and ANC senders remain with their connection resources
    EXPECT_EQ(2u, model_.connection_resources.size());
    EXPECT_EQ(0, model().remove_device(make_uuid(99)));
    EXPECT_EQ(std::string(), log());
}

// An update for an id that is not in the model returns 0, changes nothing and logs nothing. A
// return of 0 therefore does not prove that the resource exists.
TEST_F(NmosCppModelInterfaceTest, UpdatesOfAbsentIdsChangeNothing)
{
    create_node_and_device();
    const auto before = snapshot();
    const Uuid absent = make_uuid(77);
    EXPECT_EQ(0, model().update_sender_connection_sdp(absent, "v=0"));
    EXPECT_EQ(0, model().update_video_source_clock_name(absent, "clk1"));
    EXPECT_EQ(0, model().update_audio_source_clock_name(absent, "clk1"));
    EXPECT_EQ(0, model().update_anc_source_clock_name(absent, "clk1"));
    EXPECT_EQ(0, model().update_sender_state(absent, true, {"a"}, {"b"}, {1}, {2}));
    EXPECT_EQ(0, model().update_receiver_state(absent, true, {"a"}, {"b"}, {1}, {2}));
    EXPECT_EQ(0, model().update_sender_subscription(absent, true));
    EXPECT_EQ(0, model().update_receiver_subscription(absent, true));
    EXPECT_EQ(0, model().update_receiver_connection(
                     absent, {"0d0c0b0a-0000-4000-8000-000000000001", "v=0", "application/sdp"}));
    EXPECT_EQ(before, snapshot());
    EXPECT_EQ(std::string(), log());
}

// Looks at the three kinds of small update and at the version change that has to go with them in
// the node resource.
TEST_F(NmosCppModelInterfaceTest, TransportFileClockNameAndSubscriptionUpdates)
{
    create_everything(1);
    ASSERT_EQ(0,
              model().update_sender_connection_sdp(video_sender_id, "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\n"));
    // The caller passes just the text; the type is filled in by the operation.
    EXPECT_EQ(J(R"({"data": "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\n", "type": "application/sdp"})"),
              connection_data(video_sender_id).at(T("transportfile")));

    // The three operations have the same signature, so one loop can run them through member
    // pointers. The pair type is spelled out once, and the braces after it take it over.
    for (const auto& [id, update] :
         {std::pair<Uuid, int (IModelInterface::*)(const Uuid&, const std::string&)>{
              video_source_id, &IModelInterface::update_video_source_clock_name},
          {audio_source_id, &IModelInterface::update_audio_source_clock_name},
          {anc_source_id, &IModelInterface::update_anc_source_clock_name}})
    {
        const auto version_before = nmos::parse_version(node_data(id).at(T("version")).as_string());
        ASSERT_EQ(0, (model().*update)(id, "clk6"));
        EXPECT_EQ(T("clk6"), node_data(id).at(T("clock_name")).as_string());
        // NMOS clients notice a change by the version, so it has to grow together with the new
        // clock name.
        EXPECT_GT(nmos::parse_version(node_data(id).at(T("version")).as_string()), version_before);
    }

    const auto sender_version = nmos::parse_version(node_data(video_sender_id).at(T("version")).as_string());
    // receiver_id is null because the active endpoint of this sender names no receiver; the flag
    // alone does not supply a peer.
    ASSERT_EQ(0, model().update_sender_subscription(video_sender_id, true));
    EXPECT_EQ(J(R"({"receiver_id": null, "active": true})"),
              node_data(video_sender_id).at(T("subscription")));
    EXPECT_GT(nmos::parse_version(node_data(video_sender_id).at(T("version")).as_string()), sender_version);

    // Enabling first makes sure that the false checked below was written by the second call and is
    // not just the initial value.
    ASSERT_EQ(0, model().update_receiver_subscription(video_receiver_id, true));
    ASSERT_EQ(0, model().update_receiver_subscription(video_receiver_id, false));
    EXPECT_EQ(J(R"({"sender_id": null, "active": false})"),
              node_data(video_receiver_id).at(T("subscription")));
    EXPECT_EQ(std::string(), log());
}

// Receiver state is what the hardware reports, brought into the form a receiver shows: unset
// addresses become null, and the update is recorded as an immediate activation.
TEST_F(NmosCppModelInterfaceTest, ReceiverStateWritesSourceAndPortAndActivation)
{
    create_everything(2);
    const auto version_before =
        nmos::parse_version(connection_data(video_receiver_id).at(T("version")).as_string());
    // The lists after the flag are sources, destinations, source ports and destination ports, with
    // one entry for each leg. The source ports 1000 and 1001 must not turn up in the result.
    ASSERT_EQ(0, model().update_receiver_state(video_receiver_id, true, {"0.0.0.0", "192.0.2.50"},
                                               {"239.3.1.1", "239.4.1.1"}, {1000, 1001}, {6000, 6002}));
    const auto connection = connection_data(video_receiver_id);
    const auto& active = connection.at(T("active"));
    const auto& staged = connection.at(T("staged"));
    EXPECT_TRUE(active.at(T("master_enable")).as_bool());
    EXPECT_TRUE(staged.at(T("master_enable")).as_bool());
    // an unset source becomes null; a group destination is the multicast_ip; source ports are not written
    EXPECT_EQ(J(R"([{"source_ip": null, "multicast_ip": "239.3.1.1", "interface_ip": "192.0.2.10",
                     "destination_port": 6000, "rtp_enabled": true},
                    {"source_ip": "192.0.2.50", "multicast_ip": "239.4.1.1", "interface_ip": "192.0.2.11",
                     "destination_port": 6002, "rtp_enabled": true}])"),
              active.at(T("transport_params")));
    EXPECT_EQ(active.at(T("transport_params")), staged.at(T("transport_params")));

    // The two times are equal because the update reports something that has already taken effect,
    // so there is no delay to show.
    const auto& activation = active.at(T("activation"));
    EXPECT_EQ(T("activate_immediate"), activation.at(T("mode")).as_string());
    EXPECT_EQ(activation.at(T("requested_time")), activation.at(T("activation_time")));
    EXPECT_GT(nmos::parse_version(connection.at(T("version")).as_string()), version_before);
    // the staged endpoint keeps its own activation
    EXPECT_EQ(nmos::make_activation(), staged.at(T("activation")));

    for (const char* unset : {"", "255.255.255.255"})
    {
        ASSERT_EQ(0, model().update_receiver_state(video_receiver_id, false, {unset}, {""}, {0}, {5004}));
        const auto legs = connection_data(video_receiver_id).at(T("active")).at(T("transport_params"));
        EXPECT_TRUE(legs.at(0).at(T("source_ip")).is_null()) << unset;
        EXPECT_EQ(T("192.0.2.50"), legs.at(1).at(T("source_ip")).as_string());
    }
    // The board's group as it stands: another group is shown, no group (none, a unicast address or
    // a text that is no address) is null.
    const std::pair<const char*, const char*> destinations[] = {{"239.9.9.9", "239.9.9.9"},
                                                                {"0.0.0.0", nullptr},
                                                                {"10.0.0.5", nullptr},
                                                                {"", nullptr},
                                                                {"nonsense", nullptr}};
    for (const auto& [destination, shown] : destinations)
    {
        // Leg 1 gets a proper group in the same call, so the checks also show that a leg without a
        // group does not keep the next one from being written.
        ASSERT_EQ(0, model().update_receiver_state(video_receiver_id, true, {"0.0.0.0", "192.0.2.50"},
                                                   {destination, "239.4.1.9"}, {0, 0}, {6000, 6002}));
        const auto legs = connection_data(video_receiver_id).at(T("active")).at(T("transport_params"));
        // A null pointer in the table stands for a JSON null in the model.
        if (shown)
        {
            EXPECT_EQ(T(shown), legs.at(0).at(T("multicast_ip")).as_string());
        }
        else
        {
            EXPECT_TRUE(legs.at(0).at(T("multicast_ip")).is_null()) << destination;
        }
        EXPECT_EQ(T("239.4.1.9"), legs.at(1).at(T("multicast_ip")).as_string());
    }
}

// The subscription in the node resource has no peer argument of its own. The operation looks up
// the peer in the active endpoint of the connection resource with the same id.
TEST_F(NmosCppModelInterfaceTest, ASubscriptionNamesThePeerTheActiveEndpointNames)
{
    create_everything(1);
    // Writes the peer straight into the model instead of going through an update operation, and
    // into active alone, which is enough for the lookup.
    const auto connect = [&](const Uuid& id, const char* peer_key, const char* peer)
    {
        nmos::modify_resource(model_.connection_resources, uuid_to_string(id),
                              [&](nmos::resource& connection) {
                                  connection.data[T("active")][T(peer_key)] =
                                      web::json::value::string(T(peer));
                              });
    };
    // Named for the side that holds it: receiver_peer is the id of the sender that the receiver is
    // connected to, and sender_peer the reverse. They differ so that mixing up the two lookups
    // would show.
    const char* const receiver_peer = "0d0c0b0a-0000-4000-8000-000000000001";
    const char* const sender_peer = "0d0c0b0a-0000-4000-8000-000000000002";
    connect(video_receiver_id, "sender_id", receiver_peer);
    connect(video_sender_id, "receiver_id", sender_peer);

    ASSERT_EQ(0, model().update_receiver_subscription(video_receiver_id, true));
    ASSERT_EQ(0, model().update_sender_subscription(video_sender_id, true));
    EXPECT_EQ(J(std::string(R"({"sender_id": ")") + receiver_peer + R"(", "active": true})"),
              node_data(video_receiver_id).at(T("subscription")));
    EXPECT_EQ(J(std::string(R"({"receiver_id": ")") + sender_peer + R"(", "active": true})"),
              node_data(video_sender_id).at(T("subscription")));

    // Disabled: connected to nothing, whatever /active still names.
    ASSERT_EQ(0, model().update_receiver_subscription(video_receiver_id, false));
    EXPECT_EQ(J(R"({"sender_id": null, "active": false})"),
              node_data(video_receiver_id).at(T("subscription")));
}

// A receiver's connection goes into both endpoints (a later activation of what is staged must not
// bring back a sender the board no longer receives), and the subscription written after it names
// the same sender; none gives nulls everywhere and leaves the legs alone.
TEST_F(NmosCppModelInterfaceTest, AReceiverConnectionIsWrittenIntoBothEndpointsAndTheSubscriptionFollows)
{
    create_everything(1);
    ASSERT_EQ(
        0, model().update_receiver_state(video_receiver_id, true, {"0.0.0.0"}, {"239.3.1.1"}, {0}, {5008}));
    // One copy serves as the reference for both endpoints, since update_receiver_state writes the
    // same legs to active and staged.
    const auto legs = connection_data(video_receiver_id).at(T("active")).at(T("transport_params"));
    const char* const sender = "0d0c0b0a-0000-4000-8000-000000000001";

    // The record holds the sender's id, the transport file's text and its type. The subscription
    // does not follow by itself and is updated by the next call.
    ASSERT_EQ(0,
              model().update_receiver_connection(video_receiver_id, {sender, "v=0\r\n", "application/sdp"}));
    ASSERT_EQ(0, model().update_receiver_subscription(video_receiver_id, true));
    for (const char* endpoint : {"active", "staged"})
    {
        const auto data = connection_data(video_receiver_id).at(T(endpoint));
        EXPECT_EQ(J(std::string("\"") + sender + "\""), data.at(T("sender_id"))) << endpoint;
        EXPECT_EQ(J(R"({"data": "v=0\r\n", "type": "application/sdp"})"), data.at(T("transport_file")))
            << endpoint;
        EXPECT_EQ(legs, data.at(T("transport_params"))) << endpoint;
    }
    EXPECT_EQ(J(std::string(R"({"sender_id": ")") + sender + R"(", "active": true})"),
              node_data(video_receiver_id).at(T("subscription")));

    // Kept for the last check: clearing a connection has to change the version just as setting one
    // does.
    const auto version = connection_data(video_receiver_id).at(T("version"));
    // An empty record means that there is no sender. It sets the id and both transport file
    // members to null, not to empty strings.
    ASSERT_EQ(0, model().update_receiver_connection(video_receiver_id, {}));
    ASSERT_EQ(0, model().update_receiver_subscription(video_receiver_id, true));
    for (const char* endpoint : {"active", "staged"})
    {
        const auto data = connection_data(video_receiver_id).at(T(endpoint));
        EXPECT_TRUE(data.at(T("sender_id")).is_null()) << endpoint;
        EXPECT_EQ(J(R"({"data": null, "type": null})"), data.at(T("transport_file"))) << endpoint;
        EXPECT_EQ(legs, data.at(T("transport_params"))) << endpoint;
    }
    // Ending a connection does not disable the receiver, so the subscription below is active with
    // no sender named.
    EXPECT_TRUE(connection_data(video_receiver_id).at(T("active")).at(T("master_enable")).as_bool());
    EXPECT_EQ(J(R"({"sender_id": null, "active": true})"),
              node_data(video_receiver_id).at(T("subscription")));
    EXPECT_NE(version, connection_data(video_receiver_id).at(T("version")));
    EXPECT_EQ(std::string(), log());
}

// The shortest of the four lists decides how many legs are written. A leg for which one value is
// missing is left alone as a whole, not filled in part.
TEST_F(NmosCppModelInterfaceTest, SenderStateUpdatesOnlyTheLegsAllListsCover)
{
    create_everything(2);
    // There are two addresses and two source ports but one destination port, so leg 0 is written
    // and leg 1 keeps 192.0.2.11. Different port numbers show that 7000 goes to source_port and
    // 8000 to destination_port.
    ASSERT_EQ(0, model().update_sender_state(video_sender_id, false, {"192.0.2.20", "192.0.2.21"},
                                             {"239.5.5.5", "239.6.6.6"}, {7000, 7001}, {8000}));
    const auto connection = connection_data(video_sender_id);
    const auto legs = connection.at(T("active")).at(T("transport_params"));
    EXPECT_EQ(J(R"({"source_ip": "192.0.2.20", "destination_ip": "239.5.5.5", "source_port": 7000,
                    "destination_port": 8000, "rtp_enabled": true})"),
              legs.at(0));
    EXPECT_EQ(T("192.0.2.11"), legs.at(1).at(T("source_ip")).as_string());
    EXPECT_EQ(legs, connection.at(T("staged")).at(T("transport_params")));
    // The enable flag belongs to the endpoint and not to a leg, so it is written even though the
    // lists cover just one leg.
    EXPECT_FALSE(connection.at(T("active")).at(T("master_enable")).as_bool());
    EXPECT_FALSE(connection.at(T("staged")).at(T("master_enable")).as_bool());

    // texts are written unchanged for senders, "0.0.0.0" included
    ASSERT_EQ(0, model().update_sender_state(video_sender_id, true, {"0.0.0.0"}, {"239.5.5.6"}, {1}, {2}));
    // A receiver would show null for this address. Do not carry that rule over to senders.
    EXPECT_EQ(T("0.0.0.0"), connection_data(video_sender_id)
                                .at(T("active"))
                                .at(T("transport_params"))
                                .at(0)
                                .at(T("source_ip"))
                                .as_string());
}

// The other limit on the leg count: lists with two entries meet a resource with one leg. The spare
// entries are dropped and no leg is appended.
TEST_F(NmosCppModelInterfaceTest, StateOfAOneLegResourceWritesLegZeroOnly)
{
    create_everything(1);
    ASSERT_EQ(0, model().update_sender_state(audio_sender_id, true, {"192.0.2.20", "192.0.2.21"},
                                             {"239.5.5.5", "239.6.6.6"}, {7000, 7001}, {8000, 8001}));
    const auto legs = connection_data(audio_sender_id).at(T("active")).at(T("transport_params"));
    ASSERT_EQ(1u, legs.size());
    EXPECT_EQ(T("239.5.5.5"), legs.at(0).at(T("destination_ip")).as_string());
    ASSERT_EQ(1u, connection_data(audio_sender_id).at(T("staged")).at(T("transport_params")).size());
}

// Takes transport_params out of one endpoint at a time, so the update fails at a different point
// in each round.
TEST_F(NmosCppModelInterfaceTest, StateOfAResourceWithoutTransportParamsFailsAndChangesNothing)
{
    create_node_and_device();
    for (const char* endpoint : {"active", "staged"})
    {
        SCOPED_TRACE(endpoint);
        auto broken = nmos::make_connection_rtp_receiver(uuid_to_string(video_receiver_id), false);
        broken.data[T(endpoint)].erase(T("transport_params"));
        // In the second round the receiver from the first is still in the set, and an insert under
        // the same id would be refused. The id is used before the resource is moved from in the
        // next statement.
        nmos::erase_resource(model_.connection_resources, broken.id);
        nmos::insert_resource(model_.connection_resources, std::move(broken));
        const auto before = snapshot();
        clear_log();
        EXPECT_EQ(255, model().update_receiver_state(video_receiver_id, true, {"192.0.2.1"}, {"239.1.1.1"},
                                                     {1}, {2}));
        // The text after the operation name is cpprest's own message for a missing key.
        EXPECT_EQ("error|Exception in update_receiver_state: Key not found\n", log());
        // This matters most in the round without staged parameters: the active endpoint is intact
        // there, yet it must not be left changed when the operation fails.
        EXPECT_EQ(before, snapshot());
    }
}

// The updates follow one another so fast that two may fall into the same clock reading. The
// version has to grow strictly all the same, or a client would miss a change.
TEST_F(NmosCppModelInterfaceTest, VersionsIncreaseWithEveryChange)
{
    create_everything(1);
    // Starts at zero, which lies below a real version, so the first round needs no special case.
    nmos::tai previous{};
    for (int i = 0; i < 20; ++i)
    {
        ASSERT_EQ(0, model().update_sender_subscription(video_sender_id, i % 2 == 0));
        const auto version = nmos::parse_version(node_data(video_sender_id).at(T("version")).as_string());
        EXPECT_GT(version, previous);
        previous = version;
    }
}

// A handshake makes sure that the waiter is really waiting before notify is called; a notification
// sent earlier would be lost.
TEST_F(NmosCppModelInterfaceTest, NotifyWakesTheModelWaitersWithoutTheLock)
{
    // Atomic because the main thread polls it while the waiter runs. woke can be a plain bool,
    // since it is read after the join.
    std::atomic<bool> waiting{false};
    bool woke = false;
    std::thread waiter(
        [&]
        {
            auto lock = model_.write_lock();
            // Set while the lock is held, so the main thread cannot get the lock between this
            // store and the wait.
            waiting = true;
            // The time limit keeps a missing notification from hanging the run: the wait ends with
            // a timeout, woke stays false and the test fails.
            woke = model_.condition.wait_for(lock, std::chrono::seconds(30)) == std::cv_status::no_timeout;
        });
    while (!waiting)
    {
        std::this_thread::yield();
    }
    // the waiter gives the lock up only by waiting, so once we get it the waiter is waiting
    {
        // Taken and dropped again at the end of the scope. Getting it is the proof needed, and
        // notify is then called with no lock held.
        auto lock = model_.write_lock();
    }
    EXPECT_EQ(0, model().notify());
    waiter.join();
    EXPECT_TRUE(woke);
}

// Every resource the in-process model builds, for each essence and with one and two legs, before and
// after its state updates, satisfies the official schemas.
TEST_F(NmosCppModelInterfaceTest, EveryResourceValidatesAgainstTheSchemas)
{
    // Cases from all rounds are collected here and validated in one go at the end.
    std::vector<schema_check::Case> cases;
    for (const std::size_t legs : {1u, 2u})
    {
        // This local name hides the fixture's model() function, so the calls in this test go
        // through model_interface_.
        nmos::node_model& model = model_;
        {
            // Both rounds use the same ids, so the sets have to be emptied or the inserts would be
            // refused. The scope releases the lock before create_everything calls the interface.
            auto lock = model.write_lock();
            model.node_resources.clear();
            model.connection_resources.clear();
        }
        create_everything(legs);
        const std::string suffix = legs == 1 ? " (one leg)" : " (two legs)";
        // Runs twice in each round. The cases keep the data as it is at that moment, and the text
        // in when keeps the two sets of names apart.
        const auto add_all = [&](const std::string& when)
        {
            for (const auto& resource : model.node_resources)
            {
                const auto type = utility::conversions::to_utf8string(resource.type.name);
                // The resource type picks the schema file, so a device, for example, is checked
                // against device.json.
                cases.push_back(
                    {type + " " + utility::conversions::to_utf8string(resource.id) + when + suffix,
                     schema_check::is04(type + ".json"), resource.data});
            }
            for (const auto& resource : model.connection_resources)
            {
                const auto type = utility::conversions::to_utf8string(resource.type.name);
                const auto name = "connection " + type + " " +
                                  utility::conversions::to_utf8string(resource.id) + when + suffix;
                // A connection resource is not validated as a whole: constraints, staged and
                // active each have a schema of their own, which makes three cases.
                cases.push_back({name + " constraints", schema_check::is05("constraints-schema.json"),
                                 resource.data.at(T("constraints"))});
                // Activation refuses rtp_enabled false: every leg's constraints say that true is the one
                // value accepted.
                EXPECT_EQ(legs, resource.data.at(T("constraints")).size()) << name;
                for (const auto& leg : resource.data.at(T("constraints")).as_array())
                {
                    EXPECT_EQ(J(R"({"enum": [true]})"), leg.at(T("rtp_enabled"))) << name;
                }
                for (const char* endpoint : {"staged", "active"})
                {
                    cases.push_back({name + " " + endpoint,
                                     schema_check::is05(type + "-response-schema.json"),
                                     resource.data.at(T(endpoint))});
                }
            }
        };
        add_all("");
        for (const auto& sender : {video_sender_id, audio_sender_id, anc_sender_id})
        {
            // The lists have two entries in the one-leg round as well; the second is ignored
            // there, so one call serves both rounds.
            ASSERT_EQ(0, model_interface_->update_sender_state(sender, true, {"192.0.2.10", "192.0.2.11"},
                                                               {"239.1.1.1", "239.2.1.1"}, {5004, 5006},
                                                               {5004, 5006}));
            ASSERT_EQ(0, model_interface_->update_sender_subscription(sender, true));
        }
        for (const auto& receiver : {video_receiver_id, audio_receiver_id, anc_receiver_id})
        {
            // Leg 0 gets an unset source and leg 1 a real one, so the two-leg round puts both a
            // null and an address in front of the schema.
            ASSERT_EQ(0, model_interface_->update_receiver_state(receiver, true, {"0.0.0.0", "192.0.2.77"},
                                                                 {"239.3.1.1", "239.4.1.1"}, {0, 0},
                                                                 {5008, 5010}));
            ASSERT_EQ(0, model_interface_->update_receiver_subscription(receiver, true));
        }
        // One receiver connected to a sender, one whose connection ended.
        ASSERT_EQ(0, model_interface_->update_receiver_connection(
                         video_receiver_id,
                         {"0d0c0b0a-0000-4000-8000-000000000001", "v=0\r\n", "application/sdp"}));
        ASSERT_EQ(0, model_interface_->update_receiver_connection(audio_receiver_id, {}));
        // Repeated after the connection was written, because the earlier call found no sender to
        // name. The resource is now validated with a sender_id as well.
        ASSERT_EQ(0, model_interface_->update_receiver_subscription(video_receiver_id, true));
        ASSERT_EQ(0, model_interface_->update_video_source_clock_name(video_source_id, "clk0"));
        add_all(" after updates");
    }
    // Two leg counts, each before and after the updates, with 14 node resources and 6 connection
    // resources of three cases: 2 * 2 * (14 + 18) = 128. The count keeps the test from passing
    // when a loop adds nothing.
    EXPECT_EQ(2u * 2u * (14u + 6u * 3u), cases.size());
    EXPECT_TRUE(schema_check::validate(cases));
}

// Several threads run operations while readers hold the read lock; each reader must find every sender
// together with its connection resource, and no operation may fail.
TEST_F(NmosCppModelInterfaceTest, OperationsFromSeveralThreadsAgainstReaders)
{
    // Created before the threads start, since all writers add their resources to this one device.
    create_node_and_device();
    constexpr int writers = 3;
    constexpr int rounds = 60;
    // The threads just record what they find in atomics, and the assertions follow on the main
    // thread once they have ended.
    std::atomic<int> failures{0};
    std::atomic<int> writers_done{0};
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
    {
        // w is captured by value because the loop goes on changing it while the thread runs. The
        // other captures are references to objects that outlive the joins.
        threads.emplace_back(
            [&, w]
            {
                for (int r = 0; r < rounds; ++r)
                {
                    // The kind separates the writers and the number the rounds, so no two threads
                    // touch the same id. Kinds start 16 apart for the four resource types, and the
                    // round has to fit into one byte.
                    const Uuid source =
                        make_uuid(static_cast<std::uint8_t>(0x40 + w), static_cast<std::uint8_t>(r));
                    const Uuid flow =
                        make_uuid(static_cast<std::uint8_t>(0x50 + w), static_cast<std::uint8_t>(r));
                    const Uuid sender =
                        make_uuid(static_cast<std::uint8_t>(0x60 + w), static_cast<std::uint8_t>(r));
                    const Uuid receiver =
                        make_uuid(static_cast<std::uint8_t>(0x70 + w), static_cast<std::uint8_t>(r));
                    // Results are combined with a bitwise or, so one nonzero code is enough to
                    // mark the round, and later operations run even if an earlier one failed.
                    int result = model().add_video_source(source, device_id, "clk0", "d", "l", {50, 1});
                    result |= model().add_video_flow(flow, source, device_id, "d", "l", {50, 1}, 1920, 1080,
                                                     InterlaceMode::progressive, Colorspace::bt_709,
                                                     TransferCharacteristic::sdr, 10);
                    result |= model().add_sender(sender, flow, device_id, "d", "l", Transport::rtp,
                                                 {"vexa-0-0"}, {"192.0.2.10"},
                                                 {sender_leg("192.0.2.10", "239.1.1.1", 5004)}, true);
                    result |= model().add_video_receiver(receiver, device_id, "d", "l", Transport::rtp, {},
                                                         {}, {}, true, 1920, 1080, {50, 1},
                                                         InterlaceMode::progressive, 10, false);
                    // Even rounds enable the sender and odd ones disable it, so both paths run
                    // while other threads use the model.
                    result |= model().update_sender_state(sender, r % 2 == 0, {"192.0.2.10"}, {"239.1.1.2"},
                                                          {5004}, {5006});
                    result |= model().update_sender_subscription(sender, r % 2 == 0);
                    result |= model().update_receiver_state(receiver, true, {"192.0.2.1"}, {""}, {0}, {5004});
                    result |= model().update_video_source_clock_name(source, "clk1");
                    result |= model().notify();
                    // Rounds 0, 3, 6 and so on keep their resources, and the rest remove them.
                    // Readers thus meet senders being added and removed, and the final counts can
                    // still be worked out.
                    if (r % 3 != 0)
                    {
                        result |= model().remove_sender(sender);
                        result |= model().remove_video_receiver(receiver);
                        result |= model().remove_video_flow(flow);
                        result |= model().remove_video_source(source);
                    }
                    if (result != 0)
                    {
                        // Counts rounds with a failure, not single operations.
                        ++failures;
                    }
                }
                // Ends the readers' loops once the last writer has got here.
                ++writers_done;
            });
    }
    for (int reader = 0; reader < 2; ++reader)
    {
        threads.emplace_back(
            [&]
            {
                while (writers_done < writers)
                {
                    // Held for the whole scan, so both sets are seen in one state. The check then
                    // holds only if a sender's two resources are added, and removed, under a
                    // single write lock.
                    auto lock = model_.read_lock();
                    for (const auto& resource : model_.node_resources)
                    {
                        if (resource.type == nmos::types::sender &&
                            nmos::find_resource(model_.connection_resources, resource.id) ==
                                model_.connection_resources.end())
                        {
                            // The scan goes on after a find; one torn sender is enough for the
                            // flag to stay set.
                            torn = true;
                        }
                    }
                }
            });
    }
    for (auto& thread : threads)
    {
        // After the joins nothing else uses the model or the log stream, so the checks below read
        // them without a lock.
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_FALSE(torn);
    EXPECT_EQ(std::string(), log());
    // The division rounds up to the number of kept rounds: (60 + 2) / 3 = 20 for each writer, so 3
    // * 20 = 60.
    const std::size_t kept = writers * ((rounds + 2) / 3);
    // Node and device plus source, flow, sender and receiver for each kept round: 2 + 60 * 4 =
    // 242. The sender and the receiver also have a connection resource, which makes 60 * 2 = 120.
    EXPECT_EQ(2 + kept * 4, model_.node_resources.size());
    EXPECT_EQ(kept * 2, model_.connection_resources.size());
}
