#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nmos/node_behaviour.h"
#include "nmos/registry_client.h"

namespace slog
{
class base_gate;
} // namespace slog

namespace nmos
{

struct node_model;

namespace experimental
{

// Where the registries (or System APIs) come from.
struct api_finder
{
    // The base URLs of the APIs to use ("http://host:port/x-nmos/registration/v1.3"), best first.
    // Called without any lock held.
    std::function<std::vector<std::string>()> find;
    // A number that changes whenever find() may give something new (for registries found by
    // DNS-SD); may be empty. Whoever changes it then takes the model's write lock once and notifies
    // the model, so that a waiting client sees the change.
    std::function<std::uint64_t()> generation;
    // Whether find() gives all that is known for now (for APIs found by DNS-SD: the browses have
    // reported all they have and every instance found is resolved); may be empty (always). Its
    // change to true changes generation().
    std::function<bool()> settled;
    // True when the APIs are discovered rather than configured: with no registry found, the node
    // runs peer-to-peer.
    bool discovered = false;

    // find(), with a failure logged as "<what>: cannot look for <api>: <reason>" and taken as
    // nothing found.
    std::vector<std::string> find_or_log(slog::base_gate& gate, const std::string& what,
                                         const std::string& api) const;
    // find_or_log() once settled() holds, the model shuts down or `limit` has passed: the first
    // search, and the one after every API known failed, must see them all to take the best, not
    // the first that happened to be resolved.
    std::vector<std::string> find_settled(nmos::node_model& model, std::chrono::milliseconds limit,
                                          slog::base_gate& gate, const std::string& what,
                                          const std::string& api) const;
    // The best API known now that is not among `tried`, or an empty text: where to turn at once when
    // the one in use fails, which may be one found since the search.
    std::string next_untried(const std::vector<std::string>& tried, slog::base_gate& gate,
                             const std::string& what, const std::string& api) const;
    // generation(), or 0 when there is none.
    std::uint64_t current_generation() const { return generation ? generation() : 0; }
};

// How the node's own advertisement is to be: with the peer-to-peer "ver_" TXT records ("ver_slf",
// "ver_src", "ver_flw", "ver_dvc", "ver_snd", "ver_rcv") when the node runs peer-to-peer (and again
// whenever they change); none at all (std::nullopt) once the node is registered, until it runs
// peer-to-peer again.
typedef std::function<void(const std::optional<std::map<std::string, unsigned int>>& ver_records)>
    peer_to_peer_listener;

// The TLS context for "https://" registries; null when the node's clients do not use TLS. Throws
// when the trust cannot be set up (the attempt then counts as failed).
typedef std::function<std::shared_ptr<boost::asio::ssl::context>()> client_tls_provider;

// Registers a node's IS-04 resources with a registry (IS-04 v1.3 Registration API) and keeps them
// there: the node first, then devices, sources, flows, senders and receivers; a resource whose
// version changes is posted again, an erased one is deleted (children before parents); heartbeats
// every heartbeat interval; everything again after a 404 heartbeat; the next registry, and a growing
// pause when none answers. A resource the registry refuses (4xx) is not posted again until it
// changes. On shutdown the node is deleted from the registry (which removes its resources).
class node_registration
{
public:
    node_registration(nmos::node_model& model, api_finder finder, client_tls_provider client_tls,
                      peer_to_peer_listener peer_to_peer, const behaviour_settings& settings,
                      slog::base_gate& gate);
    ~node_registration();

    // Runs until the model's shutdown flag is set and notified.
    void run();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace experimental
} // namespace nmos
