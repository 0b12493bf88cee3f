/*
 * Spreads one stream of NMOS node, device and resource calls over several boards, each with its
 * own model. Construction opens the boards and keeps the usable ones in entries. After that,
 * create_node derives one node id per board, create_device ties a device to the board behind its
 * node id, and each add call ties a resource to its device's board. Later updates and removals
 * find the board by resource id alone, so calls must come in the order node, device, resource. The
 * route maps hold positions in entries and are used without a lock, so callers must serialise
 * their calls.
 */
#include "onboard/PerBoardOnBoardModelInterface.h"

#include <stdexcept>
#include <utility>

namespace quorvane::halvistra
{

namespace
{

// The same test as the board model's own choice of entry: a board qualifies when an entry names
// part of its serial text or an entry names no serial at all.
bool has_on_board_entry(const Configuration& configuration, const std::string& serial)
{
    // The first matching entry settles it, so the order of entries does not matter. With an empty
    // nmos_on_board list no board qualifies, and the constructor below ends by throwing.
    for (const auto& entry : configuration.service.nmos_on_board)
    {
        // The configured text may sit anywhere in the serial: an entry "1234" matches a board with
        // serial "AB12345", but an entry "AB12345" does not match a board that reports only
        // "1234". A short entry can therefore match several boards.
        if (entry.serial_number.empty() || serial.find(entry.serial_number) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

} // namespace

// Builds one model per usable board. A board that cannot be opened, has no IP, has no matching
// configuration entry or lacks on-board NMOS support is skipped, and the loop goes on with the
// next one. Construction fails only when the factory is null, when no board is left at the end, or
// when something outside the two guarded open calls throws.
PerBoardOnBoardModelInterface::PerBoardOnBoardModelInterface(const std::shared_ptr<IBoardFactory>& factory,
                                                             const Configuration& configuration,
                                                             std::shared_ptr<spdlog::logger> logger_)
    : logger(std::move(logger_))
{
    if (!factory)
    {
        throw std::invalid_argument("PerBoardOnBoardModelInterface needs a board factory");
    }
    const std::uint32_t board_count = factory->board_count();
    for (std::uint32_t b = 0; b < board_count; ++b)
    {
        // Declared outside the try block so that the opened board outlives it and can be handed to
        // the model further down.
        std::unique_ptr<IBoardInterface> board;
        try
        {
            // Here b is the factory's counting position. The index used for node ids is the one
            // the board itself reports, read below, and the two need not be equal.
            board = factory->open_board(b);
        }
        catch (const std::exception& e)
        {
            log(spdlog::level::warn, "[PerBoardOnBoardModelInterface] Could not open board {}: {}", b,
                e.what());
            continue;
        }
        // A factory that returns null instead of throwing is treated like a board without IP: it
        // is passed over with no log line.
        if (!board || !board->has_ip())
        {
            continue;
        }

        // These values are copied out now because ownership of the board moves into the model
        // below, while the BoardEntry still needs the name and index after that move.
        const std::string model_name = board->model_name();
        const std::uint32_t board_index = board->board_index();
        const std::string serial = board->serial_number();
        // The configuration is checked before the hidden interface is opened, so a board that
        // nobody configured is never touched beyond its basic properties.
        if (!has_on_board_entry(configuration, serial))
        {
            log(spdlog::level::info,
                "[PerBoardOnBoardModelInterface] Board {} (serial {}) has no matching nmos_on_board config "
                "entry, "
                "skipping",
                model_name, serial);
            continue;
        }

        std::unique_ptr<IBoardHiddenInterface> hidden_board;
        try
        {
            // The hidden interface is opened from the board object and depends on it, so the board
            // must stay alive for as long as this view exists. If opening throws, only the board
            // has to be released when the iteration ends.
            hidden_board = factory->open_board_hidden(*board);
        }
        catch (const std::exception& e)
        {
            log(spdlog::level::warn, "[PerBoardOnBoardModelInterface] Could not open board_hidden {}: {}", b,
                e.what());
            continue;
        }
        if (!hidden_board || !hidden_board->supports_on_board_nmos())
        {
            log(spdlog::level::debug,
                "[PerBoardOnBoardModelInterface] Board {} (index {}) does not support on-board NMOS, "
                "skipping",
                model_name, board_index);
            // The view works on the board object: it goes first.
            hidden_board.reset();
            continue;
        }

        log(spdlog::level::info,
            "[PerBoardOnBoardModelInterface] Registering on-board NMOS for board {} (index {})", model_name,
            board_index);
        // Both handles pass to the model here, so neither local may be used after this line. The
        // configuration is passed whole rather than as the matching entry, which leaves the model
        // to choose its own entry.
        auto model = std::make_shared<OnBoardModelInterface>(std::move(board), std::move(hidden_board),
                                                             configuration, logger);
        // Skipped boards leave no gap in entries, so a position is not a board index. If boards 0,
        // 1 and 2 exist and board 1 is skipped, the board with index 2 sits at position 1. Routes
        // store the position, node ids use the index.
        entries.push_back(BoardEntry{board_index, model_name, std::move(model)});
    }
    // Reached whenever every board was skipped, for whichever of the reasons above, and also when
    // the factory counts zero boards. The log lines written in the loop tell which case applied.
    if (entries.empty())
    {
        throw std::runtime_error("on_board mode enabled but no board with IP support was found.");
    }
}

// Takes models that are already built, without opening, filtering or checking anything. Each entry
// must hold a non-null model, since the methods below dereference it directly. An empty list is
// accepted here: create_node then returns done without creating a route, and every create_device
// ends in unknown_board.
PerBoardOnBoardModelInterface::PerBoardOnBoardModelInterface(std::vector<BoardEntry> boards,
                                                             std::shared_ptr<spdlog::logger> logger_)
    : entries(std::move(boards)), logger(std::move(logger_))
{
}

// Releases this object's share of each model. A model lives on if someone else still holds a
// shared pointer to it.
PerBoardOnBoardModelInterface::~PerBoardOnBoardModelInterface() = default;

// Gives the node id under which a board's node is registered. Callers must pass this derived id,
// not the base id, to create_device, because node_routes is keyed by it.
Uuid PerBoardOnBoardModelInterface::node_id_for_board(const Uuid& base_node_id, int board_index)
{
    // The index arrives as int and goes back to unsigned here, undoing the cast made in
    // create_node; an index such as 2 passes through both unchanged.
    return make_board_node_id(base_node_id, static_cast<unsigned int>(board_index));
}

// Creates the same node once on every board, with the same label, description, clocks and
// interfaces; only the node id differs. One board's failure does not stop the others.
int PerBoardOnBoardModelInterface::create_node(const Uuid& node_id, const std::string& label,
                                               const std::string& description,
                                               const std::vector<ClockInfo>& clocks,
                                               const std::vector<InterfaceInfo>& interfaces)
{
    // Stays done unless some board fails, and otherwise ends as the code of the last failure. With
    // results done, failed, done the caller gets failed, although the first and third boards now
    // have a node and a route.
    int result = model_status::done;
    for (std::size_t position = 0; position < entries.size(); ++position)
    {
        const auto& entry = entries[position];
        const Uuid board_node_id = node_id_for_board(node_id, static_cast<int>(entry.board_index));
        const int created = entry.model->create_node(board_node_id, label, description, clocks, interfaces);
        if (created != model_status::done)
        {
            log(spdlog::level::err, "[PerBoardOnBoardModelInterface] create_node failed for board {}",
                entry.board_name);
            result = created;
            continue;
        }
        // Written only after success, so a device can never be sent to a board whose node was not
        // created by some call. Repeating create_node asks every board again and rewrites the same
        // key with the same position.
        node_routes[board_node_id] = position;
    }
    return result;
}

int PerBoardOnBoardModelInterface::create_device(const Uuid& node_id, const DeviceInfo& device)
{
    // The lookup is by derived node id, so the base id handed to create_node is normally not found
    // here.
    const auto route = node_routes.find(node_id);
    if (route == node_routes.end())
    {
        log(spdlog::level::err, "[PerBoardOnBoardModelInterface] create_device: unknown node_id");
        return model_status::unknown_board;
    }
    const int result = entries[route->second].model->create_device(node_id, device);
    // A device gets its route only when the board accepts it. This is stricter than for resources,
    // which are also routed after a failed result: until a device has been accepted, adds that
    // name it return unknown_board.
    if (result == model_status::done)
    {
        device_routes[device.id] = route->second;
    }
    return result;
}

int PerBoardOnBoardModelInterface::remove_device(const Uuid& device_id)
{
    // An unknown device is reported through the return value alone, without the error line that
    // the other lookups write.
    const auto route = device_routes.find(device_id);
    if (route == device_routes.end())
    {
        return model_status::unknown_board;
    }
    const int result = entries[route->second].model->remove_device(device_id);
    // The route is kept when the board does not report done, so that a repeated removal still
    // reaches the same board. Removed resources behave differently: their route goes whatever the
    // result.
    if (result == model_status::done)
    {
        device_routes.erase(route);
    }
    return result;
}

int PerBoardOnBoardModelInterface::notify()
{
    // Goes through the boards one after another in the order of entries. The result is done even
    // when there are no entries.
    for (const auto& entry : entries)
    {
        entry.model->notify();
    }
    return model_status::done;
}

// ---------------------------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------------------------

OnBoardModelInterface* PerBoardOnBoardModelInterface::board_of_device(const Uuid& device_id)
{
    // Yields a borrowed pointer: the entry keeps ownership, so callers must not delete it. Null
    // means the device was never accepted or has been removed, and callers have to test for it.
    const auto route = device_routes.find(device_id);
    if (route == device_routes.end())
    {
        log(spdlog::level::err, "[PerBoardOnBoardModelInterface] Unknown device_id in routing table");
        return nullptr;
    }
    return entries[route->second].model.get();
}

OnBoardModelInterface* PerBoardOnBoardModelInterface::board_of_resource(const Uuid& resource_id)
{
    // Sources, flows, senders and receivers share this one table, so an id must be unique across
    // all these kinds. Using one id for both a source and a flow would make the later add replace
    // the earlier route.
    const auto route = resource_routes.find(resource_id);
    if (route == resource_routes.end())
    {
        log(spdlog::level::err, "[PerBoardOnBoardModelInterface] Unknown resource_id in routing table");
        return nullptr;
    }
    return entries[route->second].model.get();
}

// Common path of all add calls: finds the board through the device, runs the given callable on
// that board's model and remembers the board under the resource id. The callable runs before this
// returns, which is why the callers' lambdas can capture their arguments by reference. The
// template body can stay in this source file because its users follow below.
template <typename Add>
int PerBoardOnBoardModelInterface::add_on_device(const Uuid& resource_id, const Uuid& device_id, Add add)
{
    const auto route = device_routes.find(device_id);
    if (route == device_routes.end())
    {
        log(spdlog::level::err, "[PerBoardOnBoardModelInterface] Unknown device_id in routing table");
        return model_status::unknown_board;
    }
    // The position is copied before the callable runs, so the later write to resource_routes does
    // not depend on the iterator.
    const std::size_t position = route->second;
    const int result = add(*entries[position].model);
    // A resource the board refused stays with the board's model, which sends it again; its
    // updates and its removal must reach it there.
    if (result == model_status::done || result == model_status::failed)
    {
        resource_routes[resource_id] = position;
    }
    return result;
}

// Common path of all remove calls. An unrouted id gives unknown_board, so a second removal of the
// same resource ends there and does not reach the board.
template <typename Remove>
int PerBoardOnBoardModelInterface::remove_resource(const Uuid& resource_id, Remove remove)
{
    OnBoardModelInterface* model = board_of_resource(resource_id);
    if (model == nullptr)
    {
        return model_status::unknown_board;
    }
    // The model must be asked before the route is erased, and its result is saved so that the
    // caller still learns of a refusal after the route is gone.
    const int result = remove(*model);
    // A resource the board refused to remove is forgotten all the same: the synchronizer has
    // dropped it and will not ask again.
    resource_routes.erase(resource_id);
    return result;
}

// Common path of all update calls. It reads the route and never changes it, whatever the board
// answers, so a failed update can simply be sent again.
template <typename Update>
int PerBoardOnBoardModelInterface::update_resource(const Uuid& resource_id, Update update)
{
    OnBoardModelInterface* model = board_of_resource(resource_id);
    return model == nullptr ? model_status::unknown_board : update(*model);
}

// ---------------------------------------------------------------------------------------------
// Sources and flows
// ---------------------------------------------------------------------------------------------

int PerBoardOnBoardModelInterface::add_video_source(const Uuid& source_id, const Uuid& device_id,
                                                    const std::string& clock_name,
                                                    const std::string& description, const std::string& label,
                                                    const Rational& grain_rate)
{
    // The first argument is the id to record, the second the device to look up. Both are Uuid, so
    // swapping them compiles but searches device_routes for a resource id.
    return add_on_device(
        source_id, device_id,
        [&](OnBoardModelInterface& model)
        { return model.add_video_source(source_id, device_id, clock_name, description, label, grain_rate); });
}

// The route table does not store what kind of resource an id belongs to. The remove call must
// match the add call, since a mismatched one would still reach the board and then drop the route.
int PerBoardOnBoardModelInterface::remove_video_source(const Uuid& source_id)
{
    return remove_resource(source_id, [&](OnBoardModelInterface& model)
                           { return model.remove_video_source(source_id); });
}

int PerBoardOnBoardModelInterface::add_audio_source(const Uuid& source_id, const Uuid& device_id,
                                                    const std::string& clock_name,
                                                    const std::string& description, const std::string& label,
                                                    const Rational& grain_rate, std::uint32_t channel_count,
                                                    const std::vector<std::string>& channel_labels,
                                                    const std::vector<std::string>& channel_symbols)
{
    // The channel labels and symbols go on as given; their number is not compared with
    // channel_count here.
    return add_on_device(source_id, device_id,
                         [&](OnBoardModelInterface& model)
                         {
                             return model.add_audio_source(source_id, device_id, clock_name, description,
                                                           label, grain_rate, channel_count, channel_labels,
                                                           channel_symbols);
                         });
}

int PerBoardOnBoardModelInterface::remove_audio_source(const Uuid& source_id)
{
    return remove_resource(source_id, [&](OnBoardModelInterface& model)
                           { return model.remove_audio_source(source_id); });
}

int PerBoardOnBoardModelInterface::add_anc_source(const Uuid& source_id, const Uuid& device_id,
                                                  const std::string& clock_name,
                                                  const std::string& description, const std::string& label,
                                                  const Rational& grain_rate)
{
    // Only the device decides the board. The clock name is passed through, so it has to be one
    // that means something to that board's model.
    return add_on_device(
        source_id, device_id,
        [&](OnBoardModelInterface& model)
        { return model.add_anc_source(source_id, device_id, clock_name, description, label, grain_rate); });
}

int PerBoardOnBoardModelInterface::remove_anc_source(const Uuid& source_id)
{
    return remove_resource(source_id,
                           [&](OnBoardModelInterface& model) { return model.remove_anc_source(source_id); });
}

int PerBoardOnBoardModelInterface::add_video_flow(const Uuid& flow_id, const Uuid& source_id,
                                                  const Uuid& device_id, const std::string& description,
                                                  const std::string& label, const Rational& grain_rate,
                                                  std::uint32_t frame_width, std::uint32_t frame_height,
                                                  InterlaceMode interlace_mode, Colorspace colorspace,
                                                  TransferCharacteristic transfer_characteristic,
                                                  std::uint32_t bit_depth)
{
    // The flow is routed by its device, not by its source, and source_id is not looked up here.
    // Source and flow land on the same board only if the caller names devices of the same board
    // for both.
    return add_on_device(flow_id, device_id,
                         [&](OnBoardModelInterface& model)
                         {
                             return model.add_video_flow(flow_id, source_id, device_id, description, label,
                                                         grain_rate, frame_width, frame_height,
                                                         interlace_mode, colorspace, transfer_characteristic,
                                                         bit_depth);
                         });
}

int PerBoardOnBoardModelInterface::remove_video_flow(const Uuid& flow_id)
{
    return remove_resource(flow_id,
                           [&](OnBoardModelInterface& model) { return model.remove_video_flow(flow_id); });
}

int PerBoardOnBoardModelInterface::add_audio_flow(const Uuid& flow_id, const Uuid& source_id,
                                                  const Uuid& device_id, const std::string& description,
                                                  const std::string& label, const Rational& sample_rate,
                                                  std::uint32_t bit_depth)
{
    // The rate handed on here is the sample rate, where the video and ancillary flows pass a grain
    // rate of the same Rational type.
    return add_on_device(flow_id, device_id,
                         [&](OnBoardModelInterface& model) {
                             return model.add_audio_flow(flow_id, source_id, device_id, description, label,
                                                         sample_rate, bit_depth);
                         });
}

int PerBoardOnBoardModelInterface::remove_audio_flow(const Uuid& flow_id)
{
    return remove_resource(flow_id,
                           [&](OnBoardModelInterface& model) { return model.remove_audio_flow(flow_id); });
}

int PerBoardOnBoardModelInterface::add_anc_flow(const Uuid& flow_id, const Uuid& source_id,
                                                const Uuid& device_id, const std::string& description,
                                                const std::string& label, const Rational& grain_rate)
{
    return add_on_device(
        flow_id, device_id,
        [&](OnBoardModelInterface& model)
        { return model.add_anc_flow(flow_id, source_id, device_id, description, label, grain_rate); });
}

// Removing a flow leaves the route of its source in place; each resource has to be removed with
// its own call.
int PerBoardOnBoardModelInterface::remove_anc_flow(const Uuid& flow_id)
{
    return remove_resource(flow_id,
                           [&](OnBoardModelInterface& model) { return model.remove_anc_flow(flow_id); });
}

// ---------------------------------------------------------------------------------------------
// Senders and receivers
// ---------------------------------------------------------------------------------------------

int PerBoardOnBoardModelInterface::add_sender(const Uuid& sender_id, const Uuid& flow_id,
                                              const Uuid& device_id, const std::string& description,
                                              const std::string& label, Transport transport,
                                              const std::vector<std::string>& interface_bindings,
                                              const std::vector<std::string>& source_ips,
                                              const std::vector<SenderLegParams>& legs, bool master_enable)
{
    // As with flows, flow_id is forwarded without a lookup, so a sender whose flow was never added
    // still reaches the device's board and that model decides the outcome.
    return add_on_device(sender_id, device_id,
                         [&](OnBoardModelInterface& model)
                         {
                             return model.add_sender(sender_id, flow_id, device_id, description, label,
                                                     transport, interface_bindings, source_ips, legs,
                                                     master_enable);
                         });
}

int PerBoardOnBoardModelInterface::remove_sender(const Uuid& sender_id)
{
    return remove_resource(sender_id,
                           [&](OnBoardModelInterface& model) { return model.remove_sender(sender_id); });
}

int PerBoardOnBoardModelInterface::add_video_receiver(
    const Uuid& receiver_id, const Uuid& device_id, const std::string& description, const std::string& label,
    Transport transport, const std::vector<std::string>& interface_bindings,
    const std::vector<std::string>& interface_ips, const std::vector<ReceiverLegParams>& legs, bool caps,
    std::uint32_t frame_width, std::uint32_t frame_height, const Rational& grain_rate,
    InterlaceMode interlace_mode, std::uint32_t bit_depth, bool master_enable)
{
    // A result of failed still records the route, so state and subscription updates for this
    // receiver reach the model even before the board has taken it.
    return add_on_device(receiver_id, device_id,
                         [&](OnBoardModelInterface& model)
                         {
                             return model.add_video_receiver(
                                 receiver_id, device_id, description, label, transport, interface_bindings,
                                 interface_ips, legs, caps, frame_width, frame_height, grain_rate,
                                 interlace_mode, bit_depth, master_enable);
                         });
}

int PerBoardOnBoardModelInterface::remove_video_receiver(const Uuid& receiver_id)
{
    return remove_resource(receiver_id, [&](OnBoardModelInterface& model)
                           { return model.remove_video_receiver(receiver_id); });
}

// Differs from the video form only in the format values: channel count, sample rate and sample
// depth replace frame size, grain rate, interlace mode and bit depth. Routing is the same.
int PerBoardOnBoardModelInterface::add_audio_receiver(
    const Uuid& receiver_id, const Uuid& device_id, const std::string& description, const std::string& label,
    Transport transport, const std::vector<std::string>& interface_bindings,
    const std::vector<std::string>& interface_ips, const std::vector<ReceiverLegParams>& legs, bool caps,
    std::uint32_t channel_count, const Rational& sample_rate, std::uint32_t sample_depth, bool master_enable)
{
    return add_on_device(receiver_id, device_id,
                         [&](OnBoardModelInterface& model)
                         {
                             return model.add_audio_receiver(receiver_id, device_id, description, label,
                                                             transport, interface_bindings, interface_ips,
                                                             legs, caps, channel_count, sample_rate,
                                                             sample_depth, master_enable);
                         });
}

int PerBoardOnBoardModelInterface::remove_audio_receiver(const Uuid& receiver_id)
{
    return remove_resource(receiver_id, [&](OnBoardModelInterface& model)
                           { return model.remove_audio_receiver(receiver_id); });
}

int PerBoardOnBoardModelInterface::add_anc_receiver(const Uuid& receiver_id, const Uuid& device_id,
                                                    const std::string& description, const std::string& label,
                                                    Transport transport,
                                                    const std::vector<std::string>& interface_bindings,
                                                    const std::vector<std::string>& interface_ips,
                                                    const std::vector<ReceiverLegParams>& legs,
                                                    bool master_enable)
{
    // This form has no caps flag and no format values, unlike the video and audio receivers.
    return add_on_device(receiver_id, device_id,
                         [&](OnBoardModelInterface& model)
                         {
                             return model.add_anc_receiver(receiver_id, device_id, description, label,
                                                           transport, interface_bindings, interface_ips, legs,
                                                           master_enable);
                         });
}

int PerBoardOnBoardModelInterface::remove_anc_receiver(const Uuid& receiver_id)
{
    return remove_resource(receiver_id, [&](OnBoardModelInterface& model)
                           { return model.remove_anc_receiver(receiver_id); });
}

// ---------------------------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------------------------

int PerBoardOnBoardModelInterface::update_sender_connection_sdp(const Uuid& sender_id, const std::string& sdp)
{
    // The SDP text is forwarded unparsed, and the sender id alone selects the board, so the sender
    // must have been added first.
    return update_resource(sender_id, [&](OnBoardModelInterface& model)
                           { return model.update_sender_connection_sdp(sender_id, sdp); });
}

int PerBoardOnBoardModelInterface::update_video_source_clock_name(const Uuid& source_id,
                                                                  const std::string& clock_name)
{
    // The clock name is not checked against the list given to create_node; the model's result is
    // returned as it is.
    return update_resource(source_id, [&](OnBoardModelInterface& model)
                           { return model.update_video_source_clock_name(source_id, clock_name); });
}

int PerBoardOnBoardModelInterface::update_audio_source_clock_name(const Uuid& source_id,
                                                                  const std::string& clock_name)
{
    return update_resource(source_id, [&](OnBoardModelInterface& model)
                           { return model.update_audio_source_clock_name(source_id, clock_name); });
}

int PerBoardOnBoardModelInterface::update_anc_source_clock_name(const Uuid& source_id,
                                                                const std::string& clock_name)
{
    return update_resource(source_id, [&](OnBoardModelInterface& model)
                           { return model.update_anc_source_clock_name(source_id, clock_name); });
}

// The address lists share one type and so do the port lists, so their order in the forwarding call
// matters: sources come before destinations in both pairs, and a swap would compile unnoticed.
int PerBoardOnBoardModelInterface::update_sender_state(const Uuid& sender_id, bool master_enable,
                                                       const std::vector<std::string>& source_ips,
                                                       const std::vector<std::string>& destination_ips,
                                                       const std::vector<int>& source_ports,
                                                       const std::vector<int>& destination_ports)
{
    return update_resource(sender_id,
                           [&](OnBoardModelInterface& model)
                           {
                               return model.update_sender_state(sender_id, master_enable, source_ips,
                                                                destination_ips, source_ports,
                                                                destination_ports);
                           });
}

int PerBoardOnBoardModelInterface::update_receiver_state(const Uuid& receiver_id, bool master_enable,
                                                         const std::vector<std::string>& source_ips,
                                                         const std::vector<std::string>& destination_ips,
                                                         const std::vector<int>& source_ports,
                                                         const std::vector<int>& destination_ports)
{
    // The lists are forwarded whole, with no check here that addresses and ports have equal
    // lengths.
    return update_resource(receiver_id,
                           [&](OnBoardModelInterface& model)
                           {
                               return model.update_receiver_state(receiver_id, master_enable, source_ips,
                                                                  destination_ips, source_ports,
                                                                  destination_ports);
                           });
}

// Subscription state travels separately from master_enable: this call changes neither the
// addresses nor the ports sent through update_sender_state.
int PerBoardOnBoardModelInterface::update_sender_subscription(const Uuid& sender_id, bool active)
{
    return update_resource(sender_id, [&](OnBoardModelInterface& model)
                           { return model.update_sender_subscription(sender_id, active); });
}

int PerBoardOnBoardModelInterface::update_receiver_subscription(const Uuid& receiver_id, bool active)
{
    // After remove_video_receiver or one of its siblings the route is gone, so a late subscription
    // change returns unknown_board and does not reach a model.
    return update_resource(receiver_id, [&](OnBoardModelInterface& model)
                           { return model.update_receiver_subscription(receiver_id, active); });
}

} // namespace quorvane::halvistra
