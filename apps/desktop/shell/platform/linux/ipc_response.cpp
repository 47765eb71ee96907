/*
 * Carries command calls from the app's web pages to the app and brings the answers back, over two
 * routes: HTTP-like requests on a custom URI scheme and script messages with a reply. Both entry
 * points check that the calling window shows one of the app's own pages, then the invoke key, then
 * decode the arguments and pass a call to the app's dispatcher. Each call carries a responder that
 * keeps the WebKit request or reply alive, so the answer may come later and from another thread.
 * Responders accept one answer and deliver it on the main thread.
 */
#include "platform/linux/ipc_response.hpp"

#include <glib.h>
#include <libsoup/soup.h>

#include <atomic>

#include "platform/command_message.hpp"
#include "platform/linux/gobject_ptr.hpp"
#include "platform/linux/gtk_app.hpp"
#include "platform/linux/gtk_window.hpp"
#include "platform/log.hpp"

namespace quillory::platform::ipc {

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::ipc";
constexpr std::string_view kPageOrigin = "quillory://localhost";
// 64 MiB, or 67,108,864 bytes. A body of exactly this size still passes, since the check in
// read_body is for more than this.
constexpr gsize kMaxBody = 64u << 20;

// A view without a copy: the text must outlive the use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The invoke key travels in a custom header, so a preflight has to find that header allowed here
// before the browser sends the POST.
Headers cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", "Content-Type, Quillory-Invoke-Key, Quillory-Window"},
          {"Cache-Control", "no-store"}};
}

void finish_text(WebKitURISchemeRequest* request, unsigned status, std::string_view text) {
  finish(request, status, "text/plain; charset=utf-8", bytes_of(text), cors_headers());
}

// The calling page must be one of ours, showing a page from the app's own scheme.
GtkWebWindow* calling_window(GtkApp& app, WebKitWebView* view) {
  if (!view) return nullptr;
  GtkWebWindow* window = app.window_for_view(view);
  if (!window) return nullptr;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !std::string_view(uri).starts_with(std::string(kPageOrigin) + "/")) return nullptr;
  return window;
}

// Turns %XX escapes into single bytes: "%2F" gives 2 * 16 + 15 = 47, a slash. A malformed or
// cut-off escape, as in "100%" or "%zz", stays as written, and a plus sign is not turned into a
// space.
std::string percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Answers a scheme request with an HTTP status: 400 and plain text for an error, 200 for a result.
// It holds its own reference to the request, which must last until the answer is sent.
class SchemeResponder final : public Responder {
 public:
  SchemeResponder(GtkApp& app, WebKitURISchemeRequest* request)
      : app_(app), request_(static_cast<WebKitURISchemeRequest*>(g_object_ref(request)), g_object_unref) {}

  void respond(Result<Answer> answer) override {
    // The exchange is atomic, so when two threads answer at once just one gets through; later
    // answers are dropped silently.
    if (answered_.exchange(true)) return;
    // Captures the request and the answer, not `this`, so the responder may be gone by the time
    // the main thread runs it.
    auto finish_now = [request = request_, answer = std::move(answer)]() {
      if (!answer) {
        finish_text(request.get(), 400, answer.error());
      } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*answer)) {
        finish(request.get(), 200, "application/octet-stream", *bytes, cors_headers());
      } else if (auto* written = std::get_if<JsonText>(&*answer)) {
        finish(request.get(), 200, "application/json", bytes_of(written->text), cors_headers());
      } else {
        // Invalid UTF-8 in a string becomes the replacement character; with the default handler,
        // dump would throw.
        std::string body = std::get<Json>(*answer).dump(-1, ' ', false, Json::error_handler_t::replace);
        finish(request.get(), 200, "application/json", bytes_of(body), cors_headers());
      }
    };
    if (app_.on_main_thread())
      finish_now();
    else
      app_.post_main(std::move(finish_now));
  }

 private:
  GtkApp& app_;
  std::shared_ptr<WebKitURISchemeRequest> request_;
  std::atomic<bool> answered_{false};
};

// Answers a script message with an object whose one key tells the outcome: "ok", "bytes" or
// "error". Errors go back as ordinary values too, so the page has to look at the key.
class MessageResponder final : public Responder {
 public:
  MessageResponder(GtkApp& app, WebKitScriptMessageReply* reply, JSCContext* context)
      : app_(app),
        reply_(webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref),
        context_(static_cast<JSCContext*>(g_object_ref(context)), g_object_unref) {}

  void respond(Result<Answer> answer) override {
    if (answered_.exchange(true)) return;
    Json message;
    std::string written;  // a written answer goes out as it stands
    if (!answer) {
      message = {{"error", answer.error()}};
    } else if (auto* text = std::get_if<JsonText>(&*answer)) {
      written = "{\"ok\":" + text->text + "}";
    } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*answer)) {
      // JSON has no binary type, so bytes travel as base64: 01 02 03 becomes "AQID".
      linux_impl::GCharPtr b64(g_base64_encode(bytes->data(), bytes->size()));
      message = {{"bytes", b64.get()}};
    } else {
      message = {{"ok", std::get<Json>(*answer)}};
    }
    auto send = [reply = reply_, context = context_, message = std::move(message), written = std::move(written)]() {
      // Empty `written` means that `message` holds the answer. A written answer is never empty
      // here, as it has at least its "ok" wrapper.
      std::string text = written.empty() ? message.dump(-1, ' ', false, Json::error_handler_t::replace) : written;
      JSCValue* value = jsc_value_new_from_json(context.get(), text.c_str());
      webkit_script_message_reply_return_value(reply.get(), value);
      g_object_unref(value);
    };
    if (app_.on_main_thread())
      send();
    else
      app_.post_main(std::move(send));
  }

 private:
  GtkApp& app_;
  std::shared_ptr<WebKitScriptMessageReply> reply_;
  std::shared_ptr<JSCContext> context_;
  std::atomic<bool> answered_{false};
};

// Reads in chunks and stops as soon as the limit is passed, so memory use stays bounded whatever
// the page sends. With `too_large` set, the returned body is incomplete and must not be decoded. A
// request without a body gives an empty string.
std::string read_body(WebKitURISchemeRequest* request, bool& too_large) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char chunk[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
    if (body.size() > kMaxBody) {
      too_large = true;
      break;
    }
  }
  g_object_unref(stream);
  return body;
}

}  // namespace

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers the differences of all bytes instead of stopping at the first, so the time taken does
  // not tell how much of a key matched. One differing bit anywhere leaves `diff` nonzero.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void finish(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type,
            std::span<const std::uint8_t> body, const Headers& extra) {
  // Copies the body, so the caller's buffer may go away as soon as this function returns, even if
  // WebKit reads the stream later.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  // The response takes ownership of the headers, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void handle_request(GtkApp& app, WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view verb = method ? method : "GET";
  GtkWebWindow* window = calling_window(app, webkit_uri_scheme_request_get_web_view(request));
  if (!window) {
    finish_text(request, 403, "forbidden: commands are only accepted from the app's own pages");
    return;
  }
  // Preflights are answered before the key check because a browser does not send the custom
  // header's value with them.
  if (verb == "OPTIONS") {
    finish(request, 204, "text/plain", {}, cors_headers());
    return;
  }
  if (verb != "POST") {
    finish_text(request, 405, "commands must be sent with POST");
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* key = headers ? soup_message_headers_get_one(headers, "Quillory-Invoke-Key") : nullptr;
  if (!key || !keys_equal(key, app.invoke_key())) {
    finish_text(request, 403, "forbidden: invalid invoke key");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The command name is the path without its leading slash, decoded afterwards: "/save%5Fnote"
  // gives "save_note".
  std::string name = percent_decode(path && *path == '/' ? path + 1 : (path ? path : ""));
  bool too_large = false;
  std::string body = read_body(request, too_large);
  if (too_large) {
    finish_text(request, 413, "command arguments too large");
    return;
  }
  auto args = decode_command_body(name, body);
  if (!args) {
    finish_text(request, 400, args.error());
    return;
  }
  // `name` is moved only now, since decoding the body above still needed it. The responder's
  // reference keeps the request open after this function returns.
  CommandCall call{std::move(name), std::move(*args), window->label(), std::make_shared<SchemeResponder>(app, request)};
  app.dispatch_command(call);
}

gboolean handle_script_message(GtkApp& app, WebKitUserContentManager* manager, JSCValue* value,
                               WebKitScriptMessageReply* reply) {
  // The calling window is the one this content manager belongs to.
  GtkWebWindow* window = nullptr;
  for (Window* w : app.windows()) {
    // The cast is unchecked: it relies on every window in the app's list being a GtkWebWindow.
    auto* gw = static_cast<GtkWebWindow*>(w);
    if (webkit_web_view_get_user_content_manager(gw->web_view()) == manager) window = gw;
  }
  // Made before the checks so that refusals reach the page through the same reply as results. Each
  // path below either responds or hands the responder to the dispatcher.
  auto responder = std::make_shared<MessageResponder>(app, reply, jsc_value_get_context(value));
  if (!window || !calling_window(app, window->web_view())) {
    responder->respond(fail("forbidden: commands are only accepted from the app's own pages"));
    return TRUE;
  }
  linux_impl::GCharPtr text(jsc_value_to_json(value, 0));
  // A value that cannot be written as JSON gives null, which is decoded as empty text.
  auto message = decode_command_message(text ? std::string_view(text.get()) : std::string_view());
  if (!message) {
    responder->respond(fail(message.error()));
    return TRUE;
  }
  if (!message->key || !keys_equal(*message->key, app.invoke_key())) {
    responder->respond(fail("forbidden: invalid invoke key"));
    return TRUE;
  }
  auto args = command_arguments(message->command, std::move(message->args));
  if (!args) {
    responder->respond(fail(args.error()));
    return TRUE;
  }
  // The command name is moved out of the message last, after command_arguments has used it.
  CommandCall call{std::move(message->command), std::move(*args), window->label(), responder};
  app.dispatch_command(call);
  return TRUE;
}

}  // namespace quillory::platform::ipc
