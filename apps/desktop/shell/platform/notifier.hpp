#pragma once

// Desktop notifications: what the user must learn while no window of ours is
// in front (a change that could not be saved, say). Each notification has a
// key of ours; showing a key again replaces what it showed.

#include <string_view>

namespace quillory::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows, or replaces, the notification `key`. Any thread; never blocks on
  // the desktop. A desktop without notifications is logged, not reported.
  virtual void show(std::string_view key, std::string_view title, std::string_view body) = 0;
  // Takes the notification `key` away, if it is shown.
  virtual void withdraw(std::string_view key) = 0;
};

}  // namespace quillory::platform
