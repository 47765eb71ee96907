#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/log.hpp"
#include "updater.hpp"

// The background update cycle: a first check, a wait for the user to be
// idle, then under the update lock a second check and the installation. It
// is a chain of jobs on the worker pool with main-loop timers between them,
// so no thread sleeps through a pause or waits for the lock.

namespace quillory::updater {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::updater";

class Cycle : public std::enable_shared_from_this<Cycle> {
 public:
  Cycle(platform::App& app, std::string endpoint, UpdateOperations operations, CycleDurations durations)
      : app_(app), endpoint_(std::move(endpoint)), operations_(std::move(operations)), durations_(durations) {}

  void begin() { after(durations_.initial, &Cycle::run); }

 private:
  using Step = void (Cycle::*)();

  // Runs `step` on the worker pool once `delay` has passed.
  void after(std::chrono::milliseconds delay, Step step) {
    app_.run_after(delay, [self = shared_from_this(), step] { self->app_.spawn([self, step] { ((*self).*step)(); }); });
  }

  void with_lock(void (Cycle::*step)(AsyncLock::Guard)) {
    auto coordinator = app_.state<UpdaterCoordinator>();
    if (!coordinator) return end(std::string("update coordinator missing"));
    coordinator->lock.lock_async(
        [self = shared_from_this(), step](AsyncLock::Guard guard) { ((*self).*step)(std::move(guard)); },
        [this](std::function<void()> job) { app_.spawn(std::move(job)); });
  }

  void run() { with_lock(&Cycle::first_check); }

  void first_check(AsyncLock::Guard guard) {
    auto found = operations_.check(app_, endpoint_);
    guard.release();
    if (!found) return end(found.error());
    if (!*found) return end(std::nullopt);
    // This check only says that something newer exists; the install phase
    // checks again once the user is idle.
    wait_until_idle();
  }

  void wait_until_idle() {
    if (!operations_.is_idle(app_)) return after(durations_.idle_poll, &Cycle::wait_until_idle);
    with_lock(&Cycle::install_phase);
  }

  void install_phase(AsyncLock::Guard guard) {
    // The user may have come back between the idle wait and the lock.
    if (!operations_.is_idle(app_)) {
      guard.release();
      return end(std::nullopt);
    }
    auto found = operations_.check(app_, endpoint_);
    if (!found || !*found || !operations_.is_idle(app_)) {
      guard.release();
      return end(found ? std::nullopt : std::optional<std::string>(found.error()));
    }
    if (auto failed = install_automatic(**found, guard)) {
      guard.release();
      end(std::move(*failed));
    }
  }

  // Installs and restarts; answers only when the installation failed.
  std::optional<std::string> install_automatic(const AvailableRelease& release, AsyncLock::Guard& guard) {
    // Another install put it in place already (on a shared computer, as
    // another user's app), found before the download or once it was done:
    // no download or no administrator prompt, only the restart into it now
    // that the user is idle.
    std::optional<std::string> already = release.installed_version;
    if (!already) {
      log::info(kTarget, "automatic update available: {}", release.version);
      auto installed = operations_.install(release);
      if (!installed) return installed.error();
      already = installed->already_installed;
    }
    const std::string version = already.value_or(release.version);
    if (auto newer = operations_.restart_runs_newer(release, version); !newer) {
      // Said once for each offered version, not every 6 hours.
      if (not_restarted_.insert(release.version).second) {
        log::warn(kTarget, "automatic update {} not restarted into: {}", release.version, newer.error());
      }
      guard.release();
      end(std::nullopt);
      return std::nullopt;
    }
    if (already) {
      log::info(kTarget, "automatic update {} already installed; restarting", version);
    } else {
      log::info(kTarget, "automatic update {} installed; restarting", version);
    }
    restart_after_install(app_, release, guard);
    return std::nullopt;
  }

  // Every cycle ends here, with the lock already given back.
  void end(std::optional<std::string> error) {
    if (error) log::warn(kTarget, "automatic update check failed: {}", *error);
    after(durations_.period, &Cycle::run);
  }

  platform::App& app_;
  const std::string endpoint_;
  const UpdateOperations operations_;
  const CycleDurations durations_;
  // The offered versions whose bundle would not run them, already logged.
  std::set<std::string> not_restarted_;
};

}  // namespace

void start(platform::App& app) { start(app, build_constants(), default_operations(), cycle_durations()); }

void start(platform::App& app, const BuildConstants& constants, UpdateOperations operations, CycleDurations durations) {
  if (!constants.enabled()) return;
  std::make_shared<Cycle>(app, constants.endpoint, std::move(operations), durations)->begin();
}

}  // namespace quillory::updater
