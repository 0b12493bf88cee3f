// The synchronizer's side of on-board mode: the drain of the boards' on-board event queues.

#include "model/ModelSynchronizer.h"
#include "model/OnBoardAsyncEvent.h"

namespace quorvane::halvistra
{

void ModelSynchronizer::drain_on_board_async_queues()
{
    quorvane::halvistra::drain_on_board_async_queues(*resource_mapping_, logger_, drain_warnings_);
}

void ModelSynchronizer::process_on_board_async_events(DeviceMapping& entry, IBoardHiddenInterface& hidden)
{
    // The drain decides what to say about a queue left full; a direct call says nothing of it.
    (void)quorvane::halvistra::process_on_board_async_events(entry, hidden, logger_);
}

} // namespace quorvane::halvistra
