#pragma once

#include "model/IModelInterface.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace nmos
{
struct node_model;
}

namespace spdlog
{
class logger;
}

namespace quorvane::halvistra
{

// The in-process model: every operation changes the NMOS kit's node model that the node server owns
// and serves. Each changing operation holds the model's write lock from start to end, so the kit's
// threads never see half a change; failures are logged and answered with model_status::failed.
class NmosCppModelInterface : public IModelInterface
{
public:
    // The node model is not owned: the node server owns it and outlives this object. The product
    // text ("Halvistra 2.0.2") goes into the node's asset tags; an empty one adds no tags.
    NmosCppModelInterface(nmos::node_model& model, std::shared_ptr<spdlog::logger> logger,
                          std::string product);
    ~NmosCppModelInterface() override;

    NmosCppModelInterface(const NmosCppModelInterface&) = delete;
    NmosCppModelInterface& operator=(const NmosCppModelInterface&) = delete;

    Uuid node_id_for_board(const Uuid& base_node_id, int board_index) override;

    int create_node(const Uuid& node_id, const std::string& label, const std::string& description,
                    const std::vector<ClockInfo>& clocks,
                    const std::vector<InterfaceInfo>& interfaces) override;
    int create_device(const Uuid& node_id, const DeviceInfo& device) override;
    int remove_device(const Uuid& device_id) override;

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
    // Writes the sender and the transport file into the active and the staged endpoint, so that
    // an activation of what is staged does not name a sender the board no longer receives.
    int update_receiver_connection(const Uuid& receiver_id, const ReceiverConnection& connection) override;
    // Holds the kit's write lock for the whole of `work`; the operations it calls run under that hold.
    void run_as_one(const std::function<void()>& work) override;

private:
    // The operation frame: runs the operation under the write lock (unless this thread holds it in
    // run_as_one already); an operation returns an empty text when done, or the refusal message to
    // log. Exceptions are logged as "Exception in <name>: <text>" after its own lock is released.
    template <typename Operation>
    int run(const char* name, Operation operation);

    int erase(const char* name, const Uuid& id, bool with_connection);
    int update_source_clock_name(const char* name, const Uuid& source_id, const std::string& clock_name);
    int update_subscription(const char* name, const Uuid& id, bool active);
    int update_state(const char* name, bool is_sender, const Uuid& id, bool master_enable,
                     const std::vector<std::string>& source_ips,
                     const std::vector<std::string>& destination_ips, const std::vector<int>& source_ports,
                     const std::vector<int>& destination_ports);

    nmos::node_model* model_;
    std::shared_ptr<spdlog::logger> logger_;
    std::string product_;
    // The thread inside run_as_one, which holds the write lock; no thread while none is.
    std::atomic<std::thread::id> holder_{};
};

} // namespace quorvane::halvistra
