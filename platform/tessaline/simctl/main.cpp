// tessaline-simctl: sends control requests to a running board simulator.
//
//   tessaline-simctl [--socket PATH] OP [KEY=VALUE ...]
//   tessaline-simctl [--socket PATH] --json '{"op": ...}'
//   tessaline-simctl [--socket PATH] -        (request lines from standard input)
//
// The socket defaults to $TESSALINE_SIM_CONTROL. A VALUE that reads as JSON (a number, true,
// false, an object, an array, a quoted text) is sent as such, any other VALUE as a text. Each
// reply is printed on one line. Exit status: 0 when every reply is ok, 1 when one is not, 2 for
// a usage or connection error.
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace
{

// Printed to standard output for --help, and to standard error with exit status 2 for an unknown
// option or a missing request.
const char* const usage =
    "usage: tessaline-simctl [--socket PATH] OP [KEY=VALUE ...]\n"
    "       tessaline-simctl [--socket PATH] --json REQUEST\n"
    "       tessaline-simctl [--socket PATH] -\n"
    "The socket defaults to $TESSALINE_SIM_CONTROL. Examples:\n"
    "  tessaline-simctl describe\n"
    "  tessaline-simctl set_stream_property board=0 direction=rx channel=0 essence=video "
    "property=TLX_ST2110_NMOS_ENABLED value=0\n"
    "  tessaline-simctl start_stream board=0 direction=tx channel=1 essence=video\n"
    "  tessaline-simctl set_ptp_lock board=0 locked=false\n"
    "  tessaline-simctl nmos_commands board=0\n"
    "  tessaline-simctl nmos_resources board=0\n"
    "  tessaline-simctl hold_call function=TLQ_GetStreamPropertyFromIndex board=0 duration_ms=60000\n";

// Returns a connected descriptor that the caller must close, or -1 once the reason has been
// printed, so callers add no message of their own.
int connect_to(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too, so a path exactly as long as sun_path is refused. On Linux
    // sun_path has 108 bytes, which leaves 107 characters for the path.
    if (path.size() >= sizeof(address.sun_path))
    {
        std::cerr << "tessaline-simctl: socket path too long: " << path << "\n";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        std::cerr << "tessaline-simctl: cannot create a socket: " << std::strerror(errno) << "\n";
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        // The message is built before close, which may overwrite errno.
        std::cerr << "tessaline-simctl: cannot connect to " << path << ": " << std::strerror(errno) << "\n";
        ::close(fd);
        return -1;
    }
    return fd;
}

// A stream socket may take only part of the data, so this loops from the first unsent byte. On
// false, errno still describes the failed send, and talk prints it.
bool send_all(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size())
    {
        // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error. Without it SIGPIPE
        // would end the process before the failure could be reported.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Sends the lines, half-closes, and prints every reply line. Returns the exit status.
int talk(const std::string& path, const std::vector<std::string>& lines)
{
    const int fd = connect_to(path);
    if (fd < 0)
    {
        return 2;
    }
    std::string data;
    for (const auto& line : lines)
    {
        data += line + "\n";
    }
    if (!send_all(fd, data))
    {
        std::cerr << "tessaline-simctl: sending failed: " << std::strerror(errno) << "\n";
        ::close(fd);
        return 2;
    }
    ::shutdown(fd, SHUT_WR);
    // Replies are gathered until the peer closes its end and are printed only afterwards. A
    // receive error ends the loop as well, and what arrived before it is still printed.
    std::string input;
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        input.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    int status = 0;
    size_t replies = 0;
    size_t start = 0;
    while (start < input.size())
    {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
        {
            // A last reply without a newline still counts as a line; start then becomes size + 1,
            // which ends the loop.
            end = input.size();
        }
        const std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty())
        {
            continue;
        }
        ++replies;
        std::cout << line << "\n";
        // Parsing without exceptions lets a reply that is not JSON be printed and counted as a
        // failure. The object test has to come before value(), which throws on other JSON types.
        const auto reply = nlohmann::json::parse(line, nullptr, false);
        if (reply.is_discarded() || !reply.is_object() || !reply.value("ok", false))
        {
            status = 1;
        }
    }
    // Blank lines are not counted as replies, so a peer that sends nothing but newlines gives
    // status 2, not 0.
    if (replies == 0)
    {
        std::cerr << "tessaline-simctl: no reply from " << path << "\n";
        return 2;
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    std::string path;
    if (const char* env = std::getenv("TESSALINE_SIM_CONTROL"))
    {
        path = env;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    // The environment's path is read first so that --socket replaces it. A lone "-" does not start
    // with "--", so it ends this loop just as an operation name does.
    while (i < args.size() && args[i].rfind("--", 0) == 0 && args[i] != "--json")
    {
        if (args[i] == "--socket" && i + 1 < args.size())
        {
            path = args[i + 1];
            i += 2;
        }
        else if (args[i] == "--help")
        {
            std::cout << usage;
            return 0;
        }
        else
        {
            std::cerr << "tessaline-simctl: unknown option " << args[i] << "\n" << usage;
            return 2;
        }
    }
    if (path.empty())
    {
        std::cerr << "tessaline-simctl: no socket: give --socket PATH or set TESSALINE_SIM_CONTROL\n";
        return 2;
    }
    if (i >= args.size())
    {
        std::cerr << usage;
        return 2;
    }

    std::vector<std::string> lines;
    if (args[i] == "--json")
    {
        // The request must be the last argument: with --json at i = 2, args must hold exactly 4
        // entries.
        if (i + 2 != args.size())
        {
            std::cerr << "tessaline-simctl: --json takes exactly one request\n";
            return 2;
        }
        lines.push_back(args[i + 1]);
    }
    else if (args[i] == "-")
    {
        std::string line;
        while (std::getline(std::cin, line))
        {
            if (!line.empty())
            {
                lines.push_back(line);
            }
        }
        if (lines.empty())
        {
            std::cerr << "tessaline-simctl: no request on standard input\n";
            return 2;
        }
    }
    else
    {
        nlohmann::json request{{"op", args[i]}};
        for (size_t k = i + 1; k < args.size(); ++k)
        {
            const auto eq = args[k].find('=');
            // The first "=" splits the argument, so a=b=c gives key "a" and value "b=c". An empty
            // key is refused.
            if (eq == std::string::npos || eq == 0)
            {
                std::cerr << "tessaline-simctl: expected KEY=VALUE, got \"" << args[k] << "\"\n";
                return 2;
            }
            const std::string key = args[k].substr(0, eq);
            const std::string value = args[k].substr(eq + 1);
            const auto parsed = nlohmann::json::parse(value, nullptr, false);
            // board=0 becomes the number 0, while direction=rx does not parse and stays a text. A
            // repeated key keeps its last value.
            request[key] = parsed.is_discarded() ? nlohmann::json(value) : parsed;
        }
        // Indent -1 keeps the request on one line, which the line-based exchange needs. The
        // replace handler substitutes bytes that are not UTF-8, where the default handler would
        // throw.
        lines.push_back(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return talk(path, lines);
}
