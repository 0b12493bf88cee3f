#pragma once

#include "halvistra_version.h"
#include "os/ProcessPlatform.h"

#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>

namespace quorvane::halvistra
{

// Process entry and service control, over any host type with a default constructor, setup, run
// and request_stop (the program uses ServiceHost; tests use hosts of their own). The mode is chosen
// once: with a console window the process runs the host in the foreground until a console event
// stops it; without one it hands itself to the service control manager.
//
// The control handlers run on threads of the system's making and reach the host only through
// running_service_host. The pointer is read and used under host_mutex, and the host is withdrawn
// under it before it is destroyed, so a handler that has just read the pointer finishes its
// request_stop before the host goes away, and one that comes later finds no host. The service
// status record is guarded by the same mutex: a stop-pending report can never follow the final
// stopped one.
template <class Host>
class ProcessEntry
{
public:
    static constexpr const char* service_name = "QuorvaneHalvistra";

    // The process's exit code: 0, or 1 in console mode when building, setting up or running the
    // host failed. Service mode always gives 0; the service control manager learns of a failure
    // from the status reports.
    static int main(os::ProcessPlatform& process_platform)
    {
        platform = &process_platform;
        int exit_code = 0;
        if (process_platform.has_console_window())
        {
            exit_code = run_console();
        }
        else
        {
            // Returns at once, unsuccessfully, when the service control manager did not start us.
            process_platform.start_service_control_dispatcher(service_name, &service_main);
        }
        platform = nullptr;
        return exit_code;
    }

    // Called by the dispatcher on the service thread; its arguments are not read.
    static void service_main(std::uint32_t /*argc*/, char** /*argv*/)
    {
        {
            std::lock_guard<std::mutex> lock(host_mutex);
            service_status = os::ServiceStatus{};
            service_status.service_type = os::service_win32_own_process;
            // Recorded only: nothing is reported while setup runs.
            service_status.current_state = os::service_start_pending;
            status_handle = 0;
        }
        const os::ServiceStatusHandle handle =
            platform->register_service_control_handler(service_name, &service_control_handler);
        if (handle == 0)
        {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(host_mutex);
            status_handle = handle;
        }

        std::optional<Host> host;
        try
        {
            host.emplace();
            publish(&*host);
            host->setup();
            report(os::service_running, os::service_accept_stop);
            host->run();
        }
        catch (...)
        {
            withdraw_and_report(os::service_accept_none);
            host.reset();
            return;
        }
        withdraw_and_report(std::nullopt);
        host.reset();
    }

    // The plain service control handler: acts on the stop control alone, and only while a host is
    // set up or running.
    static void service_control_handler(std::uint32_t control)
    {
        if (control != os::service_control_stop)
        {
            return;
        }
        std::lock_guard<std::mutex> lock(host_mutex);
        if (running_service_host == nullptr)
        {
            return;
        }
        running_service_host->request_stop();
        service_status.current_state = os::service_stop_pending;
        platform->set_service_status(status_handle, service_status);
    }

    // Turns Ctrl+C, Ctrl+Break, close, log-off and shut-down into a stop request and answers that
    // it handled them, host or no host; other events are left to the next handler.
    static bool console_control_handler(std::uint32_t event)
    {
        switch (event)
        {
        case os::ctrl_c_event:
        case os::ctrl_break_event:
        case os::ctrl_close_event:
        case os::ctrl_logoff_event:
        case os::ctrl_shutdown_event:
        {
            std::lock_guard<std::mutex> lock(host_mutex);
            if (running_service_host != nullptr)
            {
                running_service_host->request_stop();
            }
            return true;
        }
        default:
            return false;
        }
    }

private:
    static int run_console()
    {
        std::optional<Host> host;
        try
        {
            if (const auto arguments = platform->command_line_arguments())
            {
                for (std::size_t i = 1; i < arguments->size(); ++i)
                {
                    if ((*arguments)[i] == "--version")
                    {
                        std::cout << HALVISTRA_VERSION_TEXT << std::endl;
                        return 0;
                    }
                }
            }
            host.emplace();
        }
        catch (...)
        {
            return 1;
        }

        publish(&*host);
        platform->set_console_control_handler(&console_control_handler, true);
        int exit_code = 0;
        try
        {
            host->setup();
            host->run();
        }
        catch (...)
        {
            // Setup and run log their own failures.
            exit_code = 1;
        }
        platform->set_console_control_handler(&console_control_handler, false);
        publish(nullptr);
        host.reset();
        return exit_code;
    }

    static void publish(Host* host)
    {
        std::lock_guard<std::mutex> lock(host_mutex);
        running_service_host = host;
    }

    static void report(std::uint32_t state, std::uint32_t controls_accepted)
    {
        std::lock_guard<std::mutex> lock(host_mutex);
        service_status.current_state = state;
        service_status.controls_accepted = controls_accepted;
        platform->set_service_status(status_handle, service_status);
    }

    // The final report; the controls stay as they were unless given. The host is withdrawn in the
    // same step, so no handler reports after it.
    static void withdraw_and_report(std::optional<std::uint32_t> controls_accepted)
    {
        std::lock_guard<std::mutex> lock(host_mutex);
        running_service_host = nullptr;
        service_status.current_state = os::service_stopped;
        if (controls_accepted)
        {
            service_status.controls_accepted = *controls_accepted;
        }
        platform->set_service_status(status_handle, service_status);
    }

    static inline os::ProcessPlatform* platform = nullptr;
    static inline std::mutex host_mutex;
    static inline Host* running_service_host = nullptr;
    static inline os::ServiceStatus service_status{};
    static inline os::ServiceStatusHandle status_handle = 0;
};

} // namespace quorvane::halvistra
