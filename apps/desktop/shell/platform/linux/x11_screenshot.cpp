#include "platform/linux/x11_screenshot.hpp"

// The grabs talk XCB on a private connection: every request's error comes
// back with that request, so an X error is a returned error without touching
// Xlib's process-wide error handler, which GDK owns on the main thread. The
// requests are the MIT-SHM ShmGetImage and the core GetImage.

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/x11_pixels.hpp"

namespace quillory::platform {

namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

std::string error_name(std::uint8_t code) {
  static constexpr const char* kCore[] = {"",          "BadRequest", "BadValue",         "BadWindow", "BadPixmap",
                                          "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",  "BadDrawable",
                                          "BadAccess", "BadAlloc",   "BadColormap",      "BadGC",     "BadIDChoice",
                                          "BadName",   "BadLength",  "BadImplementation"};
  if (code < std::size(kCore) && code > 0) return kCore[code];
  return "extension error";
}

std::string describe(const xcb_generic_error_t& error, std::string_view request) {
  return fmt::format("screenshot: X error {} ({}) in {}", error_name(error.error_code), error.error_code, request);
}

// What the grab needs to know about the screen and its pixel format.
struct Screen {
  xcb_window_t root = 0;
  std::uint32_t width = 0, height = 0;
  std::uint8_t depth = 0;
  x11::PixelLayout format;  // width, height and row length filled per grab
  std::uint8_t scanline_pad = 32;
};

struct Session {
  Connection connection;
  Screen screen;
};

Result<Session> open(const std::string& display_name) {
  int screen_number = 0;
  Connection c(xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number));
  if (!c || xcb_connection_has_error(c.get()))
    return fail(fmt::format("screenshot: cannot open display \"{}\"", display_name));
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return fail("screenshot: the display has no such screen");
  const xcb_screen_t* s = screens.data;

  Session session{std::move(c), {}};
  Screen& screen = session.screen;
  screen.root = s->root;
  screen.width = s->width_in_pixels;
  screen.height = s->height_in_pixels;
  screen.depth = s->root_depth;
  screen.format.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

  bool have_format = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth != s->root_depth) continue;
    screen.format.bits_per_pixel = f.data->bits_per_pixel;
    screen.scanline_pad = f.data->scanline_pad;
    have_format = true;
  }
  if (!have_format) return fail(fmt::format("screenshot: no pixmap format for depth {}", s->root_depth));

  for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != s->root_visual) continue;
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR && v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
        return fail("screenshot: the root visual uses a colour map, which this capture does not read");
      screen.format.red_mask = v.data->red_mask;
      screen.format.green_mask = v.data->green_mask;
      screen.format.blue_mask = v.data->blue_mask;
      return session;
    }
  }
  return fail("screenshot: the root visual is not listed by the server");
}

x11::PixelLayout layout_for(const Screen& screen, const x11::ScreenClip& clip) {
  x11::PixelLayout layout = screen.format;
  layout.width = clip.width;
  layout.height = clip.height;
  const std::uint64_t bits = std::uint64_t{clip.width} * layout.bits_per_pixel;
  const std::uint64_t pad = screen.scanline_pad ? screen.scanline_pad : 32;
  layout.bytes_per_line = static_cast<std::uint32_t>((bits + pad - 1) / pad * pad / 8);
  return layout;
}

// The frame of the whole rectangle with the readable part converted into it.
Result<RgbaFrame> assemble(DeviceRect rect, const x11::ScreenClip& clip, const x11::PixelLayout& layout,
                           std::span<const std::uint8_t> data, std::vector<std::uint8_t> reuse) {
  if (!clip.partial) return x11::convert(data, layout, std::move(reuse));
  RgbaFrame frame = x11::black_frame(rect.width, rect.height);
  const std::size_t stride = std::size_t{rect.width} * 4;
  std::uint8_t* at = frame.rgba.data() + clip.offset_y * stride + std::size_t{clip.offset_x} * 4;
  if (auto done = x11::convert_into(data, layout, at, stride); !done) return fail(done.error());
  return frame;
}

// One System V segment, attached here; removed on every path out.
class SharedSegment {
 public:
  static Result<std::unique_ptr<SharedSegment>> create(std::size_t size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return fail(fmt::format("screenshot: shared memory: {}", std::strerror(errno)));
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      const int error = errno;
      shmctl(id, IPC_RMID, nullptr);
      return fail(fmt::format("screenshot: shared memory: {}", std::strerror(error)));
    }
    return std::unique_ptr<SharedSegment>(new SharedSegment(id, address, size));
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;
  ~SharedSegment() {
    shmdt(address_);
    remove();
  }
  // Once the server has attached it, the segment lives only as long as both
  // attachments: marked for removal, it cannot outlive a crash.
  void remove() {
    if (removed_) return;
    shmctl(id_, IPC_RMID, nullptr);
    removed_ = true;
  }
  int id() const { return id_; }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(address_), size_}; }

 private:
  SharedSegment(int id, void* address, std::size_t size) : id_(id), address_(address), size_(size) {}
  int id_;
  void* address_;
  std::size_t size_;
  bool removed_ = false;
};

struct Outcome {
  bool unavailable = false;
  Result<RgbaFrame> frame = fail("screenshot: no result");
};

// A connection kept between grabs with, once shared memory has been used,
// the segment the server writes into, attached on both sides. Opening a
// connection and faulting in a fresh 33 MB segment cost more than a 4K grab
// itself. Used by one grab at a time.
struct Link {
  std::string display_name;
  Session session;
  // False also once the server refused to attach our segment (a server in
  // another IPC namespace, say): it will refuse every later one too.
  std::optional<bool> shm_present;
  std::unique_ptr<SharedSegment> segment;
  xcb_shm_seg_t seg = 0;

  // Closing the connection detaches the segment on the server's side.
  xcb_connection_t* connection() const { return session.connection.get(); }
};

// Holds the idle link. A grab takes it and puts it back when it is done; a
// grab that starts while another (one that timed out, say) still has it
// opens a link of its own. Of the two, the one with the larger segment is
// kept, whichever finishes last: the link opened beside it often has no
// segment at all, and keeping that one would make the next capture pay for
// a fresh segment.
class LinkPool {
 public:
  Result<std::unique_ptr<Link>> take(const std::string& display_name) {
    std::unique_ptr<Link> link;
    {
      std::lock_guard lock(mutex_);
      link = std::move(idle_);
    }
    if (link && link->display_name == display_name && !xcb_connection_has_error(link->connection())) return link;
    link.reset();
    auto session = open(display_name);
    if (!session) return fail(session.error());
    auto fresh = std::make_unique<Link>();
    fresh->display_name = display_name;
    fresh->session = std::move(*session);
    return fresh;
  }

  void give_back(std::unique_ptr<Link> link) {
    if (xcb_connection_has_error(link->connection())) return;
    std::unique_ptr<Link> dropped;  // closed once the lock is released
    std::lock_guard lock(mutex_);
    if (idle_ && !xcb_connection_has_error(idle_->connection()) && segment_size(*idle_) >= segment_size(*link))
      dropped = std::move(link);
    else
      dropped = std::exchange(idle_, std::move(link));
  }

 private:
  static std::size_t segment_size(const Link& link) { return link.segment ? link.segment->bytes().size() : 0; }

  std::mutex mutex_;
  std::unique_ptr<Link> idle_;
};

// The root's size now: the screen may have been resized since the
// connection was opened.
Status refresh_screen_size(Link& link) {
  xcb_connection_t* c = link.connection();
  xcb_generic_error_t* raw_error = nullptr;
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, link.session.screen.root), &raw_error));
  Reply<xcb_generic_error_t> error(raw_error);
  if (error) return fail(describe(*error, "GetGeometry"));
  if (!geometry) return fail("screenshot: the X connection broke during GetGeometry");
  link.session.screen.width = geometry->width;
  link.session.screen.height = geometry->height;
  return {};
}

// A segment of at least `size` bytes attached to the server, reusing the
// link's when it is large enough.
Status ensure_segment(Link& link, std::size_t size) {
  if (link.segment && link.segment->bytes().size() >= size) return {};
  xcb_connection_t* c = link.connection();
  if (link.seg) {
    free(xcb_request_check(c, xcb_shm_detach_checked(c, link.seg)));
    link.seg = 0;
  }
  link.segment.reset();
  auto segment = SharedSegment::create(size);
  if (!segment) return fail(segment.error());
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  Reply<xcb_generic_error_t> attach_error(
      xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>((*segment)->id()), 0)));
  (*segment)->remove();
  if (attach_error) {
    link.shm_present = false;
    return fail(describe(*attach_error, "ShmAttach"));
  }
  link.segment = std::move(*segment);
  link.seg = seg;
  return {};
}

Outcome grab_shared(Link& link, DeviceRect rect, std::vector<std::uint8_t> reuse) {
  xcb_connection_t* c = link.connection();
  if (!link.shm_present) {
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    Reply<xcb_shm_query_version_reply_t> version(
        shm && shm->present ? xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr) : nullptr);
    link.shm_present = version != nullptr;
  }
  if (!*link.shm_present) return {true, fail("")};

  if (auto sized = refresh_screen_size(link); !sized) return {false, fail(sized.error())};
  auto clip = x11::clip_to_screen(rect, link.session.screen.width, link.session.screen.height);
  if (!clip) return {false, fail(clip.error())};
  const x11::PixelLayout layout = layout_for(link.session.screen, *clip);
  if (auto ready = ensure_segment(link, std::size_t{layout.bytes_per_line} * layout.height); !ready)
    return {false, fail(ready.error())};

  xcb_generic_error_t* raw_error = nullptr;
  Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
      c,
      xcb_shm_get_image(c, link.session.screen.root, static_cast<std::int16_t>(clip->x),
                        static_cast<std::int16_t>(clip->y), static_cast<std::uint16_t>(clip->width),
                        static_cast<std::uint16_t>(clip->height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, link.seg, 0),
      &raw_error));
  Reply<xcb_generic_error_t> error(raw_error);
  if (error) return {false, fail(describe(*error, "ShmGetImage"))};
  if (!image) return {false, fail("screenshot: the X connection broke during ShmGetImage")};
  if (image->depth != link.session.screen.depth)
    return {false, fail(fmt::format("screenshot: image depth {} differs from the screen's {}", image->depth,
                                    link.session.screen.depth))};
  const auto bytes = link.segment->bytes().first(std::size_t{layout.bytes_per_line} * layout.height);
  return {false, assemble(rect, *clip, layout, bytes, std::move(reuse))};
}

Outcome grab_plain(Link& link, DeviceRect rect, std::vector<std::uint8_t> reuse) {
  xcb_connection_t* c = link.connection();
  if (auto sized = refresh_screen_size(link); !sized) return {false, fail(sized.error())};
  auto clip = x11::clip_to_screen(rect, link.session.screen.width, link.session.screen.height);
  if (!clip) return {false, fail(clip.error())};
  const x11::PixelLayout layout = layout_for(link.session.screen, *clip);

  xcb_generic_error_t* raw_error = nullptr;
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, link.session.screen.root, static_cast<std::int16_t>(clip->x),
                    static_cast<std::int16_t>(clip->y), static_cast<std::uint16_t>(clip->width),
                    static_cast<std::uint16_t>(clip->height), ~0u),
      &raw_error));
  Reply<xcb_generic_error_t> error(raw_error);
  if (error) return {false, fail(describe(*error, "GetImage"))};
  if (!image) return {false, fail("screenshot: the X connection broke during GetImage")};
  if (image->depth != link.session.screen.depth)
    return {false, fail(fmt::format("screenshot: image depth {} differs from the screen's {}", image->depth,
                                    link.session.screen.depth))};
  const std::span<const std::uint8_t> data(xcb_get_image_data(image.get()),
                                           static_cast<std::size_t>(xcb_get_image_data_length(image.get())));
  return {false, assemble(rect, *clip, layout, data, std::move(reuse))};
}

// The pixel buffer of the frame before last, kept for the next grab to
// write into.
class SpareFrame {
 public:
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pixels_, {});
  }
  void keep(std::vector<std::uint8_t> pixels) {
    std::lock_guard lock(mutex_);
    if (pixels.capacity() > pixels_.capacity()) pixels_ = std::move(pixels);
  }
  void release() { (void)take(); }

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> pixels_;
};

// One grab on a link from the pool, into the spare buffer when there is one.
Outcome grab_on_link(const std::shared_ptr<LinkPool>& pool, const std::shared_ptr<SpareFrame>& spare,
                     const std::string& display_name, Outcome (*grab)(Link&, DeviceRect, std::vector<std::uint8_t>),
                     DeviceRect rect) {
  auto link = pool->take(display_name);
  if (!link) return {false, fail(link.error())};
  Outcome outcome = grab(**link, rect, spare->take());
  pool->give_back(std::move(*link));
  return outcome;
}

// At most one grab thread of a way at a time. While the X server stalls, a
// grab that timed out stays blocked in its request on its connection; a
// later grab of the same way waits for it (within its own time-out) instead
// of leaving one more blocked thread and connection behind it per capture.
class Lane {
 public:
  bool enter_before(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!free_.wait_until(lock, deadline, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
};

// Runs the grab on a thread of its own and waits up to `timeout` for it. A
// grab that answers later finishes on its thread, frees what it holds and is
// dropped; the next screenshot starts afresh.
Result<Outcome> run_with_timeout(const std::shared_ptr<Lane>& lane, std::chrono::milliseconds timeout,
                                 std::string_view timeout_text, std::function<Outcome()> grab) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Outcome> outcome;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!lane->enter_before(deadline)) return fail(std::string(timeout_text));
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, lane, grab = std::move(grab)] {
      Outcome outcome = grab();
      lane->leave();
      std::lock_guard lock(shared->mutex);
      shared->outcome = std::move(outcome);
      shared->done.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    lane->leave();
    return fail(fmt::format("screenshot: could not start a thread: {}", e.what()));
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_until(lock, deadline, [&] { return shared->outcome.has_value(); }))
    return fail(std::string(timeout_text));
  return std::move(*shared->outcome);
}

class X11ScreenGrabber final : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(std::optional<std::string> display_name) : display_name_(std::move(display_name)) {}

  std::optional<Result<RgbaFrame>> grab_rect(DeviceRect rect, std::chrono::milliseconds timeout) override {
    auto outcome = run_with_timeout(shared_lane_, timeout, "XShm (rect) timed out",
                                    [pool = pool_, spare = spare_, name = display_name(), rect] {
                                      return grab_on_link(pool, spare, name, grab_shared, rect);
                                    });
    if (!outcome) return Result<RgbaFrame>(fail(outcome.error()));
    if (outcome->unavailable) return std::nullopt;
    return std::move(outcome->frame);
  }

  Result<RgbaFrame> grab_display(DeviceRect rect, std::chrono::milliseconds timeout) override {
    auto outcome = run_with_timeout(plain_lane_, timeout, "XGetImage timed out",
                                    [pool = pool_, spare = spare_, name = display_name(), rect] {
                                      return grab_on_link(pool, spare, name, grab_plain, rect);
                                    });
    if (!outcome) return fail(outcome.error());
    return std::move(outcome->frame);
  }

  void recycle(std::vector<std::uint8_t> pixels) override { spare_->keep(std::move(pixels)); }

  // The shared-memory segment stays: made again, its 33 MB at 4K cost the
  // next grab about 150 ms of page faults on both sides (measured on a
  // virtual machine), more than everything else kept put together.
  void release_buffers() override { spare_->release(); }

 private:
  // Read on the calling thread: GDK is not to be asked from the grab's thread.
  std::string display_name() const {
    if (display_name_) return *display_name_;
    if (GdkDisplay* display = gdk_display_get_default()) return gdk_display_get_name(display);
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
  }

  std::optional<std::string> display_name_;
  std::shared_ptr<LinkPool> pool_ = std::make_shared<LinkPool>();
  std::shared_ptr<SpareFrame> spare_ = std::make_shared<SpareFrame>();
  std::shared_ptr<Lane> shared_lane_ = std::make_shared<Lane>();
  std::shared_ptr<Lane> plain_lane_ = std::make_shared<Lane>();
};

}  // namespace

std::shared_ptr<ScreenGrabber> make_x11_screen_grabber() { return std::make_shared<X11ScreenGrabber>(std::nullopt); }

std::shared_ptr<ScreenGrabber> make_x11_screen_grabber(std::string display_name) {
  return std::make_shared<X11ScreenGrabber>(std::move(display_name));
}

}  // namespace quillory::platform
