#pragma once

#ifdef _WIN32

#include "os/ProcessPlatform.h"

namespace quorvane::halvistra::os
{

// The real console and service control manager. The Windows callbacks have their own calling
// convention, so each kind of handler goes through one process-wide trampoline; one handler of
// each kind is installed at a time.
class WindowsProcessPlatform final : public ProcessPlatform
{
public:
    bool has_console_window() override;
    std::optional<std::vector<std::string>> command_line_arguments() override;
    bool set_console_control_handler(ConsoleControlHandler handler, bool add) override;
    bool start_service_control_dispatcher(const std::string& service_name,
                                          ServiceMainFunction service_main) override;
    ServiceStatusHandle register_service_control_handler(const std::string& service_name,
                                                         ServiceControlHandler handler) override;
    bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) override;
};

} // namespace quorvane::halvistra::os

#endif
