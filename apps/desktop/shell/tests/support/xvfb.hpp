#pragma once

// A private X server for the capture integration tests: its own depth,
// extensions and monitors, and a root window painted with known pixels, so
// that nothing else on a shared display can disturb a screenshot.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "state.hpp"

namespace quillory::testing_support {

class Xvfb {
 public:
  // Starts `Xvfb -displayfd` with these arguments (e.g. "-screen", "0",
  // "640x480x24"), through `launcher` when given (e.g. "unshare", "--ipc");
  // display() stays empty when no server could be started.
  explicit Xvfb(std::vector<std::string> args, std::vector<std::string> launcher = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::vector<std::string> argv = std::move(launcher);
      argv.insert(argv.end(), {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset"});
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
      execvp(raw.front(), raw.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The server writes its display number once it accepts connections.
    while (poll(&p, 1, 20000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

  // Runs a command with DISPLAY set to this server; true when it exits 0.
  bool run(const std::string& command) const {
    return std::system(("DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Writes the picture onto the root window at (x, y) in the server's own
// pixel format (channels narrower than 8 bits keep their high bits).
inline bool paint_root(const std::string& display, const RgbaImage& picture, int x = 0, int y = 0) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  int bpp = 0, pad = 32;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel, pad = f.data->scanline_pad;
  std::uint32_t masks[3] = {0, 0, 0};
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual)
        masks[0] = v.data->red_mask, masks[1] = v.data->green_mask, masks[2] = v.data->blue_mask;

  const unsigned bytes = static_cast<unsigned>(bpp) / 8;
  const std::uint32_t stride = (picture.width * bpp + pad - 1) / pad * pad / 8;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  constexpr std::uint32_t kStrip = 32;  // rows per request, well under the request size limit
  for (std::uint32_t top = 0; top < picture.height; top += kStrip) {
    const std::uint32_t rows = std::min(kStrip, picture.height - top);
    std::vector<std::uint8_t> data(std::size_t{stride} * rows, 0);
    for (std::uint32_t r = 0; r < rows; ++r)
      for (std::uint32_t col = 0; col < picture.width; ++col) {
        const std::uint8_t* px = picture.pixels.data() + (std::size_t{top + r} * picture.width + col) * 4;
        std::uint32_t value = 0;
        for (int ch = 0; ch < 3; ++ch) {
          const int bits = std::popcount(masks[ch]);
          const int shift = std::countr_zero(masks[ch]);
          value |= (static_cast<std::uint32_t>(px[ch]) >> (8 - std::min(bits, 8))) << shift;
        }
        for (unsigned i = 0; i < bytes; ++i)
          data[r * stride + col * bytes + i] = static_cast<std::uint8_t>(value >> (8 * i));
      }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, static_cast<std::uint16_t>(picture.width),
                  static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + top), 0,
                  screen->root_depth, static_cast<std::uint32_t>(data.size()), data.data());
  }
  xcb_free_gc(c, gc);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // wait until drawn
  const bool ok = !xcb_connection_has_error(c);
  xcb_disconnect(c);
  return ok;
}

// System V shared-memory segments created by this process and still present.
inline int own_shm_segments() {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // header
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key, id, perms, size, cpid;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == getpid()) ++count;
  }
  return count;
}

// The System V segments this process has attached now, by id: a dropped
// segment leaves this list at once, while the server may keep it present
// until it has seen its client's connection close.
inline std::vector<long> mapped_shm_segments() {
  std::ifstream maps("/proc/self/maps");
  std::vector<long> ids;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, path;
    long inode = 0;  // a segment's mapping carries its id here
    if (fields >> range >> perms >> offset >> device >> inode >> path && path.starts_with("/SYSV"))
      ids.push_back(inode);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace quillory::testing_support
