#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_builder.hpp"
#include "platform/app_context.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/web_process_restarts.hpp"
#include "platform/linux/worker_pool.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

class GtkWebWindow;
class Automation;

class GtkApp final : public App {
 public:
  // Where every page is served from.
  static constexpr std::string_view kPageOrigin = "quillory://localhost/";

  GtkApp(AppBuilder& builder, AppContext context);
  ~GtkApp() override;

  // Starts the facilities, runs the loop; returns the exit status.
  int run();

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

  void dispatch_window_event(GtkWebWindow& window, WindowEvent& event);
  // Routes one page call: facility commands through the permission table,
  // everything else to the shell's dispatcher.
  void dispatch_command(CommandCall& call);
  GtkWebWindow* window_for_view(WebKitWebView* view);
  const AppContext& context() const { return context_; }
  const std::string& invoke_key() const { return invoke_key_; }

 private:
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  // Tells the app that the lost pages are gone and loads them again, unless
  // the web process kept ending.
  void settle_lost_pages();

  void open_external(const char* uri);
  std::optional<Result<Json>> builtin_facility(std::string_view facility, std::string_view op, const Json& args,
                                               const std::string& window);

  // Set when the loop has ended; the last member to go, so that nothing of
  // this app starts a request on its way out.
  std::optional<RequestsEnded> requests_ended_;
  AppContext context_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  CommandHandler invoke_handler_;
  SetupHandler setup_;
  WindowEventHandler window_event_;
  std::thread::id main_thread_;
  std::string invoke_key_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* first_view_ = nullptr;
  // Views whose web process has ended and whose page is to be loaded again.
  std::vector<WebKitWebView*> lost_views_;
  // Views left unloaded after the web process kept ending, until the user
  // asks for something.
  std::vector<WebKitWebView*> held_views_;
  linux_impl::WebProcessRestarts restarts_;
  std::map<std::string, std::unique_ptr<GtkWebWindow>, std::less<>> windows_;
  WorkerPool workers_{4};
  std::unique_ptr<Automation> automation_;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  GtkAccelGroup* quit_accel_ = nullptr;
  int exit_status_ = 0;
  bool restart_requested_ = false;
  // Set when the restart starts another executable than this process's own.
  std::optional<std::filesystem::path> restart_executable_;
  GMainLoop* loop_ = nullptr;
  std::vector<guint> signal_sources_;
};

}  // namespace quillory::platform
