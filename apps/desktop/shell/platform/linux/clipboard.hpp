#pragma once

// Writing text to the desktop clipboard (the CLIPBOARD selection). GTK owns
// the clipboard, so writes happen on the main thread.

#include <string_view>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

// Sets the clipboard text and asks the clipboard manager to keep it after
// the program exits. Main thread only; the text must be UTF-8.
Status write_clipboard_text(std::string_view text);

// Offers the text this program holds on the clipboard as the PRIMARY
// selection too (xterm and rxvt paste from there). Main thread only; an
// error when the clipboard holds no text of ours, since asking another
// program for its clipboard would wait on that program.
Status offer_clipboard_text_as_primary();

class ClipboardFacility final : public Facility {
 public:
  std::string_view name() const override { return "clipboard"; }
  Status start(App&) override { return {}; }
  // "write_text" {text}
  std::optional<Result<Json>> handle(App& app, std::string_view op, const Json& args,
                                     const std::string& window) override;
};

}  // namespace quillory::platform
