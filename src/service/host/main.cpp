// The halvistra executable: a console program or a service, as the process entry decides.
#include "os/AllocatorTuning.h"
#include "os/ProcessPlatform.h"
#include "service/host/ProcessEntry.h"
#include "service/host/ServiceHost.h"

int main(int argc, char** argv)
{
    using namespace quorvane::halvistra;
    // Before any thread starts, so that every allocation follows it.
    os::tune_allocator_for_a_small_service();
    const std::unique_ptr<os::ProcessPlatform> platform = os::make_native_process_platform(argc, argv);
    return ProcessEntry<ServiceHost>::main(*platform);
}
