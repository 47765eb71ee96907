// The two direct screenshot ways against private X servers: the pixels
// come back exactly (depth 24 and depth 16), rectangles off the screen are
// clipped in place, the kept connection follows a repainted or resized
// screen, a server without MIT-SHM (or one that refuses our segments) makes
// the shared-memory way unavailable, a server that does not answer makes
// both ways time out without piling up threads, and no shared-memory
// segment outlives a grab.

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include "platform/linux/x11.hpp"
// clang-format on

#include "platform/linux/x11_screenshot.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "capture/image.hpp"
#include "tests/support/png.hpp"
#include "tests/support/xvfb.hpp"

namespace quillory::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::Xvfb;

constexpr auto kGenerous = 10s;  // a loaded machine is slow; never a speed test

std::unique_ptr<Xvfb> start(std::vector<std::string> args) {
  auto server = std::make_unique<Xvfb>(std::move(args));
  return server->display().empty() ? nullptr : std::move(server);
}

RgbaImage as_image(const RgbaFrame& frame) { return {frame.width, frame.height, frame.rgba}; }

// Colours whose every channel survives 5- and 6-bit storage unchanged.
RgbaImage sixteen_bit_safe(std::uint32_t width, std::uint32_t height) {
  static constexpr std::uint8_t kLevels[] = {0x00, 0xff, 0x84, 0x42, 0xc6};
  static constexpr std::uint8_t kGreen[] = {0x00, 0xff, 0x82, 0x41, 0xc3};
  RgbaImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      image.pixels.insert(image.pixels.end(),
                          {kLevels[(x / 7) % 5], kGreen[(y / 5) % 5], kLevels[(x + y) % 5], std::uint8_t{255}});
  return image;
}

void expect_same(const RgbaImage& got, const RgbaImage& want) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  for (std::size_t i = 0; i < want.pixels.size(); ++i)
    ASSERT_EQ(got.pixels[i], want.pixels[i]) << "pixel " << i / 4 << " channel " << i % 4;
}

TEST(X11Screenshot, BothWaysReturnTheScreenExactly) {
  struct Case {
    std::string name;
    std::string screen;
    RgbaImage picture;
  };
  const Case cases[] = {
      {"depth 24", "640x480x24", testing_support::screen_like(640, 480)},
      {"depth 16", "320x200x16", sixteen_bit_safe(320, 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start({"-screen", "0", c.screen});
    if (!server) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(testing_support::paint_root(server->display(), c.picture));
    auto grabber = make_x11_screen_grabber(server->display());
    const DeviceRect whole{0, 0, c.picture.width, c.picture.height};

    auto shared = grabber->grab_rect(whole, kGenerous);
    ASSERT_TRUE(shared.has_value()) << "MIT-SHM reported missing";
    ASSERT_TRUE(*shared) << shared->error();
    expect_same(as_image(**shared), c.picture);

    auto plain = grabber->grab_display(whole, kGenerous);
    ASSERT_TRUE(plain) << plain.error();
    expect_same(as_image(*plain), c.picture);

    // A monitor inside the screen gives just its part.
    auto part = grabber->grab_rect({40, 30, 100, 60}, kGenerous);
    ASSERT_TRUE(part && *part);
    expect_same(as_image(**part), image::crop(c.picture, 40, 30, 100, 60));
  }
}

TEST(X11Screenshot, RectanglesPartlyOffTheScreenKeepTheirSizeAndPlace) {
  auto server = start({"-screen", "0", "640x480x24"});
  if (!server) GTEST_SKIP() << "Xvfb could not be started";
  const RgbaImage picture = testing_support::screen_like(640, 480, 5);
  ASSERT_TRUE(testing_support::paint_root(server->display(), picture));
  auto grabber = make_x11_screen_grabber(server->display());

  auto shared = grabber->grab_rect({600, 440, 100, 60}, kGenerous);
  auto plain = grabber->grab_display({600, 440, 100, 60}, kGenerous);
  ASSERT_TRUE(shared && *shared) << (shared ? shared->error() : "unavailable");
  ASSERT_TRUE(plain) << plain.error();
  for (const RgbaFrame* frame : {&**shared, &*plain}) {
    ASSERT_EQ(frame->width, 100u);
    ASSERT_EQ(frame->height, 60u);
    for (std::uint32_t y = 0; y < 60; ++y)
      for (std::uint32_t x = 0; x < 100; ++x) {
        const std::uint8_t* got = frame->rgba.data() + (y * 100 + x) * 4;
        if (x < 40 && y < 40) {
          const std::uint8_t* want = picture.pixels.data() + ((440 + y) * 640 + 600 + x) * 4;
          ASSERT_TRUE(std::equal(got, got + 4, want)) << x << "," << y;
        } else {
          ASSERT_TRUE(got[0] == 0 && got[1] == 0 && got[2] == 0 && got[3] == 255) << x << "," << y;
        }
      }
  }

  auto outside = grabber->grab_display({700, 0, 100, 100}, kGenerous);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "the rectangle 100x100 at (700, 0) lies outside the screen (640x480)");
}

TEST(X11Screenshot, WithoutSharedMemoryTheRectangleWayIsUnavailable) {
  auto server = start({"-screen", "0", "320x240x24", "-extension", "MIT-SHM"});
  if (!server) GTEST_SKIP() << "Xvfb could not be started";
  auto grabber = make_x11_screen_grabber(server->display());
  EXPECT_FALSE(grabber->grab_rect({0, 0, 320, 240}, kGenerous).has_value());
  auto plain = grabber->grab_display({0, 0, 320, 240}, kGenerous);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->rgba.size(), 320u * 240 * 4);
}

// Threads and sockets of this process now.
std::pair<int, int> threads_and_sockets() {
  namespace fs = std::filesystem;
  int threads = 0, sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) (void)entry, ++threads;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with("socket:")) ++sockets;
  }
  return {threads, sockets};
}

TEST(X11Screenshot, GrabsReuseOneSegmentAndAnUnansweringServerTimesOut) {
  auto server = start({"-screen", "0", "320x240x24"});
  if (!server) GTEST_SKIP() << "Xvfb could not be started";
  const int before = testing_support::own_shm_segments();
  const int threads = threads_and_sockets().first;
  {
    auto grabber = make_x11_screen_grabber(server->display());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(grabber->grab_rect({0, 0, 320, 240}, kGenerous).value());
    // One connection and one segment serve every grab; a smaller one fits in it.
    ASSERT_TRUE(grabber->grab_rect({10, 10, 100, 50}, kGenerous).value());
    EXPECT_EQ(testing_support::own_shm_segments(), before + 1);
    const std::vector<long> kept = testing_support::mapped_shm_segments();
    ASSERT_EQ(kept.size(), 1u);

    // While another client holds the server, nobody else is answered.
    xcb_connection_t* holder = xcb_connect(server->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(holder));
    xcb_grab_server(holder);
    free(xcb_get_input_focus_reply(holder, xcb_get_input_focus(holder), nullptr));

    auto shared = grabber->grab_rect({0, 0, 320, 240}, 200ms);
    ASSERT_TRUE(shared.has_value());
    ASSERT_FALSE(*shared);
    EXPECT_EQ(shared->error(), "XShm (rect) timed out");
    // The abandoned grab still holds the kept connection: this one opens its own.
    auto plain = grabber->grab_display({0, 0, 320, 240}, 200ms);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "XGetImage timed out");

    xcb_ungrab_server(holder);
    xcb_disconnect(holder);
    // The abandoned grabs finish on their own threads; of the links they
    // hold, one is kept and the other closed.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (testing_support::own_shm_segments() > before + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_LE(testing_support::own_shm_segments(), before + 1);

    // The next screenshot is not disturbed by the late ones.
    auto next = grabber->grab_rect({0, 0, 320, 240}, kGenerous);
    ASSERT_TRUE(next && *next);
    // Once every grab thread is done, whichever order they finished in, the
    // link kept is the one with the segment from before the stall: the
    // captures after it do not pay for a new one.
    const auto finished = std::chrono::steady_clock::now() + 20s;
    while (threads_and_sockets().first > threads && std::chrono::steady_clock::now() < finished)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(testing_support::mapped_shm_segments(), kept);
    // A dropped link's segment goes only once the server has seen that
    // connection close, which it does in its own time.
    const auto settled = std::chrono::steady_clock::now() + 20s;
    while (testing_support::own_shm_segments() > before + 1 && std::chrono::steady_clock::now() < settled)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(testing_support::own_shm_segments(), before + 1);
  }
  // Gone with the grabber once no grab holds it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (testing_support::own_shm_segments() != before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(testing_support::own_shm_segments(), before);
}

TEST(X11Screenshot, ARecycledFrameIsWrittenOverAndTheSegmentOutlivesARelease) {
  auto server = start({"-screen", "0", "320x240x24"});
  if (!server) GTEST_SKIP() << "Xvfb could not be started";
  const int before = testing_support::own_shm_segments();
  auto grabber = make_x11_screen_grabber(server->display());
  const DeviceRect whole{0, 0, 320, 240};
  const RgbaImage first = testing_support::screen_like(320, 240);
  RgbaImage second = first;
  std::reverse(second.pixels.begin(), second.pixels.end());
  for (std::size_t i = 3; i < second.pixels.size(); i += 4) std::swap(second.pixels[i], second.pixels[i - 3]);

  for (auto grab : {+[](ScreenGrabber&g, DeviceRect r) { return *g.grab_rect(r, kGenerous); },
                    +[](ScreenGrabber&g, DeviceRect r) { return g.grab_display(r, kGenerous); }}) {
    ASSERT_TRUE(testing_support::paint_root(server->display(), first));
    auto kept = grab(*grabber, whole);
    ASSERT_TRUE(kept) << kept.error();
    expect_same(as_image(*kept), first);
    const std::uint8_t* buffer = kept->rgba.data();
    grabber->recycle(std::move(kept->rgba));

    // The next frame lands in the buffer handed back, every byte of it new.
    ASSERT_TRUE(testing_support::paint_root(server->display(), second));
    auto next = grab(*grabber, whole);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->rgba.data(), buffer);
    expect_same(as_image(*next), second);
    // A buffer too small for the frame is not used.
    grabber->recycle(std::vector<std::uint8_t>(16));
    auto larger = grab(*grabber, whole);
    ASSERT_TRUE(larger);
    expect_same(as_image(*larger), second);
  }

  // Released, the spare goes; the segment stays for the next grab.
  EXPECT_EQ(testing_support::own_shm_segments(), before + 1);
  grabber->release_buffers();
  auto again = grabber->grab_rect(whole, kGenerous);
  ASSERT_TRUE(again && *again);
  expect_same(as_image(**again), second);
  EXPECT_EQ(testing_support::own_shm_segments(), before + 1);
}

// Sets the root window's size as a monitor change does: the one output is
// switched off first, since Xvfb's output cannot take another mode.
bool resize_screen(const std::string& display, int width, int height) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const ::Window root = DefaultRootWindow(d);
  XRRScreenResources* resources = XRRGetScreenResources(d, root);
  bool ok = resources && resources->ncrtc > 0 &&
            XRRSetCrtcConfig(d, resources, resources->crtcs[0], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0) == 0;
  if (resources) XRRFreeScreenResources(resources);
  if (ok) XRRSetScreenSize(d, root, width, height, width / 4, height / 4);
  XWindowAttributes attributes{};
  ok = ok && XGetWindowAttributes(d, root, &attributes) && attributes.width == width && attributes.height == height;
  XCloseDisplay(d);
  return ok;
}

TEST(X11Screenshot, TheKeptConnectionFollowsARepaintedOrResizedScreen) {
  auto server = start({"-screen", "0", "800x600x24"});
  if (!server) GTEST_SKIP() << "Xvfb could not be started";
  if (!resize_screen(server->display(), 640, 480)) GTEST_SKIP() << "the screen cannot be resized";
  auto grabber = make_x11_screen_grabber(server->display());

  // Each step paints the screen afresh and grabs it through both ways on
  // the one kept connection; the shared-memory way must answer every time.
  struct Step {
    std::string name;
    int width, height;  // the screen's size for this step
    DeviceRect rect;
  };
  const Step steps[] = {
      {"a small grab first", 640, 480, {10, 20, 100, 50}},       {"then the whole screen", 640, 480, {0, 0, 640, 480}},
      {"the same screen repainted", 640, 480, {0, 0, 640, 480}}, {"the screen grown", 800, 600, {0, 0, 800, 600}},
      {"the screen shrunk", 640, 480, {600, 440, 100, 60}},
  };
  std::uint32_t seed = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(resize_screen(server->display(), step.width, step.height));
    const auto width = static_cast<std::uint32_t>(step.width), height = static_cast<std::uint32_t>(step.height);
    const RgbaImage picture = testing_support::screen_like(width, height, ++seed);
    ASSERT_TRUE(testing_support::paint_root(server->display(), picture));
    // What lies off the screen comes back black.
    RgbaImage want{step.rect.width, step.rect.height, {}};
    for (std::uint32_t y = 0; y < step.rect.height; ++y)
      for (std::uint32_t x = 0; x < step.rect.width; ++x) {
        const std::uint32_t sx = static_cast<std::uint32_t>(step.rect.x) + x;
        const std::uint32_t sy = static_cast<std::uint32_t>(step.rect.y) + y;
        if (sx < width && sy < height) {
          const std::uint8_t* p = picture.pixels.data() + (std::size_t{sy} * width + sx) * 4;
          want.pixels.insert(want.pixels.end(), p, p + 4);
        } else {
          want.pixels.insert(want.pixels.end(), {0, 0, 0, 255});
        }
      }

    auto shared = grabber->grab_rect(step.rect, kGenerous);
    ASSERT_TRUE(shared.has_value()) << "the shared-memory way was reported unavailable";
    ASSERT_TRUE(*shared) << shared->error();
    expect_same(as_image(**shared), want);
    auto plain = grabber->grab_display(step.rect, kGenerous);
    ASSERT_TRUE(plain) << plain.error();
    expect_same(as_image(*plain), want);
  }
}

TEST(X11Screenshot, ARefusedSharedMemoryAttachIsRememberedForTheConnection) {
  // A server in another IPC namespace (a container, say) cannot see our
  // segments: it offers MIT-SHM but refuses every attach.
  auto server = std::make_unique<Xvfb>(std::vector<std::string>{"-screen", "0", "320x240x24"},
                                       std::vector<std::string>{"unshare", "--ipc"});
  if (server->display().empty()) GTEST_SKIP() << "Xvfb could not be started in an IPC namespace of its own";
  const RgbaImage picture = testing_support::screen_like(320, 240, 3);
  ASSERT_TRUE(testing_support::paint_root(server->display(), picture));
  auto grabber = make_x11_screen_grabber(server->display());

  auto first = grabber->grab_rect({0, 0, 320, 240}, kGenerous);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first);
  EXPECT_NE(first->error().find("ShmAttach"), std::string::npos) << first->error();
  // From then on the way is unavailable (a Debug line, no Warn, no new
  // segment) and the plain way takes every grab.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(grabber->grab_rect({0, 0, 320, 240}, kGenerous).has_value()) << "grab " << i;
    auto plain = grabber->grab_display({0, 0, 320, 240}, kGenerous);
    ASSERT_TRUE(plain) << plain.error();
    expect_same(as_image(*plain), picture);
  }
}

TEST(X11Screenshot, AStalledServerHoldsAtMostOneGrabOfEachWay) {
  auto server = start({"-screen", "0", "320x240x24"});
  if (!server) GTEST_SKIP() << "Xvfb could not be started";
  auto grabber = make_x11_screen_grabber(server->display());
  ASSERT_TRUE(grabber->grab_rect({0, 0, 320, 240}, kGenerous).value());
  const auto [threads, sockets] = threads_and_sockets();

  xcb_connection_t* holder = xcb_connect(server->display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(holder));
  xcb_grab_server(holder);
  free(xcb_get_input_focus_reply(holder, xcb_get_input_focus(holder), nullptr));
  // Captures while the server stalls: each tries both ways and times out.
  for (int capture = 0; capture < 4; ++capture) {
    auto shared = grabber->grab_rect({0, 0, 320, 240}, 100ms);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(shared->error(), "XShm (rect) timed out");
    auto plain = grabber->grab_display({0, 0, 320, 240}, 100ms);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "XGetImage timed out");
  }
  // One blocked grab of each way, each on its connection (the holder's is one more socket).
  const auto [stalled_threads, stalled_sockets] = threads_and_sockets();
  EXPECT_LE(stalled_threads, threads + 2);
  EXPECT_LE(stalled_sockets, sockets + 1 + 2);

  xcb_ungrab_server(holder);
  xcb_disconnect(holder);
  auto next = grabber->grab_rect({0, 0, 320, 240}, kGenerous);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(*next) << next->error();
  auto plain = grabber->grab_display({0, 0, 320, 240}, kGenerous);
  EXPECT_TRUE(plain) << plain.error();
}

TEST(X11Screenshot, AMissingDisplayIsAnError) {
  auto grabber = make_x11_screen_grabber(":9999");
  auto plain = grabber->grab_display({0, 0, 10, 10}, kGenerous);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "screenshot: cannot open display \":9999\"");
}

}  // namespace
}  // namespace quillory::platform
