#pragma once

// The process platform: console and service control manager, behind one small interface so that
// the process entry runs the same code on Windows, on POSIX systems and under test.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::halvistra::os
{

// Console control events, with the values the Windows console gives them.
constexpr std::uint32_t ctrl_c_event = 0;
constexpr std::uint32_t ctrl_break_event = 1;
constexpr std::uint32_t ctrl_close_event = 2;
constexpr std::uint32_t ctrl_logoff_event = 5;
constexpr std::uint32_t ctrl_shutdown_event = 6;

// Service types, states, controls and accepted controls, with the service control manager's values.
constexpr std::uint32_t service_win32_own_process = 0x00000010;

constexpr std::uint32_t service_stopped = 1;
constexpr std::uint32_t service_start_pending = 2;
constexpr std::uint32_t service_stop_pending = 3;
constexpr std::uint32_t service_running = 4;

constexpr std::uint32_t service_control_stop = 1;
constexpr std::uint32_t service_control_interrogate = 4;

constexpr std::uint32_t service_accept_none = 0;
constexpr std::uint32_t service_accept_stop = 1;

// The status record reported to the service control manager, field for field.
struct ServiceStatus
{
    std::uint32_t service_type = 0;
    std::uint32_t current_state = 0;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;

    bool operator==(const ServiceStatus& other) const;
    bool operator!=(const ServiceStatus& other) const { return !(*this == other); }
};

// Returns true when it handled the event; false passes it on (in the end to the default action,
// which ends the process).
using ConsoleControlHandler = bool (*)(std::uint32_t event);
// The service's main function; called on a thread of the dispatcher's making.
using ServiceMainFunction = void (*)(std::uint32_t argc, char** argv);
// The plain service control handler; called on the dispatcher's thread.
using ServiceControlHandler = void (*)(std::uint32_t control);

// Opaque handle of a registered service control handler; 0 is no handle.
using ServiceStatusHandle = std::uintptr_t;

class ProcessPlatform
{
public:
    virtual ~ProcessPlatform() = default;

    // Whether the process has a console window (console mode) or not (service mode).
    virtual bool has_console_window() = 0;

    // The command line split into arguments, the program name first, as UTF-8 texts; nothing
    // when the split fails.
    virtual std::optional<std::vector<std::string>> command_line_arguments() = 0;

    // Installs (add true) or removes (add false) a console control handler. The handler runs on a
    // thread of its own, never inside a signal handler. Returns false when that failed.
    virtual bool set_console_control_handler(ConsoleControlHandler handler, bool add) = 0;

    // Hands the one service table entry to the dispatcher and blocks until the service has
    // stopped; false when the process was not started by the service control manager.
    virtual bool start_service_control_dispatcher(const std::string& service_name,
                                                  ServiceMainFunction service_main) = 0;

    // Registers the service's control handler; 0 when the registration failed.
    virtual ServiceStatusHandle register_service_control_handler(const std::string& service_name,
                                                                 ServiceControlHandler handler) = 0;

    // Reports the status; false when the report failed.
    virtual bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) = 0;
};

// The platform of the machine the program was built for. argc and argv are those of main; the
// Windows implementation reads the process's own command line instead.
std::unique_ptr<ProcessPlatform> make_native_process_platform(int argc, char** argv);

} // namespace quorvane::halvistra::os
