#include "platform/linux/x11_monitors.hpp"

#include <fmt/format.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/linux/gobject_ptr.hpp"
#include "platform/linux/x11.hpp"
#include "platform/linux/x11_pixels.hpp"

namespace quillory::platform {

namespace {

using linux_impl::adopt;

Result<GdkDisplay*> display() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return fail("no display is open");
  if (!GDK_IS_X11_DISPLAY(d)) return fail("the display is not an X11 display");
  return d;
}

// The RandR output names the monitor while it is connected; a monitor
// defined without one (xrandr --setmonitor ... none) is named by its
// geometry instead, which is just as stable while it exists.
std::uint32_t monitor_id(GdkMonitor* monitor, const GdkRectangle& geometry) {
  if (const XID output = gdk_x11_monitor_get_output(monitor); output != 0) return static_cast<std::uint32_t>(output);
  std::uint32_t hash = 2166136261u;
  for (int v : {geometry.x, geometry.y, geometry.width, geometry.height}) {
    hash ^= static_cast<std::uint32_t>(v);
    hash *= 16777619u;
  }
  return 0x80000000u | (hash & 0x7fffffffu);
}

MonitorInfo describe(GdkMonitor* monitor) {
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  MonitorInfo info;
  info.id = monitor_id(monitor, g);
  const char* model = gdk_monitor_get_model(monitor);
  info.name = model ? model : "";
  info.x = g.x;
  info.y = g.y;
  info.width = g.width;
  info.height = g.height;
  info.scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return info;
}

std::int32_t to_device(double points, double scale) {
  const double v = std::round(points * scale);
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

std::uint32_t to_device_size(double points, double scale) {
  const double v = std::round(points * scale);
  if (std::isnan(v) || v < 0) return 0;
  return static_cast<std::uint32_t>(std::min(v, 4294967295.0));
}

class X11Monitors final : public Monitors {
 public:
  Result<std::vector<MonitorInfo>> list() override {
    auto d = display();
    if (!d) return fail(d.error());
    std::vector<MonitorInfo> monitors;
    GdkMonitor* primary = gdk_display_get_primary_monitor(*d);
    if (primary) monitors.push_back(describe(primary));
    const int count = gdk_display_get_n_monitors(*d);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(*d, i);
      if (monitor && monitor != primary) monitors.push_back(describe(monitor));
    }
    if (monitors.empty()) return fail("the display reports no monitors");
    return monitors;
  }

  Result<MonitorInfo> at_point(std::int32_t x, std::int32_t y) override {
    auto d = display();
    if (!d) return fail(d.error());
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(*d, x, y);
    if (!monitor) return fail(fmt::format("no monitor near ({}, {})", x, y));
    return describe(monitor);
  }

  Result<std::pair<std::int32_t, std::int32_t>> cursor_position() override {
    auto d = display();
    if (!d) return fail(d.error());
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(*d);
    ::Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    gdk_x11_display_error_trap_push(*d);
    const int same_screen = XQueryPointer(xdisplay, DefaultRootWindow(xdisplay), &root_return, &child, &root_x, &root_y,
                                          &win_x, &win_y, &mask);
    if (const int code = gdk_x11_display_error_trap_pop(*d); code != 0)
      return fail(fmt::format("XQueryPointer failed with X error {}", code));
    if (!same_screen) return fail("the pointer is on another screen");
    return std::pair{static_cast<std::int32_t>(root_x), static_cast<std::int32_t>(root_y)};
  }

  Result<DeviceRect> work_area(const MonitorInfo& monitor) override {
    auto d = display();
    if (!d) return fail(d.error());
    GdkMonitor* gdk = find(*d, monitor);
    if (!gdk) return device_rect(monitor);
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk, &area);
    const double scale = monitor.scale > 0 ? monitor.scale : 1.0;
    return DeviceRect{to_device(area.x, scale), to_device(area.y, scale), to_device_size(area.width, scale),
                      to_device_size(area.height, scale)};
  }

  // The root window through GDK (cairo reads it with a plain GetImage on
  // GDK's own connection); the frame is the monitor in device pixels.
  Result<RgbaFrame> capture_whole(const MonitorInfo& monitor) override {
    auto d = display();
    if (!d) return fail(d.error());
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(*d));
    const int root_scale = std::max(1, gdk_window_get_scale_factor(root));
    // Work in the root window's device pixels; GDK wants its own units.
    const DeviceRect rect = device_rect(monitor);
    const auto root_width = static_cast<std::uint32_t>(gdk_window_get_width(root) * root_scale);
    const auto root_height = static_cast<std::uint32_t>(gdk_window_get_height(root) * root_scale);
    auto clip = x11::clip_to_screen(rect, root_width, root_height);
    if (!clip) return fail(clip.error());

    gdk_x11_display_error_trap_push(*d);
    auto pixbuf = adopt(gdk_pixbuf_get_from_window(root, clip->x / root_scale, clip->y / root_scale,
                                                   static_cast<int>(clip->width) / root_scale,
                                                   static_cast<int>(clip->height) / root_scale));
    if (const int code = gdk_x11_display_error_trap_pop(*d); code != 0)
      return fail(fmt::format("root-window capture failed with X error {}", code));
    if (!pixbuf) return fail("root-window capture gave no image");

    const int width = gdk_pixbuf_get_width(pixbuf.get());
    const int height = gdk_pixbuf_get_height(pixbuf.get());
    const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    if (width <= 0 || height <= 0) return fail(fmt::format("empty screenshot ({}x{})", width, height));
    if (gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || (channels != 3 && channels != 4))
      return fail("root-window capture gave an unexpected pixel format");
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());

    // A clipped rectangle keeps the monitor's size; off-screen parts stay black.
    const std::uint32_t frame_width = clip->partial ? rect.width : static_cast<std::uint32_t>(width);
    const std::uint32_t frame_height = clip->partial ? rect.height : static_cast<std::uint32_t>(height);
    const std::uint32_t ox = clip->partial ? clip->offset_x : 0;
    const std::uint32_t oy = clip->partial ? clip->offset_y : 0;
    RgbaFrame frame = x11::black_frame(frame_width, frame_height);
    const std::uint32_t copy_width = std::min<std::uint32_t>(static_cast<std::uint32_t>(width), frame_width - ox);
    const std::uint32_t copy_height = std::min<std::uint32_t>(static_cast<std::uint32_t>(height), frame_height - oy);
    for (std::uint32_t y = 0; y < copy_height; ++y) {
      const guchar* in = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
      std::uint8_t* out = frame.rgba.data() + (std::size_t{y + oy} * frame_width + ox) * 4;
      for (std::uint32_t x = 0; x < copy_width; ++x, in += channels, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 255;  // the screen is opaque whatever the surface claims
      }
    }
    return frame;
  }

 private:
  static DeviceRect device_rect(const MonitorInfo& m) {
    const double scale = m.scale > 0 ? m.scale : 1.0;
    return {to_device(m.x, scale), to_device(m.y, scale), to_device_size(m.width, scale),
            to_device_size(m.height, scale)};
  }

  static GdkMonitor* find(GdkDisplay* d, const MonitorInfo& wanted) {
    const int count = gdk_display_get_n_monitors(d);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(d, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(monitor, &g);
      if (monitor_id(monitor, g) == wanted.id) return monitor;
    }
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<Monitors> make_x11_monitors() { return std::make_shared<X11Monitors>(); }

}  // namespace quillory::platform
