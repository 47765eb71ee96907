/*
 * Answers what the X11 desktop's monitors are, where the pointer is, which area panels leave free,
 * and what a monitor shows. Monitors come from the X server through RandR 1.5, or else from GDK's
 * list, and leave here as MonitorInfo records; a caller hands such a record back to get a work
 * area or a picture, and it is then turned back into device pixels. Nothing is kept between calls:
 * each request starts from GDK's default display. Requests the X server may refuse run inside GDK
 * error traps, so a refusal becomes a failed Result or a missing value.
 */
#include "platform/linux/x11_monitors.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/linux/gobject_ptr.hpp"
#include "platform/linux/randr_monitors.hpp"
#include "platform/linux/x11.hpp"
#include "platform/linux/x11_pixels.hpp"

namespace quillory::platform {

namespace {

using linux_impl::adopt;

// The X11 check has to come before any GDK_DISPLAY_XDISPLAY or GDK_WINDOW_XID, which are valid
// only on GDK's X11 backend; a Wayland session stops here. GDK owns the display, so callers must
// not release it.
Result<GdkDisplay*> display() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return fail("no display is open");
  if (!GDK_IS_X11_DISPLAY(d)) return fail("the display is not an X11 display");
  return d;
}

// The screen's scale: GDK scales every window on an X screen alike.
double screen_scale(GdkDisplay* d) {
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(d));
  // At least 1, so that sizes multiplied by the scale cannot collapse to zero.
  return std::max(1, gdk_window_get_scale_factor(root));
}

::Window root_xid(GdkDisplay* d) {
  return GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_display_get_default_screen(d)));
}

// GDK's own list, for a server without RandR 1.5 (Xinerama or one screen).
// GDK leaves out monitors without an output and reads its list again only
// when an output changes, so it is not used when the server has monitors.
std::vector<x11::RandrMonitor> gdk_monitors(GdkDisplay* d, double scale) {
  std::vector<x11::RandrMonitor> list;
  const int count = gdk_display_get_n_monitors(d);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(d, i);
    GdkRectangle g;
    // The geometry is in GDK's units, so each value is multiplied by the scale to match what RandR
    // reports: x 1920 at scale 2 becomes 3840.
    gdk_monitor_get_geometry(monitor, &g);
    const char* model = gdk_monitor_get_model(monitor);
    // Known by its place in GDK's list where it has no output (Xinerama).
    list.push_back({model ? model : "", static_cast<std::uint32_t>(i + 1),
                    static_cast<std::int32_t>(std::lround(g.x * scale)),
                    static_cast<std::int32_t>(std::lround(g.y * scale)),
                    static_cast<std::uint32_t>(std::max(0L, std::lround(g.width * scale))),
                    static_cast<std::uint32_t>(std::max(0L, std::lround(g.height * scale))),
                    static_cast<bool>(gdk_monitor_is_primary(monitor)),
                    static_cast<std::uint32_t>(gdk_x11_monitor_get_output(monitor))});
  }
  return list;
}

// The monitors the X server reports now, asked anew at every call: a split
// changed with xrandr --setmonitor or an output plugged in or out shows at
// the next capture, with no event to follow.
Result<std::vector<x11::RandrMonitor>> server_monitors(GdkDisplay* d, double scale) {
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(d);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // XRRGetMonitors needs RandR 1.5: 1.4 goes to GDK's list, 1.5 and 2.0 go on. The version is
  // asked only once the extension is known to be there.
  if (!XRRQueryExtension(xdisplay, &event_base, &error_base) || !XRRQueryVersion(xdisplay, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5))
    return gdk_monitors(d, scale);

  int count = 0;
  // Without a trap, an X error here would end the process through GDK's error handler.
  gdk_x11_display_error_trap_push(d);
  // The 1 asks for active monitors only.
  XRRMonitorInfo* monitors = XRRGetMonitors(xdisplay, root_xid(d), 1, &count);
  if (const int code = gdk_x11_display_error_trap_pop(d); code != 0) {
    // The list is freed on this path too, since the free after the loop is not reached.
    if (monitors) XRRFreeMonitors(monitors);
    return fail(fmt::format("RandR monitors could not be read: X error {}", code));
  }
  std::vector<x11::RandrMonitor> list;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    std::string name;
    // Each name has its own trap: if the atom can't be read, the monitor stays in the list with an
    // empty name.
    gdk_x11_display_error_trap_push(d);
    if (char* atom = XGetAtomName(xdisplay, m.name)) {
      name = atom;
      XFree(atom);
    }
    gdk_x11_display_error_trap_pop_ignored(d);
    // A monitor defined with xrandr may have no output, which is recorded as 0. Negative sizes
    // become 0 before the cast, which would otherwise wrap them to huge values.
    list.push_back({std::move(name), static_cast<std::uint32_t>(m.name), m.x, m.y,
                    static_cast<std::uint32_t>(std::max(0, m.width)), static_cast<std::uint32_t>(std::max(0, m.height)),
                    m.primary != 0, m.noutput > 0 && m.outputs ? static_cast<std::uint32_t>(m.outputs[0]) : 0u});
  }
  if (monitors) XRRFreeMonitors(monitors);
  if (list.empty()) return gdk_monitors(d, scale);
  return list;
}

// _NET_WORKAREA of the current desktop, in device pixels.
std::optional<DeviceRect> desktop_work_area(GdkDisplay* d) {
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(d);
  // Reads a root window property as a list of numbers; a property that is absent or has another
  // type or format gives an empty list.
  const auto cardinals = [&](const char* name) {
    std::vector<long> values;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(d);
    const int got = XGetWindowProperty(xdisplay, root_xid(d), gdk_x11_get_xatom_by_name_for_display(d, name), 0, 1024,
                                       0, XA_CARDINAL, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(d);
    if (got == 0 && data && type == XA_CARDINAL && format == 32) {
      // Xlib hands over format 32 data as an array of C long, even where long is 64 bits wide, so
      // it must not be read as 32-bit integers.
      const long* longs = reinterpret_cast<const long*>(data);
      values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
  };
  const std::vector<long> desktop = cardinals("_NET_CURRENT_DESKTOP");
  const std::vector<long> areas = cardinals("_NET_WORKAREA");
  const std::size_t index = desktop.empty() ? 0 : static_cast<std::size_t>(desktop.front());
  // Each desktop has four numbers: x, y, width, height. Desktop 2 needs at least 12 values and
  // uses those at 8 to 11. Without a current desktop, the first one is used.
  if (areas.size() < (index + 1) * 4) return std::nullopt;
  const long* a = areas.data() + index * 4;
  if (a[2] <= 0 || a[3] <= 0) return std::nullopt;
  return DeviceRect{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]), static_cast<std::uint32_t>(a[2]),
                    static_cast<std::uint32_t>(a[3])};
}

std::int32_t to_device(double points, double scale) {
  // Rounds to the nearest pixel: 1280.4 points at scale 1.5 are 1920.6, so 1921. NaN is caught
  // separately because clamp lets it through and converting it to an integer is undefined.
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
    const double scale = screen_scale(*d);
    auto monitors = server_monitors(*d, scale);
    if (!monitors) return fail(monitors.error());
    std::vector<MonitorInfo> list = x11::describe_monitors(*monitors, scale);
    // An empty list is an error, so a successful result has at least one monitor.
    if (list.empty()) return fail("the display reports no monitors");
    return list;
  }

  Result<MonitorInfo> at_point(std::int32_t x, std::int32_t y) override {
    auto monitors = list();
    if (!monitors) return fail(monitors.error());
    // The result is an index into the list just fetched, so the two must be used together.
    const auto found = x11::monitor_at(*monitors, x, y);
    if (!found) return fail(fmt::format("no monitor near ({}, {})", x, y));
    return (*monitors)[*found];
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
    // The X error is checked before same_screen, because a failed request also returns 0 and would
    // be reported as a pointer on another screen.
    if (const int code = gdk_x11_display_error_trap_pop(*d); code != 0)
      return fail(fmt::format("XQueryPointer failed with X error {}", code));
    if (!same_screen) return fail("the pointer is on another screen");
    return std::pair{static_cast<std::int32_t>(root_x), static_cast<std::int32_t>(root_y)};
  }

  // The desktop's work area cut to the monitor, for every monitor alike: the
  // halves of a split screen share the panels of the output they are on.
  Result<DeviceRect> work_area(const MonitorInfo& monitor) override {
    auto d = display();
    if (!d) return fail(d.error());
    return x11::work_area_within(device_rect(monitor), desktop_work_area(*d));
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
    // GDK gives the root's size in its own units; 1920 at scale 2 is 3840 device pixels, the unit
    // the monitor's rectangle is in.
    const auto root_width = static_cast<std::uint32_t>(gdk_window_get_width(root) * root_scale);
    const auto root_height = static_cast<std::uint32_t>(gdk_window_get_height(root) * root_scale);
    auto clip = x11::clip_to_screen(rect, root_width, root_height);
    if (!clip) return fail(clip.error());

    gdk_x11_display_error_trap_push(*d);
    auto pixbuf = adopt(gdk_pixbuf_get_from_window(root, clip->x / root_scale, clip->y / root_scale,
                                                   static_cast<int>(clip->width) / root_scale,
                                                   static_cast<int>(clip->height) / root_scale));
    // Checked before the null test, so that a refused request is reported with its error code.
    if (const int code = gdk_x11_display_error_trap_pop(*d); code != 0)
      return fail(fmt::format("root-window capture failed with X error {}", code));
    if (!pixbuf) return fail("root-window capture gave no image");

    const int width = gdk_pixbuf_get_width(pixbuf.get());
    const int height = gdk_pixbuf_get_height(pixbuf.get());
    const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    if (width <= 0 || height <= 0) return fail(fmt::format("empty screenshot ({}x{})", width, height));
    // The copy below reads three one-byte samples per pixel and steps by the channel count, so no
    // other layout can pass.
    if (gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || (channels != 3 && channels != 4))
      return fail("root-window capture gave an unexpected pixel format");
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());

    // A clipped rectangle keeps the monitor's size; off-screen parts stay black.
    const std::uint32_t frame_width = clip->partial ? rect.width : static_cast<std::uint32_t>(width);
    const std::uint32_t frame_height = clip->partial ? rect.height : static_cast<std::uint32_t>(height);
    const std::uint32_t ox = clip->partial ? clip->offset_x : 0;
    const std::uint32_t oy = clip->partial ? clip->offset_y : 0;
    RgbaFrame frame = x11::black_frame(frame_width, frame_height);
    // Keeps each row inside the frame: with 200 of 1920 columns off the left edge, ox is 200 and
    // at most 1720 columns are copied. The offset must not exceed the frame size, as the
    // subtraction is unsigned.
    const std::uint32_t copy_width = std::min<std::uint32_t>(static_cast<std::uint32_t>(width), frame_width - ox);
    const std::uint32_t copy_height = std::min<std::uint32_t>(static_cast<std::uint32_t>(height), frame_height - oy);
    for (std::uint32_t y = 0; y < copy_height; ++y) {
      // Rows are stepped by the stride, since a pixbuf may pad them beyond width times channels.
      const guchar* in = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
      // With ox 200 and oy 10 in a frame 1920 wide, the first row starts at byte (10 * 1920 + 200)
      // * 4 = 77600.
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
  // Turns a monitor's points back into device pixels with its own scale, for work_area and
  // capture_whole alike; a scale that isn't positive counts as 1.
  static DeviceRect device_rect(const MonitorInfo& m) {
    const double scale = m.scale > 0 ? m.scale : 1.0;
    return {to_device(m.x, scale), to_device(m.y, scale), to_device_size(m.width, scale),
            to_device_size(m.height, scale)};
  }
};

}  // namespace

// Doesn't touch the display, so this succeeds even without an X11 display; the methods then report
// the failure when called.
std::shared_ptr<Monitors> make_x11_monitors() { return std::make_shared<X11Monitors>(); }

}  // namespace quillory::platform
