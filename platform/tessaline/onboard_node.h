// The resources of a simulated board's on-board NMOS node, as its commands build them; part of
// the simulator's internals, not for use outside this folder.
#pragma once

#include "tessaline/tessaline.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tessaline::sim::detail
{

struct State;

// What one node holds: the server settings, the uploaded files, the node and the resources under
// it. It accepts a command only when a real node would: the request has the members of its
// command with their JSON types, and the command fits what the node holds (a device needs the
// node, a source its device, a flow its source, a sender its flow; an id is never added twice;
// removals and updates need an existing resource of their kind). A refused command changes
// nothing.
class OnboardNode
{
public:
    struct Refusal
    {
        TLX_STATUS status = TLX_ERR_NMOS_COMMAND_REFUSED;
        std::string reason;
    };

    // Whether the number names a command of the node (5 is reserved and names none).
    static bool known(uint32_t command);

    // Applies one known() command; nullopt when accepted.
    std::optional<Refusal> apply(uint32_t command, const nlohmann::json& request);

    bool server_enabled() const { return server_.has_value(); }

    // Every resource goes, the node included, as when the node restarts on its own; the server
    // stays enabled with its files.
    void empty();

    // {"server": settings or null, "files": [complete uploads], "node": node or null,
    //  "devices", "sources", "flows", "senders", "receivers": [resources by id]}
    nlohmann::json resources() const;

    // {id: version} of the node and of every resource it holds. A version is an NMOS version text,
    // "<seconds>:<nanoseconds>", that a resource is given when it is made and a new one whenever
    // an accepted command changes it; a refused command changes none.
    nlohmann::json versions() const;

    enum class Kind
    {
        device,
        source,
        flow,
        sender,
        receiver
    };

private:
    struct Resource
    {
        Kind kind = Kind::device;
        std::string format; // "video", "audio" or "anc"; empty for devices and senders
        nlohmann::json body;
    };
    struct Upload
    {
        int64_t next_chunk = 0;
        bool complete = false;
    };

    std::optional<Refusal> create_node(const nlohmann::json& request);
    std::optional<Refusal> add(Kind kind, const char* format, const nlohmann::json& request);
    std::optional<Refusal> upload(const nlohmann::json& request);
    std::optional<Refusal> enable(const nlohmann::json& request);
    std::optional<Refusal> require(const nlohmann::json& request, const char* member, Kind kind,
                                   const std::string& format) const;
    void new_version(const std::string& id);

    std::optional<nlohmann::json> server_;
    std::map<std::string, Upload> uploads_; // by logical name
    std::optional<nlohmann::json> node_;
    std::map<std::string, Resource> resources_; // by id
    std::map<std::string, std::string> versions_; // by id, the node's included
};

// Writes the resources of every board's node to the file named by TESSALINE_SIM_NMOS_RESOURCES,
// when it names one; the state's mutex must be held.
void publish_nmos_resources_locked(const State& s);

} // namespace tessaline::sim::detail
