// The door's own texts, as both ends are given them: the banner, the menu
// and its prompt, and the line shown locally after a hang-up.
#pragma once

#include <array>
#include <string_view>

namespace lorvane {

inline constexpr std::string_view BANNER_TITLE = "Lorvane v1.02 (Lorvn02)";
inline constexpr std::string_view BANNER_CREDIT = "by the lorvane developers, 2026";
inline constexpr std::string_view BANNER_HOME_BOARD =
    "Home board: Lantern Hill BBS, 555-0147, Millbrook";
inline constexpr std::array<std::string_view, 6> MENU_LINES = {
    "Choose Display Mode", ".", "1 - Color Graphics ", "2 - Mono Text ", "Enter - No Change", ".",
};
inline constexpr std::string_view MENU_PROMPT = "Mode 1,2 or Enter > ";
inline constexpr std::string_view CARRIER_LOST_MESSAGE = "Loss of Carrier has been detected.";

}  // namespace lorvane
