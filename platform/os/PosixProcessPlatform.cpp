#ifndef _WIN32

#include "os/PosixProcessPlatform.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quorvane::halvistra::os
{

namespace
{

constexpr int stop_signals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Written by the signal handler, so it must be lock-free; -1 while no handler is installed.
std::atomic<int> signal_pipe_write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

// The byte that tells the dispatcher thread to finish; no signal has the number 0.
constexpr unsigned char quit_byte = 0;

extern "C" void forward_signal(int signal_number)
{
    const int saved_errno = errno;
    const int fd = signal_pipe_write_end.load();
    if (fd >= 0)
    {
        const unsigned char byte = static_cast<unsigned char>(signal_number);
        // A full pipe drops the signal: hundreds of stop requests are already waiting.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

void close_quietly(int& fd)
{
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

std::unique_ptr<ProcessPlatform> make_native_process_platform(int argc, char** argv)
{
    return std::make_unique<PosixProcessPlatform>(argc, argv);
}

PosixProcessPlatform::PosixProcessPlatform(int argc, char** argv)
{
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
    {
        arguments.emplace_back(argv[i]);
    }
}

PosixProcessPlatform::~PosixProcessPlatform()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (installed != nullptr)
    {
        remove(installed);
    }
}

std::optional<std::vector<std::string>> PosixProcessPlatform::command_line_arguments()
{
    return arguments;
}

std::optional<std::uint32_t> PosixProcessPlatform::console_event_for_signal(int signal_number)
{
    switch (signal_number)
    {
    case SIGINT:
        return ctrl_c_event;
    case SIGTERM:
        return ctrl_close_event;
    case SIGHUP:
        return ctrl_logoff_event;
    case SIGQUIT:
        return ctrl_shutdown_event;
    default:
        return std::nullopt;
    }
}

bool PosixProcessPlatform::set_console_control_handler(ConsoleControlHandler handler, bool add)
{
    if (handler == nullptr)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return add ? install(handler) : remove(handler);
}

bool PosixProcessPlatform::install(ConsoleControlHandler handler)
{
    if (installed != nullptr)
    {
        return false;
    }
    int fds[2];
    if (::pipe(fds) != 0)
    {
        return false;
    }
    pipe_read_end = fds[0];
    pipe_write_end = fds[1];
    ::fcntl(pipe_read_end, F_SETFD, FD_CLOEXEC);
    ::fcntl(pipe_write_end, F_SETFD, FD_CLOEXEC);
    // The signal handler must never block.
    ::fcntl(pipe_write_end, F_SETFL, ::fcntl(pipe_write_end, F_GETFL) | O_NONBLOCK);

    int expected = -1;
    if (!signal_pipe_write_end.compare_exchange_strong(expected, pipe_write_end))
    {
        // Another platform object of this process forwards the signals already.
        close_quietly(pipe_read_end);
        close_quietly(pipe_write_end);
        return false;
    }

    try
    {
        dispatcher = std::thread(&PosixProcessPlatform::dispatch, pipe_read_end, handler);
    }
    catch (...)
    {
        signal_pipe_write_end.store(-1);
        close_quietly(pipe_read_end);
        close_quietly(pipe_write_end);
        return false;
    }

    struct sigaction action = {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 4; ++i)
    {
        ::sigaction(stop_signals[i], &action, &previous_actions[i]);
    }
    installed = handler;
    return true;
}

bool PosixProcessPlatform::remove(ConsoleControlHandler handler)
{
    if (installed == nullptr || installed != handler || std::this_thread::get_id() == dispatcher.get_id())
    {
        return false;
    }
    for (int i = 0; i < 4; ++i)
    {
        ::sigaction(stop_signals[i], &previous_actions[i], nullptr);
    }
    signal_pipe_write_end.store(-1);

    // Events already in the pipe are handed over before the quit byte.
    const unsigned char byte = quit_byte;
    ::fcntl(pipe_write_end, F_SETFL, ::fcntl(pipe_write_end, F_GETFL) & ~O_NONBLOCK);
    while (::write(pipe_write_end, &byte, 1) < 0 && errno == EINTR)
    {
    }
    dispatcher.join();
    close_quietly(pipe_read_end);
    close_quietly(pipe_write_end);
    installed = nullptr;
    return true;
}

void PosixProcessPlatform::dispatch(int read_end, ConsoleControlHandler handler)
{
    for (;;)
    {
        unsigned char byte = 0;
        const ssize_t got = ::read(read_end, &byte, 1);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got != 1 || byte == quit_byte)
        {
            return;
        }
        const int signal_number = byte;
        const std::optional<std::uint32_t> event = console_event_for_signal(signal_number);
        if (event && handler(*event))
        {
            continue;
        }
        // Unhandled, the event takes the default action, as on a console without our handler:
        // the process ends by the signal.
        ::signal(signal_number, SIG_DFL);
        ::raise(signal_number);
    }
}

bool PosixProcessPlatform::start_service_control_dispatcher(const std::string&, ServiceMainFunction)
{
    // No service control manager here: like a process that was not started as a service.
    return false;
}

ServiceStatusHandle PosixProcessPlatform::register_service_control_handler(const std::string&,
                                                                           ServiceControlHandler)
{
    return 0;
}

bool PosixProcessPlatform::set_service_status(ServiceStatusHandle, const ServiceStatus&)
{
    return false;
}

} // namespace quorvane::halvistra::os

#endif
