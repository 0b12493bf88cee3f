#pragma once

#ifndef _WIN32

#include "os/ProcessPlatform.h"

#include <csignal>
#include <mutex>
#include <thread>

namespace quorvane::halvistra::os
{

// POSIX stand-in for the Windows console and service control manager. There is always a console;
// nothing ever starts the process as a service. The stop signals become the console events:
// SIGINT Ctrl+C, SIGTERM close, SIGHUP log-off, SIGQUIT shut-down. The signal handler only writes
// the signal's number into a pipe; a dispatcher thread reads it and calls the console control
// handler, so the handler may lock, log and allocate like any other code.
class PosixProcessPlatform final : public ProcessPlatform
{
public:
    PosixProcessPlatform(int argc, char** argv);
    // Removes a handler that is still installed.
    ~PosixProcessPlatform() override;

    PosixProcessPlatform(const PosixProcessPlatform&) = delete;
    PosixProcessPlatform& operator=(const PosixProcessPlatform&) = delete;

    bool has_console_window() override { return true; }
    std::optional<std::vector<std::string>> command_line_arguments() override;

    // One handler at a time, and one platform object with a handler per process (signal
    // dispositions belong to the process). Removing it must not be done from within the handler.
    bool set_console_control_handler(ConsoleControlHandler handler, bool add) override;

    bool start_service_control_dispatcher(const std::string& service_name,
                                          ServiceMainFunction service_main) override;
    ServiceStatusHandle register_service_control_handler(const std::string& service_name,
                                                         ServiceControlHandler handler) override;
    bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) override;

    // The console event that a stop signal stands for; nothing for any other signal.
    static std::optional<std::uint32_t> console_event_for_signal(int signal_number);

private:
    bool install(ConsoleControlHandler handler);
    bool remove(ConsoleControlHandler handler);
    static void dispatch(int read_end, ConsoleControlHandler handler);

    std::vector<std::string> arguments;
    std::mutex mutex;
    ConsoleControlHandler installed = nullptr;
    int pipe_read_end = -1;
    int pipe_write_end = -1;
    std::thread dispatcher;
    struct sigaction previous_actions[4] = {};
};

} // namespace quorvane::halvistra::os

#endif
