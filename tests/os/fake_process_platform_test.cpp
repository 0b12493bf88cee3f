/*
 * Drives the fake platform from the outside, playing the part of the service manager and the
 * console: the tests start a service, send controls and deliver events by hand, then compare what
 * the fake recorded. The service main is a plain function without captures, so it reaches the fake
 * through a file-level pointer that the test sets before it starts the dispatcher. The journal
 * shows the order of the calls, and the return values show whether a handler was there to take
 * them.
 */
#include "os/FakeProcessPlatform.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvane::halvistra::os
{
namespace
{

using namespace std::chrono_literals;

std::thread::id service_thread_id;
FakeProcessPlatform* active_fake = nullptr;

void recording_service_main(std::uint32_t argc, char** argv)
{
    service_thread_id = std::this_thread::get_id();
    active_fake->note("service_main " + std::to_string(argc) + " " + argv[0]);
    // This handler is used after the function has returned: the test sends its control once the
    // dispatcher call is over.
    const ServiceStatusHandle handle = active_fake->register_service_control_handler(
        "QuorvaneHalvistra",
        [](std::uint32_t control) { active_fake->note("control " + std::to_string(control)); });
    ServiceStatus status;
    status.current_state = service_running;
    status.controls_accepted = service_accept_stop;
    active_fake->set_service_status(handle, status);
}

TEST(FakeProcessPlatformTest, DispatcherRunsTheServiceMainOnAnotherThreadOnlyWhenStartedAsAService)
{
    FakeProcessPlatform fake;
    active_fake = &fake;
    EXPECT_FALSE(fake.start_service_control_dispatcher("QuorvaneHalvistra", recording_service_main));
    EXPECT_TRUE(fake.status_reports().empty());

    fake.set_started_by_service_control_manager(true);
    // Preset to the test's own id, so the inequality below also fails if the service main did not
    // run at all.
    service_thread_id = std::this_thread::get_id();
    EXPECT_TRUE(fake.start_service_control_dispatcher("QuorvaneHalvistra", recording_service_main));
    EXPECT_NE(service_thread_id, std::this_thread::get_id());
    EXPECT_TRUE(fake.send_service_control(service_control_interrogate));

    // The refused first start is journalled too, hence two dispatcher entries.
    EXPECT_EQ(fake.journal(),
              (std::vector<std::string>{"dispatcher QuorvaneHalvistra", "dispatcher QuorvaneHalvistra",
                                        "service_main 1 QuorvaneHalvistra", "register QuorvaneHalvistra",
                                        "status 4 1", "control 4"}));
    const auto reports = fake.status_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].handle, FakeProcessPlatform::status_handle);
    EXPECT_TRUE(fake.wait_for_status(service_running, 0ms));
    EXPECT_FALSE(fake.wait_for_status(service_stopped, 0ms));
    active_fake = nullptr;
}

TEST(FakeProcessPlatformTest, DeliversEventsAndControlsOnlyToInstalledHandlers)
{
    FakeProcessPlatform fake;
    EXPECT_EQ(fake.deliver_console_event(ctrl_c_event), std::nullopt);
    EXPECT_FALSE(fake.send_service_control(service_control_stop));

    const ConsoleControlHandler handler = [](std::uint32_t event) { return event == ctrl_c_event; };
    EXPECT_TRUE(fake.set_console_control_handler(handler, true));
    EXPECT_TRUE(fake.console_handler_installed());
    EXPECT_EQ(fake.deliver_console_event(ctrl_c_event), true);
    // An answer of false means that a handler ran and declined; nullopt means that none was
    // installed.
    EXPECT_EQ(fake.deliver_console_event(3), false);
    EXPECT_TRUE(fake.set_console_control_handler(handler, false));
    EXPECT_EQ(fake.deliver_console_event(ctrl_c_event), std::nullopt);

    fake.set_registration_fails(true);
    EXPECT_EQ(fake.register_service_control_handler("QuorvaneHalvistra", [](std::uint32_t) {}), 0u);
    EXPECT_FALSE(fake.send_service_control(service_control_stop));
}

} // namespace
} // namespace quorvane::halvistra::os
