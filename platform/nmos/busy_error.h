#pragma once

#include <stdexcept>

namespace nmos
{
namespace experimental
{

// Thrown by an IS-05 callback that cannot act on the request now, for instance because the hardware
// is busy with other work: the request is refused with 503 (Service Unavailable) and the exception's
// text instead of the callback's usual error status; nothing has changed, and the client may try
// again later.
class busy_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace experimental
} // namespace nmos
