// The control socket: one-line JSON requests on a Unix-domain socket, one-line replies.
#include "tessaline/sim_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaline::sim
{

namespace
{

// A request line longer than this is refused and its connection closed.
constexpr size_t k_max_line = 4 * 1024 * 1024;

// One connection and its buffers. "input" holds bytes not yet ended by a newline and "output"
// holds replies not yet sent. "closing" stops further reading, and run() closes the connection
// once "output" is empty.
struct Client
{
    int fd = -1;
    std::string input;
    std::string output;
    bool closing = false;
};

// Serves all connections from one background thread. That thread alone uses clients_ until it has
// been joined, so the list needs no lock; other threads reach it only through the wake pipe. The
// object owns the three descriptors and the socket file, and releases them in its destructor.
class ControlServer
{
public:
    ControlServer(int listen_fd, int wake_read, int wake_write, std::string path)
        : listen_fd_(listen_fd), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)),
          thread_([this] { run(); })
    {
    }

    ~ControlServer()
    {
        const char byte = 1;
        // The write is repeated when a signal interrupts it. If the byte were lost, the thread
        // could stay in poll() for ever and the join below would not return.
        while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR)
        {
        }
        // The join must come before the closes. A descriptor closed while the thread still polls
        // it could be given to another file, and clients_ would be read while the thread changes
        // it.
        thread_.join();
        for (auto& c : clients_)
        {
            ::close(c.fd);
        }
        ::close(listen_fd_);
        ::close(wake_read_);
        ::close(wake_write_);
        ::unlink(path_.c_str());
    }

    const std::string& path() const { return path_; }

private:
    void run()
    {
        for (;;)
        {
            // The list is rebuilt on each round because connections and their pending output
            // change. Slot 0 is the wake pipe, slot 1 the listening socket, and client i sits in
            // slot i + 2.
            std::vector<pollfd> fds;
            fds.push_back({wake_read_, POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            for (const auto& c : clients_)
            {
                // A closing client is no longer watched for input, only for room to send what is
                // left. poll() still reports hang-ups and errors with an empty event mask.
                short events = c.closing ? 0 : POLLIN;
                if (!c.output.empty())
                {
                    events |= POLLOUT;
                }
                fds.push_back({c.fd, events, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0)
            {
                if (errno == EINTR)
                {
                    continue;
                }
                return;
            }
            // Any event on the wake pipe ends the thread. The byte need not be read, since the
            // pipe serves for one shutdown only. Replies still queued are not sent.
            if (fds[0].revents != 0)
            {
                return;
            }
            // One connection is accepted per round. poll() reports a state and not a change, so
            // further waiting connections bring it straight back on the next round.
            if (fds[1].revents & POLLIN)
            {
                // Client sockets are non-blocking because one thread serves them all: a peer that
                // does not read its replies must not stall the others.
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0)
                {
                    clients_.push_back(Client{fd, {}, {}, false});
                }
            }
            // The second bound leaves out a client accepted in this round, which has no poll slot
            // yet. With two polled clients there are four slots, so the new one at i = 2 fails 4 <
            // 4 and waits for the next round.
            for (size_t i = 0; i < clients_.size() && i + 2 < fds.size(); ++i)
            {
                serve(clients_[i], fds[i + 2].revents);
            }
            // Walks backwards because erasing an element moves only those after it, and these have
            // already been looked at.
            for (size_t i = clients_.size(); i-- > 0;)
            {
                auto& c = clients_[i];
                if (c.fd < 0 || (c.closing && c.output.empty()))
                {
                    if (c.fd >= 0)
                    {
                        ::close(c.fd);
                    }
                    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
    }

    // Does at most one read and one send for a client per round. The events are those from before
    // the read, so a reply produced now is normally sent on the next round, when the pending
    // output makes run() ask for POLLOUT.
    void serve(Client& c, short revents)
    {
        // Input is tested before hang-up because both can be reported together, and requests sent
        // just before the peer closed must still be read.
        if (revents & POLLIN)
        {
            char buffer[65536];
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n > 0)
            {
                c.input.append(buffer, static_cast<size_t>(n));
                size_t newline;
                // One read may bring several requests or part of one. For "A\nB" the first is
                // answered and "B" stays in the buffer until its newline arrives. Replies are
                // appended in the order of the requests.
                while ((newline = c.input.find('\n')) != std::string::npos)
                {
                    std::string line = c.input.substr(0, newline);
                    c.input.erase(0, newline + 1);
                    if (!line.empty() && line.back() == '\r')
                    {
                        line.pop_back();
                    }
                    if (line.find_first_not_of(" \t") == std::string::npos)
                    {
                        continue;
                    }
                    c.output += handle_request_line(line) + "\n";
                }
                // Measured on what is left after the complete lines are taken out, so many short
                // requests arriving together do not add up to the limit.
                if (c.input.size() > k_max_line)
                {
                    c.output += nlohmann::json{{"ok", false},
                                               {"error", "request line longer than " +
                                                             std::to_string(k_max_line) + " bytes"}}
                                    .dump() +
                                "\n";
                    c.input.clear();
                    c.closing = true;
                }
            }
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            {
                // The peer is done sending: answer a last line without its newline, then close.
                if (n == 0 && c.input.find_first_not_of(" \t\r") != std::string::npos)
                {
                    c.output += handle_request_line(c.input) + "\n";
                    c.input.clear();
                }
                c.closing = true;
                // After a receive error the pending replies are dropped so that the client can be
                // closed at once. After an orderly end they are kept, because the peer may have
                // shut down only its sending side and still be reading.
                if (n < 0)
                {
                    c.output.clear();
                }
            }
        }
        else if (revents & (POLLHUP | POLLERR | POLLNVAL))
        {
            c.closing = true;
            // Without room to send, the output would never drain and run() would keep the client.
            // Dropping it lets the connection be closed in this round.
            if (!(revents & POLLOUT))
            {
                c.output.clear();
            }
        }
        if (!c.output.empty() && (revents & POLLOUT))
        {
            // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of
            // raising SIGPIPE, which by default would end the process. The send may be partial, so
            // only the bytes taken are removed.
            const ssize_t n = ::send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL);
            if (n > 0)
            {
                c.output.erase(0, static_cast<size_t>(n));
            }
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
            {
                c.output.clear();
                c.closing = true;
            }
        }
    }

    int listen_fd_;
    int wake_read_;
    int wake_write_;
    std::string path_;
    std::vector<Client> clients_;
    // Must stay the last member. Members are initialised in declaration order, and the thread
    // starts running run() at once, which uses the descriptors and clients_.
    std::thread thread_;
};

// Guards the server pointer in start, stop and the exit handler. Both objects are declared before
// the reaper, so they are destroyed after it and are still alive when its destructor uses them.
std::mutex server_mutex;
std::unique_ptr<ControlServer> server;

// Stops the server when the process ends, so the socket file does not stay behind.
struct ServerReaper
{
    ~ServerReaper()
    {
        std::lock_guard<std::mutex> lock(server_mutex);
        server.reset();
    }
} reaper;

} // namespace

// Starts serving at the path, replacing a server that is already running. Failures are thrown as
// ControlError, and the steps taken up to that point on the new socket are undone first.
void start_control_socket(const std::string& path)
{
    std::lock_guard<std::mutex> lock(server_mutex);
    // The old server goes first because its destructor deletes its socket file. If that ran after
    // the new socket was in place at the same path, it would delete the new one.
    server.reset();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The socket is bound under a name of its own and moved to the path once it listens: a client
    // that finds the path can then always connect, never between the bind and the listen.
    const std::string staging = path + ".new";
    // The longer staging name is what has to fit, together with its terminating zero. With a
    // 108-byte sun_path the staging name may have 107 characters, which leaves 103 for the path,
    // and that is the figure the message works out.
    if (path.empty() || staging.size() >= sizeof(address.sun_path))
    {
        throw ControlError("control socket path \"" + path + "\" is empty or longer than " +
                           std::to_string(sizeof(address.sun_path) - 1 - (staging.size() - path.size())) +
                           " bytes");
    }
    std::memcpy(address.sun_path, staging.c_str(), staging.size() + 1);
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) == 0)
    {
        // Replace a socket left by an earlier run; never delete another kind of file.
        if (!S_ISSOCK(st.st_mode))
        {
            throw ControlError("control socket path \"" + path + "\" exists and is not a socket");
        }
        ::unlink(path.c_str());
    }
    // A staging socket can be left behind by a start that was cut short, and bind() would fail on
    // it. Another kind of file under that name is left alone, and bind() then reports the error.
    if (::lstat(staging.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    {
        ::unlink(staging.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        throw ControlError(std::string("cannot create the control socket: ") + std::strerror(errno));
    }
    // Only the owner may drive the simulated hardware.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int bind_errno = errno;
    ::umask(old_mask);
    // The three steps run in this order and each only if the one before succeeded. The rename
    // comes last because it is what makes the socket visible under its public path.
    if (bound != 0 || ::listen(fd, 16) != 0 || ::rename(staging.c_str(), path.c_str()) != 0)
    {
        // errno is copied before the cleanup calls, which may overwrite it. A bind error was saved
        // separately because umask() was called in between.
        const int e = bound != 0 ? bind_errno : errno;
        ::close(fd);
        // Only a successful bind() creates the staging file, so only then is it ours to delete.
        if (bound == 0)
        {
            ::unlink(staging.c_str());
        }
        throw ControlError("cannot listen on control socket \"" + path + "\": " + std::strerror(e));
    }
    int wake[2];
    // Both ends are non-blocking, so the destructor's write cannot hang. By now the socket is
    // already visible at its path, which is why a failure here has to remove that file as well.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw ControlError(std::string("cannot create the control socket's wake pipe: ") + std::strerror(e));
    }
    // From here on the server owns the socket and both pipe ends: wake[0] is the end it polls and
    // wake[1] the end its destructor writes to.
    server = std::make_unique<ControlServer>(fd, wake[0], wake[1], path);
}

// Does nothing when no server is running. Otherwise it returns only after the server thread has
// ended, so it waits for a request that is being handled.
void stop_control_socket()
{
    std::lock_guard<std::mutex> lock(server_mutex);
    server.reset();
}

} // namespace tessaline::sim
