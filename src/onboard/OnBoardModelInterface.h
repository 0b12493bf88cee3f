#pragma once

#include "board/IBoardHiddenInterface.h"
#include "board/IBoardInterface.h"
#include "model/IModelInterface.h"
#include "model/ReadFailures.h"
#include "onboard/on_board_commands.h"
#include "service/Configuration.h"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::halvistra
{

// The model of one board whose own NMOS node the service drives: every operation becomes one
// numbered command to the board's node. The first node creation enables the board's NMOS server
// (certificate uploads, then the server settings). Used by one thread at a time; takes no lock.
//
// The board's node may lose what it was given (it restarts on its own) and says so only by
// refusing what refers to it. So the object keeps what the node accepted: when a command is
// refused and the node then takes the node, or a resource the command needs, again, it had lost
// them, and it is given everything again, in the order it was built, before the command is sent
// once more. A creation that the node refuses is kept and sent again at every notify, once a pass.
//
// A node that restarts while nothing changes on the board is never refused anything. So a node that
// has taken no command for `quiet_node_question_interval` is asked the refill's own question: it
// is sent its node again, which a node that holds it refuses and which changes nothing on it; a
// node that takes it had lost everything and is given the rest again.
class OnBoardModelInterface : public IModelInterface
{
public:
    // At most this many server certificates are uploaded and announced to the board.
    static constexpr std::size_t max_server_certificates = 10;
    // A certificate or key file goes to the board in pieces of this many bytes.
    static constexpr std::size_t certificate_chunk_size = 1024;
    // A node that took no command for this long is asked whether it still holds its node.
    static constexpr std::chrono::seconds quiet_node_question_interval{30};

    // The board's "nmos_on_board" entry, as it is sent to the board.
    struct NodeSettings
    {
        std::string domain;
        int node_api_port = 0;
        int connection_api_port = 0;
        int manifest_port = 0;
        std::string href_mode; // "auto", "name", "addresses" or "both"
        std::string hostname;
        std::string host_ip;
        std::string registry_address;
        int registration_port = 0;
        std::string node_label;
        std::string node_description;
        bool server_secure = false;
        std::string ca_certificate_file;
        std::vector<ServerCertificate> server_certificates;
    };

    // Takes both interfaces (the hidden one must work on `board`) and chooses the board's entry:
    // the first entry whose serial number occurs in the board's serial text, else the first
    // entry without a serial number. Throws std::runtime_error when neither exists, and
    // std::invalid_argument "Unknown href mode" for an entry whose href mode is out of range.
    // Sends nothing to the board. A null logger silences the object.
    OnBoardModelInterface(std::unique_ptr<IBoardInterface> board,
                          std::unique_ptr<IBoardHiddenInterface> hidden_board,
                          const Configuration& configuration, std::shared_ptr<spdlog::logger> logger);
    ~OnBoardModelInterface() override;

    OnBoardModelInterface(const OnBoardModelInterface&) = delete;
    OnBoardModelInterface& operator=(const OnBoardModelInterface&) = delete;

    // Uploads the configured certificate files and sends the server settings, until the board
    // has once accepted them; afterwards returns 0 at once. 0 or 255.
    int enable_on_board_server();
    // Sends one file to the board under the logical name, in chunks. 0 or 255. The file's bytes
    // go to the board only; no message carries them.
    int upload_certificate(const std::string& path, const std::string& logical_name);

    const NodeSettings& settings() const { return node_settings; }
    // The time that the repeated warnings about refused creations and the quiet node's question
    // measure; tests replace it. The quiet time starts again on the new clock, since the times of
    // two clocks do not compare.
    void set_clock(ClockFunction clock_)
    {
        clock = std::move(clock_);
        node_last_heard = clock();
    }
    bool is_server_enabled() const { return server_enabled; }

    // Returns the base node id unchanged.
    Uuid node_id_for_board(const Uuid& base_node_id, int board_index) override;

    int create_node(const Uuid& node_id, const std::string& label, const std::string& description,
                    const std::vector<ClockInfo>& clocks,
                    const std::vector<InterfaceInfo>& interfaces) override;
    int create_device(const Uuid& node_id, const DeviceInfo& device) override;
    int remove_device(const Uuid& device_id) override;
    // The board's node publishes by itself; sends again the creations that the node refused, and
    // asks a node that took no command for a while whether it lost everything.
    int notify() override;

    int add_video_source(const Uuid& source_id, const Uuid& device_id, const std::string& clock_name,
                         const std::string& description, const std::string& label,
                         const Rational& grain_rate) override;
    int remove_video_source(const Uuid& source_id) override;
    int add_audio_source(const Uuid& source_id, const Uuid& device_id, const std::string& clock_name,
                         const std::string& description, const std::string& label, const Rational& grain_rate,
                         std::uint32_t channel_count, const std::vector<std::string>& channel_labels,
                         const std::vector<std::string>& channel_symbols) override;
    int remove_audio_source(const Uuid& source_id) override;
    int add_anc_source(const Uuid& source_id, const Uuid& device_id, const std::string& clock_name,
                       const std::string& description, const std::string& label,
                       const Rational& grain_rate) override;
    int remove_anc_source(const Uuid& source_id) override;

    int add_video_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                       const std::string& description, const std::string& label, const Rational& grain_rate,
                       std::uint32_t frame_width, std::uint32_t frame_height, InterlaceMode interlace_mode,
                       Colorspace colorspace, TransferCharacteristic transfer_characteristic,
                       std::uint32_t bit_depth) override;
    int remove_video_flow(const Uuid& flow_id) override;
    int add_audio_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                       const std::string& description, const std::string& label, const Rational& sample_rate,
                       std::uint32_t bit_depth) override;
    int remove_audio_flow(const Uuid& flow_id) override;
    int add_anc_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                     const std::string& description, const std::string& label,
                     const Rational& grain_rate) override;
    int remove_anc_flow(const Uuid& flow_id) override;

    int add_sender(const Uuid& sender_id, const Uuid& flow_id, const Uuid& device_id,
                   const std::string& description, const std::string& label, Transport transport,
                   const std::vector<std::string>& interface_bindings,
                   const std::vector<std::string>& source_ips, const std::vector<SenderLegParams>& legs,
                   bool master_enable) override;
    int remove_sender(const Uuid& sender_id) override;

    int add_video_receiver(const Uuid& receiver_id, const Uuid& device_id, const std::string& description,
                           const std::string& label, Transport transport,
                           const std::vector<std::string>& interface_bindings,
                           const std::vector<std::string>& interface_ips,
                           const std::vector<ReceiverLegParams>& legs, bool caps, std::uint32_t frame_width,
                           std::uint32_t frame_height, const Rational& grain_rate,
                           InterlaceMode interlace_mode, std::uint32_t bit_depth,
                           bool master_enable) override;
    int remove_video_receiver(const Uuid& receiver_id) override;
    int add_audio_receiver(const Uuid& receiver_id, const Uuid& device_id, const std::string& description,
                           const std::string& label, Transport transport,
                           const std::vector<std::string>& interface_bindings,
                           const std::vector<std::string>& interface_ips,
                           const std::vector<ReceiverLegParams>& legs, bool caps, std::uint32_t channel_count,
                           const Rational& sample_rate, std::uint32_t sample_depth,
                           bool master_enable) override;
    int remove_audio_receiver(const Uuid& receiver_id) override;
    int add_anc_receiver(const Uuid& receiver_id, const Uuid& device_id, const std::string& description,
                         const std::string& label, Transport transport,
                         const std::vector<std::string>& interface_bindings,
                         const std::vector<std::string>& interface_ips,
                         const std::vector<ReceiverLegParams>& legs, bool master_enable) override;
    int remove_anc_receiver(const Uuid& receiver_id) override;

    // Sends nothing: the board's node makes its senders' transport files itself.
    int update_sender_connection_sdp(const Uuid& sender_id, const std::string& sdp) override;
    int update_video_source_clock_name(const Uuid& source_id, const std::string& clock_name) override;
    int update_audio_source_clock_name(const Uuid& source_id, const std::string& clock_name) override;
    int update_anc_source_clock_name(const Uuid& source_id, const std::string& clock_name) override;
    int update_sender_state(const Uuid& sender_id, bool master_enable,
                            const std::vector<std::string>& source_ips,
                            const std::vector<std::string>& destination_ips,
                            const std::vector<int>& source_ports,
                            const std::vector<int>& destination_ports) override;
    int update_receiver_state(const Uuid& receiver_id, bool master_enable,
                              const std::vector<std::string>& source_ips,
                              const std::vector<std::string>& destination_ips,
                              const std::vector<int>& source_ports,
                              const std::vector<int>& destination_ports) override;
    int update_sender_subscription(const Uuid& sender_id, bool active) override;
    int update_receiver_subscription(const Uuid& receiver_id, bool active) override;

private:
    // A creation (device, source, flow, sender, receiver) the node accepted, or refused and is to
    // be sent again.
    struct Creation
    {
        std::uint32_t command = 0;
        nlohmann::json request;
        std::uint64_t order = 0;
        bool on_node = false;
        RepeatedWarning refused;
    };

    // The server enablement's commands, sent as they are.
    NmosCallOutcome send_as_is(std::uint32_t command, const nlohmann::json& request);
    // The node's and resources' commands: kept when accepted, and sent once more after the node
    // was given again what it had lost.
    int send(std::uint32_t command, const nlohmann::json& request);
    // Whether the refusal came from a node that lost the node or a resource the command needs;
    // then it has been given everything again.
    bool make_again_if_lost(std::uint32_t command, const nlohmann::json& request,
                            const NmosCallOutcome& refusal);
    void make_again(bool node_lost);
    // The quiet node's question, when it is due.
    void ask_quiet_node();
    // The creations the node refused, once more.
    void send_refused_again();
    // The creations the command needs, those it needs first before them.
    std::vector<Creation*> needed_by(std::uint32_t command, const nlohmann::json& request);
    void note_sent(std::uint32_t command, const std::string& id, const nlohmann::json& request,
                   const NmosCallOutcome& outcome);
    void note_refused_creation(const std::string& id, Creation& creation, const NmosCallOutcome& outcome);
    void send_updates_of(const std::string& id);
    void forget(const std::string& id);
    // The creations in the order a node is built, each kind after those it refers to.
    std::vector<std::pair<const std::string*, Creation*>> creations_in_order();
    int send_removal(std::uint32_t command, const Uuid& id);
    int send_source(std::uint32_t command, const Uuid& source_id, const Uuid& device_id,
                    const std::string& clock_name, const std::string& description, const std::string& label,
                    const Rational& grain_rate);
    int send_clock_name(std::uint32_t command, const Uuid& source_id, const std::string& clock_name);
    // A sender's or receiver's state; `id_key` is "sender_id" or "receiver_id".
    int send_state(std::uint32_t command, on_board_json::StateSide side, const char* id_key, const Uuid& id,
                   bool master_enable, const std::vector<std::string>& source_ips,
                   const std::vector<std::string>& destination_ips, const std::vector<int>& source_ports,
                   const std::vector<int>& destination_ports);
    nlohmann::json receiver_request(const Uuid& receiver_id, const Uuid& device_id,
                                    const std::string& description, const std::string& label,
                                    Transport transport, const std::vector<std::string>& interface_bindings,
                                    const std::vector<std::string>& interface_ips,
                                    const std::vector<ReceiverLegParams>& legs, bool master_enable) const;

    template <typename... Args>
    void log(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args) const
    {
        if (logger)
        {
            logger->log(level, format, std::forward<Args>(args)...);
        }
    }

    // Declared in this order so that the hidden interface, which works on the board object, is
    // released before the board, and the board handle is closed last.
    std::unique_ptr<IBoardInterface> board;
    std::unique_ptr<IBoardHiddenInterface> hidden_board;
    std::shared_ptr<spdlog::logger> logger;
    NodeSettings node_settings;
    std::string verbosity;
    bool server_enabled = false;
    // "<model name> (index <n>)", for messages.
    std::string board_text;
    // What the node accepted: the node itself, the creations by resource id, and the newest
    // update of each resource by command.
    std::optional<nlohmann::json> node_request;
    std::map<std::string, Creation> creations;
    std::map<std::pair<std::string, std::uint32_t>, nlohmann::json> updates;
    std::uint64_t next_order = 0;
    ClockFunction clock = SteadyClock::now;
    // When the node last took a command or was asked for its node: an answer that shows it holds
    // what it was given.
    SteadyClock::time_point node_last_heard = clock();
};

} // namespace quorvane::halvistra
