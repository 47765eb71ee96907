/*
 * Keeps hot-key registrations in a list and lets a test play the part of the desktop.
 * register_hotkey stores a callback that press, release, lose and the other event methods later
 * look up and run through deliver, on the test's own thread. press_taken goes to the separate
 * watcher set by watch_taken. One mutex guards all the state, but callbacks run after it is
 * released.
 */
#include "platform/fake/fake_global_shortcuts.hpp"

#include <algorithm>

namespace quillory::platform::fake {

Status FakeGlobalShortcuts::register_hotkey(const Hotkey& hotkey, HotkeyCallback callback) {
  std::lock_guard lock(mutex_);
  // Refusals are checked before duplicates, so a refused key that is already held fails with the
  // scripted error.
  for (const auto& [refused, error] : refused_)
    if (refused == hotkey) return quillory::fail(error);
  for (const auto& [held, unused] : registered_)
    if (held == hotkey) return quillory::fail("the key combination is already registered");
  registered_.emplace_back(hotkey, std::move(callback));
  return {};
}

Status FakeGlobalShortcuts::unregister_all() {
  std::lock_guard lock(mutex_);
  ++unregister_calls_;
  // Cleared before the scripted error is looked at, so a failing call still leaves nothing
  // registered.
  registered_.clear();
  if (unregister_error_) return quillory::fail(*unregister_error_);
  return {};
}

Status FakeGlobalShortcuts::watch_taken(TakenCallback callback) {
  std::lock_guard lock(mutex_);
  taken_ = std::move(callback);
  return {};
}

bool FakeGlobalShortcuts::press_taken(App& app, const Hotkey& hotkey, const std::string& why) {
  // Copied under the lock and called without it: the mutex is not recursive, so a callback that
  // used this fake again would deadlock.
  TakenCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = taken_;
  }
  if (!callback) return false;
  callback(app, hotkey, why);
  return true;
}

void FakeGlobalShortcuts::refuse(const Hotkey& hotkey, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // Dropping the old entry first leaves at most one refusal per key; with nullopt this is all that
  // happens.
  std::erase_if(refused_, [&](const auto& entry) { return entry.first == hotkey; });
  if (error) refused_.emplace_back(hotkey, std::move(*error));
}

void FakeGlobalShortcuts::fail_unregister(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  unregister_error_ = std::move(error);
}

std::vector<Hotkey> FakeGlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<Hotkey> hotkeys;
  for (const auto& [hotkey, unused] : registered_) hotkeys.push_back(hotkey);
  return hotkeys;
}

int FakeGlobalShortcuts::unregister_calls() const {
  std::lock_guard lock(mutex_);
  return unregister_calls_;
}

bool FakeGlobalShortcuts::press(App& app, const Hotkey& hotkey) { return deliver(app, hotkey, HotkeyState::Pressed); }

bool FakeGlobalShortcuts::release(App& app, const Hotkey& hotkey) {
  return deliver(app, hotkey, HotkeyState::Released);
}

bool FakeGlobalShortcuts::escape_while_held(App& app, const Hotkey& hotkey) {
  return deliver(app, hotkey, HotkeyState::EscapeWhileHeld);
}

bool FakeGlobalShortcuts::lose(App& app, const Hotkey& hotkey, std::string error) {
  return deliver(app, hotkey, HotkeyState::Lost, std::move(error));
}

bool FakeGlobalShortcuts::regain(App& app, const Hotkey& hotkey) { return deliver(app, hotkey, HotkeyState::Regained); }

bool FakeGlobalShortcuts::deliver(App& app, const Hotkey& hotkey, HotkeyState state, std::string error) {
  HotkeyCallback callback;
  {
    std::lock_guard lock(mutex_);
    // The callback is copied out, so it stays valid even if it calls unregister_all while it runs.
    auto it = std::find_if(registered_.begin(), registered_.end(), [&](const auto& e) { return e.first == hotkey; });
    if (it == registered_.end()) return false;
    callback = it->second;
  }
  callback(app, hotkey, HotkeyEvent{state, std::move(error)});
  return true;
}

}  // namespace quillory::platform::fake
