#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace slog
{
class base_gate;
} // namespace slog

namespace nmos
{
namespace dnssd
{

// TXT records in the order they are advertised: key, value.
typedef std::vector<std::pair<std::string, std::string>> txt_records;

// A service instance found by browsing, with what resolving it gave.
struct resolved_service
{
    std::string name;
    std::string type;   // e.g. "_nmos-register._tcp"
    std::string domain; // e.g. "local."
    std::string host;   // the SRV target, without the final '.'
    unsigned short port = 0;
    std::map<std::string, std::string> txt;
};

// DNS-SD advertisement and browsing through the system's DNS-SD service (the dns_sd programming
// interface), on a thread of its own. Every call returns at once; the work happens on that thread.
// When the DNS-SD service cannot be reached, one warning goes to the gate and the work is tried
// again every retry interval (quietly), so a daemon that starts later is still used.
//
// Everything happens in local. (multicast DNS) and, when the domain given is another, in that domain
// too: browsing there is unicast DNS-SD, and a browse that finds nothing there is started again every
// retry interval. Advertising there needs a DNS-SD service that can publish into the zone; where it
// cannot, one warning says so and the advertisements stay in local.
class discovery
{
public:
    // on_change is called on the discovery thread, with no lock of this object held, whenever the
    // set of resolved services changes.
    discovery(slog::base_gate& gate, std::function<void()> on_change = {},
              std::chrono::milliseconds retry_interval = std::chrono::seconds(30),
              const std::string& domain = "local.");
    // Withdraws every advertisement and stops browsing.
    ~discovery();

    discovery(const discovery&) = delete;
    discovery& operator=(const discovery&) = delete;

    // Advertises one service instance of this type (one per type; a second call for the same type
    // replaces the first, by updating the TXT records in place when nothing else changed). An empty
    // host advertises the DNS-SD service's own host name. The name is cut to the 63 bytes DNS allows.
    void advertise(const std::string& type, const std::string& name, const std::string& host,
                   unsigned short port, const txt_records& txt);
    void withdraw(const std::string& type);

    // Starts browsing for a service type (once; further calls for the same type do nothing) and
    // resolves every instance found.
    void browse(const std::string& type);

    // The resolved instances of a browsed type, of every domain, by domain and name.
    std::vector<resolved_service> services(const std::string& type) const;

    // Whether services(type) holds all that browsing knows for now: in every domain, the browse has
    // reported everything the DNS-SD service had for it (its "more coming" flag cleared) and has
    // then been quiet for a short time (some services never set that flag), and every instance
    // found has been resolved, or the browse is not running (the service is unavailable,
    // or a unicast domain had nothing). False from browse() until then; true for a type not
    // browsed. A browse that finds nothing reports nothing, so it never settles: callers bound
    // their wait. The change to true counts as a change for on_change.
    bool settled(const std::string& type) const;

    // Whether the DNS-SD service answered the last call made to it.
    bool available() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Whether a DNS-SD domain is the multicast DNS one: "local." (any case, the final dot optional) or empty.
bool is_local_domain(const std::string& domain);

// The TXT record value, or an empty text.
std::string txt_value(const resolved_service& service, const std::string& key);

// The service's "pri" TXT record; services without a valid one come last.
int priority(const resolved_service& service);

// The services that serve the API version ("api_ver" lists it) over the protocol ("api_proto") and
// need no authorization ("api_auth" is not "true"), best priority first; services of equal priority
// come in random order, so that nodes spread over them.
std::vector<resolved_service> select_services(std::vector<resolved_service> services,
                                              const std::string& api_version, const std::string& api_proto);

// The instance name of a node's advertisement: "<prefix>_<api>_<host>:<port>", cut to 63 bytes
// (never inside a UTF-8 sequence).
std::string service_name(const std::string& prefix, const std::string& api, const std::string& host,
                         unsigned short port);

// The DNS-SD service types the node uses.
namespace service_types
{
const char* const node = "_nmos-node._tcp";
const char* const connection = "_nmos-connection._tcp";
const char* const register_ = "_nmos-register._tcp";
// The type of registries of API versions up to v1.2, still browsed for.
const char* const registration = "_nmos-registration._tcp";
const char* const system = "_nmos-system._tcp";
} // namespace service_types

} // namespace dnssd
} // namespace nmos
