/*
 * Builds a node model in memory, opens a server over it on loopback ports, and gives tests a
 * client, a log recorder and a schema check to judge its answers. node_server_fixture fills the
 * settings first, then the model from them, then opens the server, whose log messages go to
 * recording_gate. A test sends text, often from make_request, through connection, which hands back
 * a reply parsed from its receive buffer. Socket and set-up helpers report trouble as test
 * failures instead of throwing, so a caller goes on after them. schema_validation gathers answer
 * bodies and checks them in one external run.
 */
#pragma once

// A node server on loopback over a small node model made by the kit's own builders, and a plain
// socket client that can send anything (well-formed or not) and read what comes back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>
#include <gtest/gtest.h>

#include "free_port.h"
#include "nmos/connection_resources.h"
#include "nmos/model.h"
#include "nmos/node_resources.h"
#include "nmos/node_server.h"
#include "nmos/slog.h"

namespace server_test
{

// The library's string type depends on the platform, so literals and received text go through T
// and U8 instead of being assigned directly.
inline utility::string_t T(const char* text)
{
    return utility::conversions::to_string_t(text);
}

inline std::string U8(const utility::string_t& text)
{
    return utility::conversions::to_utf8string(text);
}

// ---------------------------------------------------------------------------------------------
// Raw HTTP over a socket

struct reply
{
    int status = 0;                             // 0: no answer (closed or timed out)
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;

    // The match is exact, so the name must be given in lower case. A missing header and one with
    // an empty value both return an empty string.
    std::string header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    // Parses on each call and throws when the body is not valid JSON.
    web::json::value json() const { return web::json::value::parse(utility::conversions::to_string_t(body)); }
};

// How long a test waits for the server before it calls the server wedged.
const std::chrono::milliseconds wait_limit{20000};

// Owns one socket and the bytes received on it but not yet consumed. Several replies can be read
// in turn from one connection, because what follows a reply stays in the buffer for the next read.
// Copying is off since two owners would close the same descriptor.
class connection
{
public:
    // `source`: the local IPv4 address to connect from (any loopback address works on Linux), or
    // null for the system's choice.
    explicit connection(unsigned short port, const char* source = nullptr)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ >= 0 && source)
        {
            // The port stays zero from the empty initialiser, so binding fixes only the source
            // address and the kernel still picks the local port.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            {
                // ADD_FAILURE records the failure without leaving the constructor, so the object
                // lives on with fd_ at -1 and ok() tells the test.
                ADD_FAILURE() << "cannot bind to " << source;
                close();
                return;
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The test for a negative descriptor also catches a failed socket() above, which is
        // reported here as a failed connect.
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        {
            ADD_FAILURE() << "cannot connect to port " << port;
            close();
        }
    }
    ~connection() { close(); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Sends everything; false when the peer closed.
    bool send(const std::string& bytes)
    {
        std::size_t sent = 0;
        // The kernel may take only part of the bytes in one call, so the loop carries on from the
        // offset reached so far.
        while (fd_ >= 0 && sent < bytes.size())
        {
            // MSG_NOSIGNAL makes a write to a closed connection return an error. Without it the
            // process would get SIGPIPE, which by default ends the whole test run.
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
            {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        // On a connection that never opened the loop is skipped, and this still gives false, even
        // for empty input.
        return fd_ >= 0;
    }

    // Closes only the sending half: the server sees the end of input while its answer can still be
    // read.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Reads one response (the body by its Content-Length; none for HEAD or when `head`). An interim
    // 100 answer is passed over unless `interim`.
    reply read(bool head = false, std::chrono::milliseconds limit = wait_limit, bool interim = false)
    {
        reply r;
        // A fixed point in time, so all the fills for this header and body share one limit instead
        // of each starting a new one.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t end;
        // The buffer is searched before the socket is touched, because an earlier read may already
        // have brought in this whole reply. Waiting for new bytes first could then run to the
        // deadline.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        {
            if (!fill(deadline))
            {
                return r;
            }
        }
        const std::string header = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        std::size_t line_end = header.find("\r\n");
        const std::string status_line = header.substr(0, line_end);
        // Twelve characters is the shortest line that holds a status: "HTTP/1.1 " takes nine and
        // the code three. Anything shorter returns with status 0.
        if (status_line.size() < 12)
        {
            return r;
        }
        // For "HTTP/1.1 404 Not Found" the three characters from index 9 are "404".
        const int status = std::atoi(status_line.substr(9, 3).c_str());
        // The interim header block has already left the buffer, so the nested call starts at the
        // next answer. It passes over further 100 answers too and counts the full limit from its
        // own start.
        if (status == 100 && !interim)
        {
            // An interim answer: the final one follows.
            return read(head, limit);
        }
        // line_end is the position of the line break before the header to parse. With "HTTP/1.1
        // 200 OK", a break and "A: b", it is 15, the line starts at 17, no further break is found,
        // and the rest of the text is taken as the last header.
        while (line_end != std::string::npos)
        {
            const auto next = header.find("\r\n", line_end + 2);
            const auto line = header.substr(line_end + 2, next == std::string::npos ? std::string::npos
                                                                                    : next - line_end - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos)
            {
                std::string name = line.substr(0, colon);
                for (auto& c : name)
                {
                    // std::tolower is undefined for negative values, which a plain char can hold
                    // for bytes above 0x7f, hence the step through unsigned char.
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                auto value = line.substr(colon + 1);
                // For a value that is empty or all spaces the search returns npos, and the erase
                // then clears the whole string.
                value.erase(0, value.find_first_not_of(' '));
                // When a name comes more than once, the last value replaces the earlier ones.
                r.headers[name] = value;
            }
            line_end = next;
        }
        std::size_t length = 0;
        // An answer to HEAD may announce the length of a body that it does not carry, and waiting
        // for it would run to the deadline. Without a Content-Length the body is left empty and
        // any bytes after the header stay in the buffer.
        if (!head && r.headers.count("content-length"))
        {
            length = std::stoul(r.headers["content-length"]);
        }
        while (buffer_.size() < length)
        {
            if (!fill(deadline))
            {
                return r;
            }
        }
        // Takes exactly the announced length; bytes beyond it belong to the next reply.
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        // Set last, so a body that breaks off leaves status at 0 even though the headers are
        // filled in.
        r.status = status;
        return r;
    }

    // True when the server closes the connection within the limit (what it still sends is dropped).
    bool closed_by_peer(std::chrono::milliseconds limit = wait_limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;)
        {
            // Also drops bytes left from earlier reads, so no reply can be read from them
            // afterwards. Clearing on each round keeps a talkative server from growing the buffer.
            buffer_.clear();
            const int got = fill_once(deadline);
            if (got == 0)
            {
                return true;
            }
            // A server that keeps the connection open until the deadline ends up here, as does a
            // socket error other than a reset.
            if (got < 0)
            {
                return false;
            }
        }
    }

private:
    // 1: got bytes, 0: peer closed, -1: deadline or error
    int fill_once(std::chrono::steady_clock::time_point deadline)
    {
        if (fd_ < 0)
        {
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left is rounded down to zero and counts as expired. A negative
        // timeout must not reach poll, which would take it as a wait without end.
        if (left.count() <= 0)
        {
            return -1;
        }
        pollfd p{fd_, POLLIN, 0};
        // Zero means that the time ran out and a negative result is an error; callers get -1 for
        // both.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        {
            return -1;
        }
        char chunk[65536];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0)
        {
            return 0;
        }
        if (n < 0)
        {
            // A reset counts as a close: a server that closes with unread input still queued makes
            // the kernel send a reset instead of an orderly end.
            return errno == ECONNRESET ? 0 : -1;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return 1;
    }

    // For a reader that needs more bytes, a close and a timeout are the same failure, so both
    // become false here; closed_by_peer needs the difference and calls fill_once itself.
    bool fill(std::chrono::steady_clock::time_point deadline) { return fill_once(deadline) == 1; }

    // May run twice, from a failed constructor and then from the destructor. Setting fd_ to -1
    // keeps the second call from closing a number that the system may have given to another file
    // by then.
    void close()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
    std::string buffer_;
};

// The target, body and extra headers go in unchecked, so malformed requests can be made as well.
// Each extra header must bring its own line break, since the text is pasted straight in front of
// the next header or the blank line.
inline std::string make_request(const std::string& method, const std::string& target,
                                const std::string& body = {}, const std::string& extra_headers = {})
{
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
    // The writing methods announce their length even for an empty body, as "Content-Length: 0",
    // while a GET without a body gets neither header.
    if (!body.empty() || method == "PATCH" || method == "POST" || method == "PUT")
    {
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return r + "\r\n" + body;
}

// One request on a fresh connection.
inline reply request(unsigned short port, const std::string& method, const std::string& target,
                     const std::string& body = {}, const std::string& extra_headers = {})
{
    connection c(port);
    c.send(make_request(method, target, body, extra_headers));
    // The reply is read even when the send broke off, since the server may have answered before it
    // closed; if nothing came, status is 0. HEAD has to be passed on so that the read does not
    // wait for a body.
    return c.read(method == "HEAD");
}

// Whether something listens on the loopback port.
inline bool can_connect(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Opens a real connection and closes it without sending anything, so the listener sees one
    // short, empty visit. A socket that could not be made also gives false.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// A socket listening on a loopback port that the kernel chooses (the socket holds it, so no other
// test can take it), for the tests' own hosts that speak raw bytes; `port` is set to that port.
inline int listen_on_loopback(unsigned short& port)
{
    // The caller owns the returned descriptor and has to close it. SOCK_CLOEXEC keeps it out of
    // programs started meanwhile, such as the schema validator, which would otherwise hold the
    // port open as well.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The port in addr is zero at the bind, which asks the kernel for a free one; getsockname then
    // writes the chosen port back into addr.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    {
        ADD_FAILURE() << "cannot listen on loopback";
    }
    port = ntohs(addr.sin_port);
    return fd;
}

using test_support::free_port;

// No byte that a terminal or a log reader could take as a control: C0, DEL, and the C1 range as
// UTF-8 (0xc2 0x80 to 0xc2 0x9f).
inline bool holds_no_control(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // Compared as unsigned, because bytes from 0x80 up would be negative in a signed char and
        // pass for values below 0x20. Tab and line breaks are in the refused range too.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
        {
            return false;
        }
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
        {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Log gate that keeps what it gets

struct logged
{
    int severity;
    std::string text;
    // Left empty when the message carries no such request detail.
    std::string uri, method, remote;
};

// Messages may come from server threads while the test thread reads, so access to the list goes
// through the mutex. The write method is const in the base class, which is why the members it
// changes are mutable.
class recording_gate : public slog::base_gate
{
public:
    bool accepts_severity(slog::severity) const override { return true; }
    void write_message(const slog::log_message& message) const override
    {
        // The entry is put together before the lock is taken, so text conversion does not hold up
        // other threads.
        logged l{message.level(), message.text(), {}, {}, {}};
        if (message.request_uri())
            l.uri = U8(message.request_uri()->to_string());
        if (message.http_method())
            l.method = U8(*message.http_method());
        if (message.remote_address())
            l.remote = U8(*message.remote_address());
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(l);
        // Wakes every waiter, since each may be waiting for a different text and has to check for
        // itself.
        changed_.notify_all();
    }
    std::vector<logged> messages() const
    {
        // Returns a copy, so the test can walk through it while the server goes on logging.
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& m : messages_)
        {
            out.push_back(m.text);
        }
        return out;
    }
    // How many messages hold the text (of that severity, when one is given).
    std::size_t count(const std::string& part, const slog::severity* level = nullptr) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(part, level);
    }
    // Waits until `times` messages holding the text have come.
    bool wait_for_count(const std::string& part, std::size_t times,
                        std::chrono::milliseconds limit = wait_limit) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is checked before the first wait, so messages that came before the call
        // count too: `times` is a total since the gate was made, not a number of new ones. Gives
        // false when the limit passes first.
        return changed_.wait_for(lock, limit, [&] { return count_locked(part, nullptr) >= times; });
    }
    bool wait_for(const std::string& part) const { return wait_for_count(part, 1); }

private:
    // The caller must hold the mutex. Taking it here would lock it twice in one thread, as both
    // count and the wait condition call this with the lock held.
    std::size_t count_locked(const std::string& part, const slog::severity* level) const
    {
        std::size_t n = 0;
        for (const auto& m : messages_)
        {
            // The conditional binds more loosely than the && chain, so the whole test picks 1 or
            // 0. A message that holds the text twice still counts once.
            n += m.text.find(part) != std::string::npos && (!level || *level == m.severity) ? 1 : 0;
        }
        return n;
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::vector<logged> messages_;
};

// ---------------------------------------------------------------------------------------------
// The node

struct node_ids
{
    // The ids are fixed, so tests can write paths and expected values from them. A sender or
    // receiver uses the same id in the node resources and in the connection resources, which ties
    // the two entries together.
    nmos::id node = T("0b5b0b3c-7e43-4c0a-9a8d-0c1b6f0e7f11");
    nmos::id device = T("1c6c1c4d-8f54-4d1b-8b9e-1d2c7a1f8a22");
    nmos::id video_source = T("2d7d2d5e-9a65-4e2c-9caf-2e3d8b2a9b33");
    nmos::id video_flow = T("3e8e3e6f-ab76-4f3d-8dba-3f4e9c3bac44");
    nmos::id audio_source = T("4f9f4f7a-bc87-4a4e-aecb-4a5fad4cbd55");
    nmos::id audio_flow = T("5a0a5a8b-cd98-4b5f-bfdc-5b6abe5dce66");
    nmos::id video_sender = T("6b1b6b9c-dea9-4c6a-80ed-6c7bcf6edf77");   // one leg
    nmos::id audio_sender = T("7c2c7cad-efba-4d7b-91fe-7d8cda7fea88");   // two legs
    nmos::id video_receiver = T("8d3d8dbe-facb-4e8c-a20f-8e9deb8afb99"); // one leg
    nmos::id audio_receiver = T("9e4e9ecf-abdc-4f9d-b31a-9faefc9bacaa"); // two legs
};

const char* const host_ip = "127.0.0.1";
const char* const sender_sdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=video\r\nt=0 0\r\nm=video 5004 RTP/AVP 96\r\n"
    "c=IN IP4 239.10.10.1/32\r\na=rtpmap:96 raw/90000\r\n";

// Node settings on loopback with the given ports.
inline void write_settings(nmos::settings& settings, int node_port, int connection_port, int manifest_port)
{
    // Starts from an empty object, so anything set before the call is lost.
    settings = web::json::value::object();
    settings[T("label")] = web::json::value::string(T("test node"));
    settings[T("description")] = web::json::value::string(T("node server tests"));
    settings[T("host_name")] = web::json::value::string(T("testhost"));
    settings[T("host_address")] = web::json::value::string(T(host_ip));
    settings[T("host_addresses")] = web::json::value::array({web::json::value::string(T(host_ip))});
    settings[T("href_mode")] = web::json::value::number(2);
    settings[T("node_port")] = web::json::value::number(node_port);
    settings[T("connection_port")] = web::json::value::number(connection_port);
    settings[T("manifest_port")] = web::json::value::number(manifest_port);
    nmos::insert_node_default_settings(settings);
}

inline void insert(nmos::resources& resources, nmos::resource r)
{
    // ASSERT_TRUE leaves only this function, which must return void for it to compile. A refused
    // resource is recorded as a failure and build_node goes on with the next one.
    ASSERT_TRUE(nmos::insert_resource(resources, std::move(r)).second);
}

// Gives a connection resource the interface constraint that a node with one address has.
inline nmos::resource constrain(nmos::resource r, const char* parameter)
{
    auto& constraints = r.data[T("constraints")];
    for (std::size_t i = 0; i < constraints.size(); ++i)
    {
        // Replaces whatever constraint the builder had put on this parameter.
        constraints[i][T(parameter)] = web::json::value::object();
        constraints[i][T(parameter)][T("enum")] =
            web::json::value::array({web::json::value::string(T(host_ip))});
    }
    return r;
}

// The settings must be complete before this call, because the builders read them. Parents go in
// before what refers to them: node, device, source, flow, then sender. The device is the
// exception, as it names its senders and receivers before they are inserted.
inline void build_node(nmos::node_model& model, const node_ids& ids)
{
    const auto& s = model.settings;
    auto lock = model.write_lock();
    auto clocks = web::json::value::array({nmos::make_internal_clock(T("clk0"))});
    insert(model.node_resources, nmos::make_node(ids.node, clocks, web::json::value::array(), s));
    insert(model.node_resources, nmos::make_device(ids.device, ids.node, {ids.video_sender, ids.audio_sender},
                                                   {ids.video_receiver, ids.audio_receiver}, s));
    insert(model.node_resources,
           nmos::make_video_source(ids.video_source, ids.device, T("clk0"), {50, 1}, s));
    insert(model.node_resources, nmos::make_raw_video_flow(ids.video_flow, ids.video_source, ids.device,
                                                           {50, 1}, 1920, 1080, T("progressive"), T("BT709"),
                                                           T("SDR"), nmos::samplings::YCbCr_4_2_2, 10, s));
    insert(model.node_resources, nmos::make_audio_source(ids.audio_source, ids.device, T("clk0"), {48000, 1},
                                                         {{T("L"), T("L")}, {T("R"), T("R")}}, s));
    insert(model.node_resources,
           nmos::make_raw_audio_flow(ids.audio_flow, ids.audio_source, ids.device, {48000, 1}, 24, s));
    // One interface name for each leg. The lists have to agree with the true and false flags given
    // to the connection builders below, where true marks two legs.
    const std::vector<utility::string_t> one{T("eth0")}, two{T("eth0"), T("eth1")};
    insert(model.node_resources,
           nmos::make_sender(ids.video_sender, ids.video_flow, nmos::transports::rtp_mcast, ids.device,
                             nmos::make_manifest_href(ids.video_sender, s), one, s));
    insert(model.node_resources,
           nmos::make_sender(ids.audio_sender, ids.audio_flow, nmos::transports::rtp_mcast, ids.device,
                             nmos::make_manifest_href(ids.audio_sender, s), two, s));
    insert(model.node_resources,
           nmos::make_video_receiver(ids.video_receiver, ids.device, nmos::transports::rtp_mcast, one, s));
    insert(model.node_resources, nmos::make_audio_receiver(ids.audio_receiver, ids.device,
                                                           nmos::transports::rtp_mcast, two, 24, s));

    insert(model.connection_resources,
           constrain(nmos::make_connection_rtp_sender(ids.video_sender, false, T(sender_sdp)), "source_ip"));
    insert(model.connection_resources,
           constrain(nmos::make_connection_rtp_sender(ids.audio_sender, true, T(sender_sdp)), "source_ip"));
    insert(model.connection_resources,
           constrain(nmos::make_connection_rtp_receiver(ids.video_receiver, false), "interface_ip"));
    insert(model.connection_resources,
           constrain(nmos::make_connection_rtp_receiver(ids.audio_receiver, true), "interface_ip"));
}

// Settings, model, server; the ports are picked free, and picked again if another process takes one
// before the server binds it.
class node_server_fixture
{
public:
    explicit node_server_fixture(nmos::experimental::node_implementation implementation = {},
                                 nmos::http::server_options options = {}, bool shared_ports = false)
    {
        // Zero threads stands for "not set" and becomes 4.
        options.threads = options.threads ? options.threads : 4;
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            // The port is only found free, not held, so opening can still fail. Settings and
            // manifest links contain the port numbers, which is why each attempt builds a new
            // model instead of changing the old one.
            node_port = free_port();
            connection_port = shared_ports ? node_port : free_port();
            manifest_port = shared_ports ? node_port : free_port();
            // No server is alive here: it is either the first attempt or the handler below has
            // reset it. Replacing the model under a live server would leave that server with a
            // dangling reference.
            model = std::make_unique<nmos::node_model>();
            write_settings(model->settings, node_port, connection_port, manifest_port);
            build_node(*model, ids);
            server = std::make_unique<nmos::server>(
                nmos::experimental::make_node_server(*model, implementation, log_model, gate, options));
            try
            {
                // wait() rethrows what went wrong in the opening task, which is how a port already
                // taken reaches the handler.
                server->open().wait();
                return;
            }
            catch (const std::exception&)
            {
                server.reset();
            }
        }
        ADD_FAILURE() << "cannot open the node server on free ports";
    }
    ~node_server_fixture()
    {
        // Null when no attempt succeeded. Otherwise the close is waited for, so that it has
        // finished before the members it works with are destroyed.
        if (server)
        {
            server->close().wait();
        }
    }

    std::string node_base() const { return "/x-nmos/node/v1.3"; }
    std::string connection_base() const { return "/x-nmos/connection/v1.1"; }
    static std::string id(const nmos::id& id) { return U8(id); }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // server goes before the model, the log model and the gate that it was made with.
    recording_gate gate;
    nmos::experimental::log_model log_model;
    node_ids ids;
    unsigned short node_port = 0, connection_port = 0, manifest_port = 0;
    std::unique_ptr<nmos::node_model> model;
    std::unique_ptr<nmos::server> server;
};

// Runs the official schemas over answers: each entry is an answer's body and the schema file (relative
// to the schemas folder) it must satisfy. Uses Debian's python3 with its jsonschema package.
class schema_validation
{
public:
    void expect(const std::string& schema, const std::string& body, const std::string& what)
    {
        entries_.push_back({schema, body, what});
    }

    // Validates everything; returns the validator's report (empty on success).
    std::string run() const
    {
        // A writable array, because mkdtemp overwrites the X characters in place; the returned
        // pointer refers to this same array.
        char dir_template[] = "/tmp/server_schema_XXXXXX";
        const char* dir = ::mkdtemp(dir_template);
        if (!dir)
        {
            return "cannot make a temporary folder";
        }
        web::json::value list = web::json::value::array();
        for (std::size_t i = 0; i < entries_.size(); ++i)
        {
            const std::string file = std::string(dir) + "/" + std::to_string(i) + ".json";
            // The temporary stream is closed at the end of the statement, so the whole body is
            // written out before the validator starts. The index as file name keeps the bodies
            // apart.
            std::ofstream(file, std::ios::binary) << entries_[i].body;
            auto entry = web::json::value::object();
            entry[T("schema")] = web::json::value::string(T(entries_[i].schema.c_str()));
            entry[T("file")] = web::json::value::string(T(file.c_str()));
            entry[T("what")] = web::json::value::string(T(entries_[i].what.c_str()));
            list[i] = entry;
        }
        const std::string list_file = std::string(dir) + "/list.json";
        std::ofstream(list_file, std::ios::binary) << U8(list.serialize());
        const std::string report_file = std::string(dir) + "/report.txt";
        // Error output goes into the report as well, so a Python failure can be read in the test
        // result.
        const std::string command = std::string("/usr/bin/python3 ") + HALVISTRA_SOURCE_DIR +
                                    "/tests/nmos/server_validate.py " + HALVISTRA_NMOS_SCHEMAS_DIR + " " +
                                    list_file + " > " + report_file + " 2>&1";
        const int status = std::system(command.c_str());
        // The report has to be read before the folder that holds it is removed.
        std::ifstream in(report_file);
        std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::error_code ignored;
        // The form with an error code does not throw, so a failed clean-up cannot hide the result
        // of the validation.
        std::filesystem::remove_all(dir, ignored);
        if (status != 0)
        {
            // A shell or interpreter that fails without printing would otherwise give an empty
            // report, which callers take as success.
            return report.empty() ? "the validator failed to run" : report;
        }
        // Only the exit status decides: output from a run that ended with 0 is dropped.
        return {};
    }

    // Running the validation does not empty the list, so the number stays the same and a second
    // run checks the same answers again.
    std::size_t size() const { return entries_.size(); }

private:
    struct entry
    {
        std::string schema, body, what;
    };
    std::vector<entry> entries_;
};

} // namespace server_test
