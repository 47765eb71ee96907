#pragma once

// The status icon "main" and its menu: the way in beside the two hot keys.

#include <array>
#include <cstdint>
#include <string>

#include "platform/tray.hpp"
#include "platform/window_layer.hpp"
#include "shortcut.hpp"

namespace quillory::tray {

using platform::App;

inline constexpr std::uint32_t kIconWidth = 44;
inline constexpr std::uint32_t kIconHeight = 36;

// Black bars and a dot drawn in the alpha channel, anti-aliased.
const std::array<std::uint8_t, kIconWidth * kIconHeight * 4>& icon_rgba();
// The same bars and dot as SVG shapes (no colour) in a 44 x 36 view box.
std::string icon_svg_shapes();

std::string whats_new_label(App& app);
void initialize_whats_new_state(App& app);
platform::TrayMenuItem action_item(App& app, std::string id, std::string label, shortcut::HotkeyKind kind,
                                   bool unavailable);
Result<platform::TrayMenu> build_menu(App& app);
Status create_tray(App& app);
void refresh_menu(App& app);
void tray_menu_handler(App& app, const std::string& id);

}  // namespace quillory::tray
