#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tray.hpp"

namespace quillory::platform {

// The tray through a StatusNotifierItem (libayatana-appindicator). The icon
// is written into `icon_directory`, the icon-theme path handed to the panel,
// which loads it by name: a template image as a symbolic SVG, else a PNG.
std::unique_ptr<Tray> make_appindicator_tray(std::filesystem::path icon_directory);

// Whether panels are likely dark: the GTK setting that asks for the dark
// variant, or a theme whose name says it is one ("Adwaita-dark",
// "Adwaita:dark").
bool theme_prefers_dark(bool prefer_dark_setting, std::string_view theme_name);

// A complete SVG document of the shapes, filled light for dark panels and
// dark for light ones.
std::string symbolic_svg(std::uint32_t width, std::uint32_t height, std::string_view shapes, bool dark_panel);

// "ctrl+alt+r" → "<Control><Alt>r" for GTK's accelerator parser; empty when
// the text names no key GTK knows.
std::string gtk_accelerator_from(std::string_view accelerator);

}  // namespace quillory::platform
