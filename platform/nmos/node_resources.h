#pragma once

#include "nmos/id.h"
#include "nmos/rational.h"
#include "nmos/resource.h"
#include "nmos/settings.h"
#include "nmos/tai.h"

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>
#include <vector>

// Builders of IS-04 v1.3 resources. Every builder stamps "version" with the current time (the node
// model stamps it again on insert) and takes "label" and "description" from the settings it is given,
// with empty "tags".
namespace nmos
{

namespace formats
{
const utility::string_t video = utility::conversions::to_string_t("urn:x-nmos:format:video");
const utility::string_t audio = utility::conversions::to_string_t("urn:x-nmos:format:audio");
const utility::string_t data = utility::conversions::to_string_t("urn:x-nmos:format:data");
} // namespace formats

namespace media_types
{
const utility::string_t video_raw = utility::conversions::to_string_t("video/raw");
const utility::string_t video_smpte291 = utility::conversions::to_string_t("video/smpte291");
// "audio/L" followed by the bit depth, e.g. "audio/L24".
utility::string_t audio_l(unsigned int bit_depth);
} // namespace media_types

namespace transports
{
const utility::string_t rtp = utility::conversions::to_string_t("urn:x-nmos:transport:rtp");
const utility::string_t rtp_mcast = utility::conversions::to_string_t("urn:x-nmos:transport:rtp.mcast");
const utility::string_t rtp_ucast = utility::conversions::to_string_t("urn:x-nmos:transport:rtp.ucast");
const utility::string_t dash = utility::conversions::to_string_t("urn:x-nmos:transport:dash");
const utility::string_t websocket = utility::conversions::to_string_t("urn:x-nmos:transport:websocket");
} // namespace transports

// Clocks of a node: {"name", "ref_type": "internal"} and
// {"name", "ref_type": "ptp", "traceable", "version": "IEEE1588-2008", "gmid", "locked"}.
web::json::value make_internal_clock(const utility::string_t& name);
web::json::value make_ptp_clock(const utility::string_t& name, bool traceable, const utility::string_t& gmid,
                                bool locked);

// The node: "href" and "api" "endpoints" (one per host of get_hosts) from the host settings, the
// "node_port" and "server_secure"; "hostname" from "host_name" when that is set.
resource make_node(const nmos::id& id, const web::json::value& clocks, const web::json::value& interfaces,
                   const settings& settings);

// A generic device; its "controls" hold the Connection API of every host when "connection_port" is
// not -1.
resource make_device(const nmos::id& id, const nmos::id& node_id, const std::vector<nmos::id>& senders,
                     const std::vector<nmos::id>& receivers, const settings& settings);

// Sources. An empty clock name is written as null (no clock).
resource make_source(const nmos::id& id, const nmos::id& device_id, const utility::string_t& clock_name,
                     const rational& grain_rate, const utility::string_t& format, const settings& settings);
resource make_video_source(const nmos::id& id, const nmos::id& device_id, const utility::string_t& clock_name,
                           const rational& grain_rate, const settings& settings);

// One audio channel; an empty symbol is left out of the channel (the schema allows only the
// registered symbols).
struct channel
{
    utility::string_t label;
    utility::string_t symbol;
};
resource make_audio_source(const nmos::id& id, const nmos::id& device_id, const utility::string_t& clock_name,
                           const rational& grain_rate, const std::vector<channel>& channels,
                           const settings& settings);

// Chroma sampling of a raw video flow, by its SDP name ("YCbCr-4:2:2").
struct sampling
{
    utility::string_t name;
};
namespace samplings
{
const sampling YCbCr_4_2_2{utility::conversions::to_string_t("YCbCr-4:2:2")};
} // namespace samplings

// The "components" of a raw video flow: for YCbCr-4:2:2, "Y" at the frame width and "Cb" and "Cr" at
// half of it, all at the frame height and the bit depth. Throws std::invalid_argument naming an
// unsupported sampling.
web::json::value make_components(const sampling& sampling, unsigned int frame_width,
                                 unsigned int frame_height, unsigned int bit_depth);

// Flows.
resource make_raw_video_flow(const nmos::id& id, const nmos::id& source_id, const nmos::id& device_id,
                             const rational& grain_rate, unsigned int frame_width, unsigned int frame_height,
                             const utility::string_t& interlace_mode, const utility::string_t& colorspace,
                             const utility::string_t& transfer_characteristic, const sampling& sampling,
                             unsigned int bit_depth, const settings& settings);
resource make_raw_audio_flow(const nmos::id& id, const nmos::id& source_id, const nmos::id& device_id,
                             const rational& sample_rate, unsigned int bit_depth, const settings& settings);
resource make_data_flow(const nmos::id& id, const nmos::id& source_id, const nmos::id& device_id,
                        const utility::string_t& media_type, const settings& settings);

// Where a sender's transport file (its manifest) is served:
// <scheme>://<host>:<manifest_port>/x-manifest/senders/<id>/manifest, or null when "manifest_port"
// is -1.
web::json::value make_manifest_href(const nmos::id& sender_id, const settings& settings);

resource make_sender(const nmos::id& id, const nmos::id& flow_id, const utility::string_t& transport,
                     const nmos::id& device_id, const web::json::value& manifest_href,
                     const std::vector<utility::string_t>& interfaces, const settings& settings);

// Receivers, with "caps" "media_types" ["video/raw"], ["audio/L<bit depth>"] and [media type].
resource make_video_receiver(const nmos::id& id, const nmos::id& device_id,
                             const utility::string_t& transport,
                             const std::vector<utility::string_t>& interfaces, const settings& settings);
resource make_audio_receiver(const nmos::id& id, const nmos::id& device_id,
                             const utility::string_t& transport,
                             const std::vector<utility::string_t>& interfaces, unsigned int bit_depth,
                             const settings& settings);
resource make_data_receiver(const nmos::id& id, const nmos::id& device_id, const utility::string_t& transport,
                            const std::vector<utility::string_t>& interfaces,
                            const utility::string_t& media_type, const settings& settings);

// Sets a sender's or receiver's "subscription": "active", and the peer ("receiver_id" of a sender,
// "sender_id" of a receiver) or null when the peer id is empty; and "version" from the instant.
// Throws std::invalid_argument for a resource that is neither sender nor receiver.
void set_resource_subscription(resource& node_resource, bool active, const nmos::id& target_id,
                               const tai& when);

} // namespace nmos
