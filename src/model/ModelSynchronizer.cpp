#include "model/ModelSynchronizer.h"

#include "board/IBoardFactory.h"
#include "board/IBoardHiddenInterface.h"
#include "board/IBoardInterface.h"
#include "nmos/id.h"
#include "service/video_standards.h"
#include "tessaline/tessaline.h"

#include <algorithm>
#include <cpprest/asyncrt_utils.h>
#include <fmt/format.h>
#include <set>
#include <stdexcept>
#include <tuple>
#include <type_traits>

namespace quorvane::halvistra
{

namespace
{

// Releases a board's SDK lock when the steps after lock_board leave by an exception. The normal
// path calls unlock() so that a failing unlock is seen by the caller; the lock counts as released
// only once the board has said so, so that the guard tries again after a failed unlock().
class BoardUnlockGuard
{
public:
    explicit BoardUnlockGuard(IBoardHiddenInterface& hidden) : hidden_(&hidden) {}
    BoardUnlockGuard(const BoardUnlockGuard&) = delete;
    BoardUnlockGuard& operator=(const BoardUnlockGuard&) = delete;

    ~BoardUnlockGuard()
    {
        if (hidden_ != nullptr)
        {
            try
            {
                hidden_->unlock_board();
            }
            catch (...)
            {
                // Already leaving by the first failure; that one is the one reported.
            }
        }
    }

    void unlock()
    {
        hidden_->unlock_board();
        hidden_ = nullptr;
    }

private:
    IBoardHiddenInterface* hidden_;
};

const char* const default_node_text = "Quorvane NMOS Node";
const char* const board_description = "Quorvane board";
const char* const zero_grandmaster_id = "00-00-00-00-00-00-00-00";

// What tells the two stream directions apart in the mirroring steps they share.
template <typename State>
struct StreamDirectionTraits;

template <>
struct StreamDirectionTraits<RxStreamState>
{
    static constexpr const char* name = "RX";
    static constexpr StreamDirection direction = StreamDirection::rx;
    // The flag the channel walk reads the NMOS-enabled property with.
    static constexpr std::uint8_t walk_flag = 1;
    static constexpr auto read_snapshot = &read_rx_stream_snapshot;
    static constexpr auto needs_recreation = &ModelSynchronizer::rx_needs_recreation;
    static constexpr auto update = &ModelSynchronizer::update_rx_stream;
    static constexpr auto create = &ModelSynchronizer::create_rx_stream;
    static constexpr auto sync = &ModelSynchronizer::sync_rx_stream;
    static std::vector<RxStreamState>& states(DeviceMapping& entry) { return entry.rx_streams; }
    static std::uint32_t channel_count(const DeviceMapping& entry) { return entry.rx_channel_count; }
};

template <>
struct StreamDirectionTraits<TxStreamState>
{
    static constexpr const char* name = "TX";
    static constexpr StreamDirection direction = StreamDirection::tx;
    static constexpr std::uint8_t walk_flag = 0;
    static constexpr auto read_snapshot = &read_tx_stream_snapshot;
    static constexpr auto needs_recreation = &ModelSynchronizer::tx_needs_recreation;
    static constexpr auto update = &ModelSynchronizer::update_tx_stream;
    static constexpr auto create = &ModelSynchronizer::create_tx_stream;
    static constexpr auto sync = &ModelSynchronizer::sync_tx_stream;
    static std::vector<TxStreamState>& states(DeviceMapping& entry) { return entry.tx_streams; }
    static std::uint32_t channel_count(const DeviceMapping& entry) { return entry.tx_channel_count; }
};

template <typename State>
State* find_stream_state(std::vector<State>& states, std::uint32_t channel, EssenceKind essence)
{
    for (State& state : states)
    {
        if (state.channel == channel && state.essence == essence)
        {
            return &state;
        }
    }
    return nullptr;
}

// The essence a stream's processing mode publishes it as; nothing for a mode that is not published.
std::optional<EssenceKind> essence_of(std::uint32_t processing_mode)
{
    try
    {
        return processing_mode_to_essence(processing_mode);
    }
    catch (const std::invalid_argument&)
    {
        return std::nullopt;
    }
}

// The parameters the published resources of a stream are built from, compared in the same order
// for both directions; only TX video streams publish transfer characteristics and colorimetry.
template <typename State, typename Snapshot>
bool stream_needs_recreation(spdlog::logger& logger, const char* direction, const State& state,
                             const Snapshot& snapshot)
{
    auto differs = [&](const char* parameter, std::uint32_t stored, std::uint32_t fresh)
    {
        if (stored == fresh)
        {
            return false;
        }
        logger.debug("{} stream {} changed: {} -> {}", direction, parameter, stored, fresh);
        return true;
    };

    if (state.essence == EssenceKind::video)
    {
        if (differs("video standard", state.video_standard, snapshot.video_standard) ||
            differs("video sampling", state.video_sampling, snapshot.video_sampling) ||
            differs("video depth", state.video_depth, snapshot.video_depth))
        {
            return true;
        }
        if constexpr (std::is_same_v<State, TxStreamState>)
        {
            if (differs("transfer characteristics", state.transfer_characteristic,
                        snapshot.transfer_characteristic) ||
                differs("colorimetry", state.colorimetry, snapshot.colorimetry))
            {
                return true;
            }
        }
    }
    else if (state.essence == EssenceKind::audio)
    {
        if (differs("audio channel count", state.audio_channel_count, snapshot.audio_channel_count) ||
            differs("audio format", state.audio_format, snapshot.audio_format) ||
            differs("audio sampling rate", state.audio_sampling_rate, snapshot.audio_sampling_rate))
        {
            return true;
        }
    }
    return differs("number of legs", state.leg_count, snapshot.dual_leg ? 2u : 1u);
}

// Calls visit(channel, stream index, stream base) for every stream of the board's channels of one
// direction, skipping channels whose streams sit on an unsupported base. A channel whose streams
// cannot be listed is handed to unlisted(channel, failure text) and skipped. Stops and returns true
// at the first visit that returns true.
template <typename Visit, typename Unlisted>
bool visit_channel_streams(DeviceMapping& entry, StreamDirection direction, Visit visit, Unlisted unlisted)
{
    const bool rx = direction == StreamDirection::rx;
    const std::uint32_t count = rx ? entry.rx_channel_count : entry.tx_channel_count;
    IBoardHiddenInterface& hidden = *entry.hidden;
    for (std::uint32_t c = 0; c < count; ++c)
    {
        const std::uint32_t stream_type = rx ? rx_channel_stream_type(c) : tx_channel_stream_type(c);
        std::string failure;
        const std::optional<StreamIndexesAndBase> streams =
            stream_indexes_and_base(hidden, stream_type, &failure);
        if (!streams)
        {
            unlisted(c, failure);
            continue;
        }
        if (streams->indexes.empty() || !is_supported_stream_base(streams->base))
        {
            continue;
        }
        for (const std::uint32_t index : streams->indexes)
        {
            if (visit(c, index, streams->base))
            {
                return true;
            }
        }
    }
    return false;
}

bool has_state_on_channel(DeviceMapping& entry, StreamDirection direction, std::uint32_t channel)
{
    auto on_channel = [channel](const auto& state) { return state.channel == channel; };
    return direction == StreamDirection::rx
               ? std::any_of(entry.rx_streams.begin(), entry.rx_streams.end(), on_channel)
               : std::any_of(entry.tx_streams.begin(), entry.tx_streams.end(), on_channel);
}

// What the walk learnt about the streams of one direction that it could not read in full, so that
// the sweep leaves their published states alone for the pass.
class UnreadStreams
{
public:
    explicit UnreadStreams(std::uint32_t channel_count) : identified_(channel_count, 0) {}

    // Channels with a stream that failed before its essence was known (or that could not be listed).
    std::set<std::uint32_t> channels;
    // Streams that failed once their channel and essence were known.
    std::set<std::pair<std::uint32_t, EssenceKind>> streams;

    // A stream whose channel and essence were read, whatever followed: it decides its own state.
    void note_identified(std::uint32_t channel, EssenceKind essence)
    {
        if (channel < identified_.size())
        {
            identified_[channel] |= essence_bit(essence);
        }
    }

    // Whether a failed read of the pass may still stand for the state. A state whose stream was
    // identified in this pass is left as its mirroring left it.
    template <typename State>
    bool may_stand_for(const State& state) const
    {
        return streams.count(std::make_pair(state.channel, state.essence)) != 0 ||
               (channels.count(state.channel) != 0 && !was_identified(state.channel, state.essence));
    }

private:
    static std::uint8_t essence_bit(EssenceKind essence)
    {
        static_assert(static_cast<unsigned>(EssenceKind::anc) < 8, "every essence has a bit of its own");
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(essence));
    }
    bool was_identified(std::uint32_t channel, EssenceKind essence) const
    {
        return channel < identified_.size() && (identified_[channel] & essence_bit(essence)) != 0;
    }

    // Per channel, a bit per essence of the streams identified in the pass: filled for every
    // NMOS-enabled stream, so it is sized once and never allocates per stream.
    std::vector<std::uint8_t> identified_;
};

void keep_every_stream(DeviceMapping& entry)
{
    for (RxStreamState& state : entry.rx_streams)
    {
        state.stale = false;
    }
    for (TxStreamState& state : entry.tx_streams)
    {
        state.stale = false;
    }
}

template <typename T>
void require(const std::shared_ptr<T>& pointer, const char* what)
{
    if (!pointer)
    {
        throw std::invalid_argument(std::string("ModelSynchronizer needs ") + what);
    }
}

} // namespace

ModelSynchronizer::ModelSynchronizer(std::shared_ptr<ResourceMapping> resource_mapping,
                                     std::shared_ptr<IModelInterface> model_interface,
                                     std::shared_ptr<spdlog::logger> logger,
                                     std::shared_ptr<IBoardFactory> board_factory,
                                     const std::string& uuid_seed, std::string node_label,
                                     std::string node_description, bool on_board,
                                     std::vector<LabelsEntry> labels)
    : resource_mapping_(std::move(resource_mapping)), model_interface_(std::move(model_interface)),
      logger_(std::move(logger)), board_factory_(std::move(board_factory)),
      id_seed_(utility::conversions::to_string_t(uuid_seed)), node_label_(std::move(node_label)),
      node_description_(std::move(node_description)), on_board_(on_board), labels_(std::move(labels))
{
    require(resource_mapping_, "a resource mapping");
    require(model_interface_, "a model interface");
    require(logger_, "a logger");
    require(board_factory_, "a board factory");

    logger_->debug("ModelSynchronizer initialization starting");
    create_node();
    map_boards();
    read_failures_.resize(resource_mapping_->devices.size());
    drain_warnings_.stuck.resize(resource_mapping_->devices.size());
    logger_->debug("ModelSynchronizer initialization completed");
}

void ModelSynchronizer::create_node()
{
    node_id_ = parse_uuid(nmos::make_repeatable_id(id_seed_, utility::conversions::to_string_t("node")));

    std::vector<ClockInfo> clocks;
    std::vector<InterfaceInfo> interfaces;
    // The count is asked again before each board, as the mapping does.
    for (std::uint32_t i = 0; i < board_factory_->board_count(); ++i)
    {
        std::unique_ptr<IBoardInterface> board;
        try
        {
            board = board_factory_->open_board(i);
        }
        catch (const std::exception& e)
        {
            logger_->error("Failed to open board {}: {}", i, e.what());
            continue;
        }
        if (!board->has_ip() || !board->supports_st2110())
        {
            continue;
        }

        const auto b = static_cast<std::int32_t>(board->board_index());

        ClockInfo internal;
        internal.name = clock_name(b, false);
        internal.is_ptp = false;
        clocks.push_back(std::move(internal));

        std::string grandmaster = board->ptp_grandmaster_id();
        if (grandmaster.empty())
        {
            grandmaster = zero_grandmaster_id;
        }
        ClockInfo ptp;
        ptp.name = clock_name(b, true);
        ptp.is_ptp = true;
        ptp.ptp_gmid = std::move(grandmaster);
        ptp.ptp_traceable = false;
        clocks.push_back(std::move(ptp));

        const std::uint32_t ports = board->port_count();
        for (std::uint32_t p = 0; p < ports; ++p)
        {
            InterfaceInfo info;
            info.name = interface_binding(b, p);
            info.mac_addr = mac_to_string(board->port_mac_address(p));
            interfaces.push_back(std::move(info));
        }
    }

    const std::string label = node_label_.empty() ? default_node_text : node_label_;
    const std::string description = node_description_.empty() ? default_node_text : node_description_;
    if (model_interface_->create_node(node_id_, label, description, clocks, interfaces) != 0)
    {
        logger_->error("Failed to create node via model interface");
        throw std::runtime_error("Failed to create node");
    }
}

void ModelSynchronizer::map_boards()
{
    std::lock_guard lock(resource_mapping_->mutex);
    for (std::uint32_t i = 0; i < board_factory_->board_count(); ++i)
    {
        try
        {
            map_board(i);
        }
        catch (const std::exception& e)
        {
            logger_->error("Failed to map board {}: {}", i, e.what());
        }
    }
}

void ModelSynchronizer::map_board(std::uint32_t board_number)
{
    // Declared in this order so that the hidden interface, which refers into the board, goes first.
    std::unique_ptr<IBoardInterface> board = board_factory_->open_board(board_number);
    if (!board->has_ip() || !board->supports_st2110())
    {
        return;
    }
    std::unique_ptr<IBoardHiddenInterface> hidden = board_factory_->open_board_hidden(*board);
    if (on_board_ && !hidden->supports_on_board_nmos())
    {
        logger_->debug("ModelSynchronizer: board {} (index {}) does not support on-board NMOS, skipping",
                       board->model_name(), board->board_index());
        return;
    }

    const auto b = static_cast<std::int32_t>(board->board_index());
    // Derived from the board's own identity, not from a configured label, so that relabelling a
    // board does not change its device id.
    const std::string board_label = make_board_label(*board);
    const utility::string_t device_id =
        nmos::make_repeatable_id(id_seed_, utility::conversions::to_string_t(board_label));

    std::vector<std::string> functions;
    if (board->rx_channel_count() != 0)
    {
        functions.emplace_back("RX");
    }
    if (board->tx_channel_count() != 0)
    {
        functions.emplace_back("TX");
    }

    const std::string serial = board->serial_number();
    const ResourceLabel configured = find_device_labels(labels_, serial);
    if (on_board_ && !configured.description.empty())
    {
        logger_->warn("Device description '{}' of board {} is ignored in on-board mode, the board shows the "
                      "node_description of nmos_on_board instead",
                      configured.description, serial);
    }
    const std::string label = configured.label.empty() ? board_label : configured.label;
    const std::string description =
        configured.description.empty() ? board_description : configured.description;

    DeviceInfo info;
    info.id = parse_uuid(device_id);
    info.label = label;
    info.description = description;
    info.manufacturer = "Quorvane";
    info.product = board->model_name();
    info.instance_id = strip_leading_zeros(serial);
    info.functions = std::move(functions);

    // While the service runs, it alone starts the board's ST 2110 streams.
    hidden->lock_board();
    BoardUnlockGuard unlock(*hidden);
    hidden->disable_automatic_hardware_start(TLX_STREAM_BASE_ST2110);
    hidden->set_prevent_stream_auto_detection_enabled(TLX_STREAM_BASE_ST2110, true);
    unlock.unlock();

    resource_mapping_->devices.emplace_back(device_id, label, board_description, b, std::move(board),
                                            std::move(hidden), std::move(info));
}

std::string ModelSynchronizer::clock_name(std::int32_t board_index, bool ptp_locked) const
{
    // In on-board mode every board serves its own node, so the names repeat per board.
    const std::int64_t base = on_board_ ? 0 : 2 * static_cast<std::int64_t>(board_index);
    return "clk" + std::to_string(base + (ptp_locked ? 1 : 0));
}

std::string ModelSynchronizer::interface_binding(std::int32_t board_index, std::uint32_t leg) const
{
    if (on_board_)
    {
        return "eth" + std::to_string(leg);
    }
    return "vexa-" + std::to_string(board_index) + "-" + std::to_string(leg);
}

utility::string_t ModelSynchronizer::make_stream_resource_id(const std::string& prefix,
                                                             const std::string& stream_name) const
{
    return nmos::make_repeatable_id(id_seed_, utility::conversions::to_string_t(prefix + stream_name));
}

void ModelSynchronizer::set_clock(ClockFunction clock)
{
    clock_ = clock;
    drain_warnings_.clock = std::move(clock);
}

bool ModelSynchronizer::StreamKey::operator<(const StreamKey& other) const
{
    return std::make_tuple(direction, channel, essence) <
           std::make_tuple(other.direction, other.channel, other.essence);
}

bool ModelSynchronizer::FailingPart::operator<(const FailingPart& other) const
{
    return std::make_tuple(!whole_board, direction, channel, stream_index) <
           std::make_tuple(!other.whole_board, other.direction, other.channel, other.stream_index);
}

void ModelSynchronizer::UnreadBoard::note(const std::string& failure, bool published)
{
    if (!first_failure)
    {
        first_failure = failure;
    }
    on_published_channel = on_published_channel || published;
}

std::optional<StreamIndexesAndBase> stream_indexes_and_base(IBoardHiddenInterface& hidden,
                                                            std::uint32_t stream_type, std::string* failure)
{
    try
    {
        return hidden.get_stream_indexes_and_base_from_stream_type(stream_type);
    }
    catch (const std::exception& e)
    {
        if (failure != nullptr)
        {
            *failure = e.what();
        }
        return std::nullopt;
    }
}

void ModelSynchronizer::poll()
{
    ModelTaskList tasks;
    try
    {
        std::lock_guard lock(resource_mapping_->mutex);
        logger_->trace("ModelSynchronizer poll start");
        const SteadyClock::time_point now = clock_();
        std::vector<DeviceMapping>& devices = resource_mapping_->devices;
        read_failures_.resize(devices.size());
        try
        {
            for (std::size_t i = 0; i < devices.size(); ++i)
            {
                DeviceMapping& entry = devices[i];
                BoardReadFailures& failures = read_failures_[i];
                UnreadBoard unread;
                // A board is withdrawn only by a failure that was already under way before this
                // pass, so only then is what it published kept aside.
                std::optional<PublishedBoard> before;
                if (failures.device.active())
                {
                    before = PublishedBoard{entry.rx_streams, entry.tx_streams, entry.device_created,
                                            tasks.size()};
                }
                try
                {
                    poll_board(entry, failures, unread, tasks, now);
                }
                catch (const BoardLockHeldElsewhere& e)
                {
                    // The board still refuses to release a lock the service kept; the service gives
                    // it back on its own once the board lets it go. Nothing was read, so nothing is
                    // known to have failed or changed: the board stays as published until a pass can
                    // lock it.
                    logger_->debug("Board {} left as it is in this pass: {}", entry.board_index, e.what());
                    continue;
                }
                catch (const std::exception& e)
                {
                    unread.note(e.what(), true);
                    board_pass_failed(entry, failures, before, tasks, now);
                    warn_unread(entry, failures, unread, now);
                    // The remaining boards wait for the next pass; what was queued so far still runs.
                    // A board that fails this way pass after pass has it written once, and then
                    // counted, like its streams' failures.
                    if (failures.told.failed(FailingPart{true}, e.what(), now))
                    {
                        logger_->error("Failed polling tessaline {}", e.what());
                    }
                    tell_repeated_failures(entry, failures, now);
                    break;
                }
                failures.told.read(FailingPart{true});
                warn_unread(entry, failures, unread, now);
                tell_repeated_failures(entry, failures, now);
            }
        }
        catch (const std::exception& e)
        {
            // The remaining boards wait for the next pass; what was queued so far still runs.
            logger_->error("Failed polling tessaline {}", e.what());
        }
    }
    catch (const std::exception& e)
    {
        logger_->error("Failed polling tessaline {}", e.what());
    }

    run_tasks(tasks);
}

void ModelSynchronizer::poll_board(DeviceMapping& entry, BoardReadFailures& failures, UnreadBoard& unread,
                                   ModelTaskList& tasks, SteadyClock::time_point now)
{
    const std::string model_name = entry.board->model_name();
    const std::string serial = entry.board->serial_number();

    entry.hidden->lock_board();
    BoardUnlockGuard unlock(*entry.hidden);

    const bool has = board_has_nmos_stream(entry, StreamDirection::rx, unread) ||
                     board_has_nmos_stream(entry, StreamDirection::tx, unread);
    if (!has && unread.on_published_channel)
    {
        // Only streams that could not be read may still be published: nothing tells that they are
        // gone, so the device and every stream stay as they are until a pass reads them, or until
        // the failure has lasted.
        if (failures.device.note(now) && entry.device_created)
        {
            withdraw_device(entry, failures.device, tasks);
        }
    }
    else
    {
        failures.device.reset();
        if (has)
        {
            if (!entry.device_created)
            {
                logger_->info("ModelSynchronizer: board {} (index {}) now has at least one NMOS-enabled "
                              "stream, creating device",
                              model_name, entry.board_index);
                const Uuid node_id = model_interface_->node_id_for_board(node_id_, entry.board_index);
                tasks.push_back(
                    [model = model_interface_, logger = logger_, node_id, info = entry.device_info,
                     label = entry.label]
                    {
                        if (model->create_device(node_id, info) != 0)
                        {
                            logger->error("Failed to create device {} via model interface", label);
                        }
                    });
                entry.device_created = true;
            }
            walk_channels(entry, failures, unread, tasks, model_name, serial, now);
            remove_stale_streams(entry, tasks);
        }
        else if (entry.device_created)
        {
            logger_->info(
                "ModelSynchronizer: board {} (index {}) no longer has any NMOS-enabled stream, removing "
                "device",
                model_name, entry.board_index);
            queue_device_removal(entry, tasks);
            entry.device_created = false;
        }
    }

    unlock.unlock();
}

void ModelSynchronizer::board_pass_failed(DeviceMapping& entry, BoardReadFailures& failures,
                                          std::optional<PublishedBoard>& before, ModelTaskList& tasks,
                                          SteadyClock::time_point now)
{
    if (!failures.device.note(now) || !before)
    {
        // A failed read is no sign that the board's streams are gone: they stay published as they
        // were until a pass reads the board.
        keep_every_stream(entry);
        return;
    }
    // What this pass made of the board never reaches the model: the model still holds what the
    // board had published before it, and that is what goes.
    tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(before->tasks_before), tasks.end());
    entry.rx_streams = std::move(before->rx_streams);
    entry.tx_streams = std::move(before->tx_streams);
    entry.device_created = before->device_created;
    if (entry.device_created)
    {
        withdraw_device(entry, failures.device, tasks);
    }
}

void ModelSynchronizer::withdraw_device(DeviceMapping& entry, const FailureStreak& streak,
                                        ModelTaskList& tasks)
{
    // The model name as mapped: the board may no longer answer even that.
    logger_->warn(
        "ModelSynchronizer: board {} (index {}) could not be read for {} passes, removing its device "
        "until it can",
        entry.device_info.product, entry.board_index, streak.passes());
    queue_device_removal(entry, tasks);
    entry.device_created = false;
}

void ModelSynchronizer::tell_repeated_failures(const DeviceMapping& entry, BoardReadFailures& failures,
                                               SteadyClock::time_point now)
{
    const auto repeats = failures.told.pass_over(now);
    if (!repeats)
    {
        return;
    }
    // The parts by name, once each: the streams of one channel share a name.
    std::vector<std::string> names;
    for (const FailingPart& part : repeats->parts)
    {
        std::string name =
            part.whole_board ? std::string("the whole board")
                             : fmt::format("{} channel {}",
                                           part.direction == StreamDirection::rx ? "RX" : "TX", part.channel);
        if (names.empty() || names.back() != name)
        {
            names.push_back(std::move(name));
        }
    }
    logger_->error(
        "ModelSynchronizer: board {} (index {}) still fails as reported: {} failures not written again, "
        "of {}",
        entry.device_info.product, entry.board_index, repeats->left_out, fmt::join(names, ", "));
}

void ModelSynchronizer::warn_unread(const DeviceMapping& entry, BoardReadFailures& failures,
                                    const UnreadBoard& unread, SteadyClock::time_point now)
{
    const std::string& model_name = entry.device_info.product;
    if (!unread.first_failure)
    {
        // A board that fails and reads by turns says so within its allowance.
        if (failures.warning.ended() && failures.told.admit(now))
        {
            logger_->warn("ModelSynchronizer: board {} (index {}) can be read in full again", model_name,
                          entry.board_index);
        }
        return;
    }
    // A failure that never ends would otherwise fill the log with one line per pass.
    const auto due = failures.warning.seen(now);
    if (!due)
    {
        return;
    }
    if (due->starting)
    {
        if (!failures.told.admit(now))
        {
            return;
        }
        logger_->warn(
            "ModelSynchronizer: board {} (index {}) could not be read in full, what it could not read "
            "stays published until its reads have failed for {} passes and {} s: {}",
            model_name, entry.board_index, lasting_failure_passes, lasting_failure_time.count(),
            *unread.first_failure);
    }
    else
    {
        logger_->warn("ModelSynchronizer: board {} (index {}) still could not be read in full ({} passes not "
                      "reported): {}",
                      model_name, entry.board_index, due->left_out, *unread.first_failure);
    }
}

ModelTask ModelSynchronizer::unless_activated_since_read(const utility::string_t& id, ModelTask publish) const
{
    return [model = model_interface_, mapping = resource_mapping_, logger = logger_, id,
            seen = resource_mapping_->activations.of(id), publish = std::move(publish)]
    {
        model->run_as_one(
            [&]
            {
                if (mapping->activations.of(id) != seen)
                {
                    logger->debug(
                        "{} was activated after the poll read its stream: what the poll read is not "
                        "published",
                        utility::conversions::to_utf8string(id));
                    return;
                }
                publish();
            });
    };
}

void ModelSynchronizer::run_tasks(ModelTaskList& tasks)
{
    // The boards' own nodes hear of every pass: their models send again, once a pass, what the
    // nodes refused to create.
    if (tasks.empty() && !on_board_)
    {
        return;
    }
    for (ModelTask& task : tasks)
    {
        // The model interface reports by status; should one throw anyway, the others still run and
        // the poller's thread survives.
        try
        {
            task();
        }
        catch (const std::exception& e)
        {
            logger_->error("Failed running model task: {}", e.what());
        }
    }
    try
    {
        model_interface_->notify();
    }
    catch (const std::exception& e)
    {
        logger_->error("Failed running model task: {}", e.what());
    }
}

void ModelSynchronizer::walk_channels(DeviceMapping& entry, BoardReadFailures& failures, UnreadBoard& unread,
                                      ModelTaskList& tasks, const std::string& model_name,
                                      const std::string& serial, SteadyClock::time_point now)
{
    for (TxStreamState& state : entry.tx_streams)
    {
        state.stale = true;
    }
    for (RxStreamState& state : entry.rx_streams)
    {
        state.stale = true;
    }

    // Only the streams kept again in this pass carry their failed passes on.
    std::map<StreamKey, FailureStreak> previous;
    previous.swap(failures.streams);
    // The streams' mirroring writes a failure that goes on pass after pass only once.
    walked_board_failures_ = &failures.told;
    struct EndOfWalk
    {
        ModelSynchronizer& self;
        ~EndOfWalk() { self.walked_board_failures_ = nullptr; }
    } end_of_walk{*this};
    try
    {
        walk_direction<RxStreamState>(entry, previous, failures, unread, tasks, model_name, serial, now);
        walk_direction<TxStreamState>(entry, previous, failures, unread, tasks, model_name, serial, now);
    }
    catch (const std::exception&)
    {
        // The pass failed as a whole: the streams it did not get to have not failed again, nor read.
        failures.streams.insert(previous.begin(), previous.end());
        throw;
    }
}

template <typename State>
void ModelSynchronizer::walk_direction(DeviceMapping& entry, std::map<StreamKey, FailureStreak>& previous,
                                       BoardReadFailures& failures, UnreadBoard& unread, ModelTaskList& tasks,
                                       const std::string& model_name, const std::string& serial,
                                       SteadyClock::time_point now)
{
    using Direction = StreamDirectionTraits<State>;
    IBoardHiddenInterface& hidden = *entry.hidden;
    UnreadStreams unread_streams(Direction::channel_count(entry));
    visit_channel_streams(
        entry, Direction::direction,
        [&](std::uint32_t c, std::uint32_t index, std::uint32_t base)
        {
            if (hidden.get_stream_property_from_index(index, base, TLX_ST2110_NMOS_ENABLED,
                                                      Direction::walk_flag) != 0)
            {
                const StreamOutcome outcome =
                    (this->*Direction::sync)(c, index, base, entry, tasks, model_name, serial);
                if (outcome.failed)
                {
                    unread.note(outcome.failure, false);
                }
                else if (const auto failed_passes =
                             failures.told.read(FailingPart{false, Direction::direction, c, index});
                         failed_passes && failures.told.admit(now))
                {
                    logger_->warn(
                        "Synchronizing {} stream for device {} channel {} works again after {} failed "
                        "passes",
                        Direction::name, entry.board_index, c, *failed_passes);
                }
                if (!outcome.essence)
                {
                    if (outcome.failed)
                    {
                        unread_streams.channels.insert(c);
                    }
                }
                else
                {
                    unread_streams.note_identified(c, *outcome.essence);
                    if (outcome.failed)
                    {
                        unread_streams.streams.emplace(c, *outcome.essence);
                    }
                }
            }
            return false;
        },
        [&](std::uint32_t c, const std::string& failure)
        {
            unread.note(failure, false);
            unread_streams.channels.insert(c);
        });

    for (State& state : Direction::states(entry))
    {
        if (!unread_streams.may_stand_for(state))
        {
            continue;
        }
        const StreamKey key{Direction::direction, state.channel, state.essence};
        FailureStreak streak;
        if (const auto found = previous.find(key); found != previous.end())
        {
            streak = found->second;
        }
        if (streak.note(now))
        {
            // Left stale, the sweep removes it as a stream that is gone; once it can be read again
            // it is made anew, under the same ids.
            if (!failures.told.admit(now))
            {
                continue;
            }
            logger_->warn(
                "ModelSynchronizer: board {} (index {}) {} channel {} {} stream could not be read for {} "
                "passes, removing it until it can",
                model_name, entry.board_index, Direction::name, state.channel, essence_name(state.essence),
                streak.passes());
            continue;
        }
        state.stale = false;
        failures.streams.emplace(key, streak);
    }
}

bool ModelSynchronizer::rx_needs_recreation(const RxStreamState& state, const RxStreamSnapshot& snapshot)
{
    return stream_needs_recreation(*logger_, "RX", state, snapshot);
}

bool ModelSynchronizer::tx_needs_recreation(const TxStreamState& state, const TxStreamSnapshot& snapshot)
{
    return stream_needs_recreation(*logger_, "TX", state, snapshot);
}

template <typename State>
ModelSynchronizer::StreamOutcome
ModelSynchronizer::sync_stream(std::uint32_t channel, std::uint32_t stream_index, std::uint32_t stream_base,
                               DeviceMapping& entry, ModelTaskList& tasks, const std::string& model_name,
                               const std::string& serial)
{
    using Direction = StreamDirectionTraits<State>;
    StreamOutcome outcome;
    try
    {
        IBoardHiddenInterface& hidden = *entry.hidden;
        const HardwareStreamState hardware = hidden.get_stream_state(stream_index, stream_base);
        outcome.essence = essence_of(hardware.processing_mode);
        if (!hardware.is_used)
        {
            // A state kept for it stays stale and is swept at the end of the pass.
            return outcome;
        }
        const auto snapshot = Direction::read_snapshot(hidden, stream_index, stream_base, hardware, channel);

        std::vector<State>& states = Direction::states(entry);
        if (State* state = find_stream_state(states, channel, snapshot.essence))
        {
            if ((this->*Direction::needs_recreation)(*state, snapshot))
            {
                // Left stale: removed at the end of this pass, made again under the same id in the next.
                logger_->info("Important {} stream parameters changed for device {} channel {} - stream will "
                              "be recreated",
                              Direction::name, entry.board_index, channel);
                return outcome;
            }
            state->stale = false;
            (this->*Direction::update)(*state, snapshot, *entry.board, tasks);
            return outcome;
        }

        logger_->debug("Creating new {} stream for device {} channel {}", Direction::name, entry.board_index,
                       channel);
        State state = (this->*Direction::create)(entry, channel, stream_index, stream_base, *entry.board,
                                                 hidden, snapshot, tasks, model_name, serial);
        states.push_back(std::move(state));
    }
    catch (const std::exception& e)
    {
        if (walked_board_failures_ == nullptr ||
            walked_board_failures_->failed(FailingPart{false, Direction::direction, channel, stream_index},
                                           e.what(), clock_()))
        {
            logger_->error("Failed synchronizing {} stream for device {} channel {}: {}", Direction::name,
                           entry.board_index, channel, e.what());
        }
        outcome.failed = true;
        outcome.failure = e.what();
    }
    return outcome;
}

// The RX and TX entry points (in their own files) share the steps above.
template ModelSynchronizer::StreamOutcome
ModelSynchronizer::sync_stream<RxStreamState>(std::uint32_t, std::uint32_t, std::uint32_t, DeviceMapping&,
                                              ModelTaskList&, const std::string&, const std::string&);
template ModelSynchronizer::StreamOutcome
ModelSynchronizer::sync_stream<TxStreamState>(std::uint32_t, std::uint32_t, std::uint32_t, DeviceMapping&,
                                              ModelTaskList&, const std::string&, const std::string&);

bool ModelSynchronizer::board_has_nmos_stream(DeviceMapping& entry, StreamDirection direction,
                                              UnreadBoard& unread)
{
    const bool rx = direction == StreamDirection::rx;
    IBoardHiddenInterface& hidden = *entry.hidden;
    // Only a failure on a channel that carries a published stream leaves the answer open.
    auto note_failure = [&](std::uint32_t c, const std::string& what)
    { unread.note(what, has_state_on_channel(entry, direction, c)); };
    return visit_channel_streams(
        entry, direction,
        [&](std::uint32_t c, std::uint32_t index, std::uint32_t base)
        {
            try
            {
                const bool used = hidden.get_stream_state(index, base).is_used;
                // The flag is the opposite of the one the channel walk passes for the same direction.
                const std::uint32_t enabled =
                    hidden.get_stream_property_from_index(index, base, TLX_ST2110_NMOS_ENABLED, rx ? 0 : 1);
                logger_->debug("Device {} channel {} stream index {}: is_used={}, nmos_enabled={}",
                               entry.label, c, index, used, enabled != 0);
                if (used && enabled != 0)
                {
                    return true;
                }
            }
            catch (const std::exception& e)
            {
                // One unreadable stream must not hide the others of the board.
                note_failure(c, e.what());
            }
            return false;
        },
        note_failure);
}

void ModelSynchronizer::queue_rx_stream_removal(const RxStreamState& state, ModelTaskList& tasks)
{
    if (!state.stale)
    {
        return;
    }
    if (!state.video_receiver_id.empty())
    {
        tasks.push_back([model = model_interface_, id = parse_uuid(state.video_receiver_id)]
                        { model->remove_video_receiver(id); });
    }
    if (!state.audio_receiver_id.empty())
    {
        tasks.push_back([model = model_interface_, id = parse_uuid(state.audio_receiver_id)]
                        { model->remove_audio_receiver(id); });
    }
    if (!state.anc_receiver_id.empty())
    {
        tasks.push_back([model = model_interface_, id = parse_uuid(state.anc_receiver_id)]
                        { model->remove_anc_receiver(id); });
    }
}

void ModelSynchronizer::queue_tx_stream_removal(const TxStreamState& state, ModelTaskList& tasks)
{
    if (!state.stale)
    {
        return;
    }
    // A sender refers to its flow and a flow to its source, so they go in that order.
    for (const utility::string_t* sender :
         {&state.video_sender_id, &state.audio_sender_id, &state.anc_sender_id})
    {
        if (!sender->empty())
        {
            tasks.push_back([model = model_interface_, id = parse_uuid(*sender)]
                            { model->remove_sender(id); });
        }
    }
    if (!state.video_flow_id.empty())
    {
        tasks.push_back([model = model_interface_, id = parse_uuid(state.video_flow_id)]
                        { model->remove_video_flow(id); });
    }
    if (!state.audio_flow_id.empty())
    {
        tasks.push_back([model = model_interface_, id = parse_uuid(state.audio_flow_id)]
                        { model->remove_audio_flow(id); });
    }
    if (!state.anc_flow_id.empty())
    {
        tasks.push_back([model = model_interface_, id = parse_uuid(state.anc_flow_id)]
                        { model->remove_anc_flow(id); });
    }
    if (!state.video_source_id.empty())
    {
        tasks.push_back([model = model_interface_, id = parse_uuid(state.video_source_id)]
                        { model->remove_video_source(id); });
    }
    if (!state.audio_source_id.empty())
    {
        tasks.push_back([model = model_interface_, id = parse_uuid(state.audio_source_id)]
                        { model->remove_audio_source(id); });
    }
    if (!state.anc_source_id.empty())
    {
        tasks.push_back([model = model_interface_, id = parse_uuid(state.anc_source_id)]
                        { model->remove_anc_source(id); });
    }
}

void ModelSynchronizer::remove_stale_streams(DeviceMapping& entry, ModelTaskList& tasks)
{
    for (const RxStreamState& state : entry.rx_streams)
    {
        queue_rx_stream_removal(state, tasks);
        park_rx_connection(entry, state);
    }
    entry.rx_streams.erase(std::remove_if(entry.rx_streams.begin(), entry.rx_streams.end(),
                                          [](const RxStreamState& state) { return state.stale; }),
                           entry.rx_streams.end());
    for (const TxStreamState& state : entry.tx_streams)
    {
        queue_tx_stream_removal(state, tasks);
    }
    entry.tx_streams.erase(std::remove_if(entry.tx_streams.begin(), entry.tx_streams.end(),
                                          [](const TxStreamState& state) { return state.stale; }),
                           entry.tx_streams.end());
}

void ModelSynchronizer::queue_device_removal(DeviceMapping& entry, ModelTaskList& tasks)
{
    for (RxStreamState& state : entry.rx_streams)
    {
        state.stale = true;
        queue_rx_stream_removal(state, tasks);
        park_rx_connection(entry, state);
    }
    entry.rx_streams.clear();
    for (TxStreamState& state : entry.tx_streams)
    {
        state.stale = true;
        queue_tx_stream_removal(state, tasks);
    }
    entry.tx_streams.clear();
    // Last, after everything registered under the device.
    tasks.push_back([model = model_interface_, id = parse_uuid(entry.device_id)]
                    { model->remove_device(id); });
}

void ModelSynchronizer::disable_on_board_nmos_on_all_boards()
{
    if (!resource_mapping_)
    {
        return;
    }
    try
    {
        std::lock_guard lock(resource_mapping_->mutex);
        if (resource_mapping_->devices.empty())
        {
            logger_->debug("No devices to disable on-board NMOS");
            return;
        }
        for (DeviceMapping& entry : resource_mapping_->devices)
        {
            try
            {
                if (on_board_)
                {
                    if (entry.hidden->nmos_call(2, "{}"))
                    {
                        logger_->debug("Successfully disabled on-board NMOS on board {}", entry.board_index);
                    }
                    else
                    {
                        logger_->debug("Failed to disable on-board NMOS on board {}", entry.board_index);
                    }
                }
                entry.hidden->enable_automatic_hardware_start(TLX_STREAM_BASE_ST2110);
                entry.hidden->set_prevent_stream_auto_detection_enabled(TLX_STREAM_BASE_ST2110, false);
                logger_->debug("Unconfigured board NMOS support on board {}", entry.board_index);
            }
            catch (const std::exception& e)
            {
                logger_->debug("Exception while disabling on-board NMOS on device: {}", e.what());
            }
        }
    }
    catch (const std::exception& e)
    {
        logger_->warn("Exception in disable_on_board_nmos_on_all_boards: {}", e.what());
    }
}

Colorspace ModelSynchronizer::to_colorspace(std::uint32_t colorimetry)
{
    switch (colorimetry)
    {
    case 0:
        return Colorspace::bt_601;
    case 1:
        return Colorspace::bt_709;
    case 2:
        return Colorspace::bt_2020;
    case 3:
        return Colorspace::bt_2100;
    default:
        logger_->warn("Invalid ST2110-20 colorimetry value. Falling back to BT709.");
        return Colorspace::bt_709;
    }
}

TransferCharacteristic ModelSynchronizer::to_transfer_characteristic(std::uint32_t transfer_characteristic)
{
    switch (transfer_characteristic)
    {
    case 0:
        return TransferCharacteristic::sdr;
    case 1:
        return TransferCharacteristic::hlg;
    case 2:
        return TransferCharacteristic::pq;
    default:
        logger_->warn("Invalid ST2110-20 transfer characteristics value. Falling back to SDR.");
        return TransferCharacteristic::sdr;
    }
}

std::pair<std::string, std::string>
ModelSynchronizer::make_resource_labels(const std::string& model_name, const std::string& serial,
                                        std::uint32_t channel, StreamDirection direction, EssenceKind essence,
                                        ResourceKind kind)
{
    return quorvane::halvistra::make_resource_labels(labels_, *logger_, model_name, serial, channel,
                                                     direction, essence, kind);
}

} // namespace quorvane::halvistra
