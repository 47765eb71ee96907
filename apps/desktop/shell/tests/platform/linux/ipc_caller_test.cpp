// The command transport's caller check on the real window layer: a command
// runs only for one of the shell's own web views showing a page of the app's
// scheme, and the right key alone does not let anything else in. Needs an X
// display (scripts/session).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/app_builder.hpp"
#include "platform/linux/gtk_app.hpp"
#include "platform/linux/gtk_window.hpp"
#include "platform/linux/ipc_response.hpp"
#include "tests/support/main_loop_support.hpp"
#include "tests/support/test_support.hpp"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using platform::Json;

using testing::spin_until;

bool loaded(WebKitWebView* view, std::string_view uri_prefix) {
  return spin_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return !webkit_web_view_is_loading(view) && uri && std::string_view(uri).starts_with(uri_prefix);
  });
}

// Runs an async function body in the view's page; its JSON result, or the
// exception's text in {"thrown": ...}.
Json run_js(WebKitWebView* view, const std::string& body) {
  struct Pending {
    bool done = false;
    Json result;
  } pending;
  // The body sits in an async arrow function so that its own return and await work. The page turns
  // the result into text itself, and a rejected fetch or postMessage becomes ordinary JSON too, so
  // a refusal can be compared like an answer.
  const std::string guarded = "try { return JSON.stringify(await (async () => {" + body +
                              "})()); } catch (e) { return JSON.stringify({thrown: String(e)}); }";
  webkit_web_view_call_async_javascript_function(
      view, guarded.c_str(), static_cast<gssize>(guarded.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          gchar* text = jsc_value_to_string(value);
          // Parsing without exceptions gives a discarded value for bad text; an exception must not
          // travel through the C frames that called this callback.
          p->result = Json::parse(text ? text : "null", nullptr, false);
          g_free(text);
          g_object_unref(value);
        } else {
          p->result = Json{{"thrown", error ? error->message : "evaluation failed"}};
          if (error) g_error_free(error);
        }
        p->done = true;
      },
      &pending);
  EXPECT_TRUE(spin_until([&] { return pending.done; }));
  return pending.result;
}

std::string fetch_probe(const std::string& key) {
  // Dumping the key as JSON quotes and escapes it, which also makes it a valid JavaScript literal.
  // An HTTP error status does not reject a fetch, so a refusal comes back as {status, body} if the
  // page may read it, and as {thrown} otherwise.
  return "const r = await fetch('ipc://localhost/qy_probe', {method: 'POST', headers: {'Content-Type': "
         "'application/json', 'Quillory-Invoke-Key': " +
         Json(key).dump() + "}, body: '{}'}); return {status: r.status, body: await r.text()};";
}

std::string message_probe(const std::string& key) {
  return "return await window.webkit.messageHandlers.quillory.postMessage({cmd: 'qy_probe', key: " + Json(key).dump() +
         ", args: {}});";
}

// A web view the shell did not make, on the shell's web context.
WebKitWebView* stranger_view(WebKitWebView* related, WebKitUserContentManager* content) {
  // Both properties can be set only at construction, hence g_object_new. The new view has a
  // floating reference, which gtk_container_add takes over in the test.
  GObject* object = content
                        ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                             "user-content-manager", content, nullptr))
                        : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, nullptr));
  return WEBKIT_WEB_VIEW(object);
}

struct Outcome {
  std::string name;
  Json answer;
  // Counted apart from the answer, because a command could run even though its page sees a
  // refusal.
  int probes_run = 0;
};

TEST(IpcCallerCheck, OnlyTheShellsOwnViewsOnTheAppSchemeMayCallCommands) {
  const auto dir = testing::fresh_test_dir("qy-ipc-caller");
  testing::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";

  int probes = 0;
  std::vector<Outcome> outcomes;
  platform::WindowSettings settings;
  settings.label = "settings";
  settings.page = "page.html";
  settings.visible = false;
  platform::AppContext context = testing::one_window_context(settings);

  platform::AppBuilder builder;
  builder
      .invoke_handler([&probes](platform::App&, platform::CommandCall& call) {
        if (call.name != "qy_probe") return false;
        ++probes;
        call.responder->respond(platform::Answer(Json("ran")));
        return true;
      })
      .setup([&](platform::App& app) -> Status {
        // All six probes run inside setup, which turns the main loop itself through spin_until;
        // the quit at its end lets run return.
        auto& shell = dynamic_cast<platform::GtkApp&>(app);
        auto* own = static_cast<platform::GtkWebWindow*>(shell.window("settings"));
        WebKitWebView* view = own->web_view();
        // Every probe carries this real key, so a refusal cannot come from a wrong one.
        const std::string key = shell.invoke_key();
        EXPECT_TRUE(loaded(view, "quillory://localhost/"));
        // Arguments are evaluated first, so run_js has finished when this body starts and probes
        // holds exactly the runs of the probe being recorded; the reset starts the next one from
        // zero.
        const auto record = [&](std::string name, Json answer) {
          outcomes.push_back({std::move(name), std::move(answer), probes});
          probes = 0;
        };

        // The shell's own page, with the key: both transports run the command.
        record("own page, ipc scheme", run_js(view, fetch_probe(key)));
        record("own page, script message", run_js(view, message_probe(key)));

        // A view the shell did not make, showing the app's own page, with the key.
        GtkWidget* holder = gtk_offscreen_window_new();
        WebKitWebView* stranger = stranger_view(view, nullptr);
        gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(stranger));
        gtk_widget_show_all(holder);
        // The shell's own view is accepted at this same address, which leaves the view itself as
        // the ground for refusal.
        webkit_web_view_load_uri(stranger, "quillory://localhost/page.html");
        EXPECT_TRUE(loaded(stranger, "quillory://localhost/"));
        record("stranger view, ipc scheme", run_js(stranger, fetch_probe(key)));

        // A view the shell did not make whose messages reach the handler.
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillory", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::quillory",
                         G_CALLBACK(+[](WebKitUserContentManager* manager, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer shell_app) -> gboolean {
                           // The message goes to the shell's real handler, so it is refused by the
                           // check behind it and not for want of a listener.
                           return platform::ipc::handle_script_message(*static_cast<platform::GtkApp*>(shell_app),
                                                                       manager, value, reply);
                         }),
                         &shell);
        GtkWidget* holder2 = gtk_offscreen_window_new();
        WebKitWebView* messenger = stranger_view(view, content);
        g_object_unref(content);
        gtk_container_add(GTK_CONTAINER(holder2), GTK_WIDGET(messenger));
        gtk_widget_show_all(holder2);
        webkit_web_view_load_uri(messenger, "quillory://localhost/page.html");
        EXPECT_TRUE(loaded(messenger, "quillory://localhost/"));
        record("stranger view, script message", run_js(messenger, message_probe(key)));

        // The shell's own view showing a page off the app's scheme (the
        // navigation rule that normally stops this is held back here).
        g_signal_handlers_block_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &shell);
        // The HTML is given inline and the https address is only its base URI, so no network is
        // needed, yet the view reports that address.
        webkit_web_view_load_html(view, "<!doctype html><html><body>elsewhere</body></html>", "https://example.com/");
        EXPECT_TRUE(loaded(view, "https://example.com/"));
        record("foreign page, script message", run_js(view, message_probe(key)));
        record("foreign page, ipc scheme", run_js(view, fetch_probe(key)));
        g_signal_handlers_unblock_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &shell);

        gtk_widget_destroy(holder);
        gtk_widget_destroy(holder2);
        app.quit(0);
        return {};
      });
  EXPECT_EQ(builder.run(std::move(context)), 0);

  // Without this check an empty list would pass the loop below unnoticed.
  ASSERT_EQ(outcomes.size(), 6u);
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.name + ": " + o.answer.dump());
    // A run over fetch shows status 200, one over a script message shows ok as "ran". The object
    // test comes first because value() throws on other types; {thrown: ...} has neither key, so
    // the defaults 0 and null make it unanswered.
    const bool answered = o.answer.is_object() && (o.answer.value("status", Json(0)) == Json(200) ||
                                                   o.answer.value("ok", Json()) == Json("ran"));
    if (o.name.starts_with("own page")) {
      EXPECT_EQ(o.probes_run, 1);
      EXPECT_TRUE(answered);
      continue;
    }
    EXPECT_EQ(o.probes_run, 0) << "the command ran";
    EXPECT_FALSE(answered);
    const std::string text = o.answer.dump();
    // Refused in words where the transport lets the page read them.
    if (o.name.ends_with("script message") || o.name == "stranger view, ipc scheme") {
      // Only the foreign page's fetch is left out, where the error text may be the web engine's
      // own.
      EXPECT_NE(text.find("commands are only accepted from the app's own pages"), std::string::npos);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillory
