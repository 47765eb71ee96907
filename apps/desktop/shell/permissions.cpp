/*
 * Answers permission queries from the managed Foreground object on each call, keeping no state
 * here, so a status can change between calls. The medium hint takes a separate path: the front
 * window's two class names are joined, lowered and searched for the words of an ordered table.
 */
#include "permissions.hpp"

#include <unistd.h>

#include <array>
#include <cctype>

#include "platform/foreground.hpp"
#include "platform/log.hpp"

namespace quillory::permissions {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::permissions";

struct HintClass {
  // The browser row fills all eight slots, so a ninth word needs a larger array.
  std::array<std::string_view, 8> words;  // empty entries unused
  std::optional<std::string_view> hint;
};

// Tested in this order; the first class with a word in the name decides.
constexpr std::array<HintClass, 4> kHintClasses = {{
    {{"firefox", "chrome", "chromium", "brave", "safari", "vivaldi", "opera", "edge"}, std::nullopt},
    {{"slack", "discord", "teams"}, "slack"},
    {{"thunderbird", "mail"}, "email"},
    {{"signal", "telegram", "whatsapp", "messenger", "messages", "imessage", "element"}, "dm"},
}};

std::shared_ptr<platform::Foreground> foreground_of(App& app) { return app.state<platform::Foreground>(); }

}  // namespace

bool accessibility_granted(App& app) {
  auto foreground = foreground_of(app);
  // Without a managed Foreground the answer is false, not an error.
  return foreground && foreground->key_synthesis_available();
}

bool request_accessibility(App& app) { return accessibility_granted(app); }

bool screen_recording_granted(App& app) {
  auto foreground = foreground_of(app);
  return foreground && foreground->screen_readable();
}

bool request_screen_recording(App& app) { return screen_recording_granted(app); }

Status open_accessibility_settings(App& app) {
  log::info(kTarget, "no accessibility settings to open on X11: paste {}",
            accessibility_granted(app) ? "works (XTEST is present)" : "needs the X server's XTEST extension");
  return {};
}

Status open_screen_recording_settings(App& app) {
  log::info(kTarget, "no screen recording settings to open on X11: capture {}",
            screen_recording_granted(app) ? "works (the display is open)" : "needs an X11 display");
  return {};
}

std::optional<std::string> medium_hint_for_name(std::string_view lowered_name) {
  // Words match anywhere in the name. "google-chrome slack" gives none, because "chrome" in the
  // first class ends the search before "slack" is tried. Empty slots must be skipped, since find
  // on an empty word succeeds at position 0 and the browser row or the next would decide wrongly.
  for (const auto& hint_class : kHintClasses)
    for (std::string_view word : hint_class.words)
      if (!word.empty() && lowered_name.find(word) != std::string_view::npos)
        return hint_class.hint ? std::optional<std::string>(*hint_class.hint) : std::nullopt;
  return std::nullopt;
}

std::optional<std::string> foreground_medium_hint(App& app) {
  auto foreground = foreground_of(app);
  if (!foreground) return std::nullopt;
  auto front = foreground->frontmost();
  // A window that reports no pid can't be recognised as our own and is judged by its names.
  if (!front || (front->pid && *front->pid == static_cast<std::int32_t>(::getpid()))) return std::nullopt;
  // WM_CLASS is Latin-1 text, where lowering ASCII is all that matters for
  // the ASCII words above.
  std::string name = front->res_class + " " + front->res_name;
  // The cast to unsigned char matters: tolower is undefined for the negative values that Latin-1
  // bytes can have as plain char.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (front->res_class.empty() && front->res_name.empty()) return std::nullopt;
  return medium_hint_for_name(name);
}

}  // namespace quillory::permissions
