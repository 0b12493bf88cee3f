/*
 * Plays the operating system's process services from memory. Setters store the answers, the
 * platform calls give them back, and the deliver and send calls run the handlers that the code
 * under test installed. One mutex guards all the state, and each new journal line or status report
 * wakes the waiting threads through one condition variable.
 */
#include "os/FakeProcessPlatform.h"

#include <algorithm>
#include <thread>

namespace quorvane::halvistra::os
{

void FakeProcessPlatform::set_console_window(bool present)
{
    std::lock_guard<std::mutex> lock(mutex);
    console_window = present;
}

void FakeProcessPlatform::set_arguments(std::optional<std::vector<std::string>> new_arguments)
{
    std::lock_guard<std::mutex> lock(mutex);
    arguments = std::move(new_arguments);
}

void FakeProcessPlatform::set_started_by_service_control_manager(bool started)
{
    std::lock_guard<std::mutex> lock(mutex);
    started_by_service_control_manager = started;
}

void FakeProcessPlatform::set_registration_fails(bool fails)
{
    std::lock_guard<std::mutex> lock(mutex);
    registration_fails = fails;
}

// Leaves no line in the journal, unlike the other platform calls.
bool FakeProcessPlatform::has_console_window()
{
    std::lock_guard<std::mutex> lock(mutex);
    return console_window;
}

std::optional<std::vector<std::string>> FakeProcessPlatform::command_line_arguments()
{
    // record locks the same non-recursive mutex, so it has to return before the lock below is
    // taken; the other journaled calls keep this order too.
    record("command_line");
    std::lock_guard<std::mutex> lock(mutex);
    return arguments;
}

bool FakeProcessPlatform::set_console_control_handler(ConsoleControlHandler handler, bool add)
{
    record(add ? "console_handler add" : "console_handler remove");
    std::lock_guard<std::mutex> lock(mutex);
    if (handler == nullptr)
    {
        return false;
    }
    if (add)
    {
        // One handler at a time: a second add fails even for the same function, and a remove
        // succeeds only for the one installed.
        if (console_handler != nullptr)
        {
            return false;
        }
        console_handler = handler;
        return true;
    }
    if (console_handler != handler)
    {
        return false;
    }
    console_handler = nullptr;
    return true;
}

bool FakeProcessPlatform::start_service_control_dispatcher(const std::string& service_name,
                                                           ServiceMainFunction service_main)
{
    record("dispatcher " + service_name);
    {
        // The lock ends with this block because service_main may call back into this object, and
        // would block on the mutex while join waits for it.
        std::lock_guard<std::mutex> lock(mutex);
        if (!started_by_service_control_manager)
        {
            return false;
        }
    }
    std::thread service_thread(
        [service_name, service_main]
        {
            // argv needs writable characters, so it points into this thread's own copy, which is
            // valid only until service_main returns.
            std::string name = service_name;
            char* argv[] = {name.data(), nullptr};
            service_main(1, argv);
        });
    service_thread.join();
    return true;
}

ServiceStatusHandle FakeProcessPlatform::register_service_control_handler(const std::string& service_name,
                                                                          ServiceControlHandler handler)
{
    record("register " + service_name);
    std::lock_guard<std::mutex> lock(mutex);
    // A failed registration leaves an earlier handler in place; a successful one replaces it.
    if (registration_fails || handler == nullptr)
    {
        return 0;
    }
    control_handler = handler;
    return status_handle;
}

bool FakeProcessPlatform::set_service_status(ServiceStatusHandle handle, const ServiceStatus& status)
{
    record("status " + std::to_string(status.current_state) + " " + std::to_string(status.controls_accepted));
    std::lock_guard<std::mutex> lock(mutex);
    // A report with a wrong handle is stored as well; only the return value tells. The journal
    // line was added under an earlier lock, so a thread woken by that line may not find the report
    // yet.
    reports.push_back(StatusReport{handle, status});
    changed.notify_all();
    return handle == status_handle;
}

std::optional<bool> FakeProcessPlatform::deliver_console_event(std::uint32_t event)
{
    ConsoleControlHandler handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied under the lock but called without it, so that the handler can use this object,
        // for instance to remove itself.
        handler = console_handler;
    }
    if (handler == nullptr)
    {
        return std::nullopt;
    }
    return handler(event);
}

bool FakeProcessPlatform::send_service_control(std::uint32_t control)
{
    ServiceControlHandler handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        handler = control_handler;
    }
    if (handler == nullptr)
    {
        return false;
    }
    handler(control);
    return true;
}

void FakeProcessPlatform::note(const std::string& line)
{
    record(line);
}

std::vector<std::string> FakeProcessPlatform::journal() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

std::vector<FakeProcessPlatform::StatusReport> FakeProcessPlatform::status_reports() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
}

bool FakeProcessPlatform::console_handler_installed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return console_handler != nullptr;
}

bool FakeProcessPlatform::wait_for_status(std::uint32_t state, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // Searches all reports, not just the latest: after states 2 and 4, waiting for 2 succeeds at
    // once.
    return changed.wait_for(lock, timeout,
                            [&]
                            {
                                return std::any_of(reports.begin(), reports.end(),
                                                   [&](const StatusReport& report)
                                                   { return report.status.current_state == state; });
                            });
}

bool FakeProcessPlatform::wait_for_journal(const std::string& line, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // The whole line must match: "register" does not find "register halvistra".
    return changed.wait_for(lock, timeout,
                            [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
}

void FakeProcessPlatform::record(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    // Waiters watch for different lines and states, so all of them are woken to check their own.
    changed.notify_all();
}

} // namespace quorvane::halvistra::os
