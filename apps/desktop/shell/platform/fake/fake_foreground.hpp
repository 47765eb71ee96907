#pragma once

// The application in front, for unit tests: the frontmost window is whatever
// the test sets, activation moves the focus to the window unless the test
// says another window keeps it, and pastes are counted instead of typed.
// Thread-safe: the paste comes from a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foreground.hpp"

namespace quillory::platform::fake {

struct PasteAttempt {
  std::uint64_t window = 0;
  bool typed = false;
  PasteChord chord = PasteChord::ControlV;
};

class FakeForeground final : public Foreground {
 public:
  std::optional<TopLevelWindow> frontmost() override;
  bool activate(const TopLevelWindow& window) override;
  Result<bool> paste_into(const TopLevelWindow& window, PasteChord chord) override;
  void follow_primary(bool on) override;
  Status offer_clipboard_as_primary() override;
  bool key_synthesis_available() override;
  bool screen_readable() override;

  void set_frontmost(std::optional<TopLevelWindow> window);
  // The window no longer exists: activation finds nothing.
  void close_window(std::uint64_t id);
  // After an activation the focus stays in this window instead (nullopt:
  // the activated window gets it).
  void keep_focus_in(std::optional<std::uint64_t> id);
  void fail_paste(std::optional<std::string> error);
  // offer_clipboard_as_primary fails with `error` until cleared.
  void fail_primary(std::optional<std::string> error);
  void set_key_synthesis(bool available);
  void set_screen_readable(bool readable);

  std::vector<std::uint64_t> activations() const;
  std::vector<PasteAttempt> paste_attempts() const;
  int primary_offers() const;
  // Whether PRIMARY is being followed (last follow_primary).
  bool following_primary() const;
  // Waits until at least `count` paste attempts were made.
  bool wait_for_paste_attempts(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until a paste into `window` was attempted.
  bool wait_for_paste_into(std::uint64_t window, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<TopLevelWindow> frontmost_;
  std::set<std::uint64_t> closed_;
  std::optional<std::uint64_t> kept_focus_;
  std::optional<std::uint64_t> focus_;
  std::optional<std::string> paste_error_;
  bool key_synthesis_ = true;
  bool screen_readable_ = true;
  std::vector<std::uint64_t> activations_;
  std::vector<PasteAttempt> pastes_;
  int primary_offers_ = 0;
  bool following_primary_ = false;
  std::optional<std::string> primary_error_;
};

}  // namespace quillory::platform::fake
