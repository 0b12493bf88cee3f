#pragma once

#include "board/IBoardFactory.h"
#include "board/IBoardHiddenInterface.h"
#include "board/IBoardInterface.h"
#include "model/IModelInterface.h"
#include "model/OnBoardAsyncEvent.h"
#include "model/ReadFailures.h"
#include "model/ResourceLabels.h"
#include "model/ResourceMapping.h"
#include "model/StreamStates.h"
#include "service/Labels.h"
#include "service/identifiers.h"

#include <cpprest/details/basic_types.h>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <spdlog/logger.h>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::halvistra
{

// One deferred model change: holds the shared model interface and copies of every argument, so it
// stays valid after the board table's mutex is released and whatever then happens to the table.
using ModelTask = std::function<void()>;
// The changes of one poll pass, run in order once the board table is released.
using ModelTaskList = std::vector<ModelTask>;

// Keeps the NMOS model, reached only through IModelInterface, in step with the boards.
//
// Construction creates the node and maps every suitable board into the shared board table; poll()
// then mirrors the boards' NMOS-enabled ST 2110 streams on every call, and
// disable_on_board_nmos_on_all_boards() hands the boards back to the hardware at stop.
//
// The model is never changed while the board table's mutex is held: a pass only queues tasks and
// runs them after releasing it, because the kit's threads take the model lock before the mutex.
class ModelSynchronizer
{
public:
    // Throws when the node cannot be created (std::runtime_error "Failed to create node") or a
    // board call of the node creation fails; a board that fails its mapping is only logged.
    ModelSynchronizer(std::shared_ptr<ResourceMapping> resource_mapping,
                      std::shared_ptr<IModelInterface> model_interface,
                      std::shared_ptr<spdlog::logger> logger, std::shared_ptr<IBoardFactory> board_factory,
                      const std::string& uuid_seed, std::string node_label, std::string node_description,
                      bool on_board, std::vector<LabelsEntry> labels);

    ModelSynchronizer(const ModelSynchronizer&) = delete;
    ModelSynchronizer& operator=(const ModelSynchronizer&) = delete;

    // One poll pass over every mapped board. Lets no std::exception out.
    void poll();

    // One pass over every mapped board's on-board event queue (on-board mode, every 20 ms). Asks
    // each board's pending count without the board table's mutex and takes the mutex only when a
    // board has events queued. Lets no std::exception out.
    void drain_on_board_async_queues();
    // Reads and handles one board's queued on-board events. Called by the drain with the board
    // table's mutex held; throws what a failing PTP write of a system change throws.
    void process_on_board_async_events(DeviceMapping& entry, IBoardHiddenInterface& hidden);

    // Switches the boards' own NMOS nodes off (on-board mode) and gives every mapped board's
    // ST 2110 streams back to automatic start and auto-detection. Lets no std::exception out.
    void disable_on_board_nmos_on_all_boards();

    // Replaces the clock that the read-failure rules and the repeated warnings measure time by.
    void set_clock(ClockFunction clock);

    // What the connection control and the on-board event handling read.
    const utility::string_t& id_seed() const { return id_seed_; }
    const Uuid& node_id() const { return node_id_; }
    bool on_board() const { return on_board_; }
    const std::vector<LabelsEntry>& labels() const { return labels_; }
    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
    const std::shared_ptr<IModelInterface>& model_interface() const { return model_interface_; }
    const std::shared_ptr<ResourceMapping>& resource_mapping() const { return resource_mapping_; }

    // --- Steps of a pass; each is called with the table's mutex and the board's lock held. ---

    // What a pass could not read of one board.
    struct UnreadBoard
    {
        // The first failed read of the pass, whatever it concerned.
        std::optional<std::string> first_failure;
        // A read failed on a channel that carries a published stream: a false answer of the
        // presence test then does not tell that the board's streams are gone.
        bool on_published_channel = false;

        void note(const std::string& failure, bool published);
    };

    // Whether a channel of that direction carries a stream that is both used and NMOS-enabled.
    // Every failed read is noted in `unread`.
    bool board_has_nmos_stream(DeviceMapping& entry, StreamDirection direction, UnreadBoard& unread);
    // Queues the removal of every stream resource of the board, then of its device, and empties
    // both stream lists.
    void queue_device_removal(DeviceMapping& entry, ModelTaskList& tasks);
    // Queues the removal of the resources of every state still marked stale and drops those states.
    void remove_stale_streams(DeviceMapping& entry, ModelTaskList& tasks);
    // Queue the removal of a stale state's resources (senders before flows before sources).
    void queue_rx_stream_removal(const RxStreamState& state, ModelTaskList& tasks);
    void queue_tx_stream_removal(const TxStreamState& state, ModelTaskList& tasks);

    // What one stream's mirroring learnt: its essence once read, and whether a step failed.
    struct StreamOutcome
    {
        std::optional<EssenceKind> essence;
        bool failed = false;
        std::string failure;
    };

    // Mirror one NMOS-enabled stream of a channel into the model: create it, keep and update it, or
    // leave it stale for recreation. Each catches and logs its own std::exception; the outcome tells
    // the walk whether the stream could be read.
    StreamOutcome sync_rx_stream(std::uint32_t channel, std::uint32_t stream_index, std::uint32_t stream_base,
                                 DeviceMapping& entry, ModelTaskList& tasks, const std::string& model_name,
                                 const std::string& serial);
    StreamOutcome sync_tx_stream(std::uint32_t channel, std::uint32_t stream_index, std::uint32_t stream_base,
                                 DeviceMapping& entry, ModelTaskList& tasks, const std::string& model_name,
                                 const std::string& serial);

    // Make the state of a new stream and queue its resources. Every conversion that can fail runs
    // before the first task is queued, so a failure queues nothing.
    RxStreamState create_rx_stream(DeviceMapping& entry, std::uint32_t channel, std::uint32_t stream_index,
                                   std::uint32_t stream_base, IBoardInterface& board,
                                   IBoardHiddenInterface& hidden, const RxStreamSnapshot& snapshot,
                                   ModelTaskList& tasks, const std::string& model_name,
                                   const std::string& serial);
    TxStreamState create_tx_stream(DeviceMapping& entry, std::uint32_t channel, std::uint32_t stream_index,
                                   std::uint32_t stream_base, IBoardInterface& board,
                                   IBoardHiddenInterface& hidden, const TxStreamSnapshot& snapshot,
                                   ModelTaskList& tasks, const std::string& model_name,
                                   const std::string& serial);

    // Refresh a kept state from the board and queue the state updates its change calls for.
    void update_rx_stream(RxStreamState& state, const RxStreamSnapshot& snapshot, IBoardInterface& board,
                          ModelTaskList& tasks);
    void update_tx_stream(TxStreamState& state, const TxStreamSnapshot& snapshot, IBoardInterface& board,
                          ModelTaskList& tasks);

    // True when a parameter that the published resources are built from changed; logs the first one.
    bool rx_needs_recreation(const RxStreamState& state, const RxStreamSnapshot& snapshot);
    bool tx_needs_recreation(const TxStreamState& state, const TxStreamSnapshot& snapshot);

    // Board codes to model enums; an unknown code logs a warning and falls back to BT.709 / SDR.
    Colorspace to_colorspace(std::uint32_t colorimetry);
    TransferCharacteristic to_transfer_characteristic(std::uint32_t transfer_characteristic);

    // Label and description of one stream resource, from the configured labels or the defaults.
    std::pair<std::string, std::string> make_resource_labels(const std::string& model_name,
                                                             const std::string& serial, std::uint32_t channel,
                                                             StreamDirection direction, EssenceKind essence,
                                                             ResourceKind kind);

private:
    void create_node();
    void map_boards();
    void map_board(std::uint32_t board_number);
    // A published stream of a board, as the poll matches it.
    struct StreamKey
    {
        StreamDirection direction = StreamDirection::rx;
        std::uint32_t channel = 0;
        EssenceKind essence = EssenceKind::video;

        bool operator<(const StreamKey& other) const;
    };

    // A part of a board whose failures the log tells apart: the board as a whole (a pass that failed
    // as a whole), or one stream.
    struct FailingPart
    {
        bool whole_board = false;
        StreamDirection direction = StreamDirection::rx;
        std::uint32_t channel = 0;
        std::uint32_t stream_index = 0;

        bool operator<(const FailingPart& other) const;
    };

    // What the passes remember of one board's failed reads.
    struct BoardReadFailures
    {
        // Passes whose presence test could not tell whether the board still has streams, or that
        // failed as a whole.
        FailureStreak device;
        // Published streams kept although their reads failed; only those kept in the last pass.
        std::map<StreamKey, FailureStreak> streams;
        // "could not be read in full"
        RepeatedWarning warning;
        // What the log was told of each failing part.
        RepeatedFailures<FailingPart> told;
    };

    // One board of a pass: the presence test, then the channel walk and the sweep, or the device's
    // removal. Throws what a board call outside one stream's mirroring throws.
    void poll_board(DeviceMapping& entry, BoardReadFailures& failures, UnreadBoard& unread,
                    ModelTaskList& tasks, SteadyClock::time_point now);
    // What a board had published before a pass, and where the pass's tasks for it begin.
    struct PublishedBoard
    {
        std::vector<RxStreamState> rx_streams;
        std::vector<TxStreamState> tx_streams;
        bool device_created = false;
        std::size_t tasks_before = 0;
    };
    // A board whose pass failed as a whole: everything stays published until the failure has
    // lasted, then the board's device goes as it was before this pass. `before` holds what the
    // board had published when the failure was already under way at the start of the pass.
    void board_pass_failed(DeviceMapping& entry, BoardReadFailures& failures,
                           std::optional<PublishedBoard>& before, ModelTaskList& tasks,
                           SteadyClock::time_point now);
    // Removes the board's device and everything published under it, after a failure that lasted.
    void withdraw_device(DeviceMapping& entry, const FailureStreak& streak, ModelTaskList& tasks);
    // Tells the repeats of the board's failures left out of the log, at most once per interval.
    void tell_repeated_failures(const DeviceMapping& entry, BoardReadFailures& failures,
                                SteadyClock::time_point now);
    // Writes, leaves out or ends the board's "could not be read in full" warning for this pass.
    void warn_unread(const DeviceMapping& entry, BoardReadFailures& failures, const UnreadBoard& unread,
                     SteadyClock::time_point now);
    // Marks every state of the board stale and hands each NMOS-enabled stream to its mirroring. A
    // state whose stream could not be read is unmarked again, so the sweep leaves it as it is,
    // unless its reads have failed long enough.
    void walk_channels(DeviceMapping& entry, BoardReadFailures& failures, UnreadBoard& unread,
                       ModelTaskList& tasks, const std::string& model_name, const std::string& serial,
                       SteadyClock::time_point now);
    template <typename State>
    void walk_direction(DeviceMapping& entry, std::map<StreamKey, FailureStreak>& previous,
                        BoardReadFailures& failures, UnreadBoard& unread, ModelTaskList& tasks,
                        const std::string& model_name, const std::string& serial,
                        SteadyClock::time_point now);
    // Runs a pass's tasks in order, then notifies the model once when there was any, and at every
    // pass in on-board mode.
    void run_tasks(ModelTaskList& tasks);

    // "clk<n>" of the board's internal (unlocked) or PTP (locked) clock.
    std::string clock_name(std::int32_t board_index, bool ptp_locked) const;
    // The node interface name that leg `leg` of a stream of the board is bound to.
    std::string interface_binding(std::int32_t board_index, std::uint32_t leg) const;
    // The name-based id of a stream resource, e.g. "videoreceiver_0.rx.3".
    utility::string_t make_stream_resource_id(const std::string& prefix,
                                              const std::string& stream_name) const;

    // Mirrors one NMOS-enabled stream the same way for both directions (`State` is RxStreamState or
    // TxStreamState): create, keep and update, or leave stale for recreation. Catches and logs its
    // own std::exception.
    template <typename State>
    StreamOutcome sync_stream(std::uint32_t channel, std::uint32_t stream_index, std::uint32_t stream_base,
                              DeviceMapping& entry, ModelTaskList& tasks, const std::string& model_name,
                              const std::string& serial);

    // A task that publishes what this pass read of the stream that `id` (a sender or receiver of
    // it) belongs to, as one change of the model; it publishes nothing when an activation of the
    // stream has come since the read, since that activation set the board later and published it.
    ModelTask unless_activated_since_read(const utility::string_t& id, ModelTask publish) const;

    // Queue one task that writes a stream's state, then the connection when one is given, and then
    // its subscription (active = running).
    void queue_receiver_state(const utility::string_t& receiver_id, const RxStreamState& state,
                              ModelTaskList& tasks,
                              const std::optional<ReceiverConnection>& connection = std::nullopt) const;
    void queue_sender_state(const utility::string_t& sender_id, const TxStreamState& state,
                            ModelTaskList& tasks) const;

    std::shared_ptr<ResourceMapping> resource_mapping_;
    std::shared_ptr<IModelInterface> model_interface_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<IBoardFactory> board_factory_;
    utility::string_t id_seed_;
    std::string node_label_;
    std::string node_description_;
    bool on_board_ = false;
    std::vector<LabelsEntry> labels_;
    Uuid node_id_{};
    ClockFunction clock_ = SteadyClock::now;
    // One per board table entry, in its order; touched only by the poll.
    std::vector<BoardReadFailures> read_failures_;
    // The failures told of the board whose channels a pass walks; none outside the walk, where a
    // stream's failure is always written.
    RepeatedFailures<FailingPart>* walked_board_failures_ = nullptr;
    // Touched only by the on-board event drain.
    OnBoardDrainWarnings drain_warnings_;
};

// The stream indexes and base of one stream type, or nothing when the board could not list them
// (`failure`, when given, then gets the failure's text). A listing without indexes means that the
// channel has no streams; no value means that nothing is known of them.
std::optional<StreamIndexesAndBase> stream_indexes_and_base(IBoardHiddenInterface& hidden,
                                                            std::uint32_t stream_type,
                                                            std::string* failure = nullptr);

// Whether the running state, the leg count or a leg's addresses or ports differ between the state
// and a fresh snapshot. The TX form compares the board's current port addresses as the sources.
bool rx_transport_changed(const RxStreamState& state, const RxStreamSnapshot& snapshot);
// The same without the running state: whether the board receives something else than the state holds.
bool rx_addresses_changed(const RxStreamState& state, const RxStreamSnapshot& snapshot);
// Keeps aside the IS-05 connection of a receiver state that is being dropped (`stale`), with the
// board values it holds, for a receiver made again for the same stream.
void park_rx_connection(DeviceMapping& entry, const RxStreamState& state);
bool tx_transport_changed(const TxStreamState& state, const TxStreamSnapshot& snapshot,
                          IBoardInterface& board);

// The transport file of a new sender, from its state (and the board's PTP domain when locked).
std::string make_video_sender_sdp(const TxStreamState& state, IBoardInterface& board);
std::string make_audio_sender_sdp(const TxStreamState& state, IBoardInterface& board);
std::string make_anc_sender_sdp(const TxStreamState& state, IBoardInterface& board);

} // namespace quorvane::halvistra
