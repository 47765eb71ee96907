/*
 * Remembers the window in front before a popup appears, gives it the focus back later, and may
 * type a paste chord into it. The record is a window plus a process id held in two separate slots;
 * remember_frontmost_app overwrites both and a return takes both, so one record serves one return.
 * hide_popup chooses between plain activation and activation followed by a paste on a detached
 * thread, which waits for the focus to arrive.
 */
#include "foreground.hpp"

#include <unistd.h>

#include <cctype>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "lib.hpp"
#include "permissions.hpp"
#include "platform/log.hpp"
#include "windows/compose.hpp"

namespace quillory::foreground {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::foreground";
constexpr std::chrono::milliseconds kPasteRetry{20};

// Takes the record and activates its window; the window when that worked.
std::optional<platform::TopLevelWindow> take_and_activate(App& app) {
  auto state = app.state<AppState>();
  if (!state) {
    log::error(kTarget, "no application state: nothing to activate");
    return std::nullopt;
  }
  // Both halves are emptied before they are compared, so a failed activation leaves no stale
  // record for the next call.
  const auto pid = state->take_previous_app_pid();
  std::optional<platform::TopLevelWindow> window;
  if (auto previous = app.state<PreviousWindow>()) {
    auto slot = previous->window.lock();
    // The slot goes out of scope with this block, so its lock is not held during the activation.
    window = std::exchange(*slot, std::nullopt);
  }
  // The pid is only a note beside the window: an application that does not
  // name its process is still returned to, by its window.
  if (!window || window->pid != pid) return std::nullopt;
  auto platform_foreground = app.state<platform::Foreground>();
  if (!platform_foreground || !platform_foreground->activate(*window)) {
    log::debug(kTarget, "previous application (window {:#x}) is gone", window->id);
    return std::nullopt;
  }
  return window;
}

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  // tolower is undefined for most negative values, which a plain char can hold for bytes from
  // 0x80, hence the unsigned cast.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

}  // namespace

platform::PasteChord paste_chord_for(std::string_view res_class, std::string_view res_name) {
  // By WM_CLASS class or instance, compared without case.
  static constexpr std::string_view kPrimaryPasters[] = {"xterm", "uxterm",       "lxterm", "urxvt",
                                                         "rxvt",  "rxvt-unicode", "aterm",  "eterm"};
  static constexpr std::string_view kTerminals[] = {
      "gnome-terminal",
      "gnome-terminal-server",
      "konsole",
      "xfce4-terminal",
      "alacritty",
      "kitty",
      "tilix",
      "terminator",
      "st",
      "mate-terminal",
      "lxterminal",
      "qterminal",
      "terminology",
      "sakura",
      "guake",
      "tilda",
      "foot",
      "footclient",
      "wezterm",
      "org.wezfurlong.wezterm",
      "deepin-terminal",
      "terminix",
      "cool-retro-term",
      "kgx",
      "org.gnome.console",
      "org.gnome.ptyxis",
      "ptyxis",
      "com.mitchellh.ghostty",
      "ghostty",
      "io.elementary.terminal",
      "contour",
      "hyper",
      "tabby",
      "com.raggesilver.blackbox",
      "blackbox",
      "roxterm",
      "termite",
      "cutefish-terminal",
      "kermit",
  };
  // The class is tried against both lists before the instance, so a class that matches settles the
  // chord. "UXTerm" lowers to "uxterm" and gives Shift+Insert; "st-256color" misses both lists and
  // is caught by its prefix.
  for (const std::string& name : {lower_ascii(res_class), lower_ascii(res_name)}) {
    if (name.empty()) continue;
    for (std::string_view known : kPrimaryPasters)
      if (name == known) return platform::PasteChord::ShiftInsert;
    for (std::string_view known : kTerminals)
      if (name == known) return platform::PasteChord::ControlShiftV;
    // st names its class after its terminal type: "st-256color".
    if (name.starts_with("st-")) return platform::PasteChord::ControlShiftV;
  }
  return platform::PasteChord::ControlV;
}

void remember_frontmost_app(App& app) {
  auto state = app.state<AppState>();
  if (!state) {
    log::error(kTarget, "no application state: cannot remember the frontmost application");
    return;
  }
  // Stays empty when there is no foreground service; the record is then cleared rather than left
  // pointing at an earlier window.
  std::optional<platform::TopLevelWindow> front;
  auto platform_foreground = app.state<platform::Foreground>();
  if (platform_foreground) front = platform_foreground->frontmost();
  // Never this program; a window that does not name its process still counts.
  if (front && front->pid == static_cast<std::int32_t>(::getpid())) front.reset();

  // A paste into it lends PRIMARY the reply: keep track of the user's own
  // selection so that it can come back.
  if (platform_foreground)
    platform_foreground->follow_primary(front && paste_chord_for(front->res_class, front->res_name) ==
                                                     platform::PasteChord::ShiftInsert);

  auto previous = app.state<PreviousWindow>();
  if (!previous && front) log::warn(kTarget, "no slot for the previous window: focus will not return");
  *state->previous_app_pid.lock() = front && previous ? front->pid : std::nullopt;
  // Written even when front is empty. The pid above is set only when this slot exists, so the two
  // halves agree when take_and_activate compares them.
  if (previous) *previous->window.lock() = front;
  if (front)
    log::debug(kTarget, "frontmost application: window {:#x} pid {} class \"{}\"", front->id,
               front->pid ? std::to_string(*front->pid) : std::string("unknown"), front->res_class);
}

namespace {

void stop_following_primary(App& app) {
  if (auto platform_foreground = app.state<platform::Foreground>()) platform_foreground->follow_primary(false);
}

}  // namespace

bool activate_previous_app(App& app) {
  // No paste borrows PRIMARY now: forget the user's selection.
  stop_following_primary(app);
  return take_and_activate(app).has_value();
}

void refocus_previous_app_and_paste(App& app) {
  auto window = take_and_activate(app);
  if (!window) {
    stop_following_primary(app);
    return;
  }
  // Not tested for null, because a window came back only after this same service activated it.
  auto platform_foreground = app.state<platform::Foreground>();
  const platform::PasteChord chord = paste_chord_for(window->res_class, window->res_name);
  if (chord == platform::PasteChord::ShiftInsert) {
    // Shift+Insert would paste whatever was selected before, into a shell:
    // better no paste than that one.
    if (auto offered = platform_foreground->offer_clipboard_as_primary(); !offered) {
      log::warn(kTarget, "paste skipped (the reply stays on the clipboard): {}", offered.error());
      stop_following_primary(app);
      return;
    }
  }
  // The detached thread can outlive this call, so it captures the service handle, a copy of the
  // window and the chord, but not app.
  try {
    std::thread([platform_foreground, target = *window, chord] {
      std::this_thread::sleep_for(kPasteDelay);
      const auto deadline = std::chrono::steady_clock::now() + kPasteGrace;
      // paste_into answers an error, true to finish, or false while the window lacks the focus.
      // Only false is retried: the first try comes about 120 ms after the activation, then one
      // roughly every 20 ms until 400 ms more have passed. The deadline is tested after a try, so
      // at least one is made.
      for (;;) {
        auto pasted = platform_foreground->paste_into(target, chord);
        if (!pasted) {
          log::warn(kTarget, "paste failed: {}", pasted.error());
          return;
        }
        if (*pasted) return;
        if (std::chrono::steady_clock::now() >= deadline) {
          log::info(kTarget, "the previous application did not get the focus back: nothing pasted");
          return;
        }
        std::this_thread::sleep_for(kPasteRetry);
      }
    }).detach();
  } catch (const std::system_error& error) {
    // The application is active again; the reply stays on the clipboard.
    log::error(kTarget, "failed to spawn thread: {}", error.what());
  }
}

// Hiding comes first, so that the popup is dealt with before the other window is activated; its
// result is ignored and the focus returns regardless.
void hide_popup(App& app, bool paste) {
  (void)windows::hide_compose_group(app);
  if (!paste) {
    (void)activate_previous_app(app);
    return;
  }
  // Pasting is the default: settings that cannot be opened, a missing key or a value other than
  // JSON false leave it on.
  bool paste_on_copy = true;
  if (auto settings = open_settings(app)) {
    auto value = (*settings)->get("pasteOnCopy");
    paste_on_copy = !(value && *value == platform::Json(false));
  }
  // The permission is asked for only when the setting allows pasting. Without either, the focus
  // still returns.
  if (paste_on_copy && permissions::accessibility_granted(app))
    refocus_previous_app_and_paste(app);
  else
    (void)activate_previous_app(app);
}

}  // namespace quillory::foreground
