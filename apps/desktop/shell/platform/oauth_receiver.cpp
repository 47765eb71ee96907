/*
 * Waits on a loopback port for the browser to bring back a sign-in redirect, answers it with a
 * small page and sends the redirect's URL to the window that asked. handle checks the arguments,
 * listen takes the first port it can bind, and a Listener serves that port on its own thread until
 * a redirect or a malformed request has been reported or the receiver is cancelled. The thread
 * reaches the window through App::post_main. The mutex guards the map of listeners, and threads
 * are joined outside it.
 */
#include "platform/oauth_receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/log.hpp"
#include "platform/unique_fd.hpp"

namespace quillory::platform {

namespace {

constexpr std::string_view k_target = "quillory_desktop::oauth";
// A redirect's request head is a few hundred bytes; anything near this is not a browser.
constexpr std::size_t k_max_head_bytes = 16 * 1024;
constexpr std::size_t k_max_clients = 16;
constexpr std::size_t k_max_response_bytes = 1024 * 1024;
// Browsers open speculative connections that never send a request; they are
// dropped after this long so they cannot pile up.
constexpr auto k_idle_client = std::chrono::seconds(30);

const char* const k_default_response =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Quillory</title>"
    "<p>You can close this tab and head back to Quillory.</p></html>";

using Fd = UniqueFd;

std::string errno_text(int error) { return std::strerror(error); }

// Binds 127.0.0.1:port. SO_REUSEADDR lets a port whose last receiver just
// closed be taken again at once; on Linux it never lets two listeners share
// a port, so a port held by another program still counts as taken.
Result<Fd> bind_loopback(std::uint16_t port) {
  // SOCK_NONBLOCK matters to accept_clients, which accepts until the call fails and would
  // otherwise hang once the queue is empty.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(fmt::format("socket: {}", errno_text(errno)));
  int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(fmt::format("port {}: {}", port, errno_text(errno)));
  if (::listen(fd.get(), 8) != 0) return fail(fmt::format("port {}: {}", port, errno_text(errno)));
  return fd;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts a path with an optional query in printable ASCII, without spaces or '#', where each '%'
// has two hex digits after it. In "/a%2F" the sign is at 2 and 2 + 2 is below the size 5, so both
// digits are there; in "/a%2" the size is 4 and the target is refused.
bool valid_origin_form(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    auto byte = static_cast<unsigned char>(target[i]);
    if (byte <= 0x20 || byte >= 0x7f || target[i] == '#') return false;
    if (target[i] == '%' && (i + 2 >= target.size() || !is_hex(target[i + 1]) || !is_hex(target[i + 2]))) return false;
  }
  return true;
}

std::string http_answer(std::string_view status, std::string_view type, std::string_view body) {
  // no-referrer: the landing page's address holds the authorisation code.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
      status, type, body.size(), body);
}

void write_all(int fd, std::string_view data) {
  // The client socket is non-blocking; a browser that stops reading a few
  // kilobytes of landing page is not worth waiting for past a short grace.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!data.empty() && std::chrono::steady_clock::now() < deadline) {
    // MSG_NOSIGNAL turns a write to a connection the browser has closed into an error here,
    // instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits at most 100 ms at a time so that the deadline is looked at again. The listener
      // thread serves nobody else meanwhile.
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
      continue;
    }
    return;
  }
}

}  // namespace

// Sorts a request by its first line alone; the headers are not looked at. "GET /cb?code=x
// HTTP/1.1" gives Redirect, with "/cb?code=x" appended to the loopback origin and port.
RedirectRequest read_redirect_request(std::string_view head, std::uint16_t port) {
  auto line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  auto first = line.find(' ');
  // The target lies between the first and the last space. A stray space inside it therefore ends
  // up in target and is refused by valid_origin_form.
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last)
    return {RedirectRequest::Kind::InvalidUrl, "the sign-in redirect request is malformed"};
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, last - first - 1);
  std::string_view version = line.substr(last + 1);
  if (!version.starts_with("HTTP/"))
    return {RedirectRequest::Kind::InvalidUrl, "the sign-in redirect request is malformed"};
  // Tested before the target, so a HEAD or POST gets a 404 and the wait goes on, whatever its
  // target looks like.
  if (method != "GET") return {RedirectRequest::Kind::Ignored, {}};
  // The reason never repeats the target: it may hold the authorisation code.
  if (!valid_origin_form(target)) return {RedirectRequest::Kind::InvalidUrl, "the sign-in redirect has an invalid URL"};
  std::string_view path = target.substr(0, target.find('?'));
  // Browsers ask for this icon by themselves; treating it as the redirect would end the wait too
  // soon.
  if (path == "/favicon.ico") return {RedirectRequest::Kind::Ignored, {}};
  return {RedirectRequest::Kind::Redirect, fmt::format("http://127.0.0.1:{}{}", port, target)};
}

class OAuthReceiver::Listener {
 public:
  Listener(App& app, Fd socket, Fd wake, std::uint16_t port, std::string response, std::string window)
      : app_(app),
        socket_(std::move(socket)),
        wake_(std::move(wake)),
        port_(port),
        response_(std::move(response)),
        window_(std::move(window)) {
    // Started in the constructor body, when the other members are ready, since run uses them at
    // once.
    thread_ = std::thread([this] { run(); });
  }
  // The write makes wake_ readable, which gets run out of poll. If run has already returned,
  // nobody reads it and the join does not wait.
  ~Listener() {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  // head collects input across reads. An empty fd marks the client for removal at the end of the
  // round in run.
  struct Client {
    Fd fd;
    std::string head;
    std::chrono::steady_clock::time_point since;
  };

  void run() {
    std::vector<Client> clients;
    while (true) {
      std::vector<pollfd> polled;
      polled.push_back({wake_.get(), POLLIN, 0});
      polled.push_back({socket_.get(), POLLIN, 0});
      for (auto& client : clients) polled.push_back({client.fd.get(), POLLIN, 0});
      // The one-second timeout lets idle clients expire even when nothing arrives.
      int ready = ::poll(polled.data(), polled.size(), 1000);
      if (ready < 0 && errno != EINTR) {
        log::warn(k_target, "sign-in receiver on port {} stopped: poll: {}", port_, errno_text(errno));
        return;
      }
      if (polled[0].revents & POLLIN) return;  // cancelled

      if (polled[1].revents & POLLIN) accept_clients(clients);

      auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < clients.size(); ++i) {
        auto& client = clients[i];
        // Client i sits at index i + 2, behind the wake and listening sockets. Clients accepted in
        // this round have no entry yet, so they count as quiet and are read in the next. Older
        // ones keep their index because accept_clients appends and removal waits until after the
        // loop.
        short revents = i + 2 < polled.size() && polled[i + 2].fd == client.fd.get() ? polled[i + 2].revents : 0;
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
          if (read_client(client)) return;  // notified: the receiver's work is done
        }
        if (!client.fd || now - client.since > k_idle_client) client.fd.reset();
      }
      std::erase_if(clients, [](const Client& c) { return !c.fd; });
    }
  }

  void accept_clients(std::vector<Client>& clients) {
    while (true) {
      int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      // Accepted and closed at once, because a connection left in the queue would keep poll
      // returning without pause.
      if (clients.size() >= k_max_clients) {
        ::close(fd);
        continue;
      }
      clients.push_back({Fd(fd), {}, std::chrono::steady_clock::now()});
    }
  }

  // Reads what the client sent; true once the page has been notified.
  bool read_client(Client& client) {
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        client.head.append(buffer, static_cast<std::size_t>(n));
        // Checked before the blank line is searched for, so a complete head of 16385 bytes is
        // refused as well. This ends the wait just as a redirect does, but with the invalid URL
        // event.
        if (client.head.size() > k_max_head_bytes) {
          write_all(client.fd.get(), http_answer("431 Request Header Fields Too Large", "text/plain", "too large\n"));
          return notify({RedirectRequest::Kind::InvalidUrl, "the sign-in redirect request is too large"}, client);
        }
        if (client.head.find("\r\n\r\n") != std::string::npos || client.head.find("\n\n") != std::string::npos)
          return answer(client);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Nothing more for now; head keeps what came and a later round goes on from there.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      client.fd.reset();  // closed before a whole request head arrived
      return false;
    }
  }

  bool answer(Client& client) {
    auto request = read_redirect_request(client.head, port_);
    switch (request.kind) {
      case RedirectRequest::Kind::Redirect:
        write_all(client.fd.get(), http_answer("200 OK", "text/html; charset=utf-8", response_));
        return notify(std::move(request), client);
      case RedirectRequest::Kind::InvalidUrl:
        write_all(client.fd.get(), http_answer("400 Bad Request", "text/plain", "bad request\n"));
        return notify(std::move(request), client);
      case RedirectRequest::Kind::Ignored:
        write_all(client.fd.get(), http_answer("404 Not Found", "text/plain", "not found\n"));
        // Closes this client only; the listening socket stays open for the redirect still to come.
        client.fd.reset();
        return false;
    }
    return false;
  }

  // Last step of a run: the true it returns makes run return. The Listener object stays in the map
  // until cancel, a new listen on the same port or the receiver's destructor removes it.
  bool notify(RedirectRequest request, Client& client) {
    client.fd.reset();
    // Stop listening before the page hears of it, so a second request is refused.
    socket_.reset();
    bool redirect = request.kind == RedirectRequest::Kind::Redirect;
    // Logs the outcome but not the URL, which may hold the authorisation code. In the other case
    // text is a fixed reason.
    log::info(k_target, "sign-in receiver on port {}: {}", port_, redirect ? "redirect received" : request.text);
    std::string event(redirect ? k_oauth_url_event : k_oauth_invalid_url_event);
    // The task captures copies and the App, not this, because the Listener may be destroyed before
    // the main thread gets to it.
    App& app = app_;
    app.post_main([&app, window = window_, event = std::move(event), payload = std::move(request.text)] {
      if (auto sent = app.emit_to(window, event, Json(payload)); !sent)
        log::warn(k_target, "could not deliver the sign-in redirect to {}: {}", window, sent.error());
    });
    return true;
  }

  App& app_;
  Fd socket_;
  Fd wake_;
  const std::uint16_t port_;
  const std::string response_;
  const std::string window_;
  std::thread thread_;
};

OAuthReceiver::OAuthReceiver() = default;

// The listeners are moved to a local map, so their threads are joined after the lock is released.
OAuthReceiver::~OAuthReceiver() {
  std::unordered_map<std::uint16_t, std::unique_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners.swap(listeners_);
  }
}

Result<std::uint16_t> OAuthReceiver::listen(App& app, const std::vector<std::uint16_t>& ports, std::string response,
                                            std::string window) {
  if (ports.empty()) return fail("no ports given for the sign-in receiver");
  std::vector<std::string> refusals;
  for (std::uint16_t port : ports) {
    auto socket = bind_loopback(port);
    if (!socket) {
      refusals.push_back(socket.error());
      continue;
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // A failure here does not depend on the port, so the remaining ports are not tried.
    if (!wake) return fail(fmt::format("sign-in receiver: eventfd: {}", errno_text(errno)));
    // response and window can be moved inside the loop because this round ends in a return.
    auto listener = std::make_unique<Listener>(app, std::move(*socket), std::move(wake), port, std::move(response),
                                               std::move(window));
    // Declared outside the block so that the old Listener is joined after mutex_ is released.
    std::unique_ptr<Listener> finished;
    {
      std::lock_guard lock(mutex_);
      // A finished receiver of an earlier attempt may still hold the entry.
      finished = std::exchange(listeners_[port], std::move(listener));
    }
    log::info(k_target, "sign-in receiver listening on 127.0.0.1:{}", port);
    return port;
  }
  return fail(fmt::format("no free port for the sign-in receiver ({})", fmt::join(refusals, "; ")));
}

void OAuthReceiver::cancel(std::uint16_t port) {
  std::unique_ptr<Listener> listener;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(port);
    if (it == listeners_.end()) return;
    listener = std::move(it->second);
    listeners_.erase(it);
  }
  // Joined outside the lock; the listener thread never takes it.
  listener.reset();
}

namespace {

Result<std::uint16_t> port_value(const Json& value, std::string_view what) {
  // The range is checked on the 64-bit value; narrowing first would turn 65537 into 1.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 1 || value.get<std::int64_t>() > 65535)
    return fail(fmt::format("{} must be a port number from 1 to 65535", what));
  return static_cast<std::uint16_t>(value.get<std::int64_t>());
}

}  // namespace

std::optional<Result<Json>> OAuthReceiver::handle(App& app, std::string_view op, const Json& args,
                                                  const std::string& window) {
  if (op == "start") {
    auto ports_it = args.find("ports");
    if (ports_it == args.end() || !ports_it->is_array() || ports_it->empty() || ports_it->size() > 16)
      return fail("ports must be a list of 1 to 16 port numbers");
    std::vector<std::uint16_t> ports;
    for (const auto& value : *ports_it) {
      auto port = port_value(value, "each port");
      if (!port) return fail(port.error());
      ports.push_back(*port);
    }
    std::string response = k_default_response;
    if (auto it = args.find("response"); it != args.end() && !it->is_null()) {
      if (!it->is_string()) return fail("response must be text");
      if (it->get_ref<const std::string&>().size() > k_max_response_bytes) return fail("response is too large");
      response = it->get<std::string>();
    }
    auto port = listen(app, ports, std::move(response), window);
    if (!port) return fail(port.error());
    return Json(*port);
  }
  if (op == "cancel") {
    auto it = args.find("port");
    if (it == args.end()) return fail("missing argument: port");
    auto port = port_value(*it, "port");
    if (!port) return fail(port.error());
    cancel(*port);
    return Json(nullptr);
  }
  return std::nullopt;
}

}  // namespace quillory::platform
