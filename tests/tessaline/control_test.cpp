// Control requests in-process, over the socket, and through tessaline-simctl.
#include "sim_test_support.h"

#include <future>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace
{

using ControlTest = SimTest;

// The throwing form of parse is used, so a malformed literal in a test ends that test with an
// exception. Text that is meant to be invalid JSON has to go through handle_request_line instead.
nlohmann::json request(const std::string& json)
{
    return tsim::handle_request(nlohmann::json::parse(json));
}

// Makes its changes by JSON request and reads them back through the C API on a handle opened
// afterwards, so it passes only if both work on the same board state.
TEST_F(ControlTest, StreamOperationsChangeWhatTheCApiSees)
{
    EXPECT_TRUE(request(R"({"op": "set_stream_property", "board": 0, "direction": "rx", "channel": 0,
                             "essence": "video", "property": "TLX_ST2110_NMOS_ENABLED", "value": 0})")
                    .at("ok"));
    // Names its stream by index alone, while the property request above uses direction, channel
    // and essence, so both forms of addressing are exercised.
    EXPECT_TRUE(request(R"({"op": "start_stream", "board": 0, "index": 3})").at("ok"));
    EXPECT_TRUE(request(R"({"op": "set_stream_state", "board": 0, "index": 4, "used": 0})").at("ok"));
    EXPECT_TRUE(request(R"({"op": "set_ptp_lock", "board": 0, "port": 1, "locked": false})").at("ok"));

    Handle h(0);
    // Starts at 9, which no check expects, so a call that returned TLX_OK without writing v would
    // fail the comparison with 0.
    uint32_t v = 9;
    ASSERT_EQ(TLQ_GetStreamPropertyFromIndex(h, k_rx0_video, k_st2110, TLX_ST2110_NMOS_ENABLED, 0, &v),
              TLX_OK);
    EXPECT_EQ(v, 0u);
    ASSERT_EQ(TLQ_IsHardwareStreamRunning(h, 3, k_st2110, &v), TLX_OK);
    EXPECT_EQ(v, 1u);
    // TLQ_GetStreamState fills five words. The request changed "used", which is read back as word
    // 0.
    uint32_t w[5];
    ASSERT_EQ(TLQ_GetStreamState(h, 4, k_st2110, &w[0], &w[1], &w[2], &w[3], &w[4]), TLX_OK);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[2], TLX_ST2110_PROCESSING_MODE_AUDIO); // the other words stay
    uint32_t state = 0;
    ASSERT_EQ(TLX_GetPTPPortStateEx(h, 1, &state, &v), TLX_OK);
    EXPECT_EQ(v, 0u);
    // Port 0 was not named in the set_ptp_lock request and must still be locked. v holds 0 from
    // port 1 at this point, so the expected 1 has to come from this call.
    ASSERT_EQ(TLX_GetPTPPortStateEx(h, 0, &state, &v), TLX_OK);
    EXPECT_EQ(v, 1u);

    const auto property = request(R"({"op": "get_stream_property", "board": 0, "index": 0,
                                      "property": "TLX_ST2110_NMOS_ENABLED"})");
    EXPECT_EQ(property.at("value"), 0);
}

TEST_F(ControlTest, FailureLogCommandsAndEventsOverRequests)
{
    // The request gives no call number, and the first TLQ_LockBoard call is the one expected to
    // fail.
    ASSERT_TRUE(request(R"({"op": "inject_failure", "function": "TLQ_LockBoard", "board": 0,
                             "status": "TLX_ERR_BOARD_BUSY", "last_error": "busy"})")
                    .at("ok"));
    ASSERT_TRUE(request(R"({"op": "refuse_nmos_command", "board": 0, "command": 6})").at("ok"));
    ASSERT_TRUE(request(R"({"op": "push_event", "board": 0, "event": {"type": "system_changed"}})").at("ok"));
    Handle h(0);
    EXPECT_EQ(TLQ_LockBoard(h), TLX_ERR_BOARD_BUSY);
    EXPECT_EQ(TLQ_NMOS_Call(h, 6, "{}", nullptr, 0), TLX_ERR_NMOS_COMMAND_REFUSED);
    EXPECT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_PROBE_SUPPORT, "{}", nullptr, 0), TLX_OK);

    const auto log = request(R"({"op": "call_log", "function": "TLQ_LockBoard"})");
    ASSERT_EQ(log.at("calls").size(), 1u);
    EXPECT_EQ(log.at("calls")[0].at("status"), TLX_ERR_BOARD_BUSY);
    // One of the two NMOS calls above was refused, and a single command is listed. "clear" empties
    // the list in the same request that returns it, so this reply still holds the entry while the
    // direct read below finds none.
    const auto commands = request(R"({"op": "nmos_commands", "board": 0, "clear": true})");
    ASSERT_EQ(commands.at("commands").size(), 1u);
    EXPECT_EQ(commands.at("commands")[0].at("request"), "{}");
    EXPECT_TRUE(tsim::nmos_commands(0).empty());
    // Asking for the count does not consume the event: both requests report 1 after a single push.
    EXPECT_EQ(request(R"({"op": "pending_events", "board": 0})").at("pending_events"), 1);
    EXPECT_EQ(request(R"({"op": "board_status", "board": 0})").at("pending_events"), 1);
}

// Loading replaces the whole rig rather than adding to it: one board after the custom rig, two
// again after the default one.
TEST_F(ControlTest, LoadRigAndDescribe)
{
    const auto loaded = request(R"({"op": "load_rig", "rig": {"boards": [{"model": "Only"}]}})");
    ASSERT_TRUE(loaded.at("ok")) << loaded.dump();
    EXPECT_EQ(loaded.at("boards"), 1);
    const auto description = request(R"({"op": "describe"})");
    EXPECT_EQ(description.at("boards")[0].at("model"), "Only");
    EXPECT_TRUE(request(R"({"op": "load_default_rig"})").at("ok"));
    EXPECT_EQ(tsim::board_count(), 2u);
}

// Each table row must produce a reply with ok set to false, not an exception, and its error text
// must contain the row's reason.
TEST_F(ControlTest, BadRequestsGetAnErrorReplyNamingTheProblem)
{
    struct Case
    {
        const char* json;
        // A fragment that may stand anywhere in the error text, so the wording around it can
        // change without breaking the row.
        const char* reason;
    };
    for (
        const auto& c : {
            Case{R"([1, 2])", "one JSON object"},
            Case{R"({"board": 0})", "needs \"op\""},
            Case{R"({"op": 7})", "needs \"op\""},
            Case{R"({"op": "explode"})", "unknown op \"explode\""},
            Case{R"({"op": "streams"})", "\"board\" is required"},
            Case{R"({"op": "streams", "board": 9})", "no board 9"},
            Case{R"({"op": "streams", "board": -1})", "board: expected an unsigned"},
            Case{R"({"op": "streams", "board": "zero"})", "board: expected an unsigned"},
            Case{R"({"op": "get_stream", "board": 0, "direction": "rx"})", "a stream is named by"},
            Case{R"({"op": "get_stream", "board": 0, "direction": "up", "channel": 0, "essence": "video"})",
                 "expected \"rx\" or \"tx\""},
            Case{R"({"op": "get_stream", "board": 0, "index": 77})", "has no stream index 77"},
            Case{R"({"op": "get_stream", "board": 1, "direction": "rx", "channel": 0, "essence": "video"})",
                 "board 1 has no rx channel 0 video stream"},
            Case{
                R"({"op": "set_stream_property", "board": 0, "index": 0, "property": "TLX_COLOUR", "value": 1})",
                "unknown id name \"TLX_COLOUR\""},
            Case{R"({"op": "set_stream_property", "board": 0, "index": 0, "property": "TLX_VIDEO_STANDARD"})",
                 "\"value\" is required"},
            Case{R"({"op": "set_ptp_lock", "board": 1, "locked": true})", "no IP ports"},
            Case{R"({"op": "set_ptp_lock", "board": 0, "locked": "yes"})", "expected true or false"},
            Case{R"({"op": "multicast_groups", "board": 0, "interface": 3})", "no IP interface 3"},
            Case{R"({"op": "inject_failure", "function": "TLQ_LockBoard", "status": 0})", "must not be 0"},
            Case{R"({"op": "inject_failure", "status": 2})", "\"function\" is required"},
            Case{R"({"op": "push_event", "board": 1, "event": {"type": "system_changed"}})",
                 "runs no on-board NMOS node"},
            Case{R"({"op": "push_event", "board": 0, "event": {"type": "bogus"}})", "event.type"},
            Case{R"({"op": "load_rig", "rig": {"boards": [{"ip": 3}]}})", "rig.boards[0].ip"},
            Case{R"({"op": "set_channel_property", "board": 0, "direction": "tx", "channel": 5,
                      "property": "TLX_CHANNELTYPE", "value": 2})",
                 "no tx channel 5"},
        })
    {
        const auto reply = request(c.json);
        EXPECT_FALSE(reply.at("ok")) << c.json;
        // value() falls back to an empty string when the reply has no "error", so a missing field
        // fails this check and prints the reply instead of throwing.
        EXPECT_NE(reply.value("error", "").find(c.reason), std::string::npos)
            << c.json << " -> " << reply.dump();
    }
    // The failed load left the rig as it was.
    EXPECT_EQ(tsim::board_count(), 2u);

    // handle_request_line takes and returns text, so parsing its result also checks that the error
    // reply is itself valid JSON.
    const auto garbage = nlohmann::json::parse(tsim::handle_request_line("{\"op\": "));
    EXPECT_FALSE(garbage.at("ok"));
    EXPECT_EQ(garbage.at("error"), "the request is not valid JSON");
    // The explicit length of 4 keeps the zero byte and the byte after it; built from the literal
    // alone, the string would stop after two bytes. 0xFF cannot occur in UTF-8, yet the reply must
    // still parse.
    const auto binary = nlohmann::json::parse(tsim::handle_request_line(std::string("\xff\xfe\x00\x01", 4)));
    EXPECT_FALSE(binary.at("ok"));
}

// ----------------------------------------------------------------------------------------------
// The socket and the command-line client
// ----------------------------------------------------------------------------------------------

struct RunResult
{
    // Stays -1 when the command could not be started or did not exit normally, which no real exit
    // status from 0 to 255 can be mistaken for.
    int status = -1;
    std::string output;
};

// The command goes through the shell, so callers must quote whatever the shell would split or
// expand.
RunResult run(const std::string& command)
{
    RunResult r;
    // The redirection merges error messages into the output that tests search. In a pipeline it
    // applies to the last command alone.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
    {
        return r;
    }
    char buffer[4096];
    size_t n;
    // Reads to end of file before pclose, so the output is complete and the child is not left
    // blocked on a full pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    {
        r.output.append(buffer, n);
    }
    // pclose returns a wait status rather than an exit code. On Linux an exit code of 2 arrives as
    // 512, and WEXITSTATUS turns it back into 2.
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

std::string quote(const std::string& text)
{
    std::string q = "'";
    for (char c : text)
    {
        // Nothing can be escaped inside single quotes, so a quote character closes the string,
        // adds an escaped quote and opens a new one: it's becomes 'it'\''s'.
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Gives each test a control socket in a fresh temporary directory. The server runs in the test
// process and the client is a separate program, so tests can compare the client's replies with
// state read directly through tsim.
class SocketTest : public SimTest
{
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/tessaline-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/control.sock";
        tsim::start_control_socket(path_);
    }

    void TearDown() override
    {
        // Some tests have already stopped the socket, so this can be a second call. rmdir removes
        // only an empty directory, which is why the socket file goes first and why a test that
        // adds a file must remove it.
        tsim::stop_control_socket();
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    // Only the socket path is quoted here. args is pasted in as it stands, so that several
    // key=value words stay separate; a value with spaces or JSON must be passed through quote() by
    // the caller.
    RunResult simctl(const std::string& args) const
    {
        return run(std::string(TESSALINE_SIMCTL_PATH) + " --socket " + quote(path_) + " " + args);
    }

    // Sends raw bytes on a new connection and returns everything the server answers.
    std::string raw_exchange(const std::string& bytes) const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts off and terminates a path that is too long. The fixture's path has 39
        // characters, which fits.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            ::close(fd);
            return "connect failed";
        }
        size_t sent = 0;
        // send may accept just part of the data, so the loop continues from the first unsent byte.
        while (sent < bytes.size())
        {
            // MSG_NOSIGNAL turns writing to a connection the server has closed into an error
            // return; otherwise SIGPIPE would end the whole test process.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
            {
                // Stops sending but goes on to read, because the server may have answered before
                // it closed the connection.
                break;
            }
            sent += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        std::string reply;
        char buffer[4096];
        ssize_t n;
        // Runs until the server closes its end. Shutting down the write side above tells the
        // server that no more requests follow; without that, both sides could wait for each other.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        {
            reply.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return reply;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(SocketTest, SimctlDrivesTheSimulator)
{
    auto r = simctl("set_stream_property board=0 direction=tx channel=1 essence=audio "
                    "property=TLX_ST2110_NMOS_ENABLED value=0");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(nlohmann::json::parse(r.output).at("ok"), true);
    EXPECT_EQ(tsim::stream_property(0, tsim::StreamRef::of(tsim::Direction::tx, 1, tsim::Essence::audio),
                                    TLX_ST2110_NMOS_ENABLED),
              0u);

    r = simctl("start_stream board=0 direction=tx channel=1 essence=video");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(tsim::stream(0, tsim::StreamRef::of(tsim::Direction::tx, 1, tsim::Essence::video)).running);

    // No port is given, unlike the in-process request that names port 1, and the request must be
    // accepted without it.
    r = simctl("set_ptp_lock board=0 locked=false");
    ASSERT_EQ(r.status, 0) << r.output;

    // The event contains spaces, double quotes and a line break. quote() keeps it one shell word,
    // and the client must deliver it as a single request although the socket protocol works line
    // by line.
    r = simctl(quote(std::string("push_event")) + " board=0 " +
               quote(R"(event={"type": "receiver_activated", "id": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                        "legs": [{"destination_ip": "239.1.1.1", "destination_port": 5004}]})"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(nlohmann::json::parse(r.output).at("pending_events"), 1);
    EXPECT_EQ(tsim::pending_events(0), 1u);

    Handle h(0);
    ASSERT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_PROBE_SUPPORT, "{}", nullptr, 0), TLX_OK);
    r = simctl("nmos_commands board=0");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto commands = nlohmann::json::parse(r.output).at("commands");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].at("command"), TLQ_NMOS_PROBE_SUPPORT);

    r = simctl("--json " + quote(R"({"op": "describe"})"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(nlohmann::json::parse(r.output).at("boards").size(), 2u);
}

// Blocks a C API call on a second thread, then uses the client from this thread to list the held
// call and let it go.
TEST_F(SocketTest, SimctlHoldsACallAndReleasesIt)
{
    // 600000 ms is ten minutes, so a prompt return further down comes from the release and not
    // from the hold running out.
    auto r = simctl("hold_call function=TLQ_GetStreamPropertyFromIndex board=0 duration_ms=600000");
    ASSERT_EQ(r.status, 0) << r.output;
    Handle h(0);
    // launch::async is needed: a deferred call would not start before get(), and the wait below
    // would see nothing held. The lambda uses h by reference; held is declared after h, so its
    // destructor waits for the thread before h is destroyed.
    auto held = std::async(std::launch::async,
                           [&]
                           {
                               uint32_t value = 0;
                               return TLQ_GetStreamPropertyFromIndex(h, k_rx0_video, k_st2110,
                                                                     TLX_ST2110_NMOS_ENABLED, 0, &value);
                           });
    // Without this wait the listing could run before the other thread has reached the hold.
    ASSERT_TRUE(wait_until([] { return tsim::held_calls().size() == 1; }));
    r = simctl("held_calls");
    ASSERT_EQ(r.status, 0) << r.output;
    // Compares the whole array, so a second entry or an additional field would fail as well.
    EXPECT_EQ(nlohmann::json::parse(r.output).at("calls"),
              nlohmann::json::array({{{"function", "TLQ_GetStreamPropertyFromIndex"}, {"board", 0}}}));

    r = simctl("release_held_calls");
    ASSERT_EQ(r.status, 0) << r.output;
    // A released call carries on and succeeds; being held does not turn into an error.
    EXPECT_EQ(held.get(), TLX_OK);
}

// Status 1 means the server answered with an error; status 2 covers bad arguments, a failed
// connection and a missing socket path.
TEST_F(SocketTest, SimctlReportsErrorsByExitStatus)
{
    auto r = simctl("get_stream board=0 index=99");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("has no stream index 99"), std::string::npos) << r.output;

    r = simctl("describe notakeyvalue");
    EXPECT_EQ(r.status, 2) << r.output;

    // Calls run directly because simctl() would add the fixture's working socket path.
    r = run(std::string(TESSALINE_SIMCTL_PATH) + " --socket " + quote(dir_ + "/absent.sock") + " ping");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("cannot connect"), std::string::npos) << r.output;

    // env -u drops the variable for this command, so a value inherited from the shell that started
    // the tests cannot supply a socket path.
    r = run("env -u TESSALINE_SIM_CONTROL " + std::string(TESSALINE_SIMCTL_PATH) + " ping");
    EXPECT_EQ(r.status, 2) << r.output;
}

// The second request fails, which makes the exit status 1, but both replies must still be printed.
TEST_F(SocketTest, SimctlSendsSeveralRequestsFromStandardInput)
{
    // The shell sees printf '%s\n%s\n', which writes one request per line. A pipeline's exit
    // status is that of its last command, here the client.
    const auto r = run("printf '%s\\n%s\\n' '{\"op\":\"ping\"}' '{\"op\":\"nope\"}' | " +
                       std::string(TESSALINE_SIMCTL_PATH) + " --socket " + quote(path_) + " -");
    EXPECT_EQ(r.status, 1) << r.output;
    const auto newline = r.output.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(r.output.substr(0, newline)).at("ok"), true);
    // The reply's trailing newline is whitespace to the JSON parser and need not be removed.
    EXPECT_EQ(nlohmann::json::parse(r.output.substr(newline + 1)).at("ok"), false);
}

TEST_F(SocketTest, GarbageOnTheSocketGetsErrorRepliesAndTheServerLivesOn)
{
    // Five lines on one connection: invalid text, an empty line, a ping ending in CR LF, an array,
    // and a ping with no newline. Four replies are expected because the empty line gets none.
    const auto replies = raw_exchange("not json\n\n{\"op\":\"ping\"}\r\n[]\n{\"op\":\"ping\"}");
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    while (start < replies.size())
    {
        const auto end = replies.find('\n', start);
        // Besides requiring a newline after each reply, this stops the loop: npos + 1 wraps to 0
        // and would start the scan over again.
        ASSERT_NE(end, std::string::npos) << replies;
        lines.push_back(nlohmann::json::parse(replies.substr(start, end - start)));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << replies;
    EXPECT_FALSE(lines[0].at("ok"));
    EXPECT_TRUE(lines[1].at("ok"));
    EXPECT_FALSE(lines[2].at("ok"));
    EXPECT_TRUE(lines[3].at("ok")); // a last line without a newline is answered too

    // A line of 1000 zero bytes must be answered as invalid input and not be taken for an empty
    // line.
    std::string binary(1000, '\0');
    binary += "\n";
    EXPECT_NE(raw_exchange(binary).find("\"ok\":false"), std::string::npos);
    EXPECT_NE(raw_exchange("{\"op\":\"ping\"}\n").find("\"ok\":true"), std::string::npos);
}

TEST_F(SocketTest, OverlongLineIsRefusedAndTheConnectionClosed)
{
    // 5,242,880 bytes without a single newline, so the server has to give up on the line's length
    // and cannot wait for its end.
    const std::string huge(5 * 1024 * 1024, 'a');
    const auto reply = raw_exchange(huge);
    EXPECT_NE(reply.find("longer than"), std::string::npos) << reply.substr(0, 200);
    // A new connection shows that refusing the long line ended that connection and not the server.
    EXPECT_NE(raw_exchange("{\"op\":\"ping\"}\n").find("\"ok\":true"), std::string::npos);
}

TEST_F(SocketTest, SocketIsOwnerOnlyAndRemovedWhenStopped)
{
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 0077 keeps the group and other permission bits: mode 0600 gives 0, while 0660 would
    // give 060 and fail.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    tsim::stop_control_socket();
    EXPECT_NE(::lstat(path_.c_str(), &st), 0);
}

TEST_F(SocketTest, OtherFilesAreNeverReplacedByTheSocket)
{
    tsim::stop_control_socket();
    const auto file = dir_ + "/precious.txt";
    // The temporary stream is destroyed at the end of this statement, so the text is on file
    // before the socket is started on the same path.
    std::ofstream(file) << "keep me";
    EXPECT_THROW(tsim::start_control_socket(file), tsim::ControlError);
    std::ifstream in(file);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
    ::unlink(file.c_str());
    EXPECT_THROW(tsim::start_control_socket(""), tsim::ControlError);
    // A 200-character name does not fit in sun_path, which holds 108 bytes on Linux. The path must
    // be refused, not shortened.
    EXPECT_THROW(tsim::start_control_socket(dir_ + "/" + std::string(200, 'x')), tsim::ControlError);
}

TEST_F(SocketTest, EnvironmentVariableStartsAndStopsTheSocket)
{
    tsim::stop_control_socket();
    const auto path = dir_ + "/env.sock";
    // Must be set before reset_from_environment, which starts or stops the socket according to
    // this variable.
    setenv("TESSALINE_SIM_CONTROL", path.c_str(), 1);
    tsim::reset_from_environment();
    auto r = run(std::string(TESSALINE_SIMCTL_PATH) + " --socket " + quote(path) + " ping");
    EXPECT_EQ(r.status, 0) << r.output;
    // Resetting with the variable gone must stop the socket, so the same ping that worked before
    // now exits with 2.
    unsetenv("TESSALINE_SIM_CONTROL");
    tsim::reset_from_environment();
    r = run(std::string(TESSALINE_SIMCTL_PATH) + " --socket " + quote(path) + " ping");
    EXPECT_EQ(r.status, 2) << r.output;
}

} // namespace
