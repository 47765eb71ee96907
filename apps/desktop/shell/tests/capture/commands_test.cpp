// The capture commands as the overlay and popup pages call them: the frame
// as raw bytes, the reveal, the hand-over of a selection (and of a failed
// one), cancelling, the region list and the popup's one-shot reads.

#include "capture/commands.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "analytics.hpp"
#include "commands.hpp"
#include "tests/capture/fixture.hpp"
#include "tests/support/test_support.hpp"

namespace quillory::commands {
namespace {

using platform::Json;
using testing_support::CaptureTest;

using Captured = testing::CapturedAnswer;

class CaptureCommands : public CaptureTest {
 public:
  Result<platform::Answer> call(const std::string& name, Json args = Json::object(), std::string window = "overlay") {
    auto responder = std::make_shared<Captured>();
    platform::CommandCall c{name, std::move(args), std::move(window), responder};
    EXPECT_TRUE(invoke_handler(app_, c)) << name;
    if (!responder->answer) return fail("no answer");
    return std::move(*responder->answer);
  }
  Result<Json> json(const std::string& name, Json args = Json::object()) {
    auto answer = call(name, std::move(args));
    if (!answer) return fail(answer.error());
    return std::get<Json>(*answer);
  }
  // A capture over the side monitor (1280 x 1024 at x 1920).
  void capture() { ASSERT_EQ(json("start_capture_cmd"), Json(nullptr)); }
};

TEST_F(CaptureCommands, GetFrameAnswersThePngBytes) {
  EXPECT_EQ(call("get_frame").error(), "no capture session");
  capture();
  auto answer = call("get_frame");
  ASSERT_TRUE(answer);
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*answer);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(*bytes, (*state_->capture_session.lock())->frame_png);
}

TEST_F(CaptureCommands, OverlayReadyRevealsTheOverlayOverTheMonitor) {
  EXPECT_EQ(json("overlay_ready").error(), "overlay window missing");  // before the session test
  app_.add_window("overlay");
  EXPECT_EQ(json("overlay_ready").error(), "no capture session");
  capture();
  ASSERT_EQ(json("overlay_ready"), Json(nullptr));
  EXPECT_TRUE(overlay()->visible());
  EXPECT_TRUE(overlay()->focused());
  EXPECT_EQ(overlay()->position().x, 1920);
  EXPECT_EQ(overlay()->size().width, 1280u);

  overlay()->fail("show", "cannot map");
  EXPECT_EQ(json("overlay_ready").error(), "cannot map");
}

// The page's report can arrive after the selection ended (a slow first load):
// it must not put the overlay back over the screen.
TEST_F(CaptureCommands, ALateOverlayReadyLeavesAFinishedSelectionHidden) {
  capture();
  ASSERT_EQ(json("overlay_ready"), Json(nullptr));
  ASSERT_EQ(json("select_region", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}), Json(nullptr));
  ASSERT_FALSE(overlay()->visible());
  EXPECT_EQ(json("overlay_ready").error(), "no selection in progress");
  EXPECT_FALSE(overlay()->visible());

  // Nor after an added region was cancelled, which keeps the session.
  ASSERT_EQ(json("add_context"), Json(nullptr));
  ASSERT_EQ(json("cancel_capture"), Json(nullptr));
  EXPECT_EQ(json("overlay_ready").error(), "no selection in progress");
  EXPECT_FALSE(overlay()->visible());

  // The next capture is revealed as usual, once it runs after the popup hid.
  ASSERT_EQ(json("add_context"), Json(nullptr));
  app_.advance(std::chrono::milliseconds(80));
  EXPECT_EQ(json("overlay_ready"), Json(nullptr));
  EXPECT_TRUE(overlay()->visible());
}

TEST_F(CaptureCommands, ASelectionIsHandedToThePopupInGlobalPixels) {
  capture();
  ASSERT_TRUE(overlay()->show());
  ASSERT_EQ(json("select_region", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}), Json(nullptr));

  EXPECT_FALSE(overlay()->visible());
  ASSERT_FALSE(popup_->emitted().empty());
  EXPECT_EQ(popup_->emitted().back().event, "capture-ready");
  EXPECT_EQ(popup_->emitted().back().payload, Json(nullptr));
  EXPECT_EQ(json("take_capture_ready"), (Json{{"additive", false}}));
  EXPECT_EQ(json("take_capture_ready"), Json(nullptr));
  const auto pending = *state_->pending_capture.lock();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->selection_rect, (PixelRect{1930, 20, 300, 200}));
  EXPECT_EQ(pending->monitor_rect, (PixelRect{1920, 0, 1280, 1024}));
  EXPECT_EQ(pending->monitor_id, 2u);

  auto captures = json("get_captures");
  ASSERT_TRUE(captures);
  ASSERT_EQ(captures->size(), 1u);
  EXPECT_EQ((*captures)[0]["width"], 300);
  EXPECT_EQ((*captures)[0]["height"], 200);
  EXPECT_TRUE((*captures)[0]["base64"].is_string());
}

TEST_F(CaptureCommands, PageNumbersPastTheRangeSaturate) {
  capture();
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  ASSERT_EQ(json("select_region", {{"x", 1000}, {"y", 0}, {"width", kMax}, {"height", 50}}), Json(nullptr));
  // The region is cut at the frame's edge; the rectangle keeps what was sent, saturated.
  EXPECT_EQ((*state_->capture_session.lock())->captures.back().width, 280u);
  const auto pending = *state_->pending_capture.lock();
  EXPECT_EQ(pending->selection_rect, (PixelRect{2920, 0, std::numeric_limits<std::int32_t>::max(), 50}));

  capture();
  ASSERT_EQ(json("select_region", {{"x", kMax}, {"y", kMax}, {"width", kMax}, {"height", kMax}}).error(),
            "selection too small");
}

TEST_F(CaptureCommands, BadArgumentsChangeNothing) {
  capture();
  ASSERT_TRUE(overlay()->show());
  for (const Json& args :
       {Json{{"x", -1}, {"y", 0}, {"width", 10}, {"height", 10}},
        Json{{"x", 0}, {"y", 0}, {"width", 10.5}, {"height", 10}}, Json{{"x", 0}, {"y", 0}, {"width", 10}}}) {
    EXPECT_FALSE(json("select_region", args)) << args.dump();
  }
  EXPECT_TRUE(overlay()->visible());
  EXPECT_TRUE((*state_->capture_session.lock())->selecting);
  EXPECT_FALSE(json("remove_capture", {{"index", -1}}));
}

TEST_F(CaptureCommands, AFailedDeliveryClearsTheHandOverButKeepsTheRegion) {
  capture();
  popup_->fail("emit", "popup page gone");
  EXPECT_EQ(json("select_region", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}).error(), "popup page gone");
  EXPECT_FALSE(state_->pending_capture.lock()->has_value());
  auto session = state_->capture_session.lock();
  EXPECT_EQ((*session)->captures.size(), 1u);
  EXPECT_FALSE((*session)->selecting);
}

// The usage events a capture hands to the analytics client.
class RecordedEvents final : public analytics::Client {
 public:
  Status track(std::string_view name, std::optional<Json> properties) override {
    if (name != "capture_started") events.push_back(Json{{"name", name}, {"props", properties.value_or(Json())}});
    return {};
  }
  std::vector<Json> events;
};

// capture_selected is recorded once the popup has the hand-over, with the
// capture's additive flag and the number of regions it now holds.
TEST_F(CaptureCommands, ASelectionIsRecordedOnlyOnceThePopupHasIt) {
  testing_support::ScopedEnv key("QY_TEST_ANALYTICS_KEY", "A-EU-0123456789");
  testing_support::ScopedEnv host("QY_TEST_ANALYTICS_HOST", "http://127.0.0.1:9");
  auto recorded = std::make_shared<RecordedEvents>();
  app_.manage<analytics::Client>(recorded);
  const Json region{{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}};

  capture();
  popup_->fail("emit", "popup page gone");
  ASSERT_FALSE(json("select_region", region));
  EXPECT_TRUE(recorded->events.empty()) << recorded->events[0].dump();

  popup_->clear_failure("emit");
  capture();
  ASSERT_EQ(json("select_region", region), Json(nullptr));
  ASSERT_EQ(json("add_context"), Json(nullptr));
  ASSERT_EQ(json("select_region", region), Json(nullptr));
  EXPECT_EQ(
      recorded->events,
      (std::vector<Json>{Json{{"name", "capture_selected"}, {"props", {{"additive", "false"}, {"capture_count", 1}}}},
                         Json{{"name", "capture_selected"}, {"props", {{"additive", "true"}, {"capture_count", 2}}}}}));
}

TEST_F(CaptureCommands, CancellingKeepsOnlyAnAdditiveCapturesRegions) {
  EXPECT_EQ(json("cancel_capture"), Json(nullptr));  // nothing to cancel
  capture();
  ASSERT_EQ(json("select_region", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}), Json(nullptr));
  ASSERT_EQ(json("add_context"), Json(nullptr));
  EXPECT_EQ(json("add_context").error(), "capture already in progress");
  ASSERT_EQ(json("cancel_capture"), Json(nullptr));
  EXPECT_EQ(json("get_captures")->size(), 1u);  // the earlier region stays
  EXPECT_TRUE(popup_->visible());               // and the popup comes back

  capture();
  ASSERT_EQ(json("cancel_capture"), Json(nullptr));
  EXPECT_EQ(json("get_captures").error(), "no captures");
}

// The overlay's page went with its web process: the selection it waited for
// will never come, and must not make the next capture press look like a
// press during a selection.
TEST_F(CaptureCommands, ALostOverlayPageEndsTheSelectionAndKeepsEarlierRegions) {
  capture();
  ASSERT_TRUE(overlay()->show());
  abandon_selection(app_);
  EXPECT_FALSE(overlay()->visible());
  EXPECT_FALSE(state_->capture_session.lock()->has_value());

  capture();
  ASSERT_EQ(json("select_region", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}), Json(nullptr));
  ASSERT_EQ(json("add_context"), Json(nullptr));
  abandon_selection(app_);
  EXPECT_FALSE((*state_->capture_session.lock())->selecting);
  EXPECT_EQ(json("get_captures")->size(), 1u);
  ASSERT_EQ(json("add_context"), Json(nullptr));  // not "capture already in progress"
}

TEST_F(CaptureCommands, ComposeStartsAndTheHintAreReadAsThePopupNeedsThem) {
  EXPECT_EQ(json("take_compose_start"), Json(false));
  EXPECT_EQ(json("get_medium_hint"), Json(nullptr));
  ASSERT_EQ(json("start_compose_cmd"), Json(nullptr));
  EXPECT_EQ(json("take_compose_start"), Json(true));
  EXPECT_EQ(json("take_compose_start"), Json(false));
  EXPECT_EQ(json("get_medium_hint"), Json("slack"));
  EXPECT_EQ(json("get_medium_hint"), Json("slack"));
}

TEST_F(CaptureCommands, TestCaptureAnswersTheThumbnailRecord) {
  auto result = json("test_capture");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["width"], 320);
  EXPECT_EQ((*result)["height"], 256);
  EXPECT_EQ((*result)["allBlack"], false);
  EXPECT_TRUE((*result)["base64"].is_string());
  EXPECT_EQ(result->size(), 4u);
}

TEST_F(CaptureCommands, RemoveCaptureTakesItsIndex) {
  capture();
  ASSERT_EQ(json("select_region", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}), Json(nullptr));
  EXPECT_EQ(json("remove_capture", {{"index", 1}}).error(), "capture index out of range");
  ASSERT_EQ(json("remove_capture", {{"index", 0}}), Json(nullptr));
  EXPECT_EQ(json("get_captures").error(), "no captures");
}

}  // namespace
}  // namespace quillory::commands
