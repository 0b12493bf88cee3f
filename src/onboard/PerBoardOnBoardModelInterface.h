#pragma once

#include "board/IBoardFactory.h"
#include "model/IModelInterface.h"
#include "onboard/OnBoardModelInterface.h"
#include "service/Configuration.h"

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::halvistra
{

// The model of on-board mode: one OnBoardModelInterface per board that runs an on-board NMOS
// node. Node creation and notify go to every board, each board's node under an id of its own;
// every other operation goes to the board that holds the node, device or resource concerned,
// found in routing tables filled as the boards accept creations. An id that no table holds gives
// status 5. Called from one thread at a time; takes no lock.
class PerBoardOnBoardModelInterface : public IModelInterface
{
public:
    struct BoardEntry
    {
        std::uint32_t board_index = 0;
        std::string board_name;
        std::shared_ptr<OnBoardModelInterface> model;
    };

    // Registers every board that has IP, has an "nmos_on_board" entry and answers the on-board
    // probe, in ascending board index. Throws std::runtime_error when none does. Keeps neither
    // the factory nor the configuration.
    PerBoardOnBoardModelInterface(const std::shared_ptr<IBoardFactory>& factory,
                                  const Configuration& configuration, std::shared_ptr<spdlog::logger> logger);
    // Serves boards whose models were made elsewhere, in the order given; lets a test watch what
    // reaches each board's model.
    PerBoardOnBoardModelInterface(std::vector<BoardEntry> boards, std::shared_ptr<spdlog::logger> logger);
    ~PerBoardOnBoardModelInterface() override;

    PerBoardOnBoardModelInterface(const PerBoardOnBoardModelInterface&) = delete;
    PerBoardOnBoardModelInterface& operator=(const PerBoardOnBoardModelInterface&) = delete;

    const std::vector<BoardEntry>& boards() const { return entries; }

    // The board's own node id, derived from the base node id and the board index.
    Uuid node_id_for_board(const Uuid& base_node_id, int board_index) override;

    // On every board; 0 when all accepted, else the result of the last board that failed.
    int create_node(const Uuid& node_id, const std::string& label, const std::string& description,
                    const std::vector<ClockInfo>& clocks,
                    const std::vector<InterfaceInfo>& interfaces) override;
    int create_device(const Uuid& node_id, const DeviceInfo& device) override;
    int remove_device(const Uuid& device_id) override;
    // On every board; always 0.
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
    using Routes = std::map<Uuid, std::size_t>;

    // The board that holds the device, or null after logging the unknown id.
    OnBoardModelInterface* board_of_device(const Uuid& device_id);
    // The board that holds the resource, or null after logging the unknown id.
    OnBoardModelInterface* board_of_resource(const Uuid& resource_id);
    // Creates the resource on the device's board and routes it there, also when the board refused
    // it: the board's model then sends it again.
    template <typename Add>
    int add_on_device(const Uuid& resource_id, const Uuid& device_id, Add add);
    // Removes the resource on its board; the route goes whatever the board answers.
    template <typename Remove>
    int remove_resource(const Uuid& resource_id, Remove remove);
    template <typename Update>
    int update_resource(const Uuid& resource_id, Update update);

    template <typename... Args>
    void log(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args) const
    {
        if (logger)
        {
            logger->log(level, format, std::forward<Args>(args)...);
        }
    }

    // Declared in this order so that the logger and the routes go before the boards.
    std::vector<BoardEntry> entries;
    Routes node_routes;
    Routes device_routes;
    Routes resource_routes;
    std::shared_ptr<spdlog::logger> logger;
};

} // namespace quorvane::halvistra
