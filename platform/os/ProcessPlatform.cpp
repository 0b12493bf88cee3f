/*
 * Compares two status records over all seven fields, so a difference in any one of them, even just
 * check_point or wait_hint, makes them unequal.
 */
#include "os/ProcessPlatform.h"

namespace quorvane::halvistra::os
{

bool ServiceStatus::operator==(const ServiceStatus& other) const
{
    return service_type == other.service_type && current_state == other.current_state &&
           controls_accepted == other.controls_accepted && win32_exit_code == other.win32_exit_code &&
           service_specific_exit_code == other.service_specific_exit_code &&
           check_point == other.check_point && wait_hint == other.wait_hint;
}

} // namespace quorvane::halvistra::os
