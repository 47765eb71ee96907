#pragma once

// Keeps one running instance per user: the first launch listens on a Unix
// domain socket; a later launch hands its arguments and working directory to
// it and exits with status 0 before creating any window. A launch that meets
// an instance on its way out waits until that one has gone, then runs, or
// hands itself to whichever launch got there first.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

// <runtime dir or /tmp>/com.quillory.app-<uid>.sock
std::filesystem::path default_single_instance_socket();

// Arguments and working directory of this process (from /proc/self/cmdline
// and getcwd); the message a second launch sends.
std::vector<std::string> own_arguments();
std::string own_working_directory();

// One hand-over line: {"args": [...], "cwd": "..."}. Decoding refuses anything
// but an object with a list of strings and a string.
std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd);
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};
Result<Handover> decode_handover(std::string_view line);

// Tells the user that a launch waits for an instance on its way out:
// `show(true)` once the wait has lasted `after`, `show(false)` when it ends.
struct ClosingWaitNotice {
  std::chrono::milliseconds after{std::chrono::seconds(3)};
  std::function<void(bool waiting)> show;
};

// The mechanism: a lock file held for the life of the primary instance
// (released by the kernel on a crash) and the socket beside it.
class SingleInstanceGuard {
 public:
  using Handler = std::function<void(Handover)>;
  enum class Outcome {
    Primary,     // this process listens now
    HandedOver,  // the running instance has the message
    NoAnswer,    // an instance holds the lock but never accepted the message
  };

  using WaitNotice = ClosingWaitNotice;

  explicit SingleInstanceGuard(std::filesystem::path socket_path);
  ~SingleInstanceGuard();  // release()
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Becomes the primary instance (then `handler` runs on the listening thread
  // for every later launch) or hands `message` to the running one. Waits up
  // to `patience` for an instance that holds the lock to start listening,
  // and as long as it takes for one on its way out to end.
  Result<Outcome> acquire(const Handover& message, Handler handler,
                          std::chrono::milliseconds patience = std::chrono::seconds(3), WaitNotice notice = {});
  // The way out has begun: from now on a launch is answered that this
  // instance is closing, and it waits until the lock is free and starts
  // itself, or until another launch runs and hands itself to that one
  // (never to an instance that will not act on it).
  void begin_closing();
  // Stops listening, removes the socket and gives up the lock, so that a
  // restarted process becomes the primary instance itself. Idempotent.
  void release();
  bool listening() const;
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  Status listen_locked_in();

  // The listening and wake-up descriptors, shared with the listening thread
  // and closed when the last of the two lets go.
  struct Listening;
  static void serve(std::shared_ptr<Listening> listening, Handler handler);

  std::filesystem::path socket_path_;
  std::filesystem::path lock_path_;
  mutable std::mutex mutex_;
  int lock_fd_ = -1;
  std::shared_ptr<Listening> listening_;
  Handler handler_;
  std::thread listener_;
};

struct SingleInstanceOptions {
  std::filesystem::path socket_path;             // empty: default_single_instance_socket()
  std::optional<std::vector<std::string>> args;  // default: own_arguments()
  std::optional<std::string> cwd;                // default: own_working_directory()
  // Ends a second launch; the default flushes the log and _exit()s.
  std::function<void(int status)> exit_process;
  std::chrono::milliseconds patience{std::chrono::seconds(3)};
  // What a launch that waits for an instance on its way out shows the user.
  ClosingWaitNotice waiting_notice;
};

// The start-up facility around the guard. When it becomes the primary
// instance it registers the guard as shared state (restart releases it).
class SingleInstanceFacility final : public Facility {
 public:
  using Callback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

  using Options = SingleInstanceOptions;

  explicit SingleInstanceFacility(Callback callback, Options options = {});

  std::string_view name() const override { return "single-instance"; }
  Status start(App& app) override;
  // Hand-overs that arrived during start-up are held until now: what they
  // open are the app's windows, which do not exist before setup has run.
  void app_ready(App& app) override;
  // A launch from now on waits for this instance to end, then starts itself
  // or hands itself to the launch that did.
  void way_out_began() override;
  // A launch after the loop has ended must start an instance of its own, not
  // be handed to this one, which will never act on it.
  void loop_ended() override;
  // A restarted process must become the primary instance, not hand itself
  // over to this one on its way out.
  void before_restart() override;
  const std::shared_ptr<SingleInstanceGuard>& guard() const { return guard_; }

 private:
  // Shared with the listening thread.
  struct Held {
    std::mutex mutex;
    bool ready = false;
    std::vector<Handover> handovers;
  };

  Callback callback_;
  Options options_;
  std::shared_ptr<SingleInstanceGuard> guard_;
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace quillory::platform
