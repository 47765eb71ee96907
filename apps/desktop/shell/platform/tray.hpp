#pragma once

// The status icon in the desktop's panel and its menu.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quillory::platform {

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string label;
  // In the hot-key accelerator syntax ("ctrl+alt+r"); shown next to the label
  // when the menu layer can read it.
  std::optional<std::string> accelerator;
  bool separator = false;
};
using TrayMenu = std::vector<TrayMenuItem>;

struct TrayIcon {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // straight RGBA rows from the top
  bool template_image = false;         // drawn in the panel's own colour where supported
  // The same glyph as SVG shapes in a width x height view box, with no
  // colour of their own; lets a template image be installed as a symbolic
  // icon that panels can recolour.
  std::string svg_shapes;
};

class Tray {
 public:
  using SelectHandler = std::function<void(const std::string& item_id)>;
  virtual ~Tray() = default;
  // Main thread only.
  virtual Status create(std::string_view id, const TrayIcon& icon, std::string_view tooltip, const TrayMenu& menu,
                        SelectHandler on_select) = 0;
  virtual bool exists(std::string_view id) const = 0;
  virtual Status set_menu(std::string_view id, const TrayMenu& menu) = 0;
};

}  // namespace quillory::platform
