// DNS-SD: choosing among advertised APIs, naming the node's advertisements, running without a DNS-SD
// daemon, and (where the machine allows it) advertising, browsing and registering through a real
// Avahi daemon that the test starts inside a network namespace of its own, so that no multicast DNS
// leaves the machine.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "behaviour_runner.h"
#include "nmos/dnssd.h"
#include "nmos/http_router.h"
#include "nmos/http_server.h"
#include "nmos/node_behaviour.h"
#include "server_fixture.h"
#include "test_dns_server.h"
#include "test_registry.h"

namespace
{

using namespace server_test;
using nmos::dnssd::resolved_service;

const std::chrono::seconds limit{20};

// Every node these tests run advertises itself by DNS-SD. On a machine whose DNS-SD daemon runs, that
// would reach the network, so the whole test process is pointed at a bus that does not exist (the
// D-Bus library reads the address once, before the first use); only the processes that the
// DnssdDaemonTest starts are given the bus of their private daemon.
class no_system_dnssd : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!std::getenv("HALVISTRA_DNSSD_TEST_BUS"))
        {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/halvistra-no-dnssd", 1);
        }
    }
};
::testing::Environment* const no_system_dnssd_environment =
    ::testing::AddGlobalTestEnvironment(new no_system_dnssd);

resolved_service service(const std::string& name, std::map<std::string, std::string> txt)
{
    resolved_service s;
    s.name = name;
    s.type = "_nmos-register._tcp";
    s.domain = "local.";
    s.host = name + ".local";
    s.port = 3210;
    s.txt = std::move(txt);
    return s;
}

std::vector<std::string> names(const std::vector<resolved_service>& services)
{
    std::vector<std::string> out;
    for (const auto& s : services)
    {
        out.push_back(s.name);
    }
    return out;
}

TEST(DnssdSelection, OnlyApisOfTheVersionProtocolAndNoAuthorizationAreKeptBestPriorityFirst)
{
    const std::vector<resolved_service> found{
        service("low",
                {{"api_proto", "http"}, {"api_ver", "v1.2,v1.3"}, {"api_auth", "false"}, {"pri", "50"}}),
        service("best", {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "false"}, {"pri", "0"}}),
        service("old",
                {{"api_proto", "http"}, {"api_ver", "v1.0,v1.1,v1.2"}, {"api_auth", "false"}, {"pri", "0"}}),
        service("tls", {{"api_proto", "https"}, {"api_ver", "v1.3"}, {"api_auth", "false"}, {"pri", "0"}}),
        service("auth", {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "true"}, {"pri", "0"}}),
        service("no-pri", {{"api_proto", "http"}, {"api_ver", "v1.3"}}),
        service("bad-pri", {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"pri", "-3"}}),
        service("prefix", {{"api_proto", "http"}, {"api_ver", "v1.30"}, {"pri", "1"}}),
        service("mid", {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "false"}, {"pri", "20"}}),
    };
    const auto http = names(nmos::dnssd::select_services(found, "v1.3", "http"));
    ASSERT_EQ(http.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(http.begin(), http.begin() + 3),
              (std::vector<std::string>{"best", "mid", "low"}));
    // Without a valid priority: last.
    EXPECT_EQ(std::set<std::string>(http.begin() + 3, http.end()),
              (std::set<std::string>{"no-pri", "bad-pri"}));
    EXPECT_EQ(names(nmos::dnssd::select_services(found, "v1.3", "https")), std::vector<std::string>{"tls"});
    EXPECT_EQ(names(nmos::dnssd::select_services(found, "v1.0", "http")), std::vector<std::string>{"old"});
}

TEST(DnssdSelection, EqualPrioritiesComeInEveryOrderSoThatNodesSpreadOverThem)
{
    std::vector<resolved_service> found;
    for (const char* name : {"a", "b", "c"})
    {
        found.push_back(service(name, {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"pri", "10"}}));
    }
    std::set<std::string> firsts;
    for (int i = 0; i < 200 && firsts.size() < 3; ++i)
    {
        firsts.insert(nmos::dnssd::select_services(found, "v1.3", "http").front().name);
    }
    EXPECT_EQ(firsts.size(), 3u);
}

TEST(DnssdNames, InstanceNamesAreCutTo63BytesWithoutSplittingACharacter)
{
    EXPECT_EQ(nmos::dnssd::service_name("nmos-quorvane", "node", "192.168.1.20", 3212),
              "nmos-quorvane_node_192.168.1.20:3212");
    // "é" is two bytes: one that ends at byte 63 stays, one that would be cut in two goes.
    EXPECT_EQ(nmos::dnssd::service_name(std::string(61, 'p') + "\xC3\xA9", "node", "h", 1),
              std::string(61, 'p') + "\xC3\xA9");
    EXPECT_EQ(nmos::dnssd::service_name(std::string(62, 'p') + "\xC3\xA9", "node", "h", 1),
              std::string(62, 'p'));
    EXPECT_EQ(nmos::dnssd::service_name(std::string(70, 'p'), "node", "h", 1), std::string(63, 'p'));
}

// Sets an environment variable for the life of the object.
class scoped_env
{
public:
    scoped_env(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
        {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~scoped_env()
    {
        if (old_)
        {
            ::setenv(name_, old_->c_str(), 1);
        }
        else
        {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DnssdWithoutDaemon, OneWarningThenQuietRetriesAndNothingFound)
{
    // No DNS-SD daemon can be reached through a bus that does not exist.
    scoped_env bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/halvistra-test-bus");
    // With a unicast domain as well, still one warning: the outage is the service's, not the domain's.
    for (const char* domain : {"local.", "studio.test."})
    {
        SCOPED_TRACE(domain);
        recording_gate gate;
        {
            nmos::dnssd::discovery discovery(gate, {}, std::chrono::milliseconds(10), domain);
            discovery.advertise("_nmos-node._tcp", "test_node", "", 3212, {{"api_proto", "http"}});
            discovery.browse("_nmos-register._tcp");
            discovery.browse("_nmos-system._tcp");
            ASSERT_TRUE(gate.wait_for_count("DNS-SD is still not available", 3));
            EXPECT_FALSE(discovery.available());
            EXPECT_TRUE(discovery.services("_nmos-register._tcp").empty());
        }
        const slog::severity warning = slog::severities::warning;
        EXPECT_EQ(gate.count("DNS-SD", &warning), 1u);
        EXPECT_EQ(gate.count("DNS-SD is not available", &warning), 1u);
    }
}

TEST(DnssdDomains, OnlyLocalInAnyCaseWithOrWithoutItsDotOrNothingIsTheMulticastDomain)
{
    for (const char* local : {"", "local", "local.", "LOCAL.", "Local"})
    {
        EXPECT_TRUE(nmos::dnssd::is_local_domain(local)) << local;
    }
    for (const char* unicast : {"studio.example.com.", "studio.local.", "local.studio."})
    {
        EXPECT_FALSE(nmos::dnssd::is_local_domain(unicast)) << unicast;
    }
}

// ---------------------------------------------------------------------------------------------
// A private Avahi daemon

// Runs a program with its output in a file; returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::string>* environment = nullptr)
{
    // Everything the child needs is made before the fork: the test process has other threads, and
    // a child of a threaded process must not allocate.
    const auto pointers = [](const std::vector<std::string>& texts)
    {
        std::vector<char*> out;
        for (const auto& t : texts)
        {
            out.push_back(const_cast<char*>(t.c_str()));
        }
        out.push_back(nullptr);
        return out;
    };
    auto args = pointers(argv);
    auto envp = environment ? pointers(*environment) : std::vector<char*>{};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // A daemon (or child test) ends with the test process, even one that is killed.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
        {
            ::_exit(127);
        }
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
        {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (environment)
        {
            ::execve(args[0], args.data(), envp.data());
        }
        else
        {
            ::execvp(args[0], args.data());
        }
        ::_exit(127);
    }
    return pid;
}

void end(pid_t& pid)
{
    if (pid > 0)
    {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
}

bool exited(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

std::string read_text(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Waits for something another process does, looking again every few milliseconds.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds within = limit)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The address of the daemon's interface in its namespace; the namespace's resolver configuration
// names it as the name server.
const char* const dns_server_address = "10.231.0.1";

// A D-Bus system bus on a socket in a temporary folder, and an Avahi daemon on it that runs in a new
// network namespace (with its own mount namespace for its runtime folder and its resolver
// configuration) whose only interfaces are a veth pair inside it.
class private_avahi
{
public:
    private_avahi()
    {
        if (::geteuid() != 0)
        {
            reason = "a network namespace for the Avahi daemon needs root";
            return;
        }
        for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", "/usr/bin/unshare",
                                 "/usr/bin/nsenter", "/usr/sbin/ip"})
        {
            if (::access(tool, X_OK) != 0)
            {
                reason = std::string(tool) + " is not installed";
                return;
            }
        }
        char pattern[] = "/tmp/halvistra_avahi_XXXXXX";
        if (!::mkdtemp(pattern))
        {
            reason = "cannot make a temporary folder";
            return;
        }
        dir = pattern;
        const auto bus = dir + "/bus";
        std::ofstream(dir + "/dbus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << bus
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow "
               "own=\"*\"/>"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow "
               "receive_sender=\"*\"/></policy></busconfig>\n";
        // Unicast DNS-SD goes to the name server of the namespace's own resolver configuration, which
        // only a test DNS server inside the namespace answers (see dns_server_address).
        std::ofstream(dir + "/avahi.conf")
            << "[server]\nhost-name=halvistra-test\nuse-ipv4=yes\nuse-ipv6=no\n"
               "allow-interfaces=hv0\nenable-dbus=yes\n"
               "[wide-area]\nenable-wide-area=yes\n"
               "[publish]\npublish-workstation=no\npublish-hinfo=no\n";
        std::ofstream(dir + "/resolv.conf") << "nameserver " << dns_server_address << "\n";
        dbus = spawn({"/usr/bin/dbus-daemon", "--config-file=" + dir + "/dbus.conf", "--nofork"},
                     dir + "/dbus.log");
        if (!started(dbus, [&] { return std::filesystem::exists(bus); }))
        {
            reason = "the private D-Bus daemon did not start: " + read_text(dir + "/dbus.log");
            return;
        }
        address = "unix:path=" + bus;
        const std::string script =
            "set -e; ip link set lo up; ip link add hv0 type veth peer name hv1; ip link set hv0 up; "
            "ip link set hv1 up; ip addr add " +
            std::string(dns_server_address) +
            "/24 dev hv0; resolv=$(readlink -m /etc/resolv.conf); mount -t tmpfs tmpfs /run; "
            "mkdir -p /run/avahi-daemon; case \"$resolv\" in /run/*) mkdir -p \"$(dirname \"$resolv\")\"; "
            ": > \"$resolv\";; esac; mount --bind '" +
            dir + "/resolv.conf' \"$resolv\"; DBUS_SYSTEM_BUS_ADDRESS='" + address +
            "' exec /usr/sbin/avahi-daemon -f '" + dir +
            "/avahi.conf' --no-drop-root --no-chroot --no-rlimits --no-proc-title";
        avahi = spawn({"/usr/bin/unshare", "--net", "--mount", "/bin/sh", "-c", script}, dir + "/avahi.log");
        const auto log = dir + "/avahi.log";
        if (!started(avahi,
                     [&] { return read_text(log).find("Server startup complete") != std::string::npos; }))
        {
            reason = "the Avahi daemon did not start in a network namespace: " + read_text(log);
            return;
        }
    }

    // Waits until a daemon is ready; one that is not is ended (or, when it exited, forgotten).
    static bool started(pid_t& pid, const std::function<bool()>& ready)
    {
        bool gone = false;
        if (wait_until([&] { return ready() || (gone = exited(pid)); }) && !gone)
        {
            return true;
        }
        if (gone)
        {
            pid = -1;
        }
        end(pid);
        return false;
    }

    ~private_avahi()
    {
        end(avahi);
        end(dbus);
        if (!dir.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }

    bool running() const { return reason.empty(); }

    std::string reason;
    std::string dir;
    std::string address;
    pid_t dbus = -1;
    pid_t avahi = -1;
};

const char* const daemon_host = "halvistra-test";

// The tests that use the private daemon run in a process of their own (this executable again, with
// the bus of the daemon in its environment): the D-Bus library reads the bus address once per
// process, so a process whose other tests already used DNS-SD cannot be pointed at another bus.
const char* const child_bus_variable = "HALVISTRA_DNSSD_TEST_BUS";

class DnssdDaemonTest : public ::testing::Test
{
protected:
    // A daemon of each test's own: what one test left in a daemon's caches cannot reach another.
    void SetUp() override
    {
        avahi.reset(new private_avahi);
        if (!avahi->running())
        {
            GTEST_SKIP() << "no DNS-SD daemon for this test: " << avahi->reason;
        }
    }

    // Runs one DnssdDaemonChild test in a new process; its output is shown when it fails.
    void run_child(const std::string& test) { run_process("DnssdDaemonChild." + test, false); }

    // Runs one DnssdNamespaceChild test in a new process inside the daemon's namespaces.
    void run_namespace_child(const std::string& test) { run_process("DnssdNamespaceChild." + test, true); }

    void run_process(const std::string& test, bool in_namespace)
    {
        const auto log = avahi->dir + "/child.log";
        std::vector<std::string> env_texts;
        for (char** e = environ; *e; ++e)
        {
            const std::string entry(*e);
            if (entry.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) != 0 && entry.rfind(child_bus_variable, 0) != 0 &&
                entry.rfind("TSAN_OPTIONS=", 0) != 0)
            {
                env_texts.push_back(entry);
            }
        }
#if defined(__SANITIZE_THREAD__)
        // The DNS-SD and D-Bus libraries are not built for ThreadSanitizer, which cannot see their own
        // locking and reports races and lock orders inside them.
        const auto suppressions = avahi->dir + "/tsan.supp";
        std::ofstream(suppressions)
            << "called_from_lib:libdbus-1.so.3\ncalled_from_lib:libdns_sd.so.1\n"
               "called_from_lib:libavahi-client.so.3\ncalled_from_lib:libavahi-common.so.3\n"
               "race:libdbus-1.so.3\nrace:libdns_sd.so.1\ndeadlock:libdbus-1.so.3\n"
               "deadlock:libdns_sd.so.1\n";
        env_texts.push_back("TSAN_OPTIONS=suppressions=" + suppressions);
#endif
        env_texts.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + avahi->address);
        env_texts.push_back(std::string(child_bus_variable) + "=" + avahi->address);
        std::vector<std::string> argv;
        if (in_namespace)
        {
            argv = {"/usr/bin/nsenter",
                    "--target",
                    std::to_string(avahi->avahi),
                    "--net",
                    "--mount",
                    "--wd=" + std::filesystem::current_path().string(),
                    "--"};
        }
        argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
        argv.push_back("--gtest_filter=" + test);
        const pid_t pid = spawn(argv, log, &env_texts);
        ASSERT_GT(pid, 0);
        int status = 0;
        const bool ended =
            wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::minutes(2));
        if (!ended)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        const auto output = read_text(log);
        EXPECT_TRUE(ended) << "the test process did not end:\n" << output;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }

    std::unique_ptr<private_avahi> avahi;
};

TEST_F(DnssdDaemonTest, TheNodeAdvertisesItsApisAndRunsPeerToPeerWithoutARegistry)
{
    run_child("TheNodeAdvertisesItsApisAndRunsPeerToPeerWithoutARegistry");
}

TEST_F(DnssdDaemonTest, TheNodeTriesTheRegistriesItFindsByPriorityOfTheRightVersionOnly)
{
    run_child("TheNodeTriesTheRegistriesItFindsByPriorityOfTheRightVersionOnly");
}

TEST_F(DnssdDaemonTest, TheSystemApiIsFoundByDnsSd)
{
    run_child("TheSystemApiIsFoundByDnsSd");
}

TEST_F(DnssdDaemonTest, BrowsingSettlesOnceEveryInstanceFoundIsResolved)
{
    run_child("BrowsingSettlesOnceEveryInstanceFoundIsResolved");
}

TEST_F(DnssdDaemonTest, TheNodeFindsARegistryInItsDomainByUnicastDnsSdRegistersAndHeartbeats)
{
    run_namespace_child("TheNodeFindsARegistryInItsDomainByUnicastDnsSdRegistersAndHeartbeats");
}

TEST_F(DnssdDaemonTest, TheRegisteredNodeWithdrawsItsAdvertisementAndAdvertisesAgainWhenPeerToPeer)
{
    run_namespace_child("TheRegisteredNodeWithdrawsItsAdvertisementAndAdvertisesAgainWhenPeerToPeer");
}

TEST_F(DnssdDaemonTest, AForgingRegistryFoundByDnsSdWritesNoForgedLine)
{
    run_namespace_child("AForgingRegistryFoundByDnsSdWritesNoForgedLine");
}

// The tests that a DnssdDaemonTest of the same name runs in a process of its own. They are made only
// in that process (see the end of this file), so that a normal run does not list them.
class DnssdDaemonChild : public ::testing::Test
{
protected:
    void SetUp() override
    {
        write_settings(model.settings, free_port(), free_port(), free_port());
        model.settings[T("service_name_prefix")] = web::json::value::string(T("nmos-quorvane"));
        // The daemon's own host: Avahi resolves a service only when it can resolve its host too.
        model.settings[T("host_name")] = web::json::value::string(T(daemon_host));
        model.settings[T("registration_heartbeat_interval")] = web::json::value::number(0.05);
        model.settings[T("registration_request_timeout")] = web::json::value::number(10);
        model.settings[T("discovery_backoff_min")] = web::json::value::number(0.02);
        model.settings[T("discovery_backoff_max")] = web::json::value::number(0.1);
        build_node(model, ids);
    }

    void TearDown() override { stop(); }

    void start(nmos::experimental::node_implementation implementation = {})
    {
        behaviour.reset(new behaviour_runner(model, gate, std::move(implementation)));
        behaviour->start();
    }

    void stop() { behaviour.reset(); }

    // The resolved instance of a type, once a fresh browse finds one that satisfies the condition.
    std::optional<resolved_service> find(const std::string& type,
                                         const std::function<bool(const resolved_service&)>& condition)
    {
        // A fresh browse each time: a browse already running does not resolve again when only an
        // instance's TXT record changes. Each is given a few seconds, since a busy daemon is slow.
        std::optional<resolved_service> found;
        wait_until(
            [&]
            {
                recording_gate quiet;
                nmos::dnssd::discovery browser(quiet);
                browser.browse(type);
                return wait_until(
                    [&]
                    {
                        for (const auto& s : browser.services(type))
                        {
                            if (condition(s))
                            {
                                found = s;
                                return true;
                            }
                        }
                        return false;
                    },
                    std::chrono::seconds(5));
            },
            std::chrono::seconds(60));
        return found;
    }

    // What the node logged, for a failure's message.
    std::string log() const { return ::testing::PrintToString(gate.texts()); }

    nmos::node_model model;
    node_ids ids;
    recording_gate gate;
    std::unique_ptr<behaviour_runner> behaviour;
};

class TheNodeAdvertisesItsApisAndRunsPeerToPeerWithoutARegistry : public DnssdDaemonChild
{
    void TestBody() override;
};

void TheNodeAdvertisesItsApisAndRunsPeerToPeerWithoutARegistry::TestBody()
{
    start();
    const auto node_port = nmos::fields::node_port(model.settings);
    // Running peer-to-peer shows in the version records, which follow the first advertisement.
    const auto node = find("_nmos-node._tcp", [](const resolved_service& s)
                           { return !nmos::dnssd::txt_value(s, "ver_slf").empty(); });
    ASSERT_TRUE(node);
    EXPECT_EQ(node->name, "nmos-quorvane_node_127.0.0.1:" + std::to_string(node_port));
    EXPECT_EQ(node->host, std::string(daemon_host) + ".local");
    EXPECT_EQ(node->port, node_port);
    const std::map<std::string, std::string> expected{
        {"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "false"}, {"ver_slf", "0"}, {"ver_src", "0"},
        {"ver_flw", "0"},      {"ver_dvc", "0"},    {"ver_snd", "0"},      {"ver_rcv", "0"}};
    EXPECT_EQ(node->txt, expected);

    const auto connection = find("_nmos-connection._tcp", [](const resolved_service&) { return true; });
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->port, nmos::fields::connection_port(model.settings));
    EXPECT_EQ(connection->txt, (std::map<std::string, std::string>{
                                   {"api_proto", "http"}, {"api_ver", "v1.1"}, {"api_auth", "false"}}));

    // A change of the senders shows in ver_snd.
    {
        auto lock = model.write_lock();
        nmos::modify_resource(model.node_resources, ids.video_sender,
                              [](nmos::resource& r)
                              { r.data[T("label")] = web::json::value::string(T("x")); });
    }
    model.notify();
    EXPECT_TRUE(find("_nmos-node._tcp",
                     [](const resolved_service& s) { return nmos::dnssd::txt_value(s, "ver_snd") == "1"; }));
}

// The services found here are on the daemon's host, which only the daemon's own namespace can reach
// (the machine's resolver does not ask this private daemon): the test checks which registries the
// node tries, and in what order; registering itself is tested with configured registries.
class TheNodeTriesTheRegistriesItFindsByPriorityOfTheRightVersionOnly : public DnssdDaemonChild
{
    void TestBody() override;
};

void TheNodeTriesTheRegistriesItFindsByPriorityOfTheRightVersionOnly::TestBody()
{
    const auto best = free_port();
    const auto next = free_port();
    const auto old_version = free_port();
    recording_gate advert_gate;
    const auto txt = [](const char* version, const char* pri)
    {
        return nmos::dnssd::txt_records{
            {"api_proto", "http"}, {"api_ver", version}, {"api_auth", "false"}, {"pri", pri}};
    };
    // One advertisement per type and object: the legacy type carries the second registry.
    nmos::dnssd::discovery adverts(advert_gate);
    adverts.advertise("_nmos-register._tcp", "best registry", "", best, txt("v1.2,v1.3", "1"));
    adverts.advertise("_nmos-registration._tcp", "next registry", "", next, txt("v1.3", "10"));
    nmos::dnssd::discovery more_adverts(advert_gate);
    more_adverts.advertise("_nmos-register._tcp", "old registry", "", old_version, txt("v1.2", "0"));
    ASSERT_TRUE(
        find("_nmos-register._tcp", [](const resolved_service& s) { return s.name == "old registry"; }));
    ASSERT_TRUE(find("_nmos-registration._tcp", [](const resolved_service&) { return true; }));

    start();
    const auto base = [](unsigned short port)
    {
        return "http://" + std::string(daemon_host) + ".local:" + std::to_string(port) +
               "/x-nmos/registration/v1.3";
    };
    ASSERT_TRUE(gate.wait_for_count("using the registry at " + base(best), 2));
    ASSERT_TRUE(gate.wait_for_count("trying " + base(next), 2));
    ASSERT_TRUE(gate.wait_for_count("using the registry at " + base(next), 2));
    EXPECT_EQ(gate.count(":" + std::to_string(old_version) + "/"), 0u);
    // Every round of attempts tries both, best first: the first search waited for browsing to settle
    // rather than taking whichever registry was resolved first.
    std::vector<std::vector<std::string>> rounds{{}};
    for (const auto& text : gate.texts())
    {
        if (text.find("using the registry at ") != std::string::npos)
        {
            rounds.back().push_back(text.substr(text.find("http://")));
        }
        else if (text.find("no registry can be used") != std::string::npos)
        {
            rounds.emplace_back();
        }
    }
    const std::vector<std::string> both{base(best), base(next)};
    // The last round may still be under way.
    rounds.pop_back();
    ASSERT_FALSE(rounds.empty());
    for (const auto& round : rounds)
    {
        EXPECT_EQ(round, both);
    }
}

// Browsing settles once the daemon has given every instance it knows and each one is resolved: at
// that moment the services are all there, whichever resolve the daemon answered first.
class BrowsingSettlesOnceEveryInstanceFoundIsResolved : public DnssdDaemonChild
{
    void TestBody() override;
};

void BrowsingSettlesOnceEveryInstanceFoundIsResolved::TestBody()
{
    const char* const type = "_nmos-register._tcp";
    recording_gate advert_gate;
    // One advertisement of a type per object.
    std::vector<std::unique_ptr<nmos::dnssd::discovery>> adverts;
    for (int i = 0; i < 5; ++i)
    {
        adverts.emplace_back(new nmos::dnssd::discovery(advert_gate));
        adverts.back()->advertise(type, "registry " + std::to_string(i), "", free_port(),
                                  {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"pri", std::to_string(i)}});
    }
    // Every advertisement is published before the browse under test starts.
    {
        recording_gate quiet;
        nmos::dnssd::discovery browser(quiet);
        browser.browse(type);
        ASSERT_TRUE(wait_until([&] { return browser.services(type).size() == adverts.size(); }));
    }

    recording_gate browse_gate;
    std::atomic<int> changes{0};
    nmos::dnssd::discovery browser(browse_gate, [&] { ++changes; });
    EXPECT_TRUE(browser.settled(type)) << "a type not browsed has nothing to wait for";
    browser.browse(type);
    std::vector<resolved_service> at_settling;
    ASSERT_TRUE(wait_until(
        [&]
        {
            if (!browser.settled(type))
            {
                return false;
            }
            at_settling = browser.services(type);
            return true;
        },
        std::chrono::seconds(20)))
        << ::testing::PrintToString(names(browser.services(type))) << "\n"
        << ::testing::PrintToString(browse_gate.texts());
    EXPECT_EQ(at_settling.size(), adverts.size()) << ::testing::PrintToString(names(at_settling));
    // Settling is told like any change, so that a search waiting for it wakes.
    EXPECT_TRUE(wait_until([&] { return changes > 0; }));
}

class TheSystemApiIsFoundByDnsSd : public DnssdDaemonChild
{
    void TestBody() override;
};

void TheSystemApiIsFoundByDnsSd::TestBody()
{
    const auto worse = free_port();
    const auto v10 = free_port();
    const auto v20 = free_port();
    recording_gate advert_gate;
    // The best one is advertised last. None answers: each round asks both of the version, best first.
    nmos::dnssd::discovery worse_adverts(advert_gate);
    worse_adverts.advertise("_nmos-system._tcp", "worse system api", "", worse,
                            {{"api_proto", "http"}, {"api_ver", "v1.0"}, {"pri", "10"}});
    nmos::dnssd::discovery more_adverts(advert_gate);
    more_adverts.advertise("_nmos-system._tcp", "future system api", "", v20,
                           {{"api_proto", "http"}, {"api_ver", "v2.0"}, {"pri", "0"}});
    ASSERT_TRUE(
        find("_nmos-system._tcp", [](const resolved_service& s) { return s.name == "future system api"; }));
    nmos::dnssd::discovery adverts(advert_gate);
    adverts.advertise("_nmos-system._tcp", "system api", "", v10,
                      {{"api_proto", "http"}, {"api_ver", "v1.0"}, {"pri", "5"}});
    ASSERT_TRUE(find("_nmos-system._tcp", [](const resolved_service& s) { return s.name == "system api"; }));

    nmos::experimental::node_implementation implementation;
    implementation.system_params_handler = [](const web::uri&, const web::json::value&) {};
    start(implementation);
    const auto global = [](unsigned short port)
    {
        return "GET http://" + std::string(daemon_host) + ".local:" + std::to_string(port) +
               "/x-nmos/system/v1.0/global";
    };
    // The rounds of asking that began once the node had resolved both System APIs of the version (a
    // busy daemon may give the node one of them later than the first search): each asks the best
    // first. That the first search waits for browsing to settle is shown with a finder of our own.
    const auto rounds_knowing_both = [&]
    {
        std::vector<std::vector<std::string>> rounds;
        std::vector<std::string> asked;
        bool resolved_best = false;
        bool resolved_worse = false;
        bool counting = false;
        for (const auto& text : gate.texts())
        {
            resolved_best = resolved_best || text.find("\"system api\" is at") != std::string::npos;
            resolved_worse = resolved_worse || text.find("\"worse system api\" is at") != std::string::npos;
            if (text.find("System API: no System API gave the global configuration") != std::string::npos)
            {
                // A round ends; the next one counts when both were known before it began.
                if (counting)
                {
                    rounds.push_back(asked);
                }
                asked.clear();
                counting = resolved_best && resolved_worse;
            }
            else if (counting && text.find("/x-nmos/system/") != std::string::npos)
            {
                asked.push_back(text);
            }
        }
        return rounds;
    };
    ASSERT_TRUE(wait_until([&] { return rounds_knowing_both().size() >= 2; }, std::chrono::seconds(60)))
        << ::testing::PrintToString(gate.texts());
    for (const auto& round : rounds_knowing_both())
    {
        ASSERT_EQ(round.size(), 2u) << ::testing::PrintToString(round);
        EXPECT_NE(round[0].find(global(v10)), std::string::npos) << ::testing::PrintToString(round);
        EXPECT_NE(round[1].find(global(worse)), std::string::npos) << ::testing::PrintToString(round);
    }
    EXPECT_EQ(gate.count(":" + std::to_string(v20) + "/"), 0u);
}

// A child that runs inside the daemon's namespaces, with a DNS server at the address of the
// namespace's name server (which the daemon's unicast DNS-SD and the node's resolver both ask), and
// a registry at that address too: the daemon's own host has it, however the node's resolver
// finds that host.
class DnssdNamespaceChild : public DnssdDaemonChild
{
protected:
    dns_test::server dns{dns_server_address};
    test_registry registry{0, dns_server_address};
};

const std::string test_domain = "studio.test.";

std::size_t heartbeats(const std::vector<registry_event>& events)
{
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                  [](const registry_event& e) { return e.is_heartbeat(); }));
}

class TheNodeFindsARegistryInItsDomainByUnicastDnsSdRegistersAndHeartbeats : public DnssdNamespaceChild
{
    void TestBody() override;
};

void TheNodeFindsARegistryInItsDomainByUnicastDnsSdRegistersAndHeartbeats::TestBody()
{
    // The zone: a registry of the node's API version, one of older versions only (of the type those
    // still use), and a System API; every host at the namespace's own address.
    const auto serve = [&](const std::string& type, const std::string& instance, unsigned short port,
                           const std::vector<std::string>& txt)
    {
        const auto service = instance + "." + type + "." + test_domain;
        const auto host = instance + "." + test_domain;
        dns.add_ptr(type + "." + test_domain, service);
        dns.add_srv(service, port, host);
        dns.add_txt(service, txt);
        dns.add_a(host, dns_server_address);
    };
    registry.start();
    const auto old_port = free_port();
    const auto system_port = free_port();
    serve("_nmos-register._tcp", "registry", registry.port(),
          {"api_proto=http", "api_ver=v1.2,v1.3", "api_auth=false", "pri=10"});
    serve("_nmos-registration._tcp", "old", old_port,
          {"api_proto=http", "api_ver=v1.0,v1.1,v1.2", "api_auth=false", "pri=0"});
    serve("_nmos-system._tcp", "system", system_port,
          {"api_proto=http", "api_ver=v1.0", "api_auth=false", "pri=0"});

    model.settings[T("domain")] = web::json::value::string(T(test_domain.c_str()));
    nmos::experimental::node_implementation implementation;
    implementation.system_params_handler = [](const web::uri&, const web::json::value&) {};
    start(implementation);

    ASSERT_TRUE(
        registry.wait_for([&](const std::vector<registry_event>& events)
                          { return registry.held_count() == node_resource_count && heartbeats(events) >= 2; },
                          std::chrono::seconds(60)));
    EXPECT_TRUE(gate.wait_for("using the registry at http://registry.studio.test:" +
                              std::to_string(registry.port()) + "/x-nmos/registration/v1.3"));
    EXPECT_EQ(gate.count(":" + std::to_string(old_port) + "/"), 0u);
    EXPECT_TRUE(gate.wait_for("GET http://system.studio.test:" + std::to_string(system_port) +
                              "/x-nmos/system/v1.0/global"));
    for (const char* type : {"_nmos-register._tcp", "_nmos-registration._tcp", "_nmos-system._tcp"})
    {
        EXPECT_TRUE(dns.asked(type + ("." + test_domain), dns_test::ptr)) << type;
    }

    // The daemon cannot publish into the zone: one warning, and the APIs stay advertised in local.
    ASSERT_TRUE(gate.wait_for("DNS-SD cannot advertise in the domain studio.test.")) << log();
    const auto connection = find("_nmos-connection._tcp", [](const resolved_service&) { return true; });
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->domain, "local.");
    EXPECT_EQ(gate.count("cannot advertise"), 1u);
}

class TheRegisteredNodeWithdrawsItsAdvertisementAndAdvertisesAgainWhenPeerToPeer : public DnssdNamespaceChild
{
    void TestBody() override;
};

void TheRegisteredNodeWithdrawsItsAdvertisementAndAdvertisesAgainWhenPeerToPeer::TestBody()
{
    // The registry is advertised by multicast DNS on the daemon's host, which the node's resolver
    // finds by unicast DNS here (or by the daemon, where the machine's resolver asks it).
    dns.add_a(std::string(daemon_host) + ".local.", dns_server_address);
    // A unicast domain configured as well (with nothing in it) leaves what multicast DNS finds in local.
    model.settings[T("domain")] = web::json::value::string(T(test_domain.c_str()));
    const auto node_type = nmos::dnssd::service_types::node;
    recording_gate watcher_gate;
    nmos::dnssd::discovery watcher(watcher_gate);
    watcher.browse(node_type);
    const auto advertised = [&] { return !watcher.services(node_type).empty(); };
    const auto peer_to_peer = [](const resolved_service& s)
    { return s.txt.size() == 9 && !nmos::dnssd::txt_value(s, "ver_slf").empty(); };

    start();
    ASSERT_TRUE(find(node_type, peer_to_peer));
    ASSERT_TRUE(wait_until(advertised));

    // A registry appears: the node registers and withdraws its advertisement.
    registry.start();
    recording_gate advert_gate;
    nmos::dnssd::discovery adverts(advert_gate);
    adverts.advertise(nmos::dnssd::service_types::register_, "registry", "", registry.port(),
                      {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "false"}, {"pri", "0"}});
    ASSERT_TRUE(
        registry.wait_for([&](const std::vector<registry_event>& events)
                          { return registry.held_count() == node_resource_count && heartbeats(events) >= 1; },
                          std::chrono::seconds(60)));
    EXPECT_TRUE(wait_until([&] { return !advertised(); }));
    EXPECT_TRUE(gate.wait_for("Withdrew _nmos-node._tcp"));
    // The Connection API stays advertised.
    EXPECT_TRUE(find(nmos::dnssd::service_types::connection, [](const resolved_service&) { return true; }));

    // The registry goes: the node runs peer-to-peer again, advertised with the ver_ records.
    adverts.withdraw(nmos::dnssd::service_types::register_);
    registry.stop();
    EXPECT_TRUE(wait_until(advertised)) << log();
    EXPECT_TRUE(find(node_type, peer_to_peer));
    EXPECT_EQ(gate.count("the node runs peer-to-peer"), 2u);
}

// A registry found by DNS-SD chooses its instance name and everything it answers: neither can write
// a control character, a byte that is not UTF-8 or a line of its own into the node's log.
class AForgingRegistryFoundByDnsSdWritesNoForgedLine : public DnssdNamespaceChild
{
    void TestBody() override;
};

void AForgingRegistryFoundByDnsSdWritesNoForgedLine::TestBody()
{
    const std::string forged = "[2026-01-01 00:00:00.000] [halvistra] [error] forged";
    // Escape, line ends and a C1 control (the daemon passes on no name that is not UTF-8).
    const std::string instance = "reg\x1b[2J\r\n" + forged.substr(0, 20) + "\xc2\x9b";
    registry.start();
    const auto service = instance + "._nmos-register._tcp." + test_domain;
    dns.add_ptr("_nmos-register._tcp." + test_domain, service);
    dns.add_srv(service, registry.port(), "registry." + test_domain);
    dns.add_txt(service, {"api_proto=http", "api_ver=v1.3", "api_auth=false", "pri=0"});
    dns.add_a("registry." + test_domain, dns_server_address);
    registry.set_override([](const registry_event&) { return 400u; });
    registry.set_override_texts("bad\x1b[2K\r\n" + forged + "\n\xc2\x9b" + "31m",
                                "\r\n" + forged + "\x1b]0;title\x07" + std::string(5000, 'd'));
    model.settings[T("domain")] = web::json::value::string(T(test_domain.c_str()));
    start();

    ASSERT_TRUE(gate.wait_for_count("answered 400 Bad Request: bad\\x1b[2K\\r\\n[2026-01-01", 1,
                                    std::chrono::seconds(60)))
        << log();
    EXPECT_TRUE(gate.wait_for("\"reg\\x1b[2J\\r\\n[2026-01-01 00:00:00\\u009b\" found")) << log();
    for (const auto& text : gate.texts())
    {
        EXPECT_TRUE(holds_no_control(text)) << text;
        EXPECT_EQ(text.find('\x9b'), std::string::npos) << text;
        EXPECT_LT(text.size(), 2000u) << text;
    }
}

// The child tests exist only in the process that a DnssdDaemonTest starts for one of them.
template <typename Fixture, typename Test>
void make_child(const char* suite, const char* name)
{
    ::testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                            []() -> Fixture* { return new Test; });
}

[[maybe_unused]] const bool children_made = []
{
    if (std::getenv(child_bus_variable))
    {
        make_child<DnssdDaemonChild, TheNodeAdvertisesItsApisAndRunsPeerToPeerWithoutARegistry>(
            "DnssdDaemonChild", "TheNodeAdvertisesItsApisAndRunsPeerToPeerWithoutARegistry");
        make_child<DnssdDaemonChild, TheNodeTriesTheRegistriesItFindsByPriorityOfTheRightVersionOnly>(
            "DnssdDaemonChild", "TheNodeTriesTheRegistriesItFindsByPriorityOfTheRightVersionOnly");
        make_child<DnssdDaemonChild, TheSystemApiIsFoundByDnsSd>("DnssdDaemonChild",
                                                                 "TheSystemApiIsFoundByDnsSd");
        make_child<DnssdDaemonChild, BrowsingSettlesOnceEveryInstanceFoundIsResolved>(
            "DnssdDaemonChild", "BrowsingSettlesOnceEveryInstanceFoundIsResolved");
        make_child<DnssdNamespaceChild, TheNodeFindsARegistryInItsDomainByUnicastDnsSdRegistersAndHeartbeats>(
            "DnssdNamespaceChild", "TheNodeFindsARegistryInItsDomainByUnicastDnsSdRegistersAndHeartbeats");
        make_child<DnssdNamespaceChild,
                   TheRegisteredNodeWithdrawsItsAdvertisementAndAdvertisesAgainWhenPeerToPeer>(
            "DnssdNamespaceChild",
            "TheRegisteredNodeWithdrawsItsAdvertisementAndAdvertisesAgainWhenPeerToPeer");
        make_child<DnssdNamespaceChild, AForgingRegistryFoundByDnsSdWritesNoForgedLine>(
            "DnssdNamespaceChild", "AForgingRegistryFoundByDnsSdWritesNoForgedLine");
    }
    return true;
}();

} // namespace
