/*
 * Models window focus and pasting in memory: activate() moves a focus id, and paste_into() reports
 * success only when that id is the window asked for. Attempts are logged under one mutex and
 * announced through changed_, so a test can wait for code running on another thread.
 */
#include "platform/fake/fake_foreground.hpp"

namespace quillory::platform::fake {

std::optional<TopLevelWindow> FakeForeground::frontmost() {
  std::lock_guard lock(mutex_);
  return frontmost_;
}

bool FakeForeground::activate(const TopLevelWindow& window) {
  std::lock_guard lock(mutex_);
  // A closed window is refused before anything is logged, and the focus stays where it was.
  if (closed_.contains(window.id)) return false;
  activations_.push_back(window.id);
  // With the focus kept in 7, activating 3 still returns true but leaves the focus at 7, so a
  // paste into 3 then yields false.
  focus_ = kept_focus_ ? *kept_focus_ : window.id;
  return true;
}

Result<bool> FakeForeground::paste_into(const TopLevelWindow& window, PasteChord chord) {
  std::lock_guard lock(mutex_);
  const bool typed = !paste_error_ && focus_ == window.id;
  // Logged before the error is returned, so waiting tests see failed attempts too.
  pastes_.push_back({window.id, typed, chord});
  changed_.notify_all();
  if (paste_error_) return quillory::fail(*paste_error_);
  return typed;
}

void FakeForeground::follow_primary(bool on) {
  std::lock_guard lock(mutex_);
  following_primary_ = on;
}

bool FakeForeground::following_primary() const {
  std::lock_guard lock(mutex_);
  return following_primary_;
}

Status FakeForeground::offer_clipboard_as_primary() {
  std::lock_guard lock(mutex_);
  // Counted even when the offer then fails.
  ++primary_offers_;
  if (primary_error_) return quillory::fail(*primary_error_);
  return {};
}

void FakeForeground::fail_primary(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  primary_error_ = std::move(error);
}

int FakeForeground::primary_offers() const {
  std::lock_guard lock(mutex_);
  return primary_offers_;
}

bool FakeForeground::key_synthesis_available() {
  std::lock_guard lock(mutex_);
  return key_synthesis_;
}

bool FakeForeground::screen_readable() {
  std::lock_guard lock(mutex_);
  return screen_readable_;
}

// Independent of activate(), which moves the focus but not this value.
void FakeForeground::set_frontmost(std::optional<TopLevelWindow> window) {
  std::lock_guard lock(mutex_);
  frontmost_ = std::move(window);
}

void FakeForeground::close_window(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  closed_.insert(id);
}

// Takes effect at the next activate(); the current focus does not move.
void FakeForeground::keep_focus_in(std::optional<std::uint64_t> id) {
  std::lock_guard lock(mutex_);
  kept_focus_ = id;
}

void FakeForeground::fail_paste(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  paste_error_ = std::move(error);
}

void FakeForeground::set_key_synthesis(bool available) {
  std::lock_guard lock(mutex_);
  key_synthesis_ = available;
}

void FakeForeground::set_screen_readable(bool readable) {
  std::lock_guard lock(mutex_);
  screen_readable_ = readable;
}

std::vector<std::uint64_t> FakeForeground::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

std::vector<PasteAttempt> FakeForeground::paste_attempts() const {
  std::lock_guard lock(mutex_);
  return pastes_;
}

// Earlier attempts count as well, so it returns at once when enough are already logged.
bool FakeForeground::wait_for_paste_attempts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pastes_.size() >= count; });
}

// An attempt counts even if nothing was typed.
bool FakeForeground::wait_for_paste_into(std::uint64_t window, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& attempt : pastes_)
      if (attempt.window == window) return true;
    return false;
  });
}

}  // namespace quillory::platform::fake
