// Figures of the capture path at three screen sizes with screen-like content
// (flat panels, lines of text, a photo patch), each the median of a number of
// runs: the three screenshot ways on a private Xvfb, the pixel conversion,
// the frame's PNG with either deflater, a full-frame region cut to 1400
// pixels wide (resize, PNG, Base64) next to ImageMagick doing the same, and
// the whole capture from the press to "capture-start".
//
// Usage: capture_bench [runs]   (default 20)

#include <gdk/gdk.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "capture/image.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/foreground.hpp"
#include "platform/linux/x11_monitors.hpp"
#include "platform/linux/x11_pixels.hpp"
#include "platform/linux/x11_screenshot.hpp"
#include "platform/log.hpp"
#include "state.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using namespace quillory;
using Clock = std::chrono::steady_clock;

double median_ms(int runs, const std::function<void()>& step, const std::function<void()>& prepare = {}) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    const auto start = Clock::now();
    step();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void row(const char* what, double ms, const std::string& note = "") {
  std::printf("  %-38s %9.1f ms  %s\n", what, ms, note.c_str());
}

// A desktop: a dark sidebar, a title bar, lines of dark glyph-like strokes
// on a light page, buttons, and a noisy photograph in one corner.
RgbaImage screen_content(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      std::uint32_t r = 246, g = 246, b = 248;
      if (y < h / 30) r = 222, g = 222, b = 226;                                           // title bar
      if (x < w / 6) r = 38, g = 42, b = 54;                                               // sidebar
      if (x < w / 6 && (y / 28) % 3 == 0 && x > 16 && x < w / 7) r = 90, g = 96, b = 120;  // sidebar items
      const std::uint32_t line = y % 22, column = x % 9;
      if (x > w / 5 && x < w * 3 / 5 && y > h / 20 && line > 5 && line < 17 && column < 6 &&
          ((x / 9 * 2654435761u + y / 22 * 40503u) >> 28) < 13 && ((column + line) % 3) != 0)
        r = g = b = 30;  // text
      if (x > w * 2 / 3 && x < w * 2 / 3 + w / 12 && y > h * 5 / 6 && y < h * 5 / 6 + h / 30)
        r = 40, g = 110, b = 230;                         // button
      if (x > w * 2 / 3 && y > h / 8 && y < h * 3 / 5) {  // photo
        r = (x * 3 + y) / 7 % 256 + noise() / 8;
        g = (x + y * 2) / 5 % 256 + noise() / 8;
        b = ((x ^ y) & 255) / 2 + noise() / 8;
      }
      p[0] = static_cast<std::uint8_t>(std::min(r, 255u));
      p[1] = static_cast<std::uint8_t>(std::min(g, 255u));
      p[2] = static_cast<std::uint8_t>(std::min(b, 255u));
      p[3] = 255;
    }
  }
  return img;
}

// The same picture as a 24-bit server stores it (B, G, R, X).
std::vector<std::uint8_t> as_bgrx(const RgbaImage& img) {
  std::vector<std::uint8_t> out(img.pixels.size());
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = img.pixels[i + 2];
    out[i + 1] = img.pixels[i + 1];
    out[i + 2] = img.pixels[i];
    out[i + 3] = 0;
  }
  return out;
}

class BenchForeground final : public platform::Foreground {
 public:
  std::optional<platform::TopLevelWindow> frontmost() override { return std::nullopt; }
  bool activate(const platform::TopLevelWindow&) override { return false; }
  Result<bool> paste_into(const platform::TopLevelWindow&, platform::PasteChord) override { return false; }
  void follow_primary(bool) override {}
  Status offer_clipboard_as_primary() override { return {}; }
  bool key_synthesis_available() override { return false; }
  bool screen_readable() override { return true; }
};

void bench_size(std::uint32_t w, std::uint32_t h, int runs) {
  std::printf("\n%ux%u (median of %d runs)\n", w, h, runs);
  const RgbaImage content = screen_content(w, h);

  // ---- pure steps
  const std::vector<std::uint8_t> bgrx = as_bgrx(content);
  const platform::x11::PixelLayout layout{w, h, w * 4, 32, false, 0xff0000, 0xff00, 0xff};
  row("conversion (BGRX to RGBA)", median_ms(runs, [&] { (void)platform::x11::convert(bgrx, layout); }));

  for (auto [name, deflater] : {std::pair{"frame PNG, libdeflate", image::Deflater::Libdeflate},
                                std::pair{"frame PNG, parallel zlib", image::Deflater::ParallelZlib},
                                std::pair{"frame PNG, parallel ISA-L", image::Deflater::ParallelIsal}}) {
    std::size_t size = 0;
    const double ms = median_ms(runs, [&] { size = image::encode_png(content, deflater)->size(); });
    row(name, ms, std::to_string(size / 1024) + " KB");
  }

  const image::Size fit = image::fit_within(w, h, capture::kMaxRegionSide);
  std::size_t b64 = 0;
  const double crop_ms = median_ms(runs, [&] {
    const RgbaImage region = image::resize(content, {0, 0, w, h}, fit.width, fit.height, image::Filter::Lanczos3);
    b64 = image::base64(*image::encode_png(region)).size();
  });
  row("full-frame region to 1400 wide", crop_ms,
      std::to_string(fit.width) + "x" + std::to_string(fit.height) + ", " + std::to_string(b64 / 1024) + " KB Base64");

  // ImageMagick on the same pixels: read, Lanczos to the same size, fast PNG.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qy-capture-bench";
  std::filesystem::create_directories(dir);
  {
    std::ofstream raw(dir / "frame.rgba", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(content.pixels.data()),
              static_cast<std::streamsize>(content.pixels.size()));
  }
  const std::string command = "/usr/bin/convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                              " -depth 8 rgba:" + (dir / "frame.rgba").string() + " -filter Lanczos -resize " +
                              std::to_string(fit.width) + "x" + std::to_string(fit.height) +
                              "! -define png:compression-level=1 png:" + (dir / "region.png").string();
  bool magick_ok = true;
  const double magick_ms = median_ms(runs, [&] { magick_ok = magick_ok && std::system(command.c_str()) == 0; });
  if (magick_ok)
    row("ImageMagick convert, same work", magick_ms,
        "region path is " + std::to_string(magick_ms / crop_ms).substr(0, 4) + "x faster");
  else
    row("ImageMagick convert, same work", 0, "(convert failed or missing)");
  std::filesystem::remove_all(dir);

  // ---- on an X server
  testing_support::Xvfb server({"-screen", "0", std::to_string(w) + "x" + std::to_string(h) + "x24"});
  if (server.display().empty()) {
    std::printf("  (no Xvfb: screenshot figures skipped)\n");
    return;
  }
  if (!testing_support::paint_root(server.display(), content)) {
    std::printf("  (could not paint the screen)\n");
    return;
  }
  auto grabber = platform::make_x11_screen_grabber(server.display());
  const platform::DeviceRect whole{0, 0, w, h};
  row("grab rect (XShm, with conversion)",
      median_ms(runs, [&] { (void)grabber->grab_rect(whole, std::chrono::seconds(10)); }));
  row("grab filter (GetImage, with conversion)",
      median_ms(runs, [&] { (void)grabber->grab_display(whole, std::chrono::seconds(10)); }));

  // GDK without a default display of its own: each size opens its server's.
  static const bool gdk_ready = [] {
    unsetenv("DISPLAY");
    gdk_set_allowed_backends("x11");
    (void)gdk_init_check(nullptr, nullptr);
    return true;
  }();
  GdkDisplay* display = gdk_ready ? gdk_display_open(server.display().c_str()) : nullptr;
  if (!display) {
    std::printf("  (GDK could not open the display)\n");
    return;
  }
  gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
  auto monitors = platform::make_x11_monitors();
  const platform::MonitorInfo monitor = monitors->list().value().front();
  row("grab whole monitor (GDK)", median_ms(runs, [&] { (void)monitors->capture_whole(monitor); }));

  // The press up to "capture-start" with the real screenshot and monitors;
  // only the windows are stand-ins.
  {
    platform::fake::FakeApp app;
    auto state = std::make_shared<AppState>();
    app.manage(state);
    app.manage<platform::Monitors>(monitors);
    app.manage<platform::ScreenGrabber>(grabber);
    app.manage<platform::Foreground>(std::make_shared<BenchForeground>());
    app.manage(std::make_shared<capture::CaptureBuffers>());
    app.add_window("popup");
    bool ok = true;
    // As captures that follow each other meet it: the buffers of the one before are kept.
    const double ms = median_ms(runs, [&] { ok = ok && capture::begin_capture(app, false, false).has_value(); });
    row("press to capture-start", ms, ok ? "" : "(a capture failed)");
    // As the first capture after a pause meets it: everything kept was let go.
    const double cold_ms = median_ms(
        runs, [&] { ok = ok && capture::begin_capture(app, false, false).has_value(); },
        [&] { capture::release_buffers(app); });
    row("press to capture-start, after a pause", cold_ms, ok ? "" : "(a capture failed)");
  }
  gdk_display_close(display);
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own allocator setting: frame-sized blocks are mapped
  // afresh for every capture and returned when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::printf("capture bench, %u hardware threads\n", std::thread::hardware_concurrency());
  // QY_DEBUG=1 prints the capture's own step timings between the figures.
  if (log::debug_env()) {
    log::Config config;
    config.directory = std::filesystem::temp_directory_path() / "quillory-capture-bench";
    config.debug = true;
    (void)log::init(config);
  }
  for (auto [w, h] : {std::pair{1920u, 1080u}, std::pair{2880u, 1800u}, std::pair{3840u, 2160u}})
    bench_size(w, h, runs);
  return 0;
}
