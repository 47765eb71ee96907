#include "commands.hpp"

#include <atomic>
#include <functional>
#include <unordered_map>

#include "lib.hpp"
#include "platform/credential_store.hpp"
#include "platform/log.hpp"

namespace quillory::commands {

namespace {

constexpr std::string_view kAuthService = "com.quillory.app.auth";
constexpr std::string_view kAuthPrefix = "jx-auth-";
constexpr std::string_view kVerifierSuffix = "-code-verifier";

using Handler = std::function<Result<Answer>(App&, const Args&)>;

Result<Answer> null_answer(const Status& status) {
  if (!status) return fail(status.error());
  return Answer(Json(nullptr));
}

Result<Answer> hide_window(App& app, std::string_view label) {
  platform::Window* window = app.window(label);
  if (!window) return Answer(Json(nullptr));
  return null_answer(window->hide());
}

const std::unordered_map<std::string_view, Handler>& table() {
  static const std::unordered_map<std::string_view, Handler> commands = {
      {"auth_secret_get",
       [](App& app, const Args& a) -> Result<Answer> {
         auto key = a.text("key");
         if (!key) return fail(key.error());
         auto value = auth_secret_get(app, *key);
         if (!value) return fail(value.error());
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
  };
  return commands;
}

}  // namespace

bool is_valid_auth_secret_key(std::string_view key) {
  if (!key.starts_with(kAuthPrefix)) return false;
  std::string_view rest = key.substr(kAuthPrefix.size());
  if (key.size() >= 22 && key.ends_with(kVerifierSuffix)) rest.remove_suffix(kVerifierSuffix.size());
  if (rest.size() != 20) return false;
  for (char c : rest)
    if (c < 'a' || c > 'z') return false;
  return true;
}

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
  return *value ? Json(**value) : Json(nullptr);
}

Status auth_secret_set(App& app, std::string_view key, std::string_view value) {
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

Status accept_terms_locally(App& app, std::string_view surface) {
  auto settings = open_settings(app);
  if (!settings) return fail(settings.error());
  (*settings)->set("acceptedTermsVersion", Json(TermsVersion));
  (*settings)->set("acceptedTermsSurface", Json(surface));
  return (*settings)->save();
}

bool invoke_handler(App& app, platform::CommandCall& call) {
  const auto& commands = table();
  auto it = commands.find(call.name);
  if (it == commands.end()) return false;
  Args args(it->first, call.args);
  call.responder->respond(it->second(app, args));
  return true;
}

}  // namespace quillory::commands
