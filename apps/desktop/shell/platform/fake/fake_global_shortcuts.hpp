#pragma once

// Global shortcuts for unit tests: registrations kept as data, any key
// combination made to fail as if another program held it, and presses and
// releases delivered when the test says so.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/global_shortcuts.hpp"

namespace quillory::platform::fake {

class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  Status register_hotkey(const Hotkey& hotkey, HotkeyCallback callback) override;
  Status unregister_all() override;
  Status watch_taken(TakenCallback callback) override;

  // Registering `hotkey` fails with `error` until cleared (nullopt).
  void refuse(const Hotkey& hotkey, std::optional<std::string> error);
  // unregister_all fails with `error` (after releasing everything) until cleared.
  void fail_unregister(std::optional<std::string> error);

  std::vector<Hotkey> registered() const;
  int unregister_calls() const;
  // Calls the callback of a registered hot key as the facility would; false
  // when no such hot key is registered.
  bool press(App& app, const Hotkey& hotkey);
  bool release(App& app, const Hotkey& hotkey);
  // Escape pressed while the registered hot key is still down.
  bool escape_while_held(App& app, const Hotkey& hotkey);
  // What the facility reports after a keyboard change: the grab of a
  // registered hot key lost (with why) or taken back.
  bool lose(App& app, const Hotkey& hotkey, std::string error);
  bool regain(App& app, const Hotkey& hotkey);
  // A chord another program holds pressed: false when nothing is watching.
  bool press_taken(App& app, const Hotkey& hotkey, const std::string& why);

 private:
  bool deliver(App& app, const Hotkey& hotkey, HotkeyState state, std::string error = {});

  mutable std::mutex mutex_;
  std::vector<std::pair<Hotkey, HotkeyCallback>> registered_;
  std::vector<std::pair<Hotkey, std::string>> refused_;
  std::optional<std::string> unregister_error_;
  int unregister_calls_ = 0;
  TakenCallback taken_;
};

}  // namespace quillory::platform::fake
