/*
 * Stands in for the model behind IModelInterface, so that a test can see what was asked of it and
 * choose what it answers. The overrides that return a status build one ModelCall, mostly through
 * private helpers for the fields their group shares, and hand it to record(), which runs the hook,
 * stores the call, then throws or answers by operation name. node_id_for_board goes round that
 * path: it is counted and runs the hook, but leaves no entry. Ids are not checked, so removing one
 * that was never added is recorded like any other call. Nothing here locks, so one thread at a
 * time may use it.
 */
#pragma once

#include "model/IModelInterface.h"
#include "service/identifiers.h"

#include <cpprest/asyncrt_utils.h>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::halvistra::testing
{

// One call of the model interface with what the tests look at. `id` is the first id argument as
// UUID text; `other_id` the second (the node of a device, the device of a source, the source of a
// flow, the flow of a sender, the device of a receiver).
struct ModelCall
{
    // Spelled exactly like the interface method, since the same text is the key looked up in
    // results and throws.
    std::string op;
    // For create_device this is device.id, although the node comes first in its arguments. notify
    // leaves it empty.
    std::string id;
    std::string other_id;
    // Filled by the add calls alone. For sources and receivers it repeats other_id; for flows and
    // senders, whose other_id is the source or the flow, it is the one place that tells the
    // device. create_device puts its device in id instead.
    std::string device_id;
    std::string label;
    std::string description;
    // Clock name of sources and clock updates, SDP text of transport files.
    std::string text;
    // master_enable of added senders and receivers and of state updates, or the active argument of
    // subscription updates.
    bool flag = false;
    // Set for sources, flows, and video and audio receivers. Senders and ANC receivers take no
    // rate and leave it as constructed.
    Rational rate;
    // A field that its operation does not take keeps its default, so 0 means either that 0 was
    // passed or that the call has no width. Look at op before reading such a field.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bit_depth = 0;
    // From audio sources and audio receivers. An audio flow takes no channel count, so it stays 0
    // there.
    std::uint32_t channel_count = 0;
    InterlaceMode interlace = InterlaceMode::progressive;
    Colorspace colorspace = Colorspace::bt_709;
    TransferCharacteristic transfer = TransferCharacteristic::sdr;
    Transport transport = Transport::rtp;
    // Only video and audio receivers take this argument; false on an ANC receiver says nothing
    // about what the caller wanted.
    bool caps = false;
    std::vector<std::string> bindings;
    // Source IPs of senders, interface IPs of receivers, and the first list of a state update.
    std::vector<std::string> ips;
    // This list and the two port lists are filled by the sender and receiver state updates alone;
    // an added sender has its destinations, if any, in sender_legs.
    std::vector<std::string> destination_ips;
    std::vector<int> source_ports;
    std::vector<int> destination_ports;
    // Added receivers fill this list and added senders the next one, so at most one of the two
    // holds anything in a given call.
    std::vector<ReceiverLegParams> receiver_legs;
    std::vector<SenderLegParams> sender_legs;
    std::vector<std::string> channel_labels;
    std::vector<std::string> channel_symbols;
    // The whole argument of create_device. Its label and description are also copied to the fields
    // above, so a test can read them the same way for every resource that has them.
    DeviceInfo device;
    std::vector<ClockInfo> clocks;
    std::vector<InterfaceInfo> interfaces;
    ReceiverConnection connection;
};

// A model interface that records every call in order and answers with a configurable status.
class RecordingModel : public IModelInterface
{
public:
    // Grows until clear(). A call that ends in a configured throw is in here too. As the vector
    // may reallocate, a reference to an element must not be kept across another model call.
    std::vector<ModelCall> calls;
    // Status per operation name; 0 when not set.
    std::map<std::string, int> results;
    // Operations that throw std::runtime_error("<op> exploded") instead of answering.
    std::map<std::string, bool> throws;
    // The only trace of node_id_for_board, which adds nothing to calls. clear() does not reset it,
    // so compare with an earlier reading when a test clears in between.
    int node_id_for_board_calls = 0;
    // Called with the operation's name at the start of every call, node_id_for_board included.
    std::function<void(const std::string&)> on_call;

    // Gives the names in call order, so that a test can compare a whole sequence at once, for
    // example create_node, create_device, notify.
    std::vector<std::string> ops() const
    {
        std::vector<std::string> names;
        for (const auto& call : calls)
        {
            names.push_back(call.op);
        }
        return names;
    }

    // Matches the whole name, not a prefix, and returns copies in call order, which stay valid
    // after clear() or further calls. The result is empty if the operation was not called, so
    // check its size before indexing.
    std::vector<ModelCall> calls_of(const std::string& op) const
    {
        std::vector<ModelCall> found;
        for (const auto& call : calls)
        {
            if (call.op == op)
            {
                found.push_back(call);
            }
        }
        return found;
    }

    // Forgets the calls alone: results, throws, on_call and the board counter stay, so a failure
    // set up earlier goes on after this.
    void clear() { calls.clear(); }

    // The strings of cpprest are wide on Windows and narrow elsewhere; the conversion gives a
    // std::string on both, which tests can compare directly.
    static std::string text(const Uuid& id)
    {
        return utility::conversions::to_utf8string(uuid_to_string(id));
    }

    // Answers with the base id whatever the board number, so in tests several boards get the same
    // node id. There is no status to return, and neither results nor throws is consulted.
    Uuid node_id_for_board(const Uuid& base_node_id, int) override
    {
        // Counted before the hook runs, so a hook that reads the counter already sees this call.
        // In record() it is the other way round: the hook runs before the call is stored.
        ++node_id_for_board_calls;
        if (on_call)
        {
            on_call("node_id_for_board");
        }
        return base_node_id;
    }

    int create_node(const Uuid& node_id, const std::string& label, const std::string& description,
                    const std::vector<ClockInfo>& clocks,
                    const std::vector<InterfaceInfo>& interfaces) override
    {
        // other_id stays empty, as a node has no parent resource.
        ModelCall call = make("create_node", node_id);
        call.label = label;
        call.description = description;
        call.clocks = clocks;
        call.interfaces = interfaces;
        // Moved into the by-value parameter of record(), which moves it on into calls, so the
        // lists inside are not copied again.
        return record(std::move(call));
    }
    int create_device(const Uuid& node_id, const DeviceInfo& device) override
    {
        // The id comes out of the DeviceInfo, so a later remove_device can be matched with this
        // call by id.
        ModelCall call = make("create_device", device.id);
        call.other_id = text(node_id);
        call.device = device;
        call.label = device.label;
        call.description = device.description;
        return record(std::move(call));
    }
    int remove_device(const Uuid& id) override { return record(make("remove_device", id)); }
    int notify() override
    {
        // Built by hand because make() needs an id. The empty id text keeps this call apart from
        // one made with a nil UUID, which would have text.
        ModelCall call;
        call.op = "notify";
        return record(std::move(call));
    }

    int add_video_source(const Uuid& id, const Uuid& device_id, const std::string& clock_name,
                         const std::string& description, const std::string& label,
                         const Rational& rate) override
    {
        return record(source("add_video_source", id, device_id, clock_name, description, label, rate));
    }
    int remove_video_source(const Uuid& id) override { return record(make("remove_video_source", id)); }
    int add_audio_source(const Uuid& id, const Uuid& device_id, const std::string& clock_name,
                         const std::string& description, const std::string& label, const Rational& rate,
                         std::uint32_t channel_count, const std::vector<std::string>& channel_labels,
                         const std::vector<std::string>& channel_symbols) override
    {
        // The count and the two lists are kept as passed and not compared with each other, so a
        // mismatch by the caller reaches the test unchanged.
        ModelCall call = source("add_audio_source", id, device_id, clock_name, description, label, rate);
        call.channel_count = channel_count;
        call.channel_labels = channel_labels;
        call.channel_symbols = channel_symbols;
        return record(std::move(call));
    }
    int remove_audio_source(const Uuid& id) override { return record(make("remove_audio_source", id)); }
    int add_anc_source(const Uuid& id, const Uuid& device_id, const std::string& clock_name,
                       const std::string& description, const std::string& label,
                       const Rational& rate) override
    {
        return record(source("add_anc_source", id, device_id, clock_name, description, label, rate));
    }
    int remove_anc_source(const Uuid& id) override { return record(make("remove_anc_source", id)); }

    int add_video_flow(const Uuid& id, const Uuid& source_id, const Uuid& device_id,
                       const std::string& description, const std::string& label, const Rational& rate,
                       std::uint32_t width, std::uint32_t height, InterlaceMode interlace,
                       Colorspace colorspace, TransferCharacteristic transfer,
                       std::uint32_t bit_depth) override
    {
        // Starts from the fields common to the three kinds of flow; what follows is what video
        // alone adds.
        ModelCall call = flow("add_video_flow", id, source_id, device_id, description, label, rate);
        call.width = width;
        call.height = height;
        call.interlace = interlace;
        call.colorspace = colorspace;
        call.transfer = transfer;
        call.bit_depth = bit_depth;
        return record(std::move(call));
    }
    int remove_video_flow(const Uuid& id) override { return record(make("remove_video_flow", id)); }
    int add_audio_flow(const Uuid& id, const Uuid& source_id, const Uuid& device_id,
                       const std::string& description, const std::string& label, const Rational& rate,
                       std::uint32_t bit_depth) override
    {
        ModelCall call = flow("add_audio_flow", id, source_id, device_id, description, label, rate);
        call.bit_depth = bit_depth;
        return record(std::move(call));
    }
    int remove_audio_flow(const Uuid& id) override { return record(make("remove_audio_flow", id)); }
    int add_anc_flow(const Uuid& id, const Uuid& source_id, const Uuid& device_id,
                     const std::string& description, const std::string& label, const Rational& rate) override
    {
        return record(flow("add_anc_flow", id, source_id, device_id, description, label, rate));
    }
    int remove_anc_flow(const Uuid& id) override { return record(make("remove_anc_flow", id)); }

    int add_sender(const Uuid& id, const Uuid& flow_id, const Uuid& device_id, const std::string& description,
                   const std::string& label, Transport transport, const std::vector<std::string>& bindings,
                   const std::vector<std::string>& source_ips, const std::vector<SenderLegParams>& legs,
                   bool master_enable) override
    {
        // Has no shared helper because senders, unlike receivers, come in one kind. Its parent in
        // other_id is the flow, not the device.
        ModelCall call = make("add_sender", id);
        call.other_id = text(flow_id);
        call.device_id = text(device_id);
        call.description = description;
        call.label = label;
        call.transport = transport;
        call.bindings = bindings;
        call.ips = source_ips;
        call.sender_legs = legs;
        call.flag = master_enable;
        return record(std::move(call));
    }
    int remove_sender(const Uuid& id) override { return record(make("remove_sender", id)); }

    int add_video_receiver(const Uuid& id, const Uuid& device_id, const std::string& description,
                           const std::string& label, Transport transport,
                           const std::vector<std::string>& bindings,
                           const std::vector<std::string>& interface_ips,
                           const std::vector<ReceiverLegParams>& legs, bool caps, std::uint32_t width,
                           std::uint32_t height, const Rational& rate, InterlaceMode interlace,
                           std::uint32_t bit_depth, bool master_enable) override
    {
        // The format fields are stored even when caps is false, so a test can tell what was passed
        // from whether it was meant to count.
        ModelCall call = receiver("add_video_receiver", id, device_id, description, label, transport,
                                  bindings, interface_ips, legs);
        call.caps = caps;
        call.width = width;
        call.height = height;
        call.rate = rate;
        call.interlace = interlace;
        call.bit_depth = bit_depth;
        call.flag = master_enable;
        return record(std::move(call));
    }
    int remove_video_receiver(const Uuid& id) override { return record(make("remove_video_receiver", id)); }
    int add_audio_receiver(const Uuid& id, const Uuid& device_id, const std::string& description,
                           const std::string& label, Transport transport,
                           const std::vector<std::string>& bindings,
                           const std::vector<std::string>& interface_ips,
                           const std::vector<ReceiverLegParams>& legs, bool caps, std::uint32_t channel_count,
                           const Rational& rate, std::uint32_t depth, bool master_enable) override
    {
        ModelCall call = receiver("add_audio_receiver", id, device_id, description, label, transport,
                                  bindings, interface_ips, legs);
        call.caps = caps;
        call.channel_count = channel_count;
        call.rate = rate;
        // The parameter is called depth here, but it goes to the same field as the bit depth of
        // video receivers and of flows.
        call.bit_depth = depth;
        call.flag = master_enable;
        return record(std::move(call));
    }
    int remove_audio_receiver(const Uuid& id) override { return record(make("remove_audio_receiver", id)); }
    int add_anc_receiver(const Uuid& id, const Uuid& device_id, const std::string& description,
                         const std::string& label, Transport transport,
                         const std::vector<std::string>& bindings,
                         const std::vector<std::string>& interface_ips,
                         const std::vector<ReceiverLegParams>& legs, bool master_enable) override
    {
        // This signature has no caps or format arguments, so caps, rate and bit_depth keep their
        // defaults.
        ModelCall call = receiver("add_anc_receiver", id, device_id, description, label, transport, bindings,
                                  interface_ips, legs);
        call.flag = master_enable;
        return record(std::move(call));
    }
    int remove_anc_receiver(const Uuid& id) override { return record(make("remove_anc_receiver", id)); }

    int update_sender_connection_sdp(const Uuid& id, const std::string& sdp) override
    {
        // The text is stored whole and unparsed, so a test can compare it byte for byte with a
        // generated file.
        ModelCall call = make("update_sender_connection_sdp", id);
        call.text = sdp;
        return record(std::move(call));
    }
    int update_video_source_clock_name(const Uuid& id, const std::string& clock) override
    {
        return record(clock_call("update_video_source_clock_name", id, clock));
    }
    int update_audio_source_clock_name(const Uuid& id, const std::string& clock) override
    {
        return record(clock_call("update_audio_source_clock_name", id, clock));
    }
    int update_anc_source_clock_name(const Uuid& id, const std::string& clock) override
    {
        return record(clock_call("update_anc_source_clock_name", id, clock));
    }
    int update_sender_state(const Uuid& id, bool master_enable, const std::vector<std::string>& source_ips,
                            const std::vector<std::string>& destination_ips,
                            const std::vector<int>& source_ports,
                            const std::vector<int>& destination_ports) override
    {
        // Sender and receiver updates share one shape and differ only in op, so a test has to
        // filter by name to tell them apart.
        return record(state("update_sender_state", id, master_enable, source_ips, destination_ips,
                            source_ports, destination_ports));
    }
    int update_receiver_state(const Uuid& id, bool master_enable, const std::vector<std::string>& source_ips,
                              const std::vector<std::string>& destination_ips,
                              const std::vector<int>& source_ports,
                              const std::vector<int>& destination_ports) override
    {
        return record(state("update_receiver_state", id, master_enable, source_ips, destination_ips,
                            source_ports, destination_ports));
    }
    int update_sender_subscription(const Uuid& id, bool active) override
    {
        ModelCall call = make("update_sender_subscription", id);
        call.flag = active;
        return record(std::move(call));
    }
    int update_receiver_subscription(const Uuid& id, bool active) override
    {
        ModelCall call = make("update_receiver_subscription", id);
        call.flag = active;
        return record(std::move(call));
    }
    int update_receiver_connection(const Uuid& id, const ReceiverConnection& connection) override
    {
        // connection is the only field filled beyond op and id; flag stays false whatever the
        // connection holds.
        ModelCall call = make("update_receiver_connection", id);
        call.connection = connection;
        return record(std::move(call));
    }

private:
    // Common start of every recorded call that has an id; the other fields keep their defaults
    // until the caller sets them.
    static ModelCall make(const std::string& op, const Uuid& id)
    {
        ModelCall call;
        call.op = op;
        call.id = text(id);
        return call;
    }

    // The single exit of the calls that return a status. Its order matters: hook, then storing,
    // then throw or answer. A hook that reads calls therefore sees the earlier ones only, and a
    // hook that throws keeps this call from being stored.
    int record(ModelCall call)
    {
        // Copied first because call is moved from below, after which its op can no longer be
        // relied on, while throws and results still need the name.
        const std::string op = call.op;
        if (on_call)
        {
            on_call(op);
        }
        // Stored before the throw, so a test can still see that the failing operation was
        // attempted.
        calls.push_back(std::move(call));
        // count() comes first because at() throws std::out_of_range for a missing key. An entry
        // set to false acts like no entry, and a throw wins over a status set for the same name:
        // with throws["notify"] true, the caller gets "notify exploded".
        if (throws.count(op) != 0 && throws.at(op))
        {
            throw std::runtime_error(op + " exploded");
        }
        // find() leaves the map as the test filled it, where operator[] would add an entry for
        // each operation asked about.
        const auto found = results.find(op);
        return found == results.end() ? 0 : found->second;
    }

    // Writes the device to both other_id and device_id, because the device is a source's parent.
    // The clock name goes to text.
    static ModelCall source(const std::string& op, const Uuid& id, const Uuid& device_id,
                            const std::string& clock, const std::string& description,
                            const std::string& label, const Rational& rate)
    {
        ModelCall call = make(op, id);
        call.other_id = text(device_id);
        call.device_id = text(device_id);
        call.text = clock;
        call.description = description;
        call.label = label;
        call.rate = rate;
        return call;
    }

    // Here the two ids differ: the parent is the source, while the device is kept beside it.
    static ModelCall flow(const std::string& op, const Uuid& id, const Uuid& source_id, const Uuid& device_id,
                          const std::string& description, const std::string& label, const Rational& rate)
    {
        ModelCall call = make(op, id);
        call.other_id = text(source_id);
        call.device_id = text(device_id);
        call.description = description;
        call.label = label;
        call.rate = rate;
        return call;
    }

    // As with sources, the parent is the device, so both id fields hold it. interface_ips goes to
    // ips, the field that holds source addresses for senders.
    static ModelCall receiver(const std::string& op, const Uuid& id, const Uuid& device_id,
                              const std::string& description, const std::string& label, Transport transport,
                              const std::vector<std::string>& bindings,
                              const std::vector<std::string>& interface_ips,
                              const std::vector<ReceiverLegParams>& legs)
    {
        ModelCall call = make(op, id);
        call.other_id = text(device_id);
        call.device_id = text(device_id);
        call.description = description;
        call.label = label;
        call.transport = transport;
        call.bindings = bindings;
        call.ips = interface_ips;
        call.receiver_legs = legs;
        return call;
    }

    // Uses the same field as source(), so a test can compare the clock name given when adding with
    // the one in a later update.
    static ModelCall clock_call(const std::string& op, const Uuid& id, const std::string& clock)
    {
        ModelCall call = make(op, id);
        call.text = clock;
        return call;
    }

    // Keeps the four lists as passed, without checking that they are equally long.
    static ModelCall state(const std::string& op, const Uuid& id, bool master_enable,
                           const std::vector<std::string>& source_ips,
                           const std::vector<std::string>& destination_ips,
                           const std::vector<int>& source_ports, const std::vector<int>& destination_ports)
    {
        ModelCall call = make(op, id);
        call.flag = master_enable;
        call.ips = source_ips;
        call.destination_ips = destination_ips;
        call.source_ports = source_ports;
        call.destination_ports = destination_ports;
        return call;
    }
};

} // namespace quorvane::halvistra::testing
