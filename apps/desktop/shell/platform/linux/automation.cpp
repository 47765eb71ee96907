/*
 * Serves JSON requests, one per line, on a Unix socket. One thread accepts clients, a reader
 * thread per client splits the stream into lines, and each non-empty line is posted through the
 * app to be handled. Handling decodes the line and either dispatches a command or evaluates script
 * in the named window; the answer goes back as one JSON line with the request's id. Connections
 * are shared, because an answer may come long after its line was read. All but the decoder is an
 * empty shell unless QUILLORY_TEST_AUTOMATION is defined.
 */
#include "platform/linux/automation.hpp"

#include "platform/command_message.hpp"
#include "platform/json_text.hpp"

namespace quillory::platform {

// The id is taken before the window and the arguments are checked, so an error about either still
// carries it. A string "invoke" wins over "js"; a line with neither decodes without an error and
// is refused in handle().
AutomationRequest decode_automation_request(std::string_view line) {
  AutomationRequest out;
  auto parsed = parse_json_text(line);
  if (!parsed || !parsed->is_object()) {
    out.error = parsed ? std::string("malformed request") : "malformed request: " + parsed.error();
    return out;
  }
  Json& request = *parsed;
  if (auto id = request.find("id"); id != request.end()) out.id = std::move(*id);
  if (auto window = request.find("window"); window != request.end()) {
    if (!window->is_string()) {
      out.error = "\"window\" must be a string";
      return out;
    }
    out.window = window->get<std::string>();
  }
  if (auto invoke = request.find("invoke"); invoke != request.end() && invoke->is_string()) {
    out.invoke = invoke->get<std::string>();
    auto args = command_arguments(*out.invoke, request.contains("args") ? std::move(request["args"]) : Json());
    if (!args) {
      out.error = args.error();
      return out;
    }
    out.args = std::move(*args);
  } else if (auto js = request.find("js"); js != request.end() && js->is_string()) {
    out.js = js->get<std::string>();
  }
  return out;
}

}  // namespace quillory::platform

#ifdef QUILLORY_TEST_AUTOMATION

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/linux/gobject_ptr.hpp"
#include "platform/linux/gtk_app.hpp"
#include "platform/linux/gtk_window.hpp"
#include "platform/log.hpp"

namespace quillory::platform {

namespace {
constexpr std::string_view kTarget = "quillory_desktop_lib::automation";
}

// One accepted client. A message may need several send calls, so write_mutex is held for the whole
// line to keep two answers from mixing.
struct Automation::Connection {
  int fd;
  std::mutex write_mutex;
  void send(const Json& message) {
    // An indent of -1 puts the document on one line and newlines inside strings are escaped, so
    // the one added here is the only one. Invalid UTF-8 is replaced, where the default handler
    // would throw.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(write_mutex);
    std::size_t sent = 0;
    while (sent < line.size()) {
      // With MSG_NOSIGNAL a client that has hung up makes send fail; without it SIGPIPE would end
      // the process. The rest of the message is then dropped.
      ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
};

namespace {

class AutomationResponder final : public Responder {
 public:
  AutomationResponder(std::shared_ptr<Automation::Connection> connection, Json id)
      : connection_(std::move(connection)), id_(std::move(id)) {}
  void respond(Result<Answer> answer) override {
    // Only the first answer is sent; exchange decides which one that is even when two threads
    // answer at once.
    if (answered_.exchange(true)) return;
    Json reply = {{"id", id_}};
    if (!answer) {
      reply["error"] = answer.error();
    } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*answer)) {
      linux_impl::GCharPtr b64(g_base64_encode(bytes->data(), bytes->size()));
      reply["bytes"] = b64.get();
    } else if (auto* written = std::get_if<JsonText>(&*answer)) {
      // Parsed again so that it nests as a value in the reply, not as a quoted string.
      reply["value"] = Json::parse(written->text, nullptr, false);
    } else {
      reply["value"] = std::get<Json>(*answer);
    }
    connection_->send(reply);
  }

 private:
  std::shared_ptr<Automation::Connection> connection_;
  Json id_;
  std::atomic<bool> answered_{false};
};

struct EvalRequest {
  std::shared_ptr<Automation::Connection> connection;
  Json id;
};

}  // namespace

Automation::Automation(GtkApp& app, std::string socket_path) : app_(app), path_(std::move(socket_path)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (listen_fd_ < 0 || path_.size() >= sizeof addr.sun_path) {
    log::error(kTarget, "automation socket unavailable: {}", path_);
    return;
  }
  // The extra byte is the terminating null, for which the length check above left room.
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  // bind fails when the path already exists, hence the unlink of a leftover socket file first.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
    log::error(kTarget, "automation socket bind failed: {}", std::strerror(errno));
    ::close(listen_fd_);
    // Makes start() do nothing and keeps the destructor from closing the descriptor again or
    // unlinking the path.
    listen_fd_ = -1;
  }
}

// The order matters. Shutting the sockets down makes blocked accept and recv calls return, without
// which the joins would wait forever. The acceptor is joined before the readers because it adds to
// both lists, and descriptors are closed once no reader uses them.
Automation::~Automation() {
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& r : readers_) r.join();
  for (auto& c : connections_) ::close(c->fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
}

void Automation::start() {
  if (listen_fd_ >= 0 && !acceptor_.joinable()) acceptor_ = std::thread([this] { accept_loop(); });
}

void Automation::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    // The destructor walks connections_ from another thread. An entry stays listed until then, as
    // its descriptor is closed there.
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    readers_.emplace_back([this, connection] { read_loop(connection); });
  }
}

// A chunk may end anywhere in a line. After the chunk {"js":"1"}, a newline and {"js, the first
// request is posted and {"js waits in the buffer for the rest.
void Automation::read_loop(std::shared_ptr<Connection> connection) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(connection->fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty()) app_.post_main([this, connection, line] { handle(connection, line); });
    }
  }
}

void Automation::handle(std::shared_ptr<Connection> connection, const std::string& line) {
  AutomationRequest request = decode_automation_request(line);
  if (request.error) {
    connection->send({{"id", request.id}, {"error", *request.error}});
    return;
  }
  const Json& id = request.id;
  const std::string& label = request.window;
  auto* window = static_cast<GtkWebWindow*>(app_.window(label));
  if (!window) {
    connection->send({{"id", id}, {"error", "window \"" + label + "\" not found"}});
    return;
  }
  if (request.invoke) {
    // Only args is moved out of the request, so the references to its id and window stay good. The
    // responder shares the connection and can answer later.
    CommandCall call{*request.invoke, std::move(request.args), label,
                     std::make_shared<AutomationResponder>(connection, id)};
    app_.dispatch_command(call);
    return;
  }
  if (!request.js) {
    connection->send({{"id", id}, {"error", "request needs \"js\" or \"invoke\""}});
    return;
  }
  // A function body that returns the expression; WebKit awaits a returned promise.
  std::string body = "return (" + *request.js + "\n);";
  // The newline in the body ends a trailing // comment in the script, which would otherwise
  // swallow the closing parenthesis. The callback owns pending from here on and frees it on each
  // return.
  auto* pending = new EvalRequest{connection, id};
  webkit_web_view_call_async_javascript_function(
      window->web_view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvalRequest> req(static_cast<EvalRequest*>(data));
        GError* raw = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw);
        if (!value) {
          linux_impl::GErrorPtr error(raw);
          req->connection->send({{"id", req->id}, {"error", error ? error->message : "evaluation failed"}});
          return;
        }
        // Stays null for undefined, which has no JSON form.
        Json out;
        if (!jsc_value_is_undefined(value)) {
          linux_impl::GCharPtr text(jsc_value_to_json(value, 0));
          auto parsed = text ? parse_json_text(text.get()) : Result<Json>(Json());
          out = parsed ? std::move(*parsed) : Json(nullptr);
        }
        g_object_unref(value);
        req->connection->send({{"id", req->id}, {"value", out}});
      },
      pending);
}

}  // namespace quillory::platform

#else

namespace quillory::platform {
// Release builds carry no automation seam.
Automation::Automation(GtkApp& app, std::string socket_path) : app_(app), path_(std::move(socket_path)) {}
// No thread is ever started in this build, so there is nothing to join.
Automation::~Automation() = default;
void Automation::start() {}
void Automation::accept_loop() {}
void Automation::read_loop(std::shared_ptr<Connection>) {}
void Automation::handle(std::shared_ptr<Connection>, const std::string&) {}
}  // namespace quillory::platform

#endif
