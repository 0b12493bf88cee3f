#pragma once

#include "os/ProcessPlatform.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvane::halvistra::os
{

// A process platform for tests: answers what the test sets, records every call in one journal and
// every status report, and lets the test deliver console events and service controls. Safe to use
// from several threads.
class FakeProcessPlatform final : public ProcessPlatform
{
public:
    struct StatusReport
    {
        ServiceStatusHandle handle = 0;
        ServiceStatus status;
    };

    // The handle that a successful registration returns.
    static constexpr ServiceStatusHandle status_handle = 0x5EED;

    FakeProcessPlatform() = default;
    FakeProcessPlatform(const FakeProcessPlatform&) = delete;
    FakeProcessPlatform& operator=(const FakeProcessPlatform&) = delete;

    // What the platform answers; set before the code under test runs.
    void set_console_window(bool present);
    void set_arguments(std::optional<std::vector<std::string>> arguments);
    // Whether the dispatcher runs the service main function (as when the service control manager
    // started the process) or fails at once.
    void set_started_by_service_control_manager(bool started);
    void set_registration_fails(bool fails);

    bool has_console_window() override;
    std::optional<std::vector<std::string>> command_line_arguments() override;
    bool set_console_control_handler(ConsoleControlHandler handler, bool add) override;
    // Runs the service main function on a thread of its own, as the real dispatcher does, and
    // returns when it has returned.
    bool start_service_control_dispatcher(const std::string& service_name,
                                          ServiceMainFunction service_main) override;
    ServiceStatusHandle register_service_control_handler(const std::string& service_name,
                                                         ServiceControlHandler handler) override;
    bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) override;

    // Calls the installed console handler on the calling thread; nothing when none is installed.
    std::optional<bool> deliver_console_event(std::uint32_t event);
    // Calls the registered service control handler on the calling thread; false when none is
    // registered.
    bool send_service_control(std::uint32_t control);

    // Adds a line to the journal, so a test can place its own steps among the platform's calls.
    void note(const std::string& line);
    // Every call in order: "command_line", "console_handler add", "console_handler remove",
    // "dispatcher <name>", "register <name>", "status <state> <accepted>", and the notes.
    std::vector<std::string> journal() const;
    std::vector<StatusReport> status_reports() const;
    bool console_handler_installed() const;

    // Waits until a report of the state has been made; false when the timeout passed first.
    bool wait_for_status(std::uint32_t state, std::chrono::milliseconds timeout) const;
    // Waits until the journal holds the line; false when the timeout passed first.
    bool wait_for_journal(const std::string& line, std::chrono::milliseconds timeout) const;

private:
    void record(const std::string& line);

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool console_window = true;
    std::optional<std::vector<std::string>> arguments = std::vector<std::string>{"halvistra"};
    bool started_by_service_control_manager = false;
    bool registration_fails = false;
    ConsoleControlHandler console_handler = nullptr;
    ServiceControlHandler control_handler = nullptr;
    std::vector<std::string> lines;
    std::vector<StatusReport> reports;
};

} // namespace quorvane::halvistra::os
