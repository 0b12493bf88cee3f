// The halvistra executable: a console program or a service, as the process entry decides.
#include "os/ProcessPlatform.h"
#include "service/host/ProcessEntry.h"
#include "service/host/ServiceHost.h"

int main(int argc, char** argv)
{
    using namespace quorvane::halvistra;
    const std::unique_ptr<os::ProcessPlatform> platform = os::make_native_process_platform(argc, argv);
    return ProcessEntry<ServiceHost>::main(*platform);
}
