#pragma once

// An in-memory window layer for unit tests of the app modules: windows whose
// state is plain data, every call recorded, any operation made to fail on
// demand, and main-thread work, timers and worker jobs that run only when the
// test says so (timers on a virtual clock).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/window_layer.hpp"

namespace quillory::platform::fake {

struct EmittedEvent {
  std::string label;  // target window; empty for emit_all
  std::string event;
  Json payload;
};

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowSettings settings);

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Result<bool> is_visible() const override;
  Status center() override;
  Result<PhysicalPosition> outer_position() const override;
  Status set_position(PhysicalPosition position) override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalSize> outer_size() const override;
  Status set_size(PhysicalSize size) override;
  double scale_factor() const override;
  Status set_title(std::string_view title) override;
  Status set_theme(std::optional<std::string> theme) override;
  Status start_dragging() override;
  Status set_always_on_top(bool on) override;
  Status emit(std::string_view event, const Json& payload) override;
  Status make_panel() override;
  bool is_panel() const override;
  Status set_sticky(bool on) override;
  Status set_level(int level) override;
  Status show_inactive() override;
  Result<bool> is_focused() const override;
  Status set_vibrancy(double corner_radius) override;
  Status set_transient_for(Window* parent) override;
  Window* transient_for() const override;
  Result<SpaceState> space_state() const override;

  // Test controls. `operation` is the Window method's name ("show",
  // "is_visible", "emit", ...); it fails with `error` until cleared.
  void fail(std::string_view operation, std::string error);
  void clear_failure(std::string_view operation);
  void set_visible(bool visible);
  void set_focused(bool focused);
  void set_scale_factor(double scale);
  void set_frame_extents(std::uint32_t extra_width, std::uint32_t extra_height);  // outer minus inner

  bool visible() const;
  bool focused() const;
  std::string title() const;
  std::optional<std::string> theme() const;
  bool always_on_top() const;
  PhysicalPosition position() const;
  PhysicalSize size() const;
  bool sticky() const;
  int level() const;
  std::optional<double> vibrancy() const;  // the corner radius once set
  const WindowSettings& settings() const { return settings_; }
  std::vector<std::string> calls() const;  // every Window call, in order
  std::vector<EmittedEvent> emitted() const;

 private:
  std::optional<std::string> failure(std::string_view operation) const;  // records the call

  const WindowSettings settings_;
  const std::string label_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  std::map<std::string, std::string, std::less<>> failures_;
  bool visible_;
  bool focused_ = false;
  bool always_on_top_;
  double scale_ = 1.0;
  std::string title_;
  std::optional<std::string> theme_;
  PhysicalPosition position_;
  PhysicalSize size_;
  PhysicalSize frame_extents_;
  std::vector<EmittedEvent> emitted_;
  bool panel_ = false;
  bool sticky_ = false;
  int level_ = 0;
  std::optional<double> vibrancy_;
  Window* parent_ = nullptr;
};

class FakeApp final : public App {
 public:
  // The constructing thread counts as the main thread.
  FakeApp();
  ~FakeApp() override;

  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;
  Result<Window*> create_window(const WindowSettings& settings) override;
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void emit_all(std::string_view event, const Json& payload) override;
  void post_main(std::function<void()> fn) override;
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void spawn(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Status set_activation_policy(ActivationPolicy policy) override;
  void quit(int status) override;
  void restart() override;
  void restart_into(const std::filesystem::path& executable) override;
  void revive_pages() override;

  // Creates a window with default settings and this label; an existing one
  // of that label is kept and only given the visibility.
  FakeWindow& add_window(std::string label, bool visible = false);
  FakeWindow* fake_window(std::string_view label);
  // create_window fails with `error` until cleared (nullopt).
  void fail_create_window(std::optional<std::string> error);
  // The window create_window makes under `label` fails `operation` from the
  // start, for windows that the code under test creates itself.
  void fail_when_created(std::string label, std::string operation, std::string error);
  // set_activation_policy fails with `error` until cleared (nullopt).
  void fail_activation_policy(std::optional<std::string> error);
  std::optional<ActivationPolicy> activation_policy() const;  // the last one set

  // Runs the main-thread work posted so far (and what that work posts) on
  // the calling thread; returns how many tasks ran.
  std::size_t run_main();
  // Keeps running posted main-thread work as it arrives until `done` holds
  // or `timeout` passes; for code that blocks a worker on the main thread.
  bool run_main_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  std::size_t pending_main() const;

  // Advances the virtual clock, running the timers that fall due in order
  // of their due time (and main-thread work they post).
  void advance(std::chrono::milliseconds by);
  std::chrono::milliseconds now() const;
  std::size_t pending_timers() const;

  // Runs the queued worker jobs on the calling thread.
  std::size_t run_spawned();
  std::size_t pending_spawned() const;

  std::vector<EmittedEvent> emitted() const;
  std::optional<int> quit_status() const;
  int restarts() const;
  // How often the app asked for held-back pages to be loaded once more.
  int revive_requests() const;
  // The executable of the last restart_into.
  std::optional<std::filesystem::path> restarted_into() const;

 private:
  struct Timer {
    std::chrono::milliseconds due;
    std::uint64_t order;
    std::function<void()> fn;
  };

  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;
  std::optional<std::string> create_failure_;
  std::multimap<std::string, std::pair<std::string, std::string>, std::less<>> created_failures_;
  std::optional<std::string> policy_failure_;
  std::optional<ActivationPolicy> policy_;
  std::deque<std::function<void()>> main_queue_;
  std::deque<std::function<void()>> spawned_;
  std::vector<Timer> timers_;
  std::uint64_t timer_order_ = 0;
  std::chrono::milliseconds now_{0};
  std::vector<EmittedEvent> emitted_;
  std::optional<int> quit_status_;
  int restarts_ = 0;
  int revive_requests_ = 0;
  std::optional<std::filesystem::path> restarted_into_;
};

}  // namespace quillory::platform::fake
