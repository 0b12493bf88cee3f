/*
 * Carries the platform interface over to the Win32 console and service control manager. Windows
 * calls back through plain functions, so a handler is first stored in an atomic variable and its
 * trampoline then registered; when Windows calls the trampoline, it loads the handler and passes
 * the call on. The variables belong to the process, so all platform objects share them. Storing
 * has to come before registering, because a callback may arrive at once.
 */
#ifdef _WIN32

#include "os/WindowsProcessPlatform.h"

#include <atomic>
#include <cwchar>
#include <stdexcept>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

namespace quorvane::halvistra::os
{

namespace
{

std::atomic<ConsoleControlHandler> console_handler{nullptr};
std::atomic<ServiceMainFunction> service_main_function{nullptr};
std::atomic<ServiceControlHandler> service_control_handler{nullptr};

BOOL WINAPI console_trampoline(DWORD event)
{
    const ConsoleControlHandler handler = console_handler.load();
    // With no handler stored the answer is FALSE, and Windows goes on to the next handler in its
    // list.
    return handler != nullptr && handler(event) ? TRUE : FALSE;
}

VOID WINAPI service_main_trampoline(DWORD argc, LPSTR* argv)
{
    const ServiceMainFunction function = service_main_function.load();
    if (function != nullptr)
    {
        function(argc, argv);
    }
}

VOID WINAPI service_control_trampoline(DWORD control)
{
    const ServiceControlHandler handler = service_control_handler.load();
    if (handler != nullptr)
    {
        handler(control);
    }
}

// Converts in two calls: the first asks for the size, the second fills a string of exactly that
// size. The length is passed without the terminator, so no zero byte ends up in the result.
std::string to_utf8(const wchar_t* text)
{
    const int length = static_cast<int>(wcslen(text));
    // An empty argument is answered here, because WideCharToMultiByte treats a length of 0 as an
    // error.
    if (length == 0)
    {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
    {
        throw std::runtime_error("Command line argument is not valid UTF-16");
    }
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
    return result;
}

// Frees the argument array however the conversion ends.
struct LocalFreeGuard
{
    LPWSTR* pointer;
    ~LocalFreeGuard() { LocalFree(pointer); }
};

} // namespace

std::unique_ptr<ProcessPlatform> make_native_process_platform(int, char**)
{
    return std::make_unique<WindowsProcessPlatform>();
}

bool WindowsProcessPlatform::has_console_window()
{
    return GetConsoleWindow() != nullptr;
}

std::optional<std::vector<std::string>> WindowsProcessPlatform::command_line_arguments()
{
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (split == nullptr)
    {
        return std::nullopt;
    }
    // From here on the guard frees the array, also when to_utf8 throws halfway through the list.
    LocalFreeGuard guard{split};
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
    {
        arguments.push_back(to_utf8(split[i]));
    }
    return arguments;
}

bool WindowsProcessPlatform::set_console_control_handler(ConsoleControlHandler handler, bool add)
{
    if (handler == nullptr)
    {
        return false;
    }
    if (add)
    {
        ConsoleControlHandler expected = nullptr;
        // Claims the slot only while it is empty, so a second add is refused without disturbing
        // the handler already there.
        if (!console_handler.compare_exchange_strong(expected, handler))
        {
            return false;
        }
        if (SetConsoleCtrlHandler(console_trampoline, TRUE) == FALSE)
        {
            // Gives the slot back; otherwise every later add would be refused.
            console_handler.store(nullptr);
            return false;
        }
        return true;
    }
    if (console_handler.load() != handler)
    {
        return false;
    }
    // Unregistered first and cleared afterwards, so an event that arrives in between still finds
    // its handler.
    const bool removed = SetConsoleCtrlHandler(console_trampoline, FALSE) != FALSE;
    console_handler.store(nullptr);
    return removed;
}

bool WindowsProcessPlatform::start_service_control_dispatcher(const std::string& service_name,
                                                              ServiceMainFunction service_main)
{
    service_main_function.store(service_main);
    // The table entry wants a writable char*, so it gets a copy, which lives until the blocking
    // dispatcher call returns.
    std::string name = service_name;
    SERVICE_TABLE_ENTRYA table[] = {{name.data(), service_main_trampoline}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) != FALSE;
}

ServiceStatusHandle WindowsProcessPlatform::register_service_control_handler(const std::string& service_name,
                                                                             ServiceControlHandler handler)
{
    service_control_handler.store(handler);
    // A failed registration gives a null handle, which the cast below turns into 0, the
    // interface's value for no handle.
    const SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerA(service_name.c_str(), service_control_trampoline);
    return reinterpret_cast<ServiceStatusHandle>(handle);
}

bool WindowsProcessPlatform::set_service_status(ServiceStatusHandle handle, const ServiceStatus& status)
{
    SERVICE_STATUS record = {};
    record.dwServiceType = status.service_type;
    record.dwCurrentState = status.current_state;
    record.dwControlsAccepted = status.controls_accepted;
    record.dwWin32ExitCode = status.win32_exit_code;
    record.dwServiceSpecificExitCode = status.service_specific_exit_code;
    record.dwCheckPoint = status.check_point;
    record.dwWaitHint = status.wait_hint;
    return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &record) != FALSE;
}

} // namespace quorvane::halvistra::os

#endif
