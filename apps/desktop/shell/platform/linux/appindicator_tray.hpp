#pragma once

#include <filesystem>
#include <memory>

#include "platform/tray.hpp"

namespace quillory::platform {

// The tray through a StatusNotifierItem (libayatana-appindicator); the icon is
// written as a PNG into `icon_directory` because the panel loads it by name.
std::unique_ptr<Tray> make_appindicator_tray(std::filesystem::path icon_directory);

// "ctrl+alt+r" → "<Control><Alt>r" for GTK's accelerator parser; empty when
// the text names no key GTK knows.
std::string gtk_accelerator_from(std::string_view accelerator);

}  // namespace quillory::platform
