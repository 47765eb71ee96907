#include "capture/commands.hpp"

#include <algorithm>
#include <chrono>

#include "analytics.hpp"
#include "capture.hpp"
#include "platform/key_hold.hpp"
#include "platform/log.hpp"
#include "windows.hpp"
#include "windows/overlay.hpp"
#include "windows/popup.hpp"

namespace quillory::commands {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::commands";
// How long keys typed after a selection wait for the popup: past this the
// keyboard is the user's again even if the popup never comes (its page
// stuck, say). A busy machine takes a few seconds to bring the popup up.
constexpr std::chrono::milliseconds kHeldKeysBound{6000};

Result<AppState*> app_state(App& app) {
  auto state = app.state<AppState>();
  if (!state) return fail("application state is not registered");
  return state.get();
}

}  // namespace

Result<std::vector<std::uint8_t>> get_frame(App& app) {
  if (log::debug_env()) log::debug(kTarget, "[capture] webview fetching frame");
  auto state = app_state(app);
  if (!state) return fail(state.error());
  auto session = (*state)->capture_session.lock();
  if (!*session) return fail("no capture session");
  return (*session)->frame_png;
}

Status overlay_ready(App& app) {
  if (log::debug_env()) log::debug(kTarget, "[capture] overlay reports frame rendered \u2014 revealing");
  platform::Window* overlay = app.window(windows::kOverlayLabel);
  if (!overlay) return fail("overlay window missing");
  auto state = app_state(app);
  if (!state) return fail(state.error());
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  {
    auto session = (*state)->capture_session.lock();
    if (!*session) return fail("no capture session");
    // The page reports its frame drawn some time after it asked for it; by
    // then the selection may be made or cancelled, and a reveal would bring
    // back an overlay that nothing will ever hide.
    if (!(*session)->selecting) return fail("no selection in progress");
    x = (*session)->origin_x;
    y = (*session)->origin_y;
    width = (*session)->width;
    height = (*session)->height;
  }
  return windows::reveal_overlay(app, *overlay, x, y, width, height);
}

Status select_region(App& app, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  auto state_ptr = app_state(app);
  if (!state_ptr) return fail(state_ptr.error());
  AppState& state = **state_ptr;
  bool additive = false;
  {
    auto session = state.capture_session.lock();
    if (!*session) return fail("no capture session");
    additive = (*session)->additive;
  }
  // A failed cut changes nothing: the overlay stays up, still selecting.
  if (auto cut = capture::crop_selection(app, x, y, width, height); !cut) return cut;

  PixelRect monitor;
  double scale = 1.0;
  std::uint32_t monitor_id = 0;
  std::size_t count = 0;
  {
    auto session = state.capture_session.lock();
    if (!*session) return fail("no capture session");
    const CaptureSession& s = **session;
    monitor = {s.origin_x, s.origin_y, capture::saturate_i32(s.width), capture::saturate_i32(s.height)};
    scale = s.scale;
    monitor_id = s.monitor_id;
    count = s.captures.size();
  }
  // The page's numbers as it sent them; sums saturate rather than wrap.
  const PixelRect selection{capture::saturating_add(monitor.x, x), capture::saturating_add(monitor.y, y),
                            capture::saturate_i32(width), capture::saturate_i32(height)};

  // Hiding the overlay gives the focus back to the window behind, and the
  // popup takes it only once its page has answered: keys typed meanwhile
  // are kept for the popup instead.
  if (platform::Window* overlay = app.window(windows::kOverlayLabel)) {
    if (auto held = platform::hold_keys(*overlay, kHeldKeysBound); !held)
      log::warn(kTarget, "[capture] keys typed before the popup is up may reach the window behind: {}", held.error());
  }
  windows::hide_overlay(app);
  state.queue_capture_ready(additive, selection, monitor, scale, monitor_id);
  if (auto sent = app.emit_to("popup", "capture-ready", nullptr); !sent) {
    state.clear_capture_ready();
    drop_held_keys(app);
    return sent;
  }
  analytics::track(app, analytics::CaptureSelected{additive, static_cast<std::uint32_t>(count)});
  return {};
}

Status reveal_capture_popup(App& app) {
  auto state = app_state(app);
  auto pending = state ? (*state)->take_capture_reveal() : std::nullopt;
  if (!pending) return fail("no capture popup awaiting reveal");
  auto device = [](const PixelRect& r) {
    return platform::DeviceRect{r.x, r.y, static_cast<std::uint32_t>(std::max(r.width, 0)),
                                static_cast<std::uint32_t>(std::max(r.height, 0))};
  };
  auto shown = windows::show_popup_near_rect(app, device(pending->selection_rect), device(pending->monitor_rect),
                                             pending->scale, pending->monitor_id);
  if (!shown) {
    drop_held_keys(app);
    return shown;
  }
  if (platform::Window* popup = app.window("popup")) platform::hand_held_keys_to(*popup);
  return {};
}

void drop_held_keys(App& app) {
  if (platform::Window* popup = app.window("popup")) platform::drop_held_keys(*popup);
}

void cancel_capture(App& app) {
  windows::hide_overlay(app);
  auto state = app_state(app);
  if (!state) return;
  bool resume_popup = false;
  {
    auto session = (*state)->capture_session.lock();
    if (*session && (*session)->additive) {
      (*session)->selecting = false;
      (*session)->additive = false;
      resume_popup = true;
    } else {
      session->reset();
    }
  }
  // An additive capture goes back to its popup; any other ends here.
  if (resume_popup)
    (void)windows::show_popup_in_place(app);
  else
    windows::restore_hidden_by_capture(app, true);
}

void abandon_selection(App& app) {
  windows::hide_overlay(app);
  auto state = app_state(app);
  if (!state) return;
  {
    auto session = (*state)->capture_session.lock();
    if (!*session || !(*session)->selecting) return;
    if ((*session)->additive) {
      (*session)->selecting = false;
      (*session)->additive = false;
      return;
    }
    session->reset();
  }
  windows::restore_hidden_by_capture(app, true);
}

Json take_capture_ready(App& app) {
  auto state = app_state(app);
  if (!state) return nullptr;
  auto additive = (*state)->take_capture_ready();
  if (!additive) return nullptr;
  return Json{{"additive", *additive}};
}

Result<Json> get_captures(App& app) {
  auto state = app_state(app);
  if (!state) return fail(state.error());
  auto session = (*state)->capture_session.lock();
  if (!*session || (*session)->captures.empty()) return fail("no captures");
  Json list = Json::array();
  for (const CroppedCapture& c : (*session)->captures)
    list.push_back(Json{{"base64", c.base64}, {"width", c.width}, {"height", c.height}});
  return list;
}

bool take_compose_start(App& app) {
  auto state = app_state(app);
  return state && (*state)->take_compose_start();
}

Json get_medium_hint(App& app) {
  auto state = app_state(app);
  if (!state) return nullptr;
  auto hint = *(*state)->medium_hint.lock();
  return hint ? Json(*hint) : Json(nullptr);
}

Json to_json(const TestCaptureResult& result) {
  return Json{
      {"base64", result.base64}, {"width", result.width}, {"height", result.height}, {"allBlack", result.all_black}};
}

}  // namespace quillory::commands
