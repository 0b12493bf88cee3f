/*
 * Opens a board through the SDK, holds it as a movable owner and closes it once. open() obtains
 * the handle, builds the managers around it, lets the component creators probe the board through
 * those managers, and only then moves everything into a Board. A non-null handle_manager_ marks a
 * board that still owns a handle: a move empties it in the source, and release(), reached from the
 * destructor and from move assignment, returns at once when it is null. The query methods answer
 * from the SDK, the property manager or the component map.
 */
#include "board/wrapper/Board.h"

#include "board/wrapper/ComponentCreators.h"
#include "board/wrapper/IpComponents.h"
#include "board/wrapper/check_sdk_status.h"
#include "board/wrapper/sdk_names.h"

#include <cstdio>
#include <utility>

namespace Quorvane::Wrapper
{

namespace
{

// Closes a freshly opened handle unless the open got as far as handing it to a Board.
class OpenHandleGuard
{
public:
    explicit OpenHandleGuard(BoardHandle handle) : handle_(handle) {}
    // A copy would close the same handle a second time.
    OpenHandleGuard(const OpenHandleGuard&) = delete;
    OpenHandleGuard& operator=(const OpenHandleGuard&) = delete;
    ~OpenHandleGuard()
    {
        // Still armed here means that open() is being left by an exception. The guard is declared
        // before the managers and the map, so those are destroyed first and the handle is closed
        // last.
        if (armed_)
        {
            (void)TLX_CloseBoardHandle(handle_);
        }
    }
    void release() { armed_ = false; }

private:
    BoardHandle handle_;
    bool armed_ = true;
};

std::uint32_t core_property(const IPropertyManager& pm, std::uint32_t id)
{
    return pm.get_property(id, core_board_property_name(id), false);
}

} // namespace

std::uint32_t get_board_count()
{
    std::uint32_t count = 0;
    const SdkStatus status = TLX_GetApiInfo(nullptr, &count);
    check_sdk_status(status, "Failed to get the number of boards");
    return count;
}

Board Board::open(std::uint32_t index, CloseHook close_hook)
{
    BoardHandle handle = nullptr;
    const SdkStatus status = TLX_OpenBoardHandle(index, &handle, nullptr, 0);
    check_sdk_status(status, "Failed to open board handle");
    // From here on every failure must give the handle back, or it leaks for the life of the process.
    OpenHandleGuard guard(handle);

    // The other managers are built on this raw pointer. It stays valid after the move into the
    // Board, because moving a unique_ptr leaves the object where it is.
    auto handle_manager = std::make_unique<HandleManager>(handle);
    auto capability_manager = std::make_unique<BoardCapabilityManager>(handle_manager.get());
    auto property_manager = std::make_unique<BoardPropertyManager>(handle_manager.get());
    auto channel_property_manager = std::make_unique<ChannelPropertyManager>(handle_manager.get());
    auto bytes_property_manager = std::make_unique<BoardBytesPropertyManager>(handle_manager.get());
    auto components = make_component_map();

    const ComponentCreators& creators = component_creators();
    BoardManagers managers;
    managers.hm = handle_manager.get();
    managers.pm = property_manager.get();
    managers.chm = channel_property_manager.get();
    managers.cm = capability_manager.get();
    managers.bpm = bytes_property_manager.get();
    // This step queries the board and can throw halfway. The partly filled map is then dropped
    // with the other locals.
    create_board_components(*creators.board, managers, *components);

    // Disarmed only after the last probe. Earlier, a failing probe would leak the handle; left
    // armed, the guard would close the handle that the returned Board now owns.
    guard.release();
    return Board(index, std::move(handle_manager), std::move(property_manager),
                 std::move(channel_property_manager), std::move(capability_manager),
                 std::move(bytes_property_manager), std::move(components), std::move(close_hook));
}

Board::Board(std::uint32_t index, std::unique_ptr<IHandleManager> handle_manager,
             std::unique_ptr<BoardPropertyManager> property_manager,
             std::unique_ptr<ChannelPropertyManager> channel_property_manager,
             std::unique_ptr<BoardCapabilityManager> capability_manager,
             std::unique_ptr<BoardBytesPropertyManager> bytes_property_manager,
             std::unique_ptr<IComponentMap> components, CloseHook close_hook)
    : index_(index), handle_manager_(std::move(handle_manager)),
      property_manager_(std::move(property_manager)),
      channel_property_manager_(std::move(channel_property_manager)),
      capability_manager_(std::move(capability_manager)),
      bytes_property_manager_(std::move(bytes_property_manager)), components_(std::move(components)),
      close_hook_(std::move(close_hook))
{
}

// Emptying other.handle_manager_ is what keeps the source from closing the handle. index_ is
// merely copied, so the source keeps its value.
Board::Board(Board&& other) noexcept
    : index_(other.index_), handle_manager_(std::move(other.handle_manager_)),
      property_manager_(std::move(other.property_manager_)),
      channel_property_manager_(std::move(other.channel_property_manager_)),
      capability_manager_(std::move(other.capability_manager_)),
      bytes_property_manager_(std::move(other.bytes_property_manager_)),
      components_(std::move(other.components_)), close_hook_(std::move(other.close_hook_))
{
    // A moved-from function object is left in an unspecified state; make sure it never runs.
    other.close_hook_ = nullptr;
}

Board& Board::operator=(Board&& other) noexcept
{
    // Without this test a self-assignment would close the board and then move from its own emptied
    // members.
    if (this != &other)
    {
        // Runs before any member is overwritten, so the old board's hook still sees its own index,
        // managers and components.
        release();
        index_ = other.index_;
        handle_manager_ = std::move(other.handle_manager_);
        property_manager_ = std::move(other.property_manager_);
        channel_property_manager_ = std::move(other.channel_property_manager_);
        capability_manager_ = std::move(other.capability_manager_);
        bytes_property_manager_ = std::move(other.bytes_property_manager_);
        components_ = std::move(other.components_);
        close_hook_ = std::move(other.close_hook_);
        other.close_hook_ = nullptr;
    }
    return *this;
}

Board::~Board()
{
    release();
}

void Board::release() noexcept
{
    // Covers a board that was moved from as well as one already released.
    if (!handle_manager_)
    {
        return;
    }
    // The hook runs while the handle is open and all members are in place, so it can still use the
    // board. It must not move the board away, as handle_manager_ is dereferenced right after it.
    if (close_hook_)
    {
        // A failing hook must not keep the handle open nor end the process from a destructor.
        try
        {
            close_hook_(*this);
        }
        catch (...)
        {
        }
    }
    (void)TLX_CloseBoardHandle(handle_manager_->get_handle());
    // Components before the managers they refer to.
    components_.reset();
    bytes_property_manager_.reset();
    capability_manager_.reset();
    channel_property_manager_.reset();
    property_manager_.reset();
    handle_manager_.reset();
    // Also destroys whatever the hook captured, so nothing of it outlives the release.
    close_hook_ = nullptr;
}

std::string Board::model_name() const
{
    // The SDK is asked by board index, not by handle, so no manager takes part.
    const char* model = TLX_GetBoardModel(index_);
    return model != nullptr ? std::string(model) : std::string("Unknown");
}

std::string Board::serial_number() const
{
    const std::uint32_t word0 = core_property(*property_manager_, TLX_BOARD_SERIAL_WORD0);
    const std::uint32_t word1 = core_property(*property_manager_, TLX_BOARD_SERIAL_WORD1);
    const std::uint32_t word2 = core_property(*property_manager_, TLX_BOARD_SERIAL_WORD2);
    const std::uint32_t word3 = core_property(*property_manager_, TLX_BOARD_SERIAL_WORD3);
    // Four words of eight digits plus the terminating zero make 33. Words 3 to 0 holding 0x1,
    // 0xAB, 0 and 0xFF give 00000001000000AB00000000000000FF; the zero padding keeps each word at
    // its fixed place.
    char text[33];
    std::snprintf(text, sizeof(text), "%08X%08X%08X%08X", static_cast<unsigned int>(word3),
                  static_cast<unsigned int>(word2), static_cast<unsigned int>(word1),
                  static_cast<unsigned int>(word0));
    return text;
}

std::uint32_t Board::rx_channel_count() const
{
    return core_property(*property_manager_, TLX_BOARD_RX_CHANNEL_COUNT);
}

std::uint32_t Board::tx_channel_count() const
{
    return core_property(*property_manager_, TLX_BOARD_TX_CHANNEL_COUNT);
}

BoardComponents::Ip& Board::ip() const
{
    // create_ip builds at most one Ip for a board, so index 0 is the only one to ask for.
    return get_component<BoardComponents::Ip>(*components_, 0);
}

bool Board::has_ip() const
{
    return has_component<BoardComponents::Ip>(*components_, 0);
}

} // namespace Quorvane::Wrapper
