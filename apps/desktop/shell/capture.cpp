#include "capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "analytics.hpp"
#include "capture/commands.hpp"
#include "capture/image.hpp"
#include "foreground.hpp"
#include "lib.hpp"
#include "permissions.hpp"
#include "platform/log.hpp"
#include "platform/overlay_surface.hpp"
#include "platform/screenshot.hpp"
#include "windows.hpp"
#include "windows/compose.hpp"
#include "windows/overlay.hpp"

namespace quillory::capture {

namespace {

using platform::MonitorInfo;
using platform::RgbaFrame;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quillory_desktop_lib::capture";

// The program's windows that must not appear in a screenshot, in the order
// they are hidden; the two panels follow.
constexpr std::array<std::string_view, 6> kWindowsToHide = {"settings", "onboarding",   "history",
                                                            "feedback", "report-issue", "overlay"};
constexpr std::array<std::string_view, 2> kPanelsToHide = {"compose-history", "popup"};

Result<AppState*> app_state(App& app) {
  auto state = app.state<AppState>();
  if (!state) return fail("application state is not registered");
  return state.get();
}

Result<platform::Monitors*> monitors(App& app) {
  auto facility = app.state<platform::Monitors>();
  if (!facility) return fail("no monitor facility");
  return facility.get();
}

// Holds capture_in_flight for one run: clears it when the run ends, unless
// the run hands it to its delayed re-run.
class InFlight {
 public:
  InFlight(AppState& state, bool held) : state_(state), held_(held) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (held_) state_.capture_in_flight.store(false);
  }
  void hold() { held_ = true; }
  void hand_over() { held_ = false; }

 private:
  AppState& state_;
  bool held_;
};

bool wayland_only() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* display = std::getenv("DISPLAY");
  const bool has_wayland = wayland && log::valid_utf8(wayland);
  const bool has_display = display && log::valid_utf8(display);
  return has_wayland && !has_display;
}

// Timing lines of one capture, written only under QY_DEBUG at Debug level.
class Timing {
 public:
  Timing() : on_(log::debug_env() && log::enabled(log::Level::Debug)), start_(Clock::now()) {}
  std::string elapsed() const {
    const std::chrono::duration<double, std::milli> ms = Clock::now() - start_;
    return fmt::format("{:.1f}ms", ms.count());
  }
  bool on() const { return on_; }

 private:
  bool on_;
  Clock::time_point start_;
};

// Hides the program's visible windows; true when one was hidden. The popup
// and compose-history are hidden only as panels: one that stayed a plain
// window is left on screen, as nothing waits for it.
bool hide_program_windows(App& app) {
  bool hid = false;
  for (std::string_view label : kWindowsToHide) {
    platform::Window* window = app.window(label);
    if (!window) continue;
    auto visible = window->is_visible();
    if (!visible || !*visible) continue;
    if (label != windows::kOverlayLabel) {
      auto focused = window->is_focused();
      windows::note_hidden_by_capture(app, label, focused && *focused);
    }
    (void)window->hide();
    hid = true;
  }
  for (std::string_view label : kPanelsToHide) {
    platform::Window* panel = app.window(label);
    if (!panel || !panel->is_panel()) continue;
    auto visible = panel->is_visible();
    if (!visible || !*visible) continue;
    (void)panel->hide();
    hid = true;
  }
  return hid;
}

}  // namespace

namespace {

// An Escape pressed twice in quick succession ends the capture with the
// first; the second must not close a window that the end brings back.
constexpr std::chrono::milliseconds kEscapeLinger{500};

void linger_escape(App& app) {
  platform::Window* overlay = app.window(windows::kOverlayLabel);
  if (!overlay) return;
  if (auto lingering = platform::linger_escape(*overlay, kEscapeLinger); !lingering)
    log::warn(kTarget, "[capture] a second Escape may reach the windows the capture brought back: {}",
              lingering.error());
}

}  // namespace

// During the wait for the windows to go, the delayed run finds the request;
// once the screenshot is taken, the capture is cancelled like from the overlay.
void escape_before_overlay(App& app) {
  auto state = app.state<AppState>();
  if (!state) return;
  if (state->capture_in_flight.load()) {
    state->capture_cancel_requested.store(true);
    return;
  }
  {
    auto session = state->capture_session.lock();
    if (!*session || !(*session)->selecting) return;
  }
  log::debug(kTarget, "[capture] Escape during the capture: capture cancelled");
  commands::cancel_capture(app);
  linger_escape(app);
}

namespace {

void catch_escape(App& app) {
  platform::Window* overlay = app.window(windows::kOverlayLabel);
  if (!overlay) return;
  if (auto caught = platform::catch_escape(*overlay, [&app] { escape_before_overlay(app); }); !caught)
    log::warn(kTarget, "[capture] Escape cannot end the capture before the overlay is up: {}", caught.error());
}

void release_escape(App& app) {
  if (platform::Window* overlay = app.window(windows::kOverlayLabel)) platform::release_escape(*overlay);
}

// A capture run that ends without an overlay on screen (a failure, a
// cancelled wait) is the end of the capture: the Escape grab goes and the
// windows it hid come back.
class EndsWithoutOverlay {
 public:
  explicit EndsWithoutOverlay(App& app) : app_(app) {}
  EndsWithoutOverlay(const EndsWithoutOverlay&) = delete;
  EndsWithoutOverlay& operator=(const EndsWithoutOverlay&) = delete;
  ~EndsWithoutOverlay() {
    if (!armed_) return;
    windows::restore_hidden_by_capture(app_, true);
    if (by_escape_)
      linger_escape(app_);
    else
      release_escape(app_);
  }
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }
  void by_escape() { by_escape_ = true; }

 private:
  App& app_;
  bool armed_ = false;
  bool by_escape_ = false;
};

// The frame as the image the crop reads; one whose buffer does not match its
// size is refused here rather than read past its end later.
Result<RgbaImage> to_image(RgbaFrame&& frame) {
  if (frame.rgba.size() != std::size_t{frame.width} * frame.height * 4)
    return fail(
        fmt::format("screen capture: a {}x{} frame holds {} bytes", frame.width, frame.height, frame.rgba.size()));
  return RgbaImage{frame.width, frame.height, std::move(frame.rgba)};
}

// Replaces the hint even with nothing: an unrecognised application clears it.
void store_medium_hint(App& app, AppState& state) {
  auto hint = permissions::foreground_medium_hint(app);
  *state.medium_hint.lock() = std::move(hint);
}

}  // namespace

// ---------------------------------------------------------------- arithmetic

std::int32_t to_device(double points, double scale) {
  const double v = std::round(points * scale);  // halves away from zero
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

std::uint32_t to_device_size(double points, double scale) {
  const double v = std::round(points * scale);
  if (std::isnan(v) || v <= 0) return 0;
  return static_cast<std::uint32_t>(std::min(v, 4294967295.0));
}

platform::DeviceRect monitor_device_rect(const MonitorInfo& m) {
  const double scale = std::isnan(m.scale) ? 1.0 : std::max(1.0, m.scale);
  return {to_device(m.x, scale), to_device(m.y, scale), to_device_size(m.width, scale),
          to_device_size(m.height, scale)};
}

std::int32_t saturating_add(std::int32_t a, std::uint32_t b) {
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

std::int32_t saturate_i32(std::uint32_t value) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

Selection clamp_selection(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                          std::uint32_t frame_width, std::uint32_t frame_height) {
  Selection s;
  s.x = frame_width == 0 ? 0 : std::min(x, frame_width - 1);
  s.y = frame_height == 0 ? 0 : std::min(y, frame_height - 1);
  s.width = std::min(width, frame_width - std::min(s.x, frame_width));
  s.height = std::min(height, frame_height - std::min(s.y, frame_height));
  return s;
}

bool all_black(const RgbaImage& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < pixels && i * 4 + 3 < image.pixels.size(); i += 4) {
    const std::uint8_t* p = image.pixels.data() + i * 4;
    if (std::max({p[0], p[1], p[2]}) > 9) return false;
  }
  return true;
}

// ---------------------------------------------------------------- monitor and frame

Result<CursorMonitor> cursor_monitor(App& app) {
  auto facility = monitors(app);
  if (!facility) return fail("cursor position: " + facility.error());
  auto position = (*facility)->cursor_position();
  if (!position) return fail("cursor position: " + position.error());

  double scale = 1.0;
  if (auto list = (*facility)->list(); list && !list->empty() && list->front().scale > 0) scale = list->front().scale;

  const std::int32_t x = to_device(position->first / scale, 1.0);
  const std::int32_t y = to_device(position->second / scale, 1.0);
  auto monitor = (*facility)->at_point(x, y);
  if (!monitor) return fail("monitor lookup: " + monitor.error());
  return CursorMonitor{std::move(*monitor), scale};
}

std::optional<Result<RgbaFrame>> rect_capture(App& app, const MonitorInfo& monitor) {
  if (!(monitor.width > 0) || !(monitor.height > 0) || !std::isfinite(monitor.x) || !std::isfinite(monitor.y))
    return Result<RgbaFrame>(fail(fmt::format("monitor geometry: monitor {} has no usable size", monitor.id)));
  auto grabber = app.state<platform::ScreenGrabber>();
  if (!grabber) return std::nullopt;
  return grabber->grab_rect(monitor_device_rect(monitor), kRectTimeout);
}

Result<RgbaFrame> grab_monitor_frame(App& app, const MonitorInfo& monitor) {
  const char* api_env = std::getenv("QY_CAPTURE_API");
  const std::string_view api = api_env ? api_env : "";
  const bool rect_only = api == "rect";

  if (api != "filter") {
    auto rect = rect_capture(app, monitor);
    if (rect && *rect) {
      log::debug(kTarget, "[capture] path=rect");
      return std::move(**rect);
    }
    if (!rect) {
      if (rect_only) return fail(std::string(kRectUnavailable));
      log::debug(kTarget, "[capture] rect capture unavailable; using filter path");
    } else {
      if (rect_only) return fail(rect->error());
      log::warn(kTarget, "[capture] rect capture failed ({}); falling back to filter", rect->error());
    }
  }

  log::debug(kTarget, "[capture] path=filter");
  Result<RgbaFrame> frame = fail("no screenshot facility");
  if (auto grabber = app.state<platform::ScreenGrabber>())
    frame = grabber->grab_display(monitor_device_rect(monitor), kDisplayTimeout);
  if (frame) return frame;

  log::warn(kTarget, "[capture] XGetImage screenshot failed ({}); using the whole-monitor capture", frame.error());
  auto facility = monitors(app);
  if (!facility) return fail("screen capture: " + facility.error());
  auto whole = (*facility)->capture_whole(monitor);
  if (!whole) return fail("screen capture: " + whole.error());
  return whole;
}

// ---------------------------------------------------------------- capture

Status start_capture(App& app) {
  if (!has_accepted_current_terms(app)) return windows::show_onboarding(app, "terms");
  return begin_capture(app, false, false);
}

Status begin_capture(App& app, bool additive, bool deferred) {
  auto state_ptr = app_state(app);
  if (!state_ptr) return fail(state_ptr.error());
  AppState& state = **state_ptr;
  // A deferred run holds the flag from its start: the run that posted it set it.
  InFlight in_flight(state, deferred);
  EndsWithoutOverlay ending(app);
  if (deferred) {
    ending.arm();
    if (state.capture_cancel_requested.exchange(false)) {
      log::debug(kTarget, "[capture] Escape while the windows went: capture cancelled");
      ending.by_escape();
      return {};
    }
  }

  // Even a press that is ignored below drops a pending hand-over and the compose count.
  if (!additive) {
    state.reset_compose_starts();
    state.clear_capture_ready();
  }

  if (platform::Window* overlay = app.window(windows::kOverlayLabel)) {
    auto visible = overlay->is_visible();
    if (visible && *visible) {
      auto session = state.capture_session.lock();
      if (*session && (*session)->selecting) return {};
    }
  }

  if (wayland_only()) return fail(std::string(kWaylandRefusal));

  if (!permissions::screen_recording_granted(app)) return windows::show_onboarding(app, "permission");

  if (!deferred) {
    if (state.capture_in_flight.exchange(true)) return {};
    in_flight.hold();
    // Keys still held for the popup of the capture before have lost it.
    commands::drop_held_keys(app);
    state.capture_cancel_requested.store(false);
    ending.arm();
    catch_escape(app);
  }

  const bool hid = hide_program_windows(app);
  if (!deferred && hid) {
    // The window manager needs a moment to take the windows off the screen;
    // the re-run keeps the flag and never waits again.
    in_flight.hand_over();
    ending.disarm();
    app.run_after(kHideDelay, [&app, additive] { (void)begin_capture(app, additive, true); });
    return {};
  }

  analytics::track(app, analytics::CaptureStarted{});

  if (!additive) {
    // The program's windows are gone, so the application in front now is
    // the one the user was working in.
    foreground::remember_frontmost_app(app);
    store_medium_hint(app, state);
  }

  const Timing timing;
  auto cursor = cursor_monitor(app);
  if (!cursor) return fail(cursor.error());
  if (timing.on()) log::debug(kTarget, "[capture] monitor found at {}", timing.elapsed());

  auto grabbed = grab_monitor_frame(app, cursor->monitor);
  if (!grabbed) return fail(grabbed.error());
  if (timing.on()) log::debug(kTarget, "[capture] frame grabbed at {}", timing.elapsed());

  release_buffers_when_idle(app);
  auto checked = to_image(std::move(*grabbed));
  if (!checked) return fail(checked.error());
  RgbaImage frame = std::move(*checked);
  auto kept = app.state<CaptureBuffers>();
  auto png = kept ? image::encode_png(frame, image::kDefaultDeflater, &kept->scratch, std::move(kept->spare_png))
                  : image::encode_png(frame);
  if (!png) return fail("png encode: " + png.error());
  if (timing.on()) log::debug(kTarget, "[capture] png encoded ({} KB) at {}", png->size() / 1024, timing.elapsed());

  const std::int32_t origin_x = to_device(cursor->monitor.x, cursor->scale);
  const std::int32_t origin_y = to_device(cursor->monitor.y, cursor->scale);
  const std::uint32_t width = frame.width;
  const std::uint32_t height = frame.height;
  const std::uint32_t monitor_id = cursor->monitor.id;
  std::optional<CaptureSession> replaced;
  {
    auto session = state.capture_session.lock();
    std::vector<CroppedCapture> captures;
    if (additive && *session) captures = std::move((*session)->captures);
    CaptureSession next;
    next.frame = std::move(frame);
    next.frame_png = std::move(*png);
    next.captures = std::move(captures);
    next.origin_x = origin_x;
    next.origin_y = origin_y;
    next.width = width;
    next.height = height;
    next.scale = cursor->scale;
    next.monitor_id = monitor_id;
    next.selecting = true;
    next.additive = additive;
    replaced = std::exchange(*session, std::move(next));
  }
  // The frame before is done with: the next screenshot and its PNG are written into it.
  if (replaced) {
    if (auto grabber = app.state<platform::ScreenGrabber>()) grabber->recycle(std::move(replaced->frame.pixels));
    if (kept) kept->spare_png = std::move(replaced->frame_png);
  }
  replaced.reset();

  platform::Window* overlay = app.window(windows::kOverlayLabel);
  if (!overlay) {
    auto created = windows::create_overlay(app, origin_x, origin_y, width, height);
    if (!created) return fail(created.error());
    overlay = *created;
  }
  if (auto placed = windows::set_geometry_device_px(*overlay, origin_x, origin_y, width, height); !placed)
    return placed;

  if (auto sent = overlay->emit("capture-start", windows::notch_inset_top(monitor_id)); !sent) return sent;
  if (timing.on()) log::debug(kTarget, "[capture] capture-start emitted at {}", timing.elapsed());
  // The overlay page takes it from here: the overlay's reveal or its end lets Escape go.
  ending.disarm();
  return {};
}

Status add_context(App& app) {
  auto state = app_state(app);
  if (!state) return fail(state.error());
  {
    auto session = (*state)->capture_session.lock();
    if (!*session) return fail("no capture session");
    if ((*session)->selecting) return fail("capture already in progress");
    if ((*session)->captures.size() >= kMaxRegions) return fail("maximum captures reached");
  }
  return begin_capture(app, true, false);
}

Status crop_selection(App& app, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  auto state = app_state(app);
  if (!state) return fail(state.error());
  // Held through cut, resize and encode: readers of the session wait meanwhile.
  auto session = (*state)->capture_session.lock();
  if (!*session) return fail("no capture session");
  CaptureSession& s = **session;

  const Selection cut = clamp_selection(x, y, width, height, s.frame.width, s.frame.height);
  if (cut.width < kMinSelectionSide || cut.height < kMinSelectionSide) return fail("selection too small");

  RgbaImage region;
  if (std::max(cut.width, cut.height) > kMaxRegionSide) {
    // Resampled straight out of the frame: a full-screen cut is not copied first.
    const image::Size size = image::fit_within(cut.width, cut.height, kMaxRegionSide);
    region =
        image::resize(s.frame, {cut.x, cut.y, cut.width, cut.height}, size.width, size.height, image::Filter::Lanczos3);
  } else {
    region = image::crop(s.frame, cut.x, cut.y, cut.width, cut.height);
  }
  auto png = image::encode_png(region);
  if (!png) return fail("png encode: " + png.error());

  s.captures.push_back({image::base64(*png), region.width, region.height});
  s.selecting = false;
  s.additive = false;
  // A further capture often follows a cut: keep the buffers a while longer.
  release_buffers_when_idle(app);
  return {};
}

Status remove_capture(AppState& state, std::uint64_t index) {
  auto session = state.capture_session.lock();
  if (!*session) return fail("no capture session");
  auto& captures = (*session)->captures;
  if (index >= captures.size()) return fail("capture index out of range");
  captures.erase(captures.begin() + static_cast<std::ptrdiff_t>(index));
  return {};
}

Result<TestCaptureResult> test_capture(App& app) {
  auto cursor = cursor_monitor(app);
  if (!cursor) return fail(cursor.error());
  auto grabbed = grab_monitor_frame(app, cursor->monitor);
  if (!grabbed) return fail(grabbed.error());
  auto checked = to_image(std::move(*grabbed));
  if (!checked) return fail(checked.error());
  const RgbaImage& frame = *checked;

  const image::Size size = image::fit_within(frame.width, frame.height, kThumbnailSide);
  const RgbaImage thumbnail = image::resize(frame, size.width, size.height, image::Filter::Triangle);
  const bool black = all_black(thumbnail);
  auto png = image::encode_png(thumbnail);
  if (!png) return fail("png encode: " + png.error());
  return TestCaptureResult{image::base64(*png), thumbnail.width, thumbnail.height, black};
}

void release_buffers_when_idle(App& app) {
  auto kept = app.state<CaptureBuffers>();
  if (!kept) return;
  const std::uint64_t generation = ++kept->generation;
  app.run_after(kKeepBuffersFor, [&app, kept, generation] {
    if (kept->generation == generation) release_buffers(app);
  });
}

void release_buffers(App& app) {
  if (auto kept = app.state<CaptureBuffers>()) {
    kept->scratch.release();
    kept->spare_png = std::vector<std::uint8_t>();
  }
  if (auto grabber = app.state<platform::ScreenGrabber>()) grabber->release_buffers();
}

// ---------------------------------------------------------------- compose

Status start_compose(App& app) {
  if (!has_accepted_current_terms(app)) return windows::show_onboarding(app, "terms");
  auto state_ptr = app_state(app);
  if (!state_ptr) return fail(state_ptr.error());
  AppState& state = **state_ptr;

  commands::drop_held_keys(app);
  foreground::remember_frontmost_app(app);
  windows::hide_overlay(app);
  state.capture_session.lock()->reset();
  state.clear_capture_ready();
  state.add_compose_start();
  store_medium_hint(app, state);

  // Without a monitor the popup still opens, where it last was.
  std::optional<platform::DeviceRect> monitor_rect;
  std::uint32_t display_id = 0;
  double scale = 1.0;
  if (auto cursor = cursor_monitor(app)) {
    const MonitorInfo& m = cursor->monitor;
    monitor_rect =
        platform::DeviceRect{to_device(m.x, cursor->scale), to_device(m.y, cursor->scale),
                             to_device_size(m.width, cursor->scale), to_device_size(m.height, cursor->scale)};
    display_id = m.id;
    scale = cursor->scale;
  }

  windows::hide_settings(app);
  windows::hide_onboarding(app);
  windows::hide_history(app);
  windows::hide_feedback(app);
  windows::hide_report_issue(app);

  if (auto shown = windows::show_compose_popup(app, monitor_rect, display_id, scale); !shown) return shown;
  if (auto sent = app.emit_to("popup", "compose-start", nullptr); !sent) return sent;
  analytics::track(app, analytics::ComposeStarted{});
  return {};
}

}  // namespace quillory::capture
