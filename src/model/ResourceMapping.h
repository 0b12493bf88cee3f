#pragma once

#include "model/DeviceMapping.h"

#include <mutex>
#include <vector>

namespace quorvane::halvistra
{

// The one shared table of the published boards.
//
// Lock rule: whoever reads or changes `devices`, anything an entry holds, or calls a board through
// an entry's interfaces, holds `mutex` for the whole operation. A board's own SDK lock is taken only
// inside it. The mutex is never held while the NMOS model is changed: where the kit's model lock is
// also needed, it is taken first.
//
// Entries are appended only while the boards are mapped at start-up, before anyone else can see
// the table; afterwards the vector never grows, so entry addresses stay valid for the service's life.
//
// The mutex can be waited for with a deadline: a caller that must answer a client in time (the
// command router, which runs while the kit holds its model lock) gives up on a board that is busy
// for too long, for instance one whose driver does not return from a call.
struct ResourceMapping
{
    std::timed_mutex mutex;
    std::vector<DeviceMapping> devices;
};

} // namespace quorvane::halvistra
