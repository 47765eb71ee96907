#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace quillory::platform {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::string_view kAck = "ok\n";
// The answer of an instance on its way out: it will not act on the launch.
constexpr std::string_view kClosing = "closing\n";
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// How often a launch waiting for an instance on its way out looks again.
constexpr auto kClosingPoll = std::chrono::milliseconds(100);

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    return fail(fmt::format("socket path {} is too long for a Unix socket", text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Only a process of the same user may hand over or receive a launch.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `stop` is seen, EOF, an error or `limit` bytes.
std::string read_until(int fd, char stop, std::size_t limit) {
  std::string text;
  char buffer[4096];
  while (text.size() < limit && text.find(stop) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

enum class HandoverAnswer {
  Taken,     // the running instance acts on the launch
  Closing,   // it is on its way out and will not
  NoAnswer,  // nobody accepted it (not listening yet, or going away): worth another try
};

Result<HandoverAnswer> send_to_running(const fs::path& path, const std::string& line, std::chrono::milliseconds wait) {
  auto address = socket_address(path);
  if (!address) return fail(address.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(fmt::format("cannot create a socket: {}", errno_text(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    int err = errno;
    if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN) return HandoverAnswer::NoAnswer;
    return fail(fmt::format("cannot connect to {}: {}", path.string(), errno_text(err)));
  }
  if (!peer_is_same_user(fd.get())) return fail(fmt::format("{} belongs to another user", path.string()));
  set_timeout(fd.get(), SO_SNDTIMEO, wait);
  set_timeout(fd.get(), SO_RCVTIMEO, wait);
  if (!write_all(fd.get(), line)) return HandoverAnswer::NoAnswer;
  ::shutdown(fd.get(), SHUT_WR);
  // Without the acknowledgement the message may have died with an instance
  // that was closing its socket; the caller then tries again.
  std::string answer = read_until(fd.get(), '\n', kClosing.size());
  if (answer == kAck) return HandoverAnswer::Taken;
  if (answer == kClosing) return HandoverAnswer::Closing;
  return HandoverAnswer::NoAnswer;
}

}  // namespace

struct SingleInstanceGuard::Listening {
  Listening(int listen, int wake) : listen_fd(listen), wake_fd(wake) {}
  ~Listening() {
    ::close(listen_fd);
    ::close(wake_fd);
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  const int listen_fd;
  const int wake_fd;
  std::atomic<bool> closing{false};
};

void SingleInstanceGuard::serve(std::shared_ptr<Listening> listening, Handler handler) {
  const int listen_fd = listening->listen_fd;
  pollfd fds[2] = {{listen_fd, POLLIN, 0}, {listening->wake_fd, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kTarget, "single-instance listener stopped: {}", errno_text(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd client(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    if (!peer_is_same_user(client.get())) {
      log::warn(kTarget, "ignored a hand-over from another user");
      continue;
    }
    // A client that never finishes its line must not block later launches.
    set_timeout(client.get(), SO_RCVTIMEO, std::chrono::seconds(2));
    set_timeout(client.get(), SO_SNDTIMEO, std::chrono::seconds(2));
    std::string text = read_until(client.get(), '\n', kMaxMessage);
    auto message = decode_handover(text.substr(0, text.find('\n')));
    if (!message) {
      log::warn(kTarget, "ignored a malformed hand-over: {}", message.error());
      continue;
    }
    if (listening->closing.load()) {
      // This instance is on its way out: the launch waits until the lock is
      // free, after every store has been written.
      write_all(client.get(), kClosing);
      continue;
    }
    if (handler) handler(std::move(*message));
    write_all(client.get(), kAck);
  }
}

fs::path default_single_instance_socket() {
  fs::path directory = paths::runtime_dir().value_or(fs::path("/tmp"));
  return directory / fmt::format("{}-{}.sock", paths::kAppIdentifier, ::getuid());
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string own_working_directory() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd) {
  json message{{"args", args}, {"cwd", cwd}};
  // Arguments need not be valid UTF-8; replacement keeps the line encodable.
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<Handover> decode_handover(std::string_view line) {
  auto parsed = parse_json_text(line);
  if (!parsed) return fail(parsed.error());
  json& message = *parsed;
  if (!message.is_object()) return fail("not a JSON object");
  auto args = message.find("args");
  auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array()) return fail("\"args\" must be a list");
  if (cwd == message.end() || !cwd->is_string()) return fail("\"cwd\" must be a string");
  Handover out;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return fail("\"args\" must hold strings only");
    out.args.push_back(arg.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

// ---- SingleInstanceGuard ----

SingleInstanceGuard::SingleInstanceGuard(fs::path socket_path)
    : socket_path_(std::move(socket_path)), lock_path_(socket_path_.string() + ".lock") {}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

bool SingleInstanceGuard::listening() const {
  std::lock_guard lock(mutex_);
  return listener_.joinable();
}

Result<SingleInstanceGuard::Outcome> SingleInstanceGuard::acquire(const Handover& message, Handler handler,
                                                                  std::chrono::milliseconds patience,
                                                                  WaitNotice notice) {
  std::lock_guard lock(mutex_);
  if (listener_.joinable()) return Outcome::Primary;

  if (lock_fd_ < 0) {
    // O_NOFOLLOW and the owner check keep another user's planted file in a
    // shared /tmp from standing in for our lock.
    Fd fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(fmt::format("cannot open {}: {}", lock_path_.string(), errno_text(errno)));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
      return fail(fmt::format("{} is not this user's lock file", lock_path_.string()));
    }
    lock_fd_ = fd.release();
  }

  // The notice, once shown, goes whichever way the wait ends.
  bool notice_shown = false;
  auto end_wait = [&](Result<Outcome> outcome) -> Result<Outcome> {
    if (notice_shown) notice.show(false);
    return outcome;
  };
  // Each way out of here but Primary gives the lock file up again.
  auto give_up = [&](Result<Outcome> outcome) -> Result<Outcome> {
    ::close(std::exchange(lock_fd_, -1));
    return end_wait(std::move(outcome));
  };
  auto become_primary = [&]() -> Result<Outcome> {
    handler_ = std::move(handler);
    if (auto listening = listen_locked_in(); !listening) return give_up(fail(listening.error()));
    return end_wait(Outcome::Primary);
  };

  const std::string line = encode_handover(message.args, message.cwd);
  auto deadline = Clock::now() + patience;
  std::optional<Clock::time_point> closing_since;
  while (true) {
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return become_primary();
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return give_up(fail(fmt::format("cannot lock {}: {}", lock_path_.string(), errno_text(errno))));
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto sent = send_to_running(socket_path_, line, std::max(remaining, std::chrono::milliseconds(500)));
    if (!sent) return give_up(fail(sent.error()));
    if (*sent == HandoverAnswer::Taken) return give_up(Outcome::HandedOver);
    if (*sent == HandoverAnswer::Closing) {
      // However long its stores take to reach the disk: starting beside it
      // would read them before they do, and handing over would leave
      // nothing running once it has gone. So look again and again until the
      // lock is free, or until another launch that waited as well runs and
      // takes this one.
      const auto now = Clock::now();
      if (!closing_since) {
        log::info(kTarget, "another instance is closing; waiting for it to end");
        closing_since = now;
      }
      if (!notice_shown && notice.show && now - *closing_since >= notice.after) {
        log::info(kTarget, "still waiting for the closing instance to end; telling the user");
        notice.show(true);
        notice_shown = true;
      }
      // It answered, so it is alive: its way out may take as long as it takes.
      deadline = now + patience;
      std::this_thread::sleep_for(kClosingPoll);
      continue;
    }
    if (Clock::now() >= deadline) return give_up(Outcome::NoAnswer);
    std::this_thread::sleep_for(kRetryPause);
  }
}

void SingleInstanceGuard::begin_closing() {
  std::lock_guard lock(mutex_);
  if (listening_) listening_->closing.store(true);
}

Status SingleInstanceGuard::listen_locked_in() {
  auto address = socket_address(socket_path_);
  if (!address) return fail(address.error());

  // Holding the lock proves no instance listens here: a socket file left is
  // the remains of a crash. Anything else at that path is not ours to remove.
  struct stat info {};
  if (::lstat(socket_path_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) {
      return fail(fmt::format("{} exists and is not this user's socket", socket_path_.string()));
    }
    if (::unlink(socket_path_.c_str()) != 0) {
      return fail(fmt::format("cannot remove the stale socket {}: {}", socket_path_.string(), errno_text(errno)));
    }
  }

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(fmt::format("cannot create a socket: {}", errno_text(errno)));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(fmt::format("cannot bind {}: {}", socket_path_.string(), errno_text(errno)));
  }
  ::chmod(socket_path_.c_str(), 0600);
  if (::listen(fd.get(), 16) != 0) {
    int err = errno;
    ::unlink(socket_path_.c_str());
    return fail(fmt::format("cannot listen on {}: {}", socket_path_.string(), errno_text(err)));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    int err = errno;
    ::unlink(socket_path_.c_str());
    return fail(fmt::format("cannot create an eventfd: {}", errno_text(err)));
  }
  listening_ = std::make_shared<Listening>(fd.release(), wake.release());
  // The thread shares the descriptors and holds its own copy of the handler,
  // so it never touches this object and may outlive it when release() runs
  // on it.
  listener_ = std::thread(serve, listening_, handler_);
  return {};
}

void SingleInstanceGuard::release() {
  std::thread listener;
  std::shared_ptr<Listening> listening;
  {
    std::lock_guard lock(mutex_);
    if (listener_.joinable()) {
      listening = std::move(listening_);
      std::uint64_t one = 1;
      (void)!::write(listening->wake_fd, &one, sizeof one);
      listener = std::move(listener_);
    }
  }
  if (listener.joinable()) {
    if (listener.get_id() == std::this_thread::get_id()) {
      listener.detach();  // released from the handler: the thread ends after it
    } else {
      listener.join();
    }
    ::unlink(socket_path_.c_str());
  }
  std::lock_guard lock(mutex_);
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

// ---- SingleInstanceFacility ----

namespace {

// The callback runs on a worker, never on the listening thread, which would
// otherwise wait for whatever the callback waits for.
void hand_to(App& app, const SingleInstanceFacility::Callback& callback, Handover handover) {
  app.spawn([&app, callback, handover = std::move(handover)]() mutable {
    if (callback) callback(app, std::move(handover.args), std::move(handover.cwd));
  });
}

}  // namespace

SingleInstanceFacility::SingleInstanceFacility(Callback callback, Options options)
    : callback_(std::move(callback)), options_(std::move(options)) {
  if (!options_.exit_process) {
    options_.exit_process = [](int status) {
      log::flush();
      std::fflush(nullptr);
      // Nothing of this process is worth tearing down: no window exists yet
      // and other threads may be running.
      std::_Exit(status);
    };
  }
}

Status SingleInstanceFacility::start(App& app) {
  fs::path path = options_.socket_path.empty() ? default_single_instance_socket() : options_.socket_path;
  guard_ = std::make_shared<SingleInstanceGuard>(path);

  Handover message{options_.args.value_or(own_arguments()), options_.cwd.value_or(own_working_directory())};
  App* target = &app;
  Callback callback = callback_;
  std::shared_ptr<Held> held = held_;
  auto outcome = guard_->acquire(
      message,
      [target, callback, held](Handover handover) {
        {
          std::lock_guard lock(held->mutex);
          if (!held->ready) {
            held->handovers.push_back(std::move(handover));
            return;
          }
        }
        hand_to(*target, callback, std::move(handover));
      },
      options_.patience, options_.waiting_notice);

  if (!outcome) {
    // Without the guard a second launch would start a second instance,
    // which is still better than not starting at all.
    log::warn(kTarget, "single-instance guard unavailable (running without it): {}", outcome.error());
    guard_.reset();
    return {};
  }
  switch (*outcome) {
    case SingleInstanceGuard::Outcome::Primary:
      app.manage<SingleInstanceGuard>(guard_);
      return {};
    case SingleInstanceGuard::Outcome::HandedOver:
      log::info(kTarget, "another instance is running; handed this launch to it");
      guard_.reset();
      options_.exit_process(0);
      return {};
    case SingleInstanceGuard::Outcome::NoAnswer:
      log::error(kTarget, "another instance is running but did not answer; exiting");
      guard_.reset();
      options_.exit_process(1);
      return {};
  }
  return {};
}

void SingleInstanceFacility::app_ready(App& app) {
  std::vector<Handover> waiting;
  {
    std::lock_guard lock(held_->mutex);
    held_->ready = true;
    waiting.swap(held_->handovers);
  }
  for (auto& handover : waiting) hand_to(app, callback_, std::move(handover));
}

void SingleInstanceFacility::way_out_began() {
  if (guard_) guard_->begin_closing();
}

void SingleInstanceFacility::loop_ended() {
  if (guard_) guard_->release();
}

void SingleInstanceFacility::before_restart() {
  if (guard_) guard_->release();
}

}  // namespace quillory::platform
