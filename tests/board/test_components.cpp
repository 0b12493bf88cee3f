#include "board/wrapper/ApiException.h"
#include "board/wrapper/BoardComponents.h"
#include "board/wrapper/IpComponents.h"

#include <gtest/gtest.h>

#include <ostream>

namespace
{

using namespace Quorvane::Wrapper::BoardComponents;
using Quorvane::Wrapper::UnavailableResource;

TEST(FpgaVersionTest, IndexSelectsTheKindAndOnlyTwoExist)
{
    EXPECT_EQ(VersionKind::fpga0, FpgaVersion(0, nullptr).version_kind);
    EXPECT_EQ(VersionKind::fpga1, FpgaVersion(1, nullptr).version_kind);
    try
    {
        FpgaVersion(2, nullptr);
        FAIL() << "expected UnavailableResource";
    }
    catch (const UnavailableResource& e)
    {
        EXPECT_STREQ("Unsupported FPGA index", e.what());
        EXPECT_EQ(5, e.code);
    }
}

struct VlanIdCase
{
    std::uint32_t interface_id;
    std::uint32_t port;
    std::uint32_t slot;
    std::uint32_t rebuilt_id;
};

// Names the case in test output rather than dumping its bytes.
void PrintTo(const VlanIdCase& c, std::ostream* os)
{
    *os << "id " + std::to_string(c.interface_id);
}

class VlanIdTest : public ::testing::TestWithParam<VlanIdCase>
{
};

TEST_P(VlanIdTest, ListIdGivesPortSlotAndTheInterfaceIdUsed)
{
    const auto& c = GetParam();
    const auto address = IpComponents::vlan_address_of(c.interface_id);
    EXPECT_EQ(c.port, address.port);
    EXPECT_EQ(c.slot, address.slot);
    EXPECT_EQ(c.rebuilt_id, IpComponents::vlan_interface_id(address.port, address.slot));
}

INSTANTIATE_TEST_SUITE_P(Ids, VlanIdTest,
                         ::testing::Values(
                             // A port id stands for itself.
                             VlanIdCase{5, 5, 0, 5}, VlanIdCase{127, 127, 0, 127},
                             // A VLAN in a slot other than 0 rebuilds its own id.
                             VlanIdCase{128 + 2 * 256 + 3 * 65536, 2, 3, 128 + 2 * 256 + 3 * 65536},
                             VlanIdCase{128 + 255 * 256 + 0x7FFF * 65536u, 255, 0x7FFF,
                                        128 + 255 * 256 + 0x7FFF * 65536u},
                             // Slot 0 of a VLAN id addresses the port itself.
                             VlanIdCase{128 + 256, 1, 0, 1}, VlanIdCase{128, 0, 0, 0},
                             // Ids with the sign bit set count as below 128.
                             VlanIdCase{0x80000000u, 0x80000000u, 0, 0x80000000u},
                             VlanIdCase{128 + 255 * 256 + 0xFFFF * 65536u, 128 + 255 * 256 + 0xFFFF * 65536u,
                                        0, 128 + 255 * 256 + 0xFFFF * 65536u}));

} // namespace
