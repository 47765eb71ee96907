#pragma once

// The shell-wide state registered once at start-up and reached through the
// application handle by every command, hot-key handler, window callback and
// background task. Each slot has its own lock and is only ever locked alone,
// so there is no lock order to get wrong.

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillory {

// A value behind its own lock. A holder that leaves by an exception marks the
// slot poisoned: later holders still get the value but can tell that it may
// be half-changed, and the idle test treats that as busy.
template <class T>
class Slot {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) slot_.poisoned_.store(true, std::memory_order_relaxed);
    }

    T& operator*() const { return slot_.value_; }
    T* operator->() const { return &slot_.value_; }
    // True when an earlier holder failed while holding the lock.
    bool poisoned() const { return poisoned_; }

   private:
    friend class Slot;
    explicit Guard(Slot& slot)
        : lock_(slot.mutex_),
          slot_(slot),
          poisoned_(slot.poisoned_.load(std::memory_order_relaxed)),
          exceptions_(std::uncaught_exceptions()) {}

    std::unique_lock<std::mutex> lock_;
    Slot& slot_;
    bool poisoned_;
    int exceptions_;
  };

  Slot() = default;
  explicit Slot(T value) : value_(std::move(value)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Holds the lock until the guard goes out of scope.
  [[nodiscard]] Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

// A rectangle in device pixels.
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// 8-bit RGBA pixels in the byte order R, G, B, A, rows top to bottom with no
// gap between rows.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// One cut region: a PNG in padded standard Base64 and its size in pixels
// after any downscaling.
struct CroppedCapture {
  std::string base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CroppedCapture&, const CroppedCapture&) = default;
};

// The capture in progress, or the last one taken.
struct CaptureSession {
  RgbaImage frame;                       // the whole captured monitor, device pixels
  std::vector<std::uint8_t> frame_png;   // `frame` as PNG, served unchanged by get_frame
  std::vector<CroppedCapture> captures;  // regions cut so far, oldest first
  std::int32_t origin_x = 0;             // monitor origin, device pixels
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;  // frame size, device pixels
  std::uint32_t height = 0;
  double scale = 1.0;
  std::uint32_t monitor_id = 0;
  bool selecting = false;  // the overlay waits for a selection
  bool additive = false;   // adds a region to `captures` instead of starting over
};

// The answer of the one-shot test screenshot: a PNG thumbnail (at most
// 320 x 320) and whether every pixel of it is black.
struct TestCaptureResult {
  std::string base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool all_black = false;
};

// The last registration error of each hot key, absent after a success.
struct HotkeyStatus {
  std::optional<std::string> capture;
  std::optional<std::string> compose;
  friend bool operator==(const HotkeyStatus&, const HotkeyStatus&) = default;
};

// A finished region selection on its way to the popup. `delivered` tells a
// queued record (false) from one the popup page has taken (true).
struct PendingCaptureReady {
  PixelRect selection_rect;  // global device pixels
  PixelRect monitor_rect;    // the captured monitor
  double scale = 1.0;
  std::uint32_t monitor_id = 0;
  bool additive = false;
  bool delivered = false;
  friend bool operator==(const PendingCaptureReady&, const PendingCaptureReady&) = default;
};

// The secondary windows a capture took off the screen, in the order it hid
// them, and the one of them that had the keyboard; brought back when the
// capture ends. A window shown again meanwhile is the user's again and
// leaves the list.
struct WindowsHiddenByCapture {
  std::vector<std::string> labels;
  std::optional<std::string> focused;
};

struct AppState {
  Slot<std::optional<PendingCaptureReady>> pending_capture;
  Slot<HotkeyStatus> hotkey_errors;
  Slot<std::optional<CaptureSession>> capture_session;
  Slot<std::uint64_t> compose_start_count;
  Slot<std::optional<std::string>> medium_hint;          // "slack", "email" or "dm"
  Slot<std::optional<std::int32_t>> popup_growth_limit;  // device-pixel y; replaced, never emptied
  Slot<std::optional<std::int32_t>> previous_app_pid;
  // The page that switched both hot keys off while it records a new one: if
  // that page is lost before it gives them back, the shell does.
  Slot<std::optional<std::string>> hotkeys_suspended_by;
  Slot<WindowsHiddenByCapture> hidden_by_capture;
  // Set by one exchange when a capture run starts, cleared when it ends.
  std::atomic<bool> capture_in_flight{false};
  // An Escape that came while a capture run waited for its windows to go:
  // the delayed run ends the capture instead of taking the screenshot.
  std::atomic<bool> capture_cancel_requested{false};

  // The capture hand-over: queued by select_region, taken by the popup page's
  // take_capture_ready, consumed by reveal_capture_popup. A second take, or a
  // reveal before the take, finds nothing, so a page that asks twice or late
  // is still served exactly once.

  // Replaces whatever the slot held with a queued record.
  void queue_capture_ready(bool additive, PixelRect selection_rect, PixelRect monitor_rect, double scale,
                           std::uint32_t monitor_id);
  // A queued record becomes taken and its `additive` is answered; otherwise nothing changes.
  std::optional<bool> take_capture_ready();
  // A taken record is removed and answered; an empty or still queued slot stays as it is.
  std::optional<PendingCaptureReady> take_capture_reveal();
  // Empties the slot whatever it held.
  void clear_capture_ready();

  // Compose starts not yet taken by the popup page.
  void add_compose_start();   // saturates at the largest value
  bool take_compose_start();  // true when there was one to take
  void reset_compose_starts();

  // Reads and empties the remembered application.
  std::optional<std::int32_t> take_previous_app_pid();
};

}  // namespace quillory
