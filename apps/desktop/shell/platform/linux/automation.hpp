#pragma once

// Test builds only: a Unix-socket seam through which end-to-end tests evaluate
// script in a page or dispatch a command as that page would.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/window_layer.hpp"

namespace quillory::platform {

class GtkApp;

// One request line: {"id", "window", and "invoke" with "args", or "js"}. A
// line the seam cannot serve carries the error to answer, with the id when
// the line gave one.
struct AutomationRequest {
  Json id;
  std::string window;
  std::optional<std::string> invoke;
  Json args;  // an object when invoke is set
  std::optional<std::string> js;
  std::optional<std::string> error;
};
AutomationRequest decode_automation_request(std::string_view line);

class Automation {
 public:
  Automation(GtkApp& app, std::string socket_path);
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  void start();

 struct Connection;

 private:
  void accept_loop();
  void read_loop(std::shared_ptr<Connection> connection);
  void handle(std::shared_ptr<Connection> connection, const std::string& line);

  GtkApp& app_;
  std::string path_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> readers_;
};

}  // namespace quillory::platform
