#pragma once

// An X connection of the program's own, apart from GDK's. GDK's error
// handler does not know connections it did not open, so the errors of these
// connections are collected here instead: a failed request becomes a
// returned error, never a crash and never a silent success.
//
// A connection is used by one thread at a time (callers serialise).

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/x11.hpp"
#include "platform/result.hpp"

namespace quillory::platform::linux_impl {

struct XErrorInfo {
  std::uint8_t error_code = 0;
  std::uint8_t request_code = 0;
  std::uint8_t minor_code = 0;
};

class PrivateDisplay {
  struct Key {};

 public:
  // Opens the display named by DISPLAY (the one GDK uses).
  static Result<std::unique_ptr<PrivateDisplay>> open();
  PrivateDisplay(Key, ::Display* display) : display_(display) {}
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  ::Display* get() const { return display_; }

  // Makes sure this program's errors reach us: call before a batch of
  // requests (a library may have installed its own error handler since).
  void claim_errors();

  // Waits until the server has handled every request sent so far, then
  // hands over the first error they caused (and forgets it).
  std::optional<XErrorInfo> sync_and_take_error();
  // The server's wording of an error, e.g. "BadWindow (invalid Window parameter)".
  std::string describe(const XErrorInfo& error) const;
  // sync_and_take_error as a Status: "<what>: <error>".
  Status check(std::string_view what);

 private:
  ::Display* display_;
};

}  // namespace quillory::platform::linux_impl
