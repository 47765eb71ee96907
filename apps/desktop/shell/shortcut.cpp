#include "shortcut.hpp"

#include <utility>

#include "capture.hpp"
#include "lib.hpp"
#include "platform/log.hpp"
#include "tray.hpp"

namespace quillory::shortcut {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::shortcut";

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::shared_ptr<platform::GlobalShortcuts> facility(App& app) { return app.state<platform::GlobalShortcuts>(); }

}  // namespace

std::string_view wire_name(HotkeyKind kind) { return kind == HotkeyKind::Capture ? "capture" : "compose"; }

HotkeyKind other_kind(HotkeyKind kind) {
  return kind == HotkeyKind::Capture ? HotkeyKind::Compose : HotkeyKind::Capture;
}

std::string_view settings_key(HotkeyKind kind) { return kind == HotkeyKind::Capture ? "hotkey" : "composeHotkey"; }

std::string_view default_accelerator(HotkeyKind kind) {
  return kind == HotkeyKind::Capture ? "ctrl+alt+r" : "ctrl+alt+e";
}

Result<HotkeyKind> kind_argument(const std::optional<std::string>& kind) {
  if (!kind || *kind == "capture") return HotkeyKind::Capture;
  if (*kind == "compose") return HotkeyKind::Compose;
  return fail("unknown hotkey kind " + in_quotes(*kind));
}

std::string stored_hotkey(App& app, HotkeyKind kind) {
  auto settings = open_settings(app);
  if (!settings) return std::string(default_accelerator(kind));
  auto value = (*settings)->get(settings_key(kind));
  if (value && value->is_string()) return value->get<std::string>();
  return std::string(default_accelerator(kind));
}

namespace {

// Settings shows the status and may be open while it changes without any
// page asking: a keyboard change takes a hot key away or gives it back, a
// resume follows a page that was lost. Every change is sent to it.
constexpr std::string_view kStatusChanged = "hotkey-status-changed";
// Sent to the page recording a new hot key: {"accelerator", "error"}.
constexpr std::string_view kTaken = "hotkey-taken";

void record_status(App& app, HotkeyKind kind, const Status& result) {
  auto state = app.state<AppState>();
  if (!state) return;
  HotkeyStatus changed;
  {
    auto errors = state->hotkey_errors.lock();
    // A holder that failed mid-change may have left the status half-written;
    // leave it alone rather than build on it.
    if (errors.poisoned()) return;
    auto& field = kind == HotkeyKind::Capture ? errors->capture : errors->compose;
    auto now = result ? std::nullopt : std::optional<std::string>(result.error());
    if (field == now) return;
    field = std::move(now);
    changed = *errors;
  }
  // No Settings window yet (early in start-up): it reads the status when it opens.
  (void)app.emit_to("settings", kStatusChanged, to_json(changed));
}

// Refusals and conflicts name the keys as Settings shows them; a text that
// does not parse is quoted as it was typed.
std::string refusal(std::string_view accelerator, std::string_view why) {
  return "failed to register " + in_quotes(display_accelerator(accelerator)) + ": " + std::string(why);
}

// The registered handler: presses go to hotkey_handler; a grab that a
// keyboard change took away (or gave back) is recorded as a registration's
// outcome is, and the tray shows it.
platform::HotkeyCallback registered_handler(HotkeyKind kind, std::string accelerator) {
  return [kind, accelerator = std::move(accelerator), press = hotkey_handler(kind)](
             App& app, const platform::Hotkey& hotkey, const platform::HotkeyEvent& event) {
    if (event.state != platform::HotkeyState::Lost && event.state != platform::HotkeyState::Regained) {
      press(app, hotkey, event);
      return;
    }
    const bool lost = event.state == platform::HotkeyState::Lost;
    record_status(app, kind, lost ? Status(fail(refusal(accelerator, event.error))) : Status());
    // The facility has logged the loss itself.
    if (!lost) log::info(kTarget, "{} hotkey works again after a keyboard change", wire_name(kind));
    tray::refresh_menu(app);
  };
}

}  // namespace

Status register_hotkey(App& app, std::string_view accelerator, HotkeyKind kind) {
  Status result;
  if (auto hotkey = parse_accelerator(accelerator); !hotkey) {
    result = fail(hotkey.error());
  } else if (auto shortcuts = facility(app); !shortcuts) {
    result = fail(refusal(accelerator, "global shortcuts are unavailable"));
  } else if (auto registered = shortcuts->register_hotkey(*hotkey, registered_handler(kind, std::string(accelerator)));
             !registered) {
    result = fail(refusal(accelerator, registered.error()));
  }
  record_status(app, kind, result);
  return result;
}

PressActions default_press_actions() {
  return {capture::start_capture, capture::start_compose, capture::escape_before_overlay};
}

platform::HotkeyCallback hotkey_handler(HotkeyKind kind, PressActions actions) {
  return [kind, actions = std::move(actions)](App& app, const platform::Hotkey&, const platform::HotkeyEvent& event) {
    // The hot key's own grab holds the keyboard until its key goes up, so
    // this Escape never reached the root grab meant for it.
    if (event.state == platform::HotkeyState::EscapeWhileHeld && kind == HotkeyKind::Capture) {
      log::debug(kTarget, "Escape while the capture hotkey was held");
      if (actions.capture_escape) actions.capture_escape(app);
      return;
    }
    if (event.state != platform::HotkeyState::Pressed) return;
    log::info(kTarget, "{} hotkey pressed", wire_name(kind));
    // Pages held back after their web process kept ending get one more try.
    app.revive_pages();
    const auto& action = kind == HotkeyKind::Compose ? actions.compose : actions.capture;
    if (auto done = action(app); !done) log::warn(kTarget, "{} failed: {}", wire_name(kind), done.error());
  };
}

HotkeyStatus hotkey_status(App& app) {
  auto state = app.state<AppState>();
  if (!state) return {};
  auto errors = state->hotkey_errors.lock();
  if (errors.poisoned()) return {};
  return *errors;
}

platform::Json to_json(const HotkeyStatus& status) {
  const auto text = [](const std::optional<std::string>& error) {
    return error ? platform::Json(*error) : platform::Json(nullptr);
  };
  return platform::Json{{"capture", text(status.capture)}, {"compose", text(status.compose)}};
}

Status change_hotkey(App& app, HotkeyKind kind, std::string_view accelerator) {
  auto wanted = parse_accelerator(accelerator);
  if (!wanted) return fail(wanted.error());

  const HotkeyKind other = other_kind(kind);
  const std::string other_accelerator = stored_hotkey(app, other);
  if (auto taken = parse_accelerator(other_accelerator); taken && *taken == *wanted)
    return fail(in_quotes(display_accelerator(accelerator)) + " is already used by the " +
                std::string(wire_name(other)) + " hotkey");

  const std::string previous = stored_hotkey(app, kind);
  if (auto shortcuts = facility(app)) (void)shortcuts->unregister_all();

  if (auto again = register_hotkey(app, other_accelerator, other); !again)
    log::warn(kTarget, "re-registering {} hotkey failed: {}", wire_name(other), again.error());

  auto changed = register_hotkey(app, accelerator, kind);
  if (!changed) (void)register_hotkey(app, previous, kind);
  return changed;
}

Status suspend_hotkey(App& app, std::optional<std::string> page) {
  auto shortcuts = facility(app);
  if (!shortcuts) return fail("global shortcuts are unavailable");
  auto done = shortcuts->unregister_all();
  if (page) {
    // A combination another program holds never reaches the recording page;
    // the page hears why from here instead.
    auto watched =
        shortcuts->watch_taken([page = *page](App& app, const platform::Hotkey& hotkey, const std::string& why) {
          const std::string accelerator = accelerator_text(hotkey);
          log::info(kTarget, "{} was pressed while another program holds it", accelerator);
          (void)app.emit_to(page, kTaken,
                            platform::Json{{"accelerator", accelerator}, {"error", refusal(accelerator, why)}});
        });
    if (!watched) log::warn(kTarget, "presses of taken key combinations cannot be told apart: {}", watched.error());
  }
  if (auto state = app.state<AppState>(); state && page) *state->hotkeys_suspended_by.lock() = std::move(page);
  return done;
}

std::optional<std::string> key_name_in_position(App& app, std::string_view position) {
  auto shortcuts = facility(app);
  if (!shortcuts) return std::nullopt;
  return shortcuts->key_name_in_position(canonical_key_name(position));
}

void page_lost(App& app, std::string_view page) {
  auto state = app.state<AppState>();
  if (!state) return;
  {
    auto by = state->hotkeys_suspended_by.lock();
    if (*by != page) return;
  }
  log::info(kTarget, "the {} page was lost while the hot keys were off; resuming them", page);
  if (auto resumed = resume_hotkeys(app); !resumed)
    log::warn(kTarget, "resuming the hot keys failed: {}", resumed.error());
}

Status resume_hotkeys(App& app) {
  if (auto state = app.state<AppState>()) state->hotkeys_suspended_by.lock()->reset();
  if (auto shortcuts = facility(app)) {
    (void)shortcuts->watch_taken(nullptr);
    (void)shortcuts->unregister_all();
  }
  std::string errors;
  for (HotkeyKind kind : {HotkeyKind::Capture, HotkeyKind::Compose}) {
    if (auto registered = register_hotkey(app, stored_hotkey(app, kind), kind); !registered) {
      if (!errors.empty()) errors += "; ";
      errors += registered.error();
    }
  }
  if (!errors.empty()) return fail(errors);
  return {};
}

}  // namespace quillory::shortcut
