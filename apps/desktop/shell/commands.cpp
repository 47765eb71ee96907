/*
 * Routes a named command call to the code that carries it out and sends the result back through
 * the call's responder. invoke_handler tries the relaunch command first, then async_table, whose
 * entries keep the responder and answer from a callback, and last table, whose handlers return
 * their answer directly. A handler in table reads its arguments through Args, gives up at the
 * first one that fails, and only then calls the module that does the work. The auth secret
 * functions share one gate, auth_secret_entry, which checks the key and opens the credential store
 * before a secret is read, written or removed.
 */
#include "commands.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <unordered_map>

#include "analytics.hpp"
#include "analytics/event.hpp"
#include "capture.hpp"
#include "capture/commands.hpp"
#include "diagnostics.hpp"
#include "foreground.hpp"
#include "lib.hpp"
#include "permissions.hpp"
#include "platform/credential_store.hpp"
#include "platform/log.hpp"
#include "shortcut.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "updater.hpp"
#include "windows.hpp"
#include "windows/compose.hpp"
#include "windows/popup.hpp"

namespace quillory::commands {

namespace {

// Reads, writes and removals all pass this same service name, so a secret stored by one is found
// by the others. Changing it would leave secrets saved under the old name out of reach.
constexpr std::string_view kAuthService = "com.quillory.app.auth";
// Eight characters long. With the 14 of the suffix below it makes the 22 in
// is_valid_auth_secret_key, so that number has to change when either string does.
constexpr std::string_view kAuthPrefix = "jx-auth-";
constexpr std::string_view kVerifierSuffix = "-code-verifier";

using Handler = std::function<Result<Answer>(App&, const Args&)>;

// Turns a Status into an answer for commands that have no value to return: success becomes JSON
// null, and a failure keeps its error text.
Result<Answer> null_answer(const Status& status) {
  if (!status) return fail(status.error());
  return Answer(Json(nullptr));
}

// A window that does not exist counts as already hidden and answers null, so callers need not know
// whether it was ever created. Only a failing hide() gives an error.
Result<Answer> hide_window(App& app, std::string_view label) {
  platform::Window* window = app.window(label);
  if (!window) return Answer(Json(nullptr));
  return null_answer(window->hide());
}

// The commands that answer as soon as their handler returns. Keys are views of string literals, so
// they stay valid for the life of the process. A name must not also appear in async_table, because
// invoke_handler looks there first and the entry here would never run.
const std::unordered_map<std::string_view, Handler>& table() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together. Later calls return the same map.
  static const std::unordered_map<std::string_view, Handler> commands = {
      {"auth_secret_get",
       [](App& app, const Args& a) -> Result<Answer> {
         auto key = a.text("key");
         if (!key) return fail(key.error());
         auto value = auth_secret_get(app, *key);
         if (!value) return fail(value.error());
         // The value is already a Json, with null standing for a key that has no stored secret, so
         // the caller can tell "nothing stored" from a failed read.
         return Answer(std::move(*value));
       }},
      {"auth_secret_set",
       [](App& app, const Args& a) -> Result<Answer> {
         auto key = a.text("key");
         if (!key) return fail(key.error());
         auto value = a.text("value");
         if (!value) return fail(value.error());
         return null_answer(auth_secret_set(app, *key, *value));
       }},
      {"auth_secret_delete",
       [](App& app, const Args& a) -> Result<Answer> {
         auto key = a.text("key");
         if (!key) return fail(key.error());
         return null_answer(auth_secret_delete(app, *key));
       }},
      {"accept_terms_locally",
       [](App& app, const Args& a) -> Result<Answer> {
         auto surface = a.text("surface");
         if (!surface) return fail(surface.error());
         return null_answer(accept_terms_locally(app, *surface));
       }},
      {"hide_settings", [](App& app, const Args&) { return hide_window(app, "settings"); }},
      {"hide_history", [](App& app, const Args&) { return hide_window(app, "history"); }},
      {"open_settings",
       [](App& app, const Args& a) -> Result<Answer> {
         // All four arguments are optional but are still checked when read: one that fails ends
         // the command with its error before the settings window is touched.
         auto tab = a.optional_text("tab");
         if (!tab) return fail(tab.error());
         auto about_view = a.optional_text("aboutView");
         if (!about_view) return fail(about_view.error());
         auto resume_popup = a.optional_bool("resumePopup");
         if (!resume_popup) return fail(resume_popup.error());
         auto start_sign_in = a.optional_bool("startSignIn");
         if (!start_sign_in) return fail(start_sign_in.error());
         // Flags that were left out count as false, while a missing tab or view is passed on as an
         // empty optional for show_settings to deal with.
         return null_answer(windows::show_settings(app, std::move(*tab), std::move(*about_view),
                                                   resume_popup->value_or(false), start_sign_in->value_or(false)));
       }},
      {"open_history", [](App& app, const Args&) { return null_answer(windows::show_history(app)); }},
      {"refresh_tray_menu",
       [](App& app, const Args&) -> Result<Answer> {
         tray::refresh_menu(app);
         return Answer(Json(nullptr));
       }},
      {"open_feedback", [](App& app, const Args&) { return null_answer(windows::show_feedback(app)); }},
      {"hide_feedback",
       [](App& app, const Args&) -> Result<Answer> {
         windows::hide_feedback(app);
         return Answer(Json(nullptr));
       }},
      {"open_report_issue", [](App& app, const Args&) { return null_answer(windows::show_report_issue(app)); }},
      {"hide_report_issue",
       [](App& app, const Args&) -> Result<Answer> {
         windows::hide_report_issue(app);
         return Answer(Json(nullptr));
       }},
      {"open_onboarding",
       [](App& app, const Args&) { return null_answer(windows::show_onboarding(app, std::nullopt)); }},
      {"open_terms_onboarding",
       [](App& app, const Args&) { return null_answer(windows::show_onboarding(app, "terms")); }},
      {"hide_onboarding",
       [](App& app, const Args&) -> Result<Answer> {
         windows::hide_onboarding(app);
         return Answer(Json(nullptr));
       }},
      {"track_analytics",
       [](App& app, const Args& a) -> Result<Answer> {
         auto value = a.member("event");
         if (!value) return fail(value.error());
         auto event = analytics::decode_event(*value);
         // The decoder's error says only what is wrong with the value. a.error ties it to the
         // argument name, so the caller learns that "event" was the one refused.
         if (!event) return fail(a.error("event", event.error()));
         analytics::track(app, *event);
         return Answer(Json(nullptr));
       }},
      {"collect_diagnostic_logs",
       [](App& app, const Args&) -> Result<Answer> {
         auto logs = diagnostics::collect_diagnostic_logs(app);
         if (!logs) return fail(logs.error());
         // Two layers are unwrapped here: the outer result has already been checked for failure,
         // and the inner optional may be empty, which is answered as null and not as an error.
         return Answer(*logs ? Json(**logs) : Json(nullptr));
       }},
      {"hotkey_status",
       [](App& app, const Args&) -> Result<Answer> { return Answer(shortcut::to_json(shortcut::hotkey_status(app))); }},
      {"current_hotkey",
       [](App& app, const Args& a) -> Result<Answer> {
         auto name = a.optional_text("kind");
         if (!name) return fail(name.error());
         // The optional name is handed over as it is, so kind_argument decides both what a missing
         // kind means and which names are refused. set_hotkey goes through the same function,
         // which keeps the two commands in agreement.
         auto kind = shortcut::kind_argument(*name);
         if (!kind) return fail(kind.error());
         return Answer(Json(shortcut::stored_hotkey(app, *kind)));
       }},
      {"set_hotkey",
       [](App& app, const Args& a) -> Result<Answer> {
         auto accelerator = a.text("accelerator");
         if (!accelerator) return fail(accelerator.error());
         auto name = a.optional_text("kind");
         if (!name) return fail(name.error());
         auto kind = shortcut::kind_argument(*name);
         if (!kind) return fail(kind.error());
         return null_answer(shortcut::change_hotkey(app, *kind, *accelerator));
       }},
      {"hotkey_key_name",
       [](App& app, const Args& a) -> Result<Answer> {
         auto code = a.text("code");
         if (!code) return fail(code.error());
         auto name = shortcut::key_name_in_position(app, *code);
         // A code without a key name is an ordinary outcome and is answered with null.
         return Answer(name ? Json(*name) : Json(nullptr));
       }},
      {"suspend_hotkey",
       [](App& app, const Args& a) { return null_answer(shortcut::suspend_hotkey(app, std::string(a.caller()))); }},
      {"resume_hotkey", [](App& app, const Args&) { return null_answer(shortcut::resume_hotkeys(app)); }},
      {"accessibility_status",
       [](App& app, const Args&) -> Result<Answer> { return Answer(Json(permissions::accessibility_granted(app))); }},
      {"request_accessibility",
       [](App& app, const Args&) -> Result<Answer> { return Answer(Json(permissions::request_accessibility(app))); }},
      {"screen_recording_status",
       [](App& app, const Args&) -> Result<Answer> {
         return Answer(Json(permissions::screen_recording_granted(app)));
       }},
      {"request_screen_recording",
       [](App& app, const Args&) -> Result<Answer> {
         return Answer(Json(permissions::request_screen_recording(app)));
       }},
      {"open_accessibility_settings",
       [](App& app, const Args&) { return null_answer(permissions::open_accessibility_settings(app)); }},
      {"open_screen_recording_settings",
       [](App& app, const Args&) { return null_answer(permissions::open_screen_recording_settings(app)); }},
      {"hide_popup",
       [](App& app, const Args& a) -> Result<Answer> {
         auto paste = a.optional_bool("paste");
         if (!paste) return fail(paste.error());
         // Pasting has to be asked for: without the argument the popup is hidden with paste set to
         // false.
         foreground::hide_popup(app, paste->value_or(false));
         return Answer(Json(nullptr));
       }},
      {"set_popup_layout",
       [](App& app, const Args& a) -> Result<Answer> {
         auto name = a.text("layout");
         if (!name) return fail(name.error());
         auto layout = windows::parse_popup_layout(*name);
         // As with the analytics event, the parser's error is tied to its argument name before it
         // is returned.
         if (!layout) return fail(a.error("layout", layout.error()));
         auto animated = a.optional_bool("animated");
         if (!animated) return fail(animated.error());
         return null_answer(windows::set_popup_layout(app, *layout, animated->value_or(false)));
       }},
      {"set_popup_content_height",
       [](App& app, const Args& a) -> Result<Answer> {
         auto height = a.signed32("height");
         if (!height) return fail(height.error());
         auto detail = a.optional_text("detail");
         if (!detail) return fail(detail.error());
         // The detail text serves the log alone and has no effect on the height that is set. An
         // empty string still counts as given, since the test is for presence and not for length.
         if (*detail && log::debug_env())
           log::debug("quillory_desktop_lib::commands", "[popup] webview measure: {}", **detail);
         return null_answer(windows::set_popup_content_height(app, *height));
       }},
      {"set_popup_compose_height",
       [](App& app, const Args& a) -> Result<Answer> {
         auto height = a.signed32("height");
         if (!height) return fail(height.error());
         return null_answer(windows::set_popup_compose_height(app, *height));
       }},
      {"set_compose_history_height",
       [](App& app, const Args& a) -> Result<Answer> {
         auto height = a.signed32("height");
         if (!height) return fail(height.error());
         return null_answer(windows::set_compose_history_height(app, *height));
       }},
      {"focus_compose_popup", [](App& app, const Args&) { return null_answer(windows::focus_compose_popup(app)); }},
      {"resume_popup",
       [](App& app, const Args&) {
         // Settings is hidden before the popup is restored, and the answer reports only whether
         // the restore worked.
         windows::hide_settings(app);
         return null_answer(windows::restore_popup_in_place(app));
       }},
      {"reveal_capture_popup", [](App& app, const Args&) { return null_answer(reveal_capture_popup(app)); }},
      {"get_frame",
       [](App& app, const Args&) -> Result<Answer> {
         auto frame = get_frame(app);
         if (!frame) return fail(frame.error());
         return Answer(std::move(*frame));
       }},
      {"overlay_ready", [](App& app, const Args&) { return null_answer(overlay_ready(app)); }},
      {"select_region",
       [](App& app, const Args& a) -> Result<Answer> {
         // The four numbers are read one after another and select_region runs only when all of
         // them are good. With several bad ones, the caller hears about the first in the order x,
         // y, width, height.
         auto x = a.unsigned32("x");
         if (!x) return fail(x.error());
         auto y = a.unsigned32("y");
         if (!y) return fail(y.error());
         auto width = a.unsigned32("width");
         if (!width) return fail(width.error());
         auto height = a.unsigned32("height");
         if (!height) return fail(height.error());
         return null_answer(select_region(app, *x, *y, *width, *height));
       }},
      {"cancel_capture",
       [](App& app, const Args&) -> Result<Answer> {
         cancel_capture(app);
         return Answer(Json(nullptr));
       }},
      {"take_capture_ready", [](App& app, const Args&) -> Result<Answer> { return Answer(take_capture_ready(app)); }},
      {"get_captures",
       [](App& app, const Args&) -> Result<Answer> {
         auto captures = get_captures(app);
         if (!captures) return fail(captures.error());
         return Answer(std::move(*captures));
       }},
      {"add_context", [](App& app, const Args&) { return null_answer(capture::add_context(app)); }},
      {"remove_capture",
       [](App& app, const Args& a) -> Result<Answer> {
         auto index = a.unsigned_index("index");
         if (!index) return fail(index.error());
         // capture::remove_capture takes the state itself and not the App, so its presence is
         // checked here before it is dereferenced. Whether the index is in range is left to that
         // function.
         auto state = app.state<AppState>();
         if (!state) return fail("application state is not registered");
         return null_answer(capture::remove_capture(*state, *index));
       }},
      {"take_compose_start",
       [](App& app, const Args&) -> Result<Answer> { return Answer(Json(take_compose_start(app))); }},
      {"get_medium_hint", [](App& app, const Args&) -> Result<Answer> { return Answer(get_medium_hint(app)); }},
      {"start_capture_cmd", [](App& app, const Args&) { return null_answer(capture::start_capture(app)); }},
      {"start_compose_cmd", [](App& app, const Args&) { return null_answer(capture::start_compose(app)); }},
      {"test_capture",
       [](App& app, const Args&) -> Result<Answer> {
         auto result = capture::test_capture(app);
         if (!result) return fail(result.error());
         return Answer(to_json(*result));
       }},
  };
  return commands;
}

}  // namespace

// Accepts the prefix, then exactly 20 lowercase ASCII letters, then optionally the verifier
// suffix. Valid keys are therefore 28 (8 + 20) or 42 (8 + 20 + 14) characters long. This keeps
// callers of the auth commands from naming other entries under the service.
bool is_valid_auth_secret_key(std::string_view key) {
  if (!key.starts_with(kAuthPrefix)) return false;
  std::string_view rest = key.substr(kAuthPrefix.size());
  // The length test keeps prefix and suffix from sharing a hyphen. "jx-auth-code-verifier" has 21
  // characters and matches both, yet only 13 remain after the prefix; removing 14 from them would
  // be undefined behaviour. With the test the suffix stays on, and the key fails the length check
  // below.
  if (key.size() >= 22 && key.ends_with(kVerifierSuffix)) rest.remove_suffix(kVerifierSuffix.size());
  if (rest.size() != 20) return false;
  for (char c : rest)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// Must succeed before the store is used: the three functions below dereference the store without a
// check of their own and rely on this one. The key is tested first, so a bad key never causes the
// store to be opened.
Status auth_secret_entry(App& app, std::string_view key) {
  if (!is_valid_auth_secret_key(key)) return fail("invalid auth secret key");
  auto store = app.state<platform::CredentialStore>();
  if (!store) return fail("credential store unavailable: no credential store registered");
  if (auto opened = store->open(); !opened) return fail("credential store unavailable: " + opened.error());
  return {};
}

Result<Json> auth_secret_get(App& app, std::string_view key) {
  if (auto entry = auth_secret_entry(app, key); !entry) return fail(entry.error());
  auto value = app.state<platform::CredentialStore>()->read(kAuthService, key);
  if (!value) return fail("could not read credential: " + value.error());
  // The outer result has succeeded by now; an empty inner optional means no such credential and
  // becomes JSON null.
  return *value ? Json(**value) : Json(nullptr);
}

Status auth_secret_set(App& app, std::string_view key, std::string_view value) {
  // Errors from the gate are returned as they are, because they already say whether the key or the
  // store was at fault. Only a failed write gets the "could not save" prefix.
  if (auto entry = auth_secret_entry(app, key); !entry) return entry;
  if (auto written = app.state<platform::CredentialStore>()->write(kAuthService, key, value); !written)
    return fail("could not save credential: " + written.error());
  return {};
}

Status auth_secret_delete(App& app, std::string_view key) {
  if (auto entry = auth_secret_entry(app, key); !entry) return entry;
  if (auto removed = app.state<platform::CredentialStore>()->remove(kAuthService, key); !removed)
    return fail("could not delete credential: " + removed.error());
  return {};
}

// Records which terms were accepted and where. The version is the program's own TermsVersion, so
// the caller supplies only the surface and cannot claim acceptance of a different version.
Status accept_terms_locally(App& app, std::string_view surface) {
  auto settings = open_settings(app);
  if (!settings) return fail(settings.error());
  (*settings)->set("acceptedTermsVersion", Json(TermsVersion));
  (*settings)->set("acceptedTermsSurface", Json(surface));
  // Both values are set before this single save, and its status becomes the result of the command.
  return (*settings)->save();
}

namespace {

// The two update commands run as tasks of their own and answer when done.
using AsyncHandler = void (*)(App&, std::shared_ptr<platform::Responder>);

// Handlers here are plain function pointers, so the outer lambdas cannot capture; what they need
// arrives as parameters. The inner callbacks copy the shared responder, which keeps it alive until
// the updater calls back, possibly long after invoke_handler has returned.
const std::unordered_map<std::string_view, AsyncHandler>& async_table() {
  static const std::unordered_map<std::string_view, AsyncHandler> commands = {
      {"check_for_updates",
       [](App& app, std::shared_ptr<platform::Responder> responder) {
         updater::check_for_updates(app, [responder](Result<updater::UpdateCheckResult> result) {
           if (!result) return responder->respond(fail(result.error()));
           responder->respond(Answer(platform::JsonText{updater::to_json(*result)}));
         });
       }},
      {"install_available_update",
       [](App& app, std::shared_ptr<platform::Responder> responder) {
         // Answered only on failure: a successful install restarts the application.
         updater::install_available_update(app, [responder](std::string error) { responder->respond(fail(error)); });
       }},
  };
  return commands;
}

// Kept out of both tables because it is never answered. invoke_handler and command_names therefore
// each have to deal with it by name.
constexpr std::string_view kRelaunch = "relaunch_app";

}  // namespace

// Lists every name invoke_handler accepts. The maps iterate in no fixed order, so the list is
// sorted to come out the same each time. The views point at string literals and stay valid after
// the vector is gone.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names{kRelaunch};
  for (const auto& [name, handler] : table()) names.push_back(name);
  for (const auto& [name, handler] : async_table()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Returns whether the name is known, not whether the command worked: a handler that fails still
// gives true, with the error sent through the responder. On false nothing has been sent, so
// answering the call is left to the caller.
bool invoke_handler(App& app, platform::CommandCall& call) {
  if (call.name == kRelaunch) {
    // Never answered: this process ends and a new one starts, after the
    // single-instance guard is released so the new one does not hand over to us.
    app.restart();
    return true;
  }
  if (auto task = async_table().find(call.name); task != async_table().end()) {
    // These handlers receive no arguments and no window. True here means the task was started; its
    // answer may still be to come.
    task->second(app, call.responder);
    return true;
  }
  const auto& commands = table();
  auto it = commands.find(call.name);
  if (it == commands.end()) return false;
  // Args gets the table's own key in place of call.name; both have the same text, but the key
  // views a literal that outlives the call.
  Args args(it->first, call.args, call.window);
  call.responder->respond(it->second(app, args));
  return true;
}

}  // namespace quillory::commands
