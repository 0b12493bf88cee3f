#pragma once

#include <chrono>

#include "nmos/node_server.h"
#include "nmos/settings.h"

namespace slog
{
class base_gate;
} // namespace slog

namespace nmos
{

struct node_model;

namespace fields
{

// Intervals and timeouts, in seconds (fractions allowed).
// The heartbeat interval is "registration_heartbeat_interval" (settings.h).
// Registration requests; 0 or missing: the heartbeat interval, so that a heartbeat ends before the
// next one is due.
inline constexpr const char* registration_request_timeout = "registration_request_timeout";
// Waiting after every registry (or System API) failed: starts at the minimum, grows by the factor
// after each round that fails, up to the maximum; a working registry resets it.
inline constexpr const char* discovery_backoff_min = "discovery_backoff_min";
inline constexpr const char* discovery_backoff_max = "discovery_backoff_max";
inline constexpr const char* discovery_backoff_factor = "discovery_backoff_factor";

// IS-09: the System API at this host (name or address) and port; an empty address finds it by
// DNS-SD. Its global parameters are fetched again every poll interval.
inline constexpr string_field system_address{"system_address", ""};
inline constexpr integer_field system_port{"system_port", 3209};
inline constexpr const char* system_poll_interval = "system_poll_interval";
inline constexpr const char* system_request_timeout = "system_request_timeout";

} // namespace fields

namespace experimental
{

// The timing of the node's background behaviour, read from the node settings.
struct behaviour_settings
{
    std::chrono::milliseconds heartbeat_interval{5000};
    std::chrono::milliseconds registration_request_timeout{5000};
    std::chrono::milliseconds backoff_min{1000};
    std::chrono::milliseconds backoff_max{30000};
    double backoff_factor = 1.5;
    std::chrono::milliseconds system_poll_interval{10000};
    std::chrono::milliseconds system_request_timeout{5000};
    // The longest a search waits for DNS-SD browsing to settle (a browse that finds nothing never
    // says so); not a node setting.
    std::chrono::milliseconds discovery_settle_limit{1000};
};

// Reads the settings above; a value of the wrong type or out of range is reported to the gate
// (naming the key) and its default is used instead.
behaviour_settings read_behaviour_settings(const settings& settings, slog::base_gate& gate);

// The waiting time between rounds of failed attempts.
class backoff
{
public:
    explicit backoff(const behaviour_settings& settings);
    // The current wait; grows for the next call of failed().
    std::chrono::milliseconds failed();
    void reset();

private:
    std::chrono::milliseconds min_;
    std::chrono::milliseconds max_;
    double factor_;
    std::chrono::milliseconds next_;
};

// The node's background behaviour, from the node server's open to its close: DNS-SD advertisement
// of the Node and Connection APIs (the Node API's withdrawn while the node is registered),
// registration with a registry (configured, or found by DNS-SD in local. and in the configured
// "domain", else peer-to-peer operation), and the IS-09 System API client that calls the system
// parameters handler of the implementation. Runs on the calling thread until the model's shutdown flag is set
// and notified; the TLS client of the registry and System API trusts what the implementation's CA
// certificates loader gives ("client_secure").
void node_behaviour_thread(nmos::node_model& model, const node_implementation& implementation,
                           slog::base_gate& gate);

} // namespace experimental
} // namespace nmos
