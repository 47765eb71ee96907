// The capture pipeline on the fake window layer, with scripted monitors and
// screenshot ways: the press and its deferral, the in-flight flag, the
// choice of screenshot way, the crop rules, the region list and the test
// screenshot.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "capture.hpp"
#include "capture/image.hpp"
#include "tests/capture/fixture.hpp"

namespace quillory::capture {
namespace {

using namespace std::chrono_literals;
using platform::MonitorInfo;
using platform::RgbaFrame;
using platform::fake::FakeMonitors;
using platform::fake::FakeScreenGrabber;
using platform::fake::FakeWindow;
using platform::fake::solid_frame;

using testing_support::CaptureTest;
using testing_support::kPrimary;
using testing_support::kSide;
using testing_support::Scenario;
using testing_support::ScopedEnv;

// ---------------------------------------------------------------- a capture

TEST_F(CaptureTest, FreezesTheMonitorUnderThePointerAndPlacesTheOverlay) {
  // No window is visible at this point, so the capture runs without the delay and the session is
  // complete when the call returns.
  ASSERT_TRUE(start_capture(app_));

  auto session = state_->capture_session.lock();
  ASSERT_TRUE(session->has_value());
  // The first star reaches the optional through the lock handle, the second the session inside it.
  // The reference stays good only while the handle lives, which here is to the end of the test.
  const CaptureSession& s = **session;
  EXPECT_EQ(s.origin_x, 1920);
  EXPECT_EQ(s.origin_y, 0);
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 1024u);
  EXPECT_EQ(s.monitor_id, 2u);
  EXPECT_TRUE(s.selecting);
  EXPECT_FALSE(s.additive);
  // Decoding the PNG and comparing it with the raw frame shows that both copies in the session
  // hold the same picture: the PNG loses nothing, and regions are later cut from the raw pixels.
  auto png = testing_support::decode_png(s.frame_png);
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->pixels == s.frame.pixels);

  ASSERT_NE(overlay(), nullptr);
  EXPECT_EQ(overlay()->position().x, 1920);
  EXPECT_EQ(overlay()->size().width, 1280u);
  EXPECT_EQ(overlay()->size().height, 1024u);
  EXPECT_FALSE(overlay()->visible());  // shown only once its page has drawn the frame
  ASSERT_EQ(overlay()->emitted().size(), 1u);
  EXPECT_EQ(overlay()->emitted()[0].event, "capture-start");
  EXPECT_EQ(overlay()->emitted()[0].payload, Json(0.0));

  // The fixture supplies process 777 and the hint "slack". A fresh capture records both, while an
  // additive one leaves them as they were.
  EXPECT_EQ(*state_->previous_app_pid.lock(), 777);
  EXPECT_EQ(*state_->medium_hint.lock(), std::optional<std::string>("slack"));
  EXPECT_FALSE(in_flight());
}

// The terms gate redirects instead of failing: the call still succeeds, no screenshot is taken,
// and the last event sent to Onboarding names the step to show. A successful result therefore
// doesn't prove that a frame was captured.
TEST_F(CaptureTest, WithoutAcceptedTermsOnboardingOpensInstead) {
  accept_terms(false);
  ASSERT_TRUE(start_capture(app_));
  EXPECT_EQ(grabs(), 0u);
  EXPECT_TRUE(app_.fake_window("onboarding")->visible());
  ASSERT_FALSE(app_.fake_window("onboarding")->emitted().empty());
  EXPECT_EQ(app_.fake_window("onboarding")->emitted().back().payload, Json("terms"));
}

TEST_F(CaptureTest, APressDuringASelectionIsIgnoredButDropsTheHandOver) {
  ASSERT_TRUE(start_capture(app_));
  // Showing the overlay by hand makes the selection count as under way. While the overlay is still
  // hidden, a second press captures afresh, which the kept-buffers test below depends on.
  ASSERT_TRUE(overlay()->show());
  // A queued hand-over and a counted compose start are both put in place, so that the checks below
  // can tell whether the ignored press clears each of them.
  state_->queue_capture_ready(false, {}, {}, 1.0, 2);
  state_->add_compose_start();
  const std::size_t before = grabs();

  ASSERT_TRUE(start_capture(app_));
  EXPECT_EQ(grabs(), before);
  EXPECT_FALSE(state_->pending_capture.lock()->has_value());
  EXPECT_EQ(*state_->compose_start_count.lock(), 0u);
}

// The timeline is: at 0 ms the windows are hidden and the flag is set, at 79 ms there is still no
// screenshot, and at 80 ms it is taken. A screenshot taken any earlier could still contain the
// windows that were just hidden.
TEST_F(CaptureTest, VisibleWindowsAreHiddenAndTheScreenshotWaitsEightyMilliseconds) {
  app_.fake_window("settings")->set_visible(true);
  popup_->set_visible(true);

  ASSERT_TRUE(start_capture(app_));
  EXPECT_FALSE(app_.fake_window("settings")->visible());
  EXPECT_FALSE(popup_->visible());
  EXPECT_EQ(grabs(), 0u);
  EXPECT_TRUE(in_flight());  // held across the delay

  // A second press meanwhile is ignored.
  ASSERT_TRUE(start_capture(app_));
  // Together with the 1 ms step further down this makes exactly 80 ms, which pins the delay from
  // both sides.
  app_.advance(79ms);
  EXPECT_EQ(grabs(), 0u);

  // A window shown again during the wait is hidden, without a second wait.
  app_.fake_window("history")->set_visible(true);
  app_.advance(1ms);
  EXPECT_FALSE(app_.fake_window("history")->visible());
  EXPECT_EQ(grabs(), 1u);
  EXPECT_TRUE(state_->capture_session.lock()->has_value());
  EXPECT_FALSE(in_flight());
  EXPECT_EQ(app_.pending_timers(), 0u);
}

TEST_F(CaptureTest, NothingVisibleMeansNoWait) {
  ASSERT_TRUE(start_capture(app_));
  EXPECT_EQ(grabs(), 1u);
  EXPECT_EQ(app_.pending_timers(), 0u);
}

TEST_F(CaptureTest, APanelThatStayedAPlainWindowIsNotWaitedFor) {
  // The popup's panel conversion failed at start-up: it stays on screen.
  Scenario t;
  // Set before SetUp so that the set-up already sees it. That is why the test builds its own
  // Scenario instead of using the fixture it runs in, and why it calls SetUp and TearDown itself:
  // gtest does so only for its own fixture object.
  t.panels_ = false;
  t.SetUp();
  t.popup_->set_visible(true);
  ASSERT_TRUE(start_capture(t.app_));
  EXPECT_EQ(t.grabs(), 1u);
  EXPECT_TRUE(t.popup_->visible());
  t.TearDown();
}

// ---------------------------------------------------------------- kept buffers

TEST_F(CaptureTest, BuffersAreKeptWhileCapturesFollowAndLetGoOnceIdle) {
  // The test keeps a handle to the same buffers object that it gives to the app, so it can watch
  // what the pipeline stores there and when it lets go.
  auto kept = std::make_shared<CaptureBuffers>();
  app_.manage(kept);

  ASSERT_TRUE(start_capture(app_));
  // These addresses serve only to recognise the allocations later and are never read through. Each
  // lock lasts for its own statement, so the next start_capture finds the session unlocked.
  const std::uint8_t* first_frame = (*state_->capture_session.lock())->frame.pixels.data();
  const std::uint8_t* first_png = (*state_->capture_session.lock())->frame_png.data();
  const std::size_t scratch = kept->scratch.kept_bytes();
  EXPECT_GT(scratch, 0u);  // the frame PNG's filtered rows at least
  EXPECT_TRUE(grabber_->recycled().empty());

  // Each capture and each cut puts the letting go off again.
  app_.advance(kKeepBuffersFor - 1ms);
  ASSERT_TRUE(start_capture(app_));
  // Replacing the session hands the old frame's memory back to the grabber, recognised here by its
  // address.
  EXPECT_EQ(grabber_->recycled(), std::vector<const std::uint8_t*>{first_frame});
  EXPECT_EQ(kept->spare_png.data(), first_png);    // the next capture's PNG goes there
  EXPECT_EQ(kept->scratch.kept_bytes(), scratch);  // reused, not added to
  app_.advance(kKeepBuffersFor - 1ms);
  ASSERT_TRUE(crop_selection(app_, 0, 0, 100, 100));
  app_.advance(kKeepBuffersFor - 1ms);
  EXPECT_EQ(kept->scratch.kept_bytes(), scratch);
  EXPECT_EQ(grabber_->releases(), 0u);

  // This last millisecond completes one whole keep period since the cut, the latest use of the
  // buffers.
  app_.advance(1ms);
  EXPECT_EQ(kept->scratch.kept_bytes(), 0u);
  EXPECT_EQ(kept->spare_png.capacity(), 0u);
  EXPECT_EQ(grabber_->releases(), 1u);
  // The session's own frame stays for get_frame and further cuts.
  auto session = state_->capture_session.lock();
  ASSERT_TRUE(session->has_value());
  // The side monitor's RGBA frame takes 1280 * 1024 * 4 = 5,242,880 bytes. Releasing the spare
  // buffers must not touch it, or a later cut would have no pixels to work on.
  EXPECT_EQ((*session)->frame.pixels.size(), std::size_t{1280} * 1024 * 4);
  EXPECT_FALSE((*session)->frame_png.empty());
  EXPECT_EQ((*session)->captures.size(), 1u);
}

// ---------------------------------------------------------------- the in-flight flag

TEST_F(CaptureTest, TheFlagIsClearedOnEveryWayOut) {
  // The arrange step breaks one stage of a fresh scenario before the run, and error is the
  // complete text expected back, with a stage prefix such as "monitor lookup: " where the pipeline
  // adds one.
  struct Case {
    std::string name;
    std::function<void(CaptureTest&)> arrange;
    std::optional<std::string> error;  // nullopt: success
  };
  // Failures are spread over the pointer, the monitor lookup, the screenshot, the encoding and the
  // overlay, since each leaves begin_capture at a different point. A flag left set on any of them
  // would make later presses be ignored. The empty frame gets as far as the PNG step, whereas a
  // frame with too few bytes is refused as a failed screen capture.
  const Case cases[] = {
      {"success", [](CaptureTest&) {}, std::nullopt},
      {"pointer", [](CaptureTest& t) { t.monitors_->fail("cursor_position", "no pointer"); },
       "cursor position: no pointer"},
      {"monitor", [](CaptureTest& t) { t.monitors_->fail("at_point", "no monitor"); }, "monitor lookup: no monitor"},
      {"screenshot",
       [](CaptureTest& t) {
         // All three ways have to fail before the capture does: rect gives "a", display gives "b"
         // and the whole-monitor fallback gives "c". Only the last error is reported.
         t.grabber_->set_rect(Result<RgbaFrame>(fail("a")));
         t.grabber_->set_display(fail("b"));
         t.monitors_->fail("capture_whole", "c");
       },
       "screen capture: c"},
      {"empty frame", [](CaptureTest& t) { t.grabber_->set_rect(Result<RgbaFrame>(RgbaFrame{})); },
       "png encode: image has no pixels"},
      {"frame shorter than its size",
       [](CaptureTest& t) {
         // A 4x4 RGBA frame needs 4 * 4 * 4 = 64 bytes, so 60 is one pixel short.
         t.grabber_->set_rect(Result<RgbaFrame>(RgbaFrame{4, 4, std::vector<std::uint8_t>(60)}));
       },
       "screen capture: a 4x4 frame holds 60 bytes"},
      {"overlay creation", [](CaptureTest& t) { t.app_.fail_create_window("cannot build"); }, "cannot build"},
      {"overlay placement", [](CaptureTest& t) { t.app_.add_window("overlay").fail("set_position", "cannot move"); },
       "cannot move"},
      {"capture-start", [](CaptureTest& t) { t.app_.add_window("overlay").fail("emit", "page gone"); }, "page gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets its own scenario, so a failure scripted for one row can't leak into the next.
    Scenario t;
    t.SetUp();
    c.arrange(t);
    auto result = begin_capture(t.app_, false, false);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      // gtest evaluates the streamed text only when the check fails, so error() isn't called on a
      // success.
      EXPECT_TRUE(result) << result.error();
    }
    EXPECT_FALSE(t.in_flight());
    t.TearDown();
  }
}

TEST_F(CaptureTest, AnIgnoredPressLeavesTheOtherRunsFlagAlone) {
  // Setting the flag by hand plays the part of another run that is still under way. The ignored
  // call must not clear it on its way out, otherwise a third press could start a capture alongside
  // the first.
  state_->capture_in_flight = true;
  ASSERT_TRUE(begin_capture(app_, false, false));
  EXPECT_EQ(grabs(), 0u);
  EXPECT_TRUE(in_flight());
}

// The conditions for a capture are looked at again after the wait, because they can change
// meanwhile. A run that then stops has already returned success to its caller, so clearing the
// flag is all that lets the next press through.
TEST_F(CaptureTest, ADelayedRunThatStopsEarlyClearsTheFlag) {
  struct Case {
    std::string name;
    std::function<void(CaptureTest&)> during_wait;
  };
  const Case cases[] = {
      {"permission gone", [](CaptureTest& t) { t.foreground_->readable = false; }},
      {"overlay busy",
       [](CaptureTest& t) {
         // A selecting session and a visible overlay together make up the busy state, the same one
         // that a press during a selection meets.
         t.put_session(100, 100, true);
         t.app_.add_window("overlay", true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario t;
    t.SetUp();
    // A visible window forces the delay. Without it the capture would finish inside begin_capture
    // and there would be no wait to interfere with.
    t.app_.fake_window("settings")->set_visible(true);
    ASSERT_TRUE(begin_capture(t.app_, false, false));
    ASSERT_TRUE(t.in_flight());
    c.during_wait(t);
    t.app_.advance(80ms);
    EXPECT_EQ(t.grabs(), 0u);
    EXPECT_FALSE(t.in_flight());
    t.TearDown();
  }
  // The permission case opened Onboarding at its permission step.
}

TEST_F(CaptureTest, MissingPermissionOpensOnboardingAtItsStep) {
  // As with the terms, a missing permission isn't an error for the caller: the result is a success
  // and Onboarding opens at another step.
  foreground_->readable = false;
  ASSERT_TRUE(start_capture(app_));
  EXPECT_EQ(grabs(), 0u);
  ASSERT_FALSE(app_.fake_window("onboarding")->emitted().empty());
  EXPECT_EQ(app_.fake_window("onboarding")->emitted().back().payload, Json("permission"));
  EXPECT_FALSE(in_flight());
}

TEST_F(CaptureTest, AWaylandOnlySessionIsRefused) {
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  // Passing nullptr takes DISPLAY away, so the session offers Wayland and no X display.
  ScopedEnv no_x("DISPLAY", nullptr);
  auto result = start_capture(app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kWaylandRefusal);
  EXPECT_EQ(grabs(), 0u);
}

// ---------------------------------------------------------------- which screenshot way

TEST_F(CaptureTest, TheScreenshotWayFollowsTheSwitchAndTheFallbacks) {
  // Each way answers with its own grey value, 1, 2 or 3, so the first byte of the resulting frame
  // tells which one produced it.
  const RgbaFrame rect = solid_frame(4, 4, 1, 1, 1);
  const RgbaFrame display = solid_frame(4, 4, 2, 2, 2);
  const RgbaFrame whole = solid_frame(4, 4, 3, 3, 3);
  using Rect = std::optional<Result<RgbaFrame>>;
  // A rect_answer of nullopt means that the rect way is unavailable, while a failed Result means
  // that it was tried and went wrong. The ways field lists the calls made on the grabber in order.
  // The whole-monitor fallback goes through the monitors instead, so it shows only in the outcome.
  struct Case {
    std::string name;
    const char* api;
    Rect rect_answer;
    Result<RgbaFrame> display_answer;
    std::vector<std::string> ways;
    std::variant<std::uint8_t, std::string> outcome;  // the frame's grey value, or the error
  };
  // With the switch unset or unrecognised the order is rect, display, whole monitor. "rect" stops
  // after its one attempt and reports the error, and "filter" starts at display but still falls
  // back to the whole monitor. When both grabber ways time out, for example, the calls are rect
  // and display and the grey value is 3. The value is compared with case, so "RECT" behaves like
  // any unknown word.
  const Case cases[] = {
      {"default, rect works", nullptr, rect, display, {"rect"}, std::uint8_t{1}},
      {"default, rect unavailable", nullptr, std::nullopt, display, {"rect", "display"}, std::uint8_t{2}},
      {"default, rect times out",
       nullptr,
       Result<RgbaFrame>(fail("XShm (rect) timed out")),
       display,
       {"rect", "display"},
       std::uint8_t{2}},
      {"default, both time out",
       nullptr,
       Result<RgbaFrame>(fail("XShm (rect) timed out")),
       fail("XGetImage timed out"),
       {"rect", "display"},
       std::uint8_t{3}},
      {"rect only, unavailable", "rect", std::nullopt, display, {"rect"}, std::string(kRectUnavailable)},
      {"rect only, failing",
       "rect",
       Result<RgbaFrame>(fail("XShm (rect) timed out")),
       display,
       {"rect"},
       std::string("XShm (rect) timed out")},
      {"filter", "filter", rect, display, {"display"}, std::uint8_t{2}},
      {"filter, failing",
       "filter",
       rect,
       fail("screenshot: X error BadMatch (8) in GetImage"),
       {"display"},
       std::uint8_t{3}},
      {"case matters", "RECT", std::nullopt, display, {"rect", "display"}, std::uint8_t{2}},
      {"other value", "shm", std::nullopt, display, {"rect", "display"}, std::uint8_t{2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv api("QY_CAPTURE_API", c.api);
    // A new grabber for each row starts with an empty call list. Managing it puts it in place of
    // the one from the row before.
    auto grabber = std::make_shared<FakeScreenGrabber>();
    grabber->set_rect(c.rect_answer);
    grabber->set_display(c.display_answer);
    app_.manage<platform::ScreenGrabber>(grabber);
    monitors_->set_whole_frame(whole);

    auto frame = grab_monitor_frame(app_, kSide);
    std::vector<std::string> ways;
    for (const auto& call : grabber->calls()) {
      ways.push_back(call.way);
      // Both ways are asked for the side monitor's rectangle in device pixels, but each has its
      // own time limit.
      EXPECT_EQ(call.rect, (platform::DeviceRect{1920, 0, 1280, 1024}));
      EXPECT_EQ(call.timeout, call.way == "rect" ? kRectTimeout : kDisplayTimeout);
    }
    EXPECT_EQ(ways, c.ways);
    if (auto* grey = std::get_if<std::uint8_t>(&c.outcome)) {
      ASSERT_TRUE(frame) << frame.error();
      EXPECT_EQ(frame->rgba[0], *grey);
    } else {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error(), std::get<std::string>(c.outcome));
    }
  }
}

TEST_F(CaptureTest, ThePointerIsMatchedInPointsOfTheFirstMonitorsScale) {
  monitors_->set_monitors({{1, "hidpi", 0, 0, 1280, 720, 2.0}, {2, "next", 1280, 0, 1280, 720, 2.0}});
  monitors_->set_cursor(2561, 301);  // device pixels
  auto found = cursor_monitor(app_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->monitor.id, 2u);
  EXPECT_EQ(found->scale, 2.0);
  EXPECT_EQ(monitors_->lookups().back(), (std::pair<std::int32_t, std::int32_t>{1281, 151}));  // halves away from zero

  // An unreadable monitor list doesn't fail the lookup: scale 1.0 takes its place and a monitor is
  // still returned.
  monitors_->fail("list", "unreadable");
  EXPECT_EQ(cursor_monitor(app_)->scale, 1.0);
}

// ---------------------------------------------------------------- cutting regions

TEST_F(CaptureTest, RegionsAreClampedCheckedAndScaledToFit) {
  // The region is first clamped to the 3000x2000 frame, then refused if a side is under 8 pixels,
  // and finally shrunk in proportion if it is wider than 1400.
  struct Case {
    std::string name;
    std::uint32_t x, y, w, h;
    std::optional<image::Size> size;  // nullopt: "selection too small"
  };
  // For 1401x300 the height becomes 300 * 1400 / 1401 = 299.8, rounded to 300. From x 2990 only
  // 3000 - 2990 = 10 columns are left. The largest page number is clamped to 2900x100 and scaled
  // to 1400x48, as 100 * 1400 / 2900 = 48.3. Its right edge must not be worked out in 32 bits,
  // where 100 + 4294967295 wraps round to 99.
  const Case cases[] = {
      {"seven wide", 10, 10, 7, 8, std::nullopt},
      {"eight by eight", 10, 10, 8, 8, image::Size{8, 8}},
      {"at the bound", 0, 0, 1400, 300, image::Size{1400, 300}},
      {"one past the bound", 0, 0, 1401, 300, image::Size{1400, 300}},
      {"twice the bound", 0, 0, 2800, 1000, image::Size{1400, 500}},
      {"past the right edge", 2990, 0, 100, 50, image::Size{10, 50}},
      {"past the bottom edge", 0, 1995, 50, 100, std::nullopt},  // 5 rows left
      {"starting beyond the edge", 5000, 0, 100, 100, std::nullopt},
      {"largest page number", 100, 0, 4294967295u, 100, image::Size{1400, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_session(3000, 2000, true);
    auto result = crop_selection(app_, c.x, c.y, c.w, c.h);
    // Locked only after the cut, which has to reach the session itself. The handle ends with each
    // pass, before put_session replaces the session for the next row.
    auto session = state_->capture_session.lock();
    if (!c.size) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "selection too small");
      EXPECT_TRUE((*session)->selecting);  // unchanged
      EXPECT_TRUE((*session)->captures.empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ((*session)->captures.size(), 1u);
    const CroppedCapture& cut = (*session)->captures[0];
    EXPECT_EQ((image::Size{cut.width, cut.height}), *c.size);
    auto png = testing_support::decode_png(testing_support::decode_base64(cut.base64));
    ASSERT_TRUE(png);
    // The size is checked in the decoded picture as well as in the record, since the two could
    // disagree if the numbers were stored before scaling.
    EXPECT_EQ((image::Size{png->width, png->height}), *c.size);
    EXPECT_FALSE((*session)->selecting);
    EXPECT_FALSE((*session)->additive);
  }
}

TEST_F(CaptureTest, AnUnscaledRegionHoldsTheFramesPixels) {
  put_session(640, 480, true);
  // 200x100 lies under the size bound, so nothing is resampled and the pixels must match a direct
  // crop byte for byte, even after the trip through PNG and base64.
  ASSERT_TRUE(crop_selection(app_, 33, 44, 200, 100));
  auto session = state_->capture_session.lock();
  auto png = testing_support::decode_png(testing_support::decode_base64((*session)->captures[0].base64));
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->pixels == image::crop((*session)->frame, 33, 44, 200, 100).pixels);
}

TEST_F(CaptureTest, CroppingWithoutASessionFails) {
  // The region is large enough to pass the size check, so the error can only come from the absent
  // session.
  EXPECT_EQ(crop_selection(app_, 0, 0, 10, 10).error(), "no capture session");
}

TEST_F(CaptureTest, AddContextChecksInOrder) {
  struct Case {
    std::string name;
    std::optional<std::pair<bool, std::size_t>> session;  // selecting, regions
    std::optional<std::string> error;
  };
  // The second row meets both reasons for refusal, and the running selection must be the one
  // reported. The limit is four regions: with four held another capture is refused, with three it
  // may go ahead.
  const Case cases[] = {
      {"no session", std::nullopt, "no capture session"},
      {"selecting with four", std::pair{true, std::size_t{4}}, "capture already in progress"},
      {"four held", std::pair{false, std::size_t{4}}, "maximum captures reached"},
      {"three held", std::pair{false, std::size_t{3}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the session left by the row before has to go first.
    state_->capture_session.lock()->reset();
    if (c.session) put_session(100, 100, c.session->first, c.session->second);
    const std::size_t before = grabs();
    auto result = add_context(app_);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      // A refused request must not have taken a screenshot.
      EXPECT_EQ(grabs(), before);
    } else {
      ASSERT_TRUE(result) << result.error();
      auto session = state_->capture_session.lock();
      EXPECT_TRUE((*session)->additive);
      EXPECT_TRUE((*session)->selecting);
      EXPECT_EQ((*session)->captures.size(), 3u);  // carried over
    }
  }
}

TEST_F(CaptureTest, AnAdditiveCaptureKeepsTheRememberedApplicationAndHint) {
  put_session(100, 100, false, 2);
  *state_->medium_hint.lock() = "email";
  *state_->previous_app_pid.lock() = 5;
  // This hand-over has to survive the additive capture, unlike an ordinary press during a
  // selection, which drops it. The hint and process number set above differ from the fixture's, so
  // overwriting them would show.
  state_->queue_capture_ready(true, {}, {}, 1.0, 2);
  ASSERT_TRUE(add_context(app_));
  EXPECT_EQ(*state_->medium_hint.lock(), std::optional<std::string>("email"));
  EXPECT_EQ(*state_->previous_app_pid.lock(), 5);
  EXPECT_TRUE(state_->pending_capture.lock()->has_value());
}

TEST_F(CaptureTest, RemoveCaptureDropsOneRegionInPlace) {
  EXPECT_EQ(remove_capture(*state_, 0).error(), "no capture session");
  put_session(100, 100, false);
  {
    // The inner block releases the lock before remove_capture is called, which needs the session
    // itself.
    auto session = state_->capture_session.lock();
    (*session)->captures = {{"a", 1, 1}, {"b", 2, 2}, {"c", 3, 3}};
  }
  // With three regions the valid indices are 0 to 2, so 3 is the first one refused.
  EXPECT_EQ(remove_capture(*state_, 3).error(), "capture index out of range");
  ASSERT_TRUE(remove_capture(*state_, 1));
  auto session = state_->capture_session.lock();
  EXPECT_EQ((*session)->captures, (std::vector<CroppedCapture>{{"a", 1, 1}, {"c", 3, 3}}));
}

// ---------------------------------------------------------------- test screenshot

TEST(CaptureAllBlack, ReadsEveryFourthPixelAndIgnoresAlpha) {
  // The value goes into the green byte of the pixel numbered bright_pixel, and the rest of the
  // picture stays black.
  struct Case {
    std::string name;
    std::size_t bright_pixel;  // SIZE_MAX: none
    std::uint8_t value;
    bool expected;
  };
  // The 4x2 picture has eight pixels, of which numbers 0 and 4 are sampled. A value of 255 in
  // pixel 1 is therefore missed, while 200 in pixel 4 is seen. A channel value of 9 still passes
  // as black and 10 doesn't.
  const Case cases[] = {
      {"black", SIZE_MAX, 0, true},      {"nine is still black", 0, 9, true}, {"ten at the first", 0, 10, false},
      {"unsampled pixel", 1, 255, true}, {"fifth pixel", 4, 200, false},
  };
  for (const Case& c : cases) {
    RgbaImage image = testing_support::solid(4, 2, 0, 0, 0);
    // Full alpha everywhere would make every picture count as bright if the check read that byte
    // too.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    if (c.bright_pixel != SIZE_MAX) image.pixels[c.bright_pixel * 4 + 1] = c.value;
    EXPECT_EQ(all_black(image), c.expected) << c.name;
  }
  // With no pixel to sample, nothing speaks against black, so an empty picture counts as black.
  EXPECT_TRUE(all_black(RgbaImage{}));
}

TEST_F(CaptureTest, TestCaptureGivesAThumbnailAndTheBlackVerdict) {
  struct Case {
    std::string name;
    RgbaFrame frame;
    image::Size size;
    bool black;
  };
  // The thumbnail is 320 wide whatever the monitor's size, and its height keeps the proportions:
  // 1080 * 320 / 1920 = 180, and for the small monitor 50 * 320 / 100 = 160.
  const Case cases[] = {
      {"black screen", solid_frame(1920, 1080, 0, 0, 0), {320, 180}, true},
      {"content", solid_frame(1920, 1080, 30, 90, 200), {320, 180}, false},
      {"small monitor is enlarged", solid_frame(100, 50, 0, 0, 0), {320, 160}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grabber_->set_rect(Result<RgbaFrame>(c.frame));
    auto result = test_capture(app_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((image::Size{result->width, result->height}), c.size);
    EXPECT_EQ(result->all_black, c.black);
    auto png = testing_support::decode_png(testing_support::decode_base64(result->base64));
    ASSERT_TRUE(png);
    EXPECT_EQ((image::Size{png->width, png->height}), c.size);
  }
  // Onboarding's probe touches neither the session nor the flag.
  EXPECT_FALSE(state_->capture_session.lock()->has_value());
  EXPECT_FALSE(in_flight());
}

// ---------------------------------------------------------------- compose

TEST_F(CaptureTest, ComposeDropsTheCaptureAndTellsThePopup) {
  // The test starts from a running selection with its overlay shown, a queued hand-over and an
  // open settings window. Compose has to clear away all of these before the popup takes over.
  put_session(100, 100, true);
  state_->queue_capture_ready(false, {}, {}, 1.0, 2);
  app_.add_window("overlay", true);
  app_.fake_window("settings")->set_visible(true);

  ASSERT_TRUE(start_compose(app_));
  EXPECT_FALSE(state_->capture_session.lock()->has_value());
  EXPECT_FALSE(state_->pending_capture.lock()->has_value());
  EXPECT_EQ(*state_->compose_start_count.lock(), 1u);
  EXPECT_EQ(*state_->medium_hint.lock(), std::optional<std::string>("slack"));
  EXPECT_FALSE(overlay()->visible());
  EXPECT_FALSE(app_.fake_window("settings")->visible());
  ASSERT_FALSE(popup_->emitted().empty());
  EXPECT_EQ(popup_->emitted().back().event, "compose-start");
}

TEST_F(CaptureTest, ComposeStillOpensWhenNoMonitorIsFound) {
  // The same failure ends a capture with an error. Compose needs no frame, so it opens the popup
  // regardless.
  monitors_->fail("at_point", "nothing there");
  ASSERT_TRUE(start_compose(app_));
  EXPECT_TRUE(popup_->visible());
  EXPECT_EQ(popup_->emitted().back().event, "compose-start");
}

}  // namespace
}  // namespace quillory::capture
