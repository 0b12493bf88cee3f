#pragma once

#include "board/wrapper/ComponentMap.h"
#include "board/wrapper/managers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Quorvane::Wrapper
{

namespace BoardComponents
{
class Ip;
}

// Number of boards the SDK reports.
std::uint32_t get_board_count();

// One opened board: its SDK handle, the managers that read and write it, and the components
// found at the open. The handle is closed when the board is destroyed, exactly once. A board
// that was moved from holds nothing and may only be destroyed or assigned to.
class Board
{
public:
    // Runs with the board just before its handle is closed.
    using CloseHook = std::function<void(Board&)>;

    // Opens the handle and builds every component. Any failure reaches the caller, and a
    // handle opened on the way is closed again.
    static Board open(std::uint32_t index, CloseHook close_hook = {});

    Board(Board&& other) noexcept;
    Board& operator=(Board&& other) noexcept;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    ~Board();

    std::uint32_t board_index() const { return index_; }
    // The SDK's model text, or "Unknown".
    std::string model_name() const;
    // 32 upper-case hexadecimal digits, the most significant serial word first.
    std::string serial_number() const;
    std::uint32_t rx_channel_count() const;
    std::uint32_t tx_channel_count() const;

    // Throws UnavailableResource when the board has no IP side.
    BoardComponents::Ip& ip() const;
    bool has_ip() const;

    IHandleManager& handle_manager() const { return *handle_manager_; }
    IPropertyManager& property_manager() const { return *property_manager_; }
    IChannelPropertyManager& channel_property_manager() const { return *channel_property_manager_; }
    ICapabilityManager& capability_manager() const { return *capability_manager_; }
    IBytesPropertyManager& bytes_property_manager() const { return *bytes_property_manager_; }
    const IComponentMap& components() const { return *components_; }

private:
    Board(std::uint32_t index, std::unique_ptr<IHandleManager> handle_manager,
          std::unique_ptr<BoardPropertyManager> property_manager,
          std::unique_ptr<ChannelPropertyManager> channel_property_manager,
          std::unique_ptr<BoardCapabilityManager> capability_manager,
          std::unique_ptr<BoardBytesPropertyManager> bytes_property_manager,
          std::unique_ptr<IComponentMap> components, CloseHook close_hook);

    void release() noexcept;

    // Destroyed in reverse order: the components go before the managers they refer to.
    std::uint32_t index_;
    std::unique_ptr<IHandleManager> handle_manager_;
    std::unique_ptr<BoardPropertyManager> property_manager_;
    std::unique_ptr<ChannelPropertyManager> channel_property_manager_;
    std::unique_ptr<BoardCapabilityManager> capability_manager_;
    std::unique_ptr<BoardBytesPropertyManager> bytes_property_manager_;
    std::unique_ptr<IComponentMap> components_;
    CloseHook close_hook_;
};

} // namespace Quorvane::Wrapper
