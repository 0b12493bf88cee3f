#pragma once

#include "service/identifiers.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvane::halvistra
{

// Results of the model operations.
namespace model_status
{
constexpr int done = 0;
// The implementation has logged why.
constexpr int failed = 255;
// The identity that selects the board is not held by the per-board routing.
constexpr int unknown_board = 5;
} // namespace model_status

// A grain rate or sample rate as it crosses the model interface: numerator first.
struct Rational
{
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 1;
};

// One board's device.
struct DeviceInfo
{
    Uuid id{};
    std::string label;
    std::string description;
    std::string manufacturer;
    std::string product;
    // The board's serial number without leading zeros.
    std::string instance_id;
    // One per direction the board offers: "RX", "TX".
    std::vector<std::string> functions;
};

// One clock of the node.
struct ClockInfo
{
    // "clk" followed by a decimal number.
    std::string name;
    // false: an internal (free-running) clock.
    bool is_ptp = false;
    // Read only when is_ptp is true.
    std::string ptp_gmid;
    bool ptp_traceable = false;
};

// One network interface of the node; interface bindings of senders and receivers refer to its name.
struct InterfaceInfo
{
    std::string name;
    std::string mac_addr;
};

// An optional member of the leg records: only present values are used.
template <typename Value>
struct LegParam
{
    bool present = false;
    Value value{};
};

// The initial transport parameters of one sender leg.
struct SenderLegParams
{
    LegParam<std::string> source_ip;
    LegParam<std::string> destination_ip;
    LegParam<int> source_port;
    LegParam<int> destination_port;
    LegParam<bool> rtp_enabled{false, true};
};

// The initial transport parameters of one receiver leg.
struct ReceiverLegParams
{
    LegParam<std::string> interface_ip;
    LegParam<std::string> multicast_ip;
    LegParam<std::string> source_ip;
    LegParam<int> destination_port;
    LegParam<bool> rtp_enabled{false, true};
};

// The sender a receiver takes its stream from, as the IS-05 activation that connected it named it,
// with the transport file that came with it. An empty text stands for none.
struct ReceiverConnection
{
    std::string sender_id;
    std::string transport_file_data;
    std::string transport_file_type;
};

bool operator==(const ReceiverConnection& a, const ReceiverConnection& b);
bool operator!=(const ReceiverConnection& a, const ReceiverConnection& b);

enum class InterlaceMode : std::uint8_t
{
    progressive = 0,
    interlaced_tff = 1,
    interlaced_bff = 2,
    interlaced_psf = 3,
};

// Numbered as the board's stream properties and the colorimetry parsing.
enum class Colorspace : std::uint8_t
{
    bt_601 = 0,
    bt_709 = 1,
    bt_2020 = 2,
    bt_2100 = 3,
};

enum class TransferCharacteristic : std::uint8_t
{
    sdr = 0,
    hlg = 1,
    pq = 2,
};

enum class Transport : std::uint8_t
{
    rtp = 0,
    rtp_mcast = 1,
    rtp_ucast = 2,
    dash = 3,
    websocket = 4,
};

// The one door through which the model synchronizer creates, updates, removes and publishes NMOS
// resources, whatever runs the NMOS node. Ids are 16-byte UUID values; texts are UTF-8. Per-leg
// lists hold leg 0 first (two legs for SMPTE ST 2022-7 redundancy). Every operation but
// node_id_for_board returns a model_status value.
//
// Note the argument order: create_node takes the label before the description; every other
// operation that takes both takes the description first.
class IModelInterface
{
public:
    virtual ~IModelInterface() = default;

    // The id of the node under which the board's device is created. Called with the board table's
    // mutex held: it must neither block nor touch the model.
    virtual Uuid node_id_for_board(const Uuid& base_node_id, int board_index) = 0;

    virtual int create_node(const Uuid& node_id, const std::string& label, const std::string& description,
                            const std::vector<ClockInfo>& clocks,
                            const std::vector<InterfaceInfo>& interfaces) = 0;
    virtual int create_device(const Uuid& node_id, const DeviceInfo& device) = 0;
    virtual int remove_device(const Uuid& device_id) = 0;

    // Publishes the changes made since the last call.
    virtual int notify() = 0;

    // Runs `work` as one change of the model: nothing else changes the model meanwhile, so what
    // `work` checks first still holds for the calls on this interface it makes after. A model that
    // only sends its changes elsewhere just runs it.
    virtual void run_as_one(const std::function<void()>& work) { work(); }

    virtual int add_video_source(const Uuid& source_id, const Uuid& device_id, const std::string& clock_name,
                                 const std::string& description, const std::string& label,
                                 const Rational& grain_rate) = 0;
    virtual int remove_video_source(const Uuid& source_id) = 0;
    virtual int add_audio_source(const Uuid& source_id, const Uuid& device_id, const std::string& clock_name,
                                 const std::string& description, const std::string& label,
                                 const Rational& grain_rate, std::uint32_t channel_count,
                                 const std::vector<std::string>& channel_labels,
                                 const std::vector<std::string>& channel_symbols) = 0;
    virtual int remove_audio_source(const Uuid& source_id) = 0;
    virtual int add_anc_source(const Uuid& source_id, const Uuid& device_id, const std::string& clock_name,
                               const std::string& description, const std::string& label,
                               const Rational& grain_rate) = 0;
    virtual int remove_anc_source(const Uuid& source_id) = 0;

    // A bit depth of 0 is read as 10 by the in-process model.
    virtual int add_video_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                               const std::string& description, const std::string& label,
                               const Rational& grain_rate, std::uint32_t frame_width,
                               std::uint32_t frame_height, InterlaceMode interlace_mode,
                               Colorspace colorspace, TransferCharacteristic transfer_characteristic,
                               std::uint32_t bit_depth) = 0;
    virtual int remove_video_flow(const Uuid& flow_id) = 0;
    virtual int add_audio_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                               const std::string& description, const std::string& label,
                               const Rational& sample_rate, std::uint32_t bit_depth) = 0;
    virtual int remove_audio_flow(const Uuid& flow_id) = 0;
    virtual int add_anc_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                             const std::string& description, const std::string& label,
                             const Rational& grain_rate) = 0;
    virtual int remove_anc_flow(const Uuid& flow_id) = 0;

    virtual int add_sender(const Uuid& sender_id, const Uuid& flow_id, const Uuid& device_id,
                           const std::string& description, const std::string& label, Transport transport,
                           const std::vector<std::string>& interface_bindings,
                           const std::vector<std::string>& source_ips,
                           const std::vector<SenderLegParams>& legs, bool master_enable) = 0;
    virtual int remove_sender(const Uuid& sender_id) = 0;

    // A bit depth of 0 adds no depth constraint.
    virtual int add_video_receiver(const Uuid& receiver_id, const Uuid& device_id,
                                   const std::string& description, const std::string& label,
                                   Transport transport, const std::vector<std::string>& interface_bindings,
                                   const std::vector<std::string>& interface_ips,
                                   const std::vector<ReceiverLegParams>& legs, bool caps,
                                   std::uint32_t frame_width, std::uint32_t frame_height,
                                   const Rational& grain_rate, InterlaceMode interlace_mode,
                                   std::uint32_t bit_depth, bool master_enable) = 0;
    virtual int remove_video_receiver(const Uuid& receiver_id) = 0;
    virtual int add_audio_receiver(const Uuid& receiver_id, const Uuid& device_id,
                                   const std::string& description, const std::string& label,
                                   Transport transport, const std::vector<std::string>& interface_bindings,
                                   const std::vector<std::string>& interface_ips,
                                   const std::vector<ReceiverLegParams>& legs, bool caps,
                                   std::uint32_t channel_count, const Rational& sample_rate,
                                   std::uint32_t sample_depth, bool master_enable) = 0;
    virtual int remove_audio_receiver(const Uuid& receiver_id) = 0;
    virtual int add_anc_receiver(const Uuid& receiver_id, const Uuid& device_id,
                                 const std::string& description, const std::string& label,
                                 Transport transport, const std::vector<std::string>& interface_bindings,
                                 const std::vector<std::string>& interface_ips,
                                 const std::vector<ReceiverLegParams>& legs, bool master_enable) = 0;
    virtual int remove_anc_receiver(const Uuid& receiver_id) = 0;

    // The sender's transport file (SDP text).
    virtual int update_sender_connection_sdp(const Uuid& sender_id, const std::string& sdp) = 0;
    virtual int update_video_source_clock_name(const Uuid& source_id, const std::string& clock_name) = 0;
    virtual int update_audio_source_clock_name(const Uuid& source_id, const std::string& clock_name) = 0;
    virtual int update_anc_source_clock_name(const Uuid& source_id, const std::string& clock_name) = 0;
    virtual int update_sender_state(const Uuid& sender_id, bool master_enable,
                                    const std::vector<std::string>& source_ips,
                                    const std::vector<std::string>& destination_ips,
                                    const std::vector<int>& source_ports,
                                    const std::vector<int>& destination_ports) = 0;
    virtual int update_receiver_state(const Uuid& receiver_id, bool master_enable,
                                      const std::vector<std::string>& source_ips,
                                      const std::vector<std::string>& destination_ips,
                                      const std::vector<int>& source_ports,
                                      const std::vector<int>& destination_ports) = 0;
    virtual int update_sender_subscription(const Uuid& sender_id, bool active) = 0;
    virtual int update_receiver_subscription(const Uuid& receiver_id, bool active) = 0;
    // The sender the receiver's active connection names and its transport file: none once the
    // board receives something else than that connection set, and the kept one again for a
    // receiver made anew while the board still receives it. The subscription is written after it.
    // A model whose node keeps its own connection record (the board's own node) has nothing to do.
    virtual int update_receiver_connection(const Uuid& /*receiver_id*/,
                                           const ReceiverConnection& /*connection*/)
    {
        return 0;
    }
};

} // namespace quorvane::halvistra
