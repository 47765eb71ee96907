#include "updater.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "analytics.hpp"
#include "config/app_configuration.hpp"
#include "platform/log.hpp"
#include "state.hpp"
#include "updater/install.hpp"
#include "updater/restart_check.hpp"

namespace quillory {

AsyncLock::Guard::Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncLock::Guard::release() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->unlock();
}

AsyncLock::Guard AsyncLock::lock() {
  struct Grant {
    std::mutex mutex;
    std::condition_variable granted;
    bool ours = false;
  };
  auto grant = std::make_shared<Grant>();
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      return Guard(this);
    }
    waiters_.push_back([grant] {
      std::lock_guard lock(grant->mutex);
      grant->ours = true;
      grant->granted.notify_one();
    });
  }
  std::unique_lock lock(grant->mutex);
  grant->granted.wait(lock, [&] { return grant->ours; });
  return Guard(this);
}

void AsyncLock::lock_async(std::function<void(Guard)> then, Executor executor) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back([this, then = std::move(then), executor = std::move(executor)] {
        // The guard rides along with the job, so a job that is dropped unrun
        // still releases the lock.
        auto guard = std::make_shared<Guard>();
        *guard = Guard(this);
        executor([then, guard] { then(std::move(*guard)); });
      });
      return;
    }
    held_ = true;
  }
  then(Guard(this));
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

bool AsyncLock::is_locked() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t AsyncLock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncLock::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock stays held: it passes straight to the first waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

namespace updater {

namespace {

// How long a worker waits for the main thread to answer the window
// questions; a slow main thread must never make the user look idle.
constexpr std::chrono::seconds kMainThreadTimeout{10};

bool any_window_visible_here(platform::App& app) {
  for (platform::Window* window : app.windows()) {
    // A window whose visibility cannot be read counts as not visible.
    if (auto visible = window->is_visible(); visible && *visible) return true;
  }
  return false;
}

bool any_window_visible(platform::App& app, std::chrono::milliseconds timeout) {
  if (app.on_main_thread()) return any_window_visible_here(app);

  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<bool> visible;
  };
  auto answer = std::make_shared<Answer>();
  app.post_main([&app, answer] {
    bool visible = any_window_visible_here(app);
    std::lock_guard lock(answer->mutex);
    answer->visible = visible;
    answer->ready.notify_one();
  });
  std::unique_lock lock(answer->mutex);
  answer->ready.wait_for(lock, timeout, [&] { return answer->visible.has_value(); });
  // No answer in time: the windows may be on screen, so the user counts as busy.
  return answer->visible.value_or(true);
}

}  // namespace

bool is_idle(platform::App& app) { return is_idle(app, kMainThreadTimeout); }

bool is_idle(platform::App& app, std::chrono::milliseconds main_thread_timeout) {
  // Every window question is answered before the first state lock is
  // taken, so no lock is ever held while waiting for the main thread.
  if (any_window_visible(app, main_thread_timeout)) return false;

  auto state = app.state<AppState>();
  if (!state) return false;  // nothing to judge by: busy is the safe answer
  if (state->capture_in_flight.load()) return false;
  {
    auto session = state->capture_session.lock();
    if (session.poisoned() || (*session && (*session)->selecting)) return false;
  }
  {
    auto count = state->compose_start_count.lock();
    if (count.poisoned() || *count != 0) return false;
  }
  auto pending = state->pending_capture.lock();
  return !pending.poisoned() && !pending->has_value();
}

BuildConstants trimmed_constants(std::string_view public_key, std::string_view endpoint) {
  return {std::string(analytics::trim_white_space(public_key)), std::string(analytics::trim_white_space(endpoint))};
}

std::optional<CycleDurations> parse_cycle_durations(std::string_view text) {
  std::vector<long long> values;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ' || text[pos] == ',' || text[pos] == '\t') {
      ++pos;
      continue;
    }
    long long value = 0;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (value > 1'000'000'000'000LL) return std::nullopt;
      value = value * 10 + (text[pos++] - '0');
    }
    if (pos == start) return std::nullopt;
    values.push_back(value);
  }
  if (values.size() != 3) return std::nullopt;
  return CycleDurations{std::chrono::milliseconds(values[0]), std::chrono::milliseconds(values[1]),
                        std::chrono::milliseconds(values[2])};
}

CycleDurations cycle_durations() {
#ifdef QUILLORY_TEST_AUTOMATION
  if (const char* text = std::getenv("QY_TEST_UPDATER_DELAYS")) {
    if (auto durations = parse_cycle_durations(text)) return *durations;
  }
#endif
  return {};
}

UpdateOperations default_operations() {
  return {.check = [](platform::App& app, std::string_view endpoint) { return check(app, endpoint); },
          .install =
              [](const AvailableRelease& release) {
                return download_and_install(
                    release.client, release.bundle_path, release.download_url, release.signature, release.platform,
                    {release.version, release.current_version}, DownloadProgress{[](auto, auto) {}, [] {}});
              },
          .is_idle = [](platform::App& app) { return is_idle(app); },
          .restart_runs_newer = [](const AvailableRelease& release, std::string_view marked) -> Status {
            auto running = parse_release_version(release.current_version);
            if (!running) return fail(fmt::format("the running version {} is not valid", release.current_version));
            return check_restart_runs_newer(release.bundle_path, marked, *running);
          }};
}

std::string to_json(const UpdateCheckResult& result) {
  // Written by hand: the keys go out in this order, which a map-backed JSON
  // object would not keep.
  using Json = platform::Json;
  auto string = [](std::string_view text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); };
  static constexpr std::string_view kStatus[] = {"disabled", "upToDate", "available", "installed"};
  std::string out = "{\"status\":" + string(kStatus[static_cast<int>(result.kind)]);
  out += ",\"currentVersion\":" + string(result.current_version);
  if (result.kind == UpdateCheckResult::Kind::Installed) out += ",\"version\":" + string(result.version);
  if (result.kind == UpdateCheckResult::Kind::Available) {
    out += ",\"version\":" + string(result.version);
    if (result.notes) out += ",\"notes\":" + string(*result.notes);
    if (result.date) out += ",\"date\":" + string(*result.date);
  }
  return out + "}";
}

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::updater";

std::string running_version(platform::App& app) {
  auto configuration = app.state<config::AppConfiguration>();
  return configuration ? configuration->identity.version.to_string() : std::string();
}

// Runs a job on the worker pool once the update lock is its own.
void with_update_lock(platform::App& app, std::function<void(AsyncLock::Guard)> then) {
  auto coordinator = app.state<UpdaterCoordinator>();
  if (!coordinator) {
    // Start-up registers it in every build; without it nothing could be
    // serialised, so nothing runs unserialised either.
    log::error(kTarget, "update coordinator missing; update skipped");
    return;
  }
  // Taken from a worker so that the locked section never runs on the caller's thread.
  app.spawn([&app, coordinator, then = std::move(then)]() mutable {
    coordinator->lock.lock_async(std::move(then), [&app](std::function<void()> job) { app.spawn(std::move(job)); });
  });
}

}  // namespace

void clear_interrupted_installs(const std::filesystem::path& executable) {
  auto bundle = bundle_path_for(executable);
  if (!bundle) return;
  auto report = [&bundle](const Sweep& sweep) {
    if (sweep.restored) {
      log::warn(kTarget, "put the previous app back at {} from {}, where an interrupted update had left it",
                bundle->string(), sweep.restored->string());
    }
    for (const auto& path : sweep.removed)
      log::info(kTarget, "removed {}, left by an interrupted update", path.string());
    for (const auto& failure : sweep.failures)
      log::warn(kTarget, "could not remove what an interrupted update left: {}", failure);
  };
  report(sweep_interrupted_installs(*bundle));
  // A privileged install ended during its prompt leaves its hand-over there.
  std::error_code error;
  if (const auto temp = std::filesystem::temp_directory_path(error); !error) report(sweep_handovers(temp));
}

void restart_after_install(platform::App& app, const AvailableRelease& release, AsyncLock::Guard& guard) {
  // Nothing may check or install between here and the end of this process.
  guard.keep_until_exit();
  app.restart_into(release.bundle_path / "bin" / "quillory");
}

void check_for_updates(platform::App& app, std::function<void(Result<UpdateCheckResult>)> done) {
  check_for_updates(app, build_constants(), default_operations(), std::move(done));
}

void check_for_updates(platform::App& app, const BuildConstants& constants, const UpdateOperations& operations,
                       std::function<void(Result<UpdateCheckResult>)> done) {
  UpdateCheckResult result;
  result.current_version = running_version(app);
  if (!constants.enabled()) {
    done(std::move(result));
    return;
  }
  with_update_lock(
      app, [&app, endpoint = constants.endpoint, check = operations.check, runs_newer = operations.restart_runs_newer,
            result, done = std::move(done)](AsyncLock::Guard guard) mutable {
        auto found = check(app, endpoint);
        guard.release();
        if (!found) return done(fail(found.error()));
        if (!*found) {
          result.kind = UpdateCheckResult::Kind::UpToDate;
          return done(std::move(result));
        }
        const AvailableRelease& release = **found;
        result.current_version = release.current_version;
        if (release.installed_version) {
          // Only a restart that would run the newer version is offered.
          if (auto newer = runs_newer(release, *release.installed_version); !newer) return done(fail(newer.error()));
          result.kind = UpdateCheckResult::Kind::Installed;
          result.version = *release.installed_version;
          return done(std::move(result));
        }
        result.kind = UpdateCheckResult::Kind::Available;
        result.version = release.version;
        result.notes = release.notes;
        if (release.date) result.date = format_release_date(*release.date);
        done(std::move(result));
      });
}

void install_available_update(platform::App& app, std::function<void(std::string)> failed) {
  install_available_update(app, build_constants(), default_operations(), std::move(failed));
}

void install_available_update(platform::App& app, const BuildConstants& constants, const UpdateOperations& operations,
                              std::function<void(std::string)> failed) {
  // Whatever stopped it goes to the log as well as to the page: the page
  // may be gone, and the reason is what whoever looks into it needs.
  failed = [failed = std::move(failed)](std::string reason) {
    log::warn(kTarget, "manual update failed: {}", reason);
    failed(std::move(reason));
  };
  if (!constants.enabled()) {
    failed("updates are not available in this development build");
    return;
  }
  with_update_lock(app, [&app, endpoint = constants.endpoint, operations,
                         failed = std::move(failed)](AsyncLock::Guard guard) mutable {
    auto found = operations.check(app, endpoint);
    if (!found || !*found) {
      guard.release();
      return failed(found ? "the update is no longer available; check again" : found.error());
    }
    const AvailableRelease& release = **found;
    // Another install may have put it in place already, found before the
    // download or once it was done: nothing to download or no
    // administrator to ask, only the restart into it.
    std::optional<std::string> already = release.installed_version;
    if (!already) {
      auto installed = operations.install(release);
      if (!installed) {
        guard.release();
        return failed(installed.error());
      }
      already = installed->already_installed;
    }
    const std::string version = already.value_or(release.version);
    if (auto newer = operations.restart_runs_newer(release, version); !newer) {
      guard.release();
      return failed(newer.error());
    }
    if (already) {
      log::info(kTarget, "manual update {} already installed; restarting", version);
    } else {
      log::info(kTarget, "manual update {} installed; restarting", version);
    }
    restart_after_install(app, release, guard);
  });
}

}  // namespace updater

}  // namespace quillory
