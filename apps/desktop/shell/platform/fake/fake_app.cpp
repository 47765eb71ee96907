/*
 * Keeps windows and app state in memory and queues work instead of running it, so a test decides
 * when things happen. Window operations that can fail pass through failure(), which logs the call
 * and may return a planted error before any state changes. Pending work sits in three places:
 * main_queue_ is drained by run_main, spawned_ by run_spawned, and timers_ by advance, which also
 * moves the virtual clock. The app and each window have their own non-recursive mutex, and queued
 * functions run with the app's lock released so that they can call back into it.
 */
#include "platform/fake/fake_app.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillory::platform::fake {

namespace {

// Rounds to the nearest pixel instead of cutting off: a width of 333 at scale 1.5 is 499.5 and
// becomes 500. The unsigned result requires a size that is not negative.
PhysicalSize to_physical(LogicalSize size, double scale) {
  return {static_cast<std::uint32_t>(std::lround(size.width * scale)),
          static_cast<std::uint32_t>(std::lround(size.height * scale))};
}

}  // namespace

// The other members are filled from settings_, because the parameter has already been moved from;
// this relies on settings_ being declared first in the class. The size is computed at scale 1.0,
// the initial value of scale_, so a logical 800 by 600 starts as 800 by 600 pixels.
FakeWindow::FakeWindow(WindowSettings settings)
    : settings_(std::move(settings)),
      label_(settings_.label),
      visible_(settings_.visible),
      always_on_top_(settings_.always_on_top),
      title_(settings_.title),
      size_(to_physical(settings_.inner_size, 1.0)) {}

// The caller must hold mutex_, as calls_ and failures_ are touched here without locking. The call
// is logged before the lookup, so an operation that fails still shows up in calls(). The planted
// error is copied, not consumed, and hits the next call too.
std::optional<std::string> FakeWindow::failure(std::string_view operation) const {
  calls_.emplace_back(operation);
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Status FakeWindow::show() {
  std::lock_guard lock(mutex_);
  // The qualification is needed: inside the class a plain fail would find FakeWindow::fail, which
  // plants errors, instead of the function that builds a failed result.
  if (auto error = failure("show")) return quillory::fail(*error);
  visible_ = true;
  return {};
}

Status FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  if (auto error = failure("hide")) return quillory::fail(*error);
  visible_ = false;
  // Hiding drops the focus as well, and neither show() nor show_inactive() brings it back; that
  // takes set_focus() or the test control set_focused().
  focused_ = false;
  return {};
}

Status FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  if (auto error = failure("set_focus")) return quillory::fail(*error);
  // Only this window's flag changes. Other windows keep theirs, so a test that models focus moving
  // between windows clears the old one with set_focused(false).
  focused_ = true;
  return {};
}

Result<bool> FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  if (auto error = failure("is_visible")) return quillory::fail(*error);
  return visible_;
}

Status FakeWindow::center() {
  std::lock_guard lock(mutex_);
  if (auto error = failure("center")) return quillory::fail(*error);
  return {};
}

Result<PhysicalPosition> FakeWindow::outer_position() const {
  std::lock_guard lock(mutex_);
  if (auto error = failure("outer_position")) return quillory::fail(*error);
  return position_;
}

Status FakeWindow::set_position(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("set_position")) return quillory::fail(*error);
  position_ = position;
  return {};
}

Result<PhysicalSize> FakeWindow::inner_size() const {
  std::lock_guard lock(mutex_);
  if (auto error = failure("inner_size")) return quillory::fail(*error);
  return size_;
}

Result<PhysicalSize> FakeWindow::outer_size() const {
  std::lock_guard lock(mutex_);
  if (auto error = failure("outer_size")) return quillory::fail(*error);
  // The extents are totals for both sides of the frame: an inner size of 800 by 600 with extents 2
  // and 30 gives 802 by 630.
  return PhysicalSize{size_.width + frame_extents_.width, size_.height + frame_extents_.height};
}

Status FakeWindow::set_size(PhysicalSize size) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("set_size")) return quillory::fail(*error);
  size_ = size;
  return {};
}

// A plain double leaves no room for an error, so the call is logged directly and a failure planted
// for "scale_factor" has no effect.
double FakeWindow::scale_factor() const {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("scale_factor");
  return scale_;
}

Status FakeWindow::set_title(std::string_view title) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("set_title")) return quillory::fail(*error);
  title_ = title;
  return {};
}

Status FakeWindow::set_theme(std::optional<std::string> theme) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("set_theme")) return quillory::fail(*error);
  theme_ = std::move(theme);
  return {};
}

Status FakeWindow::start_dragging() {
  std::lock_guard lock(mutex_);
  if (auto error = failure("start_dragging")) return quillory::fail(*error);
  return {};
}

Status FakeWindow::set_always_on_top(bool on) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("set_always_on_top")) return quillory::fail(*error);
  always_on_top_ = on;
  return {};
}

Status FakeWindow::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("emit")) return quillory::fail(*error);
  // Reached only when no failure is planted, so this list holds delivered events, while calls()
  // also counts the refused attempts.
  emitted_.push_back({label_, std::string(event), payload});
  return {};
}

Status FakeWindow::make_panel() {
  std::lock_guard lock(mutex_);
  if (auto error = failure("make_panel")) return quillory::fail(*error);
  panel_ = true;
  return {};
}

bool FakeWindow::is_panel() const {
  std::lock_guard lock(mutex_);
  return panel_;
}

Status FakeWindow::set_sticky(bool on) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("set_sticky")) return quillory::fail(*error);
  sticky_ = on;
  return {};
}

Status FakeWindow::set_level(int level) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("set_level")) return quillory::fail(*error);
  level_ = level;
  return {};
}

Status FakeWindow::show_inactive() {
  std::lock_guard lock(mutex_);
  if (auto error = failure("show_inactive")) return quillory::fail(*error);
  visible_ = true;
  return {};
}

Result<bool> FakeWindow::is_focused() const {
  std::lock_guard lock(mutex_);
  if (auto error = failure("is_focused")) return quillory::fail(*error);
  return focused_;
}

Status FakeWindow::set_vibrancy(double corner_radius) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("set_vibrancy")) return quillory::fail(*error);
  vibrancy_ = corner_radius;
  return {};
}

// The pointer is stored and handed back but never dereferenced here; ownership stays with the
// caller, and null clears the relation.
Status FakeWindow::set_transient_for(Window* parent) {
  std::lock_guard lock(mutex_);
  if (auto error = failure("set_transient_for")) return quillory::fail(*error);
  parent_ = parent;
  return {};
}

Window* FakeWindow::transient_for() const {
  std::lock_guard lock(mutex_);
  return parent_;
}

Result<SpaceState> FakeWindow::space_state() const {
  std::lock_guard lock(mutex_);
  if (auto error = failure("space_state")) return quillory::fail(*error);
  SpaceState state;
  state.realized = true;
  state.panel = panel_;
  state.sticky = sticky_;
  // Either source is enough for "above": level 3 sets it without always_on_top_, while level 0
  // without always_on_top_ gives neither "above" nor "below".
  state.above = always_on_top_ || level_ > 0;
  state.below = level_ < 0;
  state.level = level_;
  state.visible = visible_;
  state.focused = focused_;
  // No workspaces are modelled, so a visible window counts as being on the current one, whether it
  // is sticky or not.
  state.on_current_workspace = visible_;
  return state;
}

bool FakeWindow::sticky() const {
  std::lock_guard lock(mutex_);
  return sticky_;
}

int FakeWindow::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

std::optional<double> FakeWindow::vibrancy() const {
  std::lock_guard lock(mutex_);
  return vibrancy_;
}

// Planting a second error for the same operation replaces the first. The name is not checked, so a
// misspelt one is accepted and simply never matches a call.
void FakeWindow::fail(std::string_view operation, std::string error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(std::string(operation), std::move(error));
}

void FakeWindow::clear_failure(std::string_view operation) {
  std::lock_guard lock(mutex_);
  // The lookup by string_view works through the map's transparent comparison; erasing by iterator
  // then avoids building a std::string key.
  if (auto it = failures_.find(operation); it != failures_.end()) failures_.erase(it);
}

// Changes the state without going through failure(), so it cannot fail and leaves no trace in
// calls(). Unlike hide(), it does not touch the focus.
void FakeWindow::set_visible(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
}

void FakeWindow::set_focused(bool focused) {
  std::lock_guard lock(mutex_);
  focused_ = focused;
}

// size_ is already in physical pixels and is not rescaled; a test that wants the size to follow
// the scale sets both.
void FakeWindow::set_scale_factor(double scale) {
  std::lock_guard lock(mutex_);
  scale_ = scale;
}

void FakeWindow::set_frame_extents(std::uint32_t extra_width, std::uint32_t extra_height) {
  std::lock_guard lock(mutex_);
  frame_extents_ = {extra_width, extra_height};
}

bool FakeWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool FakeWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

std::string FakeWindow::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

std::optional<std::string> FakeWindow::theme() const {
  std::lock_guard lock(mutex_);
  return theme_;
}

bool FakeWindow::always_on_top() const {
  std::lock_guard lock(mutex_);
  return always_on_top_;
}

PhysicalPosition FakeWindow::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

PhysicalSize FakeWindow::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

// Returns a copy made under the lock, so a test can go through it while another thread is still
// calling the window.
std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<EmittedEvent> FakeWindow::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

FakeApp::FakeApp() : main_thread_(std::this_thread::get_id()) {}

FakeApp::~FakeApp() = default;

Window* FakeApp::window(std::string_view label) { return fake_window(label); }

// The order is that of the labels, since windows_ is a sorted map. The pointers stay valid as long
// as the app, because no method removes a window.
std::vector<Window*> FakeApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<Window*> all;
  for (auto& [label, w] : windows_) all.push_back(w.get());
  return all;
}

Result<Window*> FakeApp::create_window(const WindowSettings& settings) {
  std::lock_guard lock(mutex_);
  // The planted failure comes before the duplicate check, so it decides the error text even for a
  // label that is already taken.
  if (create_failure_) return quillory::fail(*create_failure_);
  if (windows_.contains(settings.label)) {
    return quillory::fail("a window with label \"" + settings.label + "\" already exists");
  }
  auto window = std::make_unique<FakeWindow>(settings);
  auto [first, last] = created_failures_.equal_range(settings.label);
  // Failures are planted before the window enters windows_, so even the first operation on it can
  // fail. Several operations can be listed for one label; for the same operation listed twice, the
  // later error wins, since equal keys keep their insertion order.
  for (auto it = first; it != last; ++it) window->fail(it->second.first, it->second.second);
  Window* raw = window.get();
  windows_.emplace(settings.label, std::move(window));
  return raw;
}

Status FakeApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  FakeWindow* target = fake_window(label);
  if (!target) return quillory::fail("window \"" + std::string(label) + "\" not found");
  auto sent = target->emit(event, payload);
  // The app's log gets the event only if the window accepted it. The lock is taken this late
  // because fake_window() locks the same mutex and would deadlock under it.
  if (sent) {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(label), std::string(event), payload});
  }
  return sent;
}

// A window that refuses the event does not stop the others, and its error is dropped. Each
// accepting window logs the event under its own label, while the app logs one entry for the whole
// broadcast, even when there are no windows.
void FakeApp::emit_all(std::string_view event, const Json& payload) {
  for (Window* w : windows()) (void)w->emit(event, payload);
  std::lock_guard lock(mutex_);
  emitted_.push_back({"", std::string(event), payload});
}

void FakeApp::post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(fn));
  }
  // Wakes run_main_until. Notifying after the lock is released keeps the woken thread from
  // blocking on it straight away.
  posted_.notify_all();
}

void FakeApp::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // The due time is absolute on the virtual clock: a delay of 50 ms requested at 100 is due at
  // 150. Negative delays count as zero, and the running number keeps timers with equal due times
  // in the order they were requested.
  timers_.push_back({now_ + std::max(delay, std::chrono::milliseconds(0)), timer_order_++, std::move(fn)});
}

void FakeApp::spawn(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  spawned_.push_back(std::move(fn));
}

Status FakeApp::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(mutex_);
  if (policy_failure_) return quillory::fail(*policy_failure_);
  policy_ = policy;
  return {};
}

// Only records the status; queues and timers stay usable, so a test can go on after it. A later
// quit or restart overwrites the value.
void FakeApp::quit(int status) {
  std::lock_guard lock(mutex_);
  quit_status_ = status;
}

void FakeApp::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
  quit_status_ = 0;
}

// Counts in restarts() like a plain restart, which in turn leaves the path recorded here alone.
void FakeApp::restart_into(const std::filesystem::path& executable) {
  std::lock_guard lock(mutex_);
  ++restarts_;
  quit_status_ = 0;
  restarted_into_ = executable;
}

// Bypasses the errors planted by fail_create_window and fail_when_created, which apply to
// create_window alone. The page name follows from the label: "main" gets "main.html".
FakeWindow& FakeApp::add_window(std::string label, bool visible) {
  WindowSettings settings;
  settings.label = std::move(label);
  settings.page = settings.label + ".html";
  settings.visible = visible;
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(settings.label); it != windows_.end()) {
    it->second->set_visible(visible);
    return *it->second;
  }
  auto window = std::make_unique<FakeWindow>(settings);
  FakeWindow& ref = *window;
  windows_.emplace(settings.label, std::move(window));
  return ref;
}

FakeWindow* FakeApp::fake_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void FakeApp::fail_create_window(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  create_failure_ = std::move(error);
}

// Entries add up and are read when create_window runs, so they must be planted before that; a
// window that already exists needs FakeWindow::fail.
void FakeApp::fail_when_created(std::string label, std::string operation, std::string error) {
  std::lock_guard lock(mutex_);
  created_failures_.emplace(std::move(label), std::pair{std::move(operation), std::move(error)});
}

void FakeApp::fail_activation_policy(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  policy_failure_ = std::move(error);
}

std::optional<ActivationPolicy> FakeApp::activation_policy() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

// Takes one task at a time and runs it unlocked, because a task may call post_main, which needs
// the same mutex. Tasks posted meanwhile are run and counted too, so a task that always posts
// itself again would keep this from returning.
std::size_t FakeApp::run_main() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (main_queue_.empty()) return ran;
      task = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    task();
    ++ran;
  }
}

bool FakeApp::run_main_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // This timeout is measured in real time, not on the virtual clock, and timers do not fire here;
  // they need advance().
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_main();
    // Checked before the deadline, so even a zero timeout runs the queue once and can succeed.
    // `done` is called without the lock and may use the app's own methods.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    // Short waits: `done` may turn true without anything being posted.
    auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    // The condition on the queue covers a task posted between run_main() and this wait, whose
    // notification has already passed.
    posted_.wait_until(lock, until, [this] { return !main_queue_.empty(); });
  }
}

std::size_t FakeApp::pending_main() const {
  std::lock_guard lock(mutex_);
  return main_queue_.size();
}

// With timers due at 10 and 30, advancing from 0 by 20 runs the first with now() at 10, then stops
// at 20 with the second pending. If the first one asks for another in 5 ms, that is due at 15 and
// still runs in this call.
void FakeApp::advance(std::chrono::milliseconds by) {
  std::chrono::milliseconds target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      if (next == timers_.end() || next->due > target) {
        now_ = target;
        break;
      }
      // The clock moves to the due time before the callback runs, so run_after inside it counts
      // from there and not from the end of the step.
      now_ = next->due;
      fn = std::move(next->fn);
      // Removed before it is called, since the callback may add timers and so invalidate the
      // iterator.
      timers_.erase(next);
    }
    fn();
    // Main-thread work posted by this timer runs before the next timer is chosen, so it sees this
    // timer's time and any timer it adds is considered.
    run_main();
  }
  // Covers work that was queued when no timer fell due. It runs at the final time, and a
  // zero-delay timer it adds waits for the next advance().
  run_main();
}

std::chrono::milliseconds FakeApp::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t FakeApp::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

// Jobs run unlocked in the order they were spawned, including those that jobs spawn themselves.
// What they post to the main thread stays queued until run_main().
std::size_t FakeApp::run_spawned() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (spawned_.empty()) return ran;
      job = std::move(spawned_.front());
      spawned_.pop_front();
    }
    job();
    ++ran;
  }
}

std::size_t FakeApp::pending_spawned() const {
  std::lock_guard lock(mutex_);
  return spawned_.size();
}

// Holds what went through emit_to and emit_all; an event sent straight to a window appears only in
// that window's own list.
std::vector<EmittedEvent> FakeApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::optional<int> FakeApp::quit_status() const {
  std::lock_guard lock(mutex_);
  return quit_status_;
}

std::optional<std::filesystem::path> FakeApp::restarted_into() const {
  std::lock_guard lock(mutex_);
  return restarted_into_;
}

int FakeApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// Only counts the request; no window is changed.
void FakeApp::revive_pages() {
  std::lock_guard lock(mutex_);
  ++revive_requests_;
}

int FakeApp::revive_requests() const {
  std::lock_guard lock(mutex_);
  return revive_requests_;
}

}  // namespace quillory::platform::fake
