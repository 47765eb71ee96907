#pragma once

// Usage-event tracking: every event becomes an activity line in the log and,
// in a build that carries an analytics application key, is handed to the
// analytics client, which queues it and uploads batches on its own thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "analytics/event.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::analytics {

// The build-time application key (empty in a build without analytics).
std::string_view build_app_key();
// The key this run uses: the build's, or in test builds the value of
// QY_TEST_ANALYTICS_KEY when that is set together with QY_TEST_ANALYTICS_HOST,
// so end-to-end tests can exercise the client against a local stand-in
// without a key baked into the build.
std::string app_key();
// `text` without white space (Unicode's) at either end.
std::string_view trim_white_space(std::string_view text);
// True when the key is not blank: the one test that decides both whether
// start-up creates the client and whether track hands events to it.
bool key_configured(std::string_view app_key);

// What track relies on: queue an event, answer at once.
class Client {
 public:
  virtual ~Client() = default;
  // `properties` is an object of string and number members, or nothing.
  virtual Status track(std::string_view name, std::optional<Json> properties) = 0;
};

// Logs the activity line (Info, "quillory_desktop::activity", the event
// name), then hands the event to the registered client when app_key() is
// configured. Never fails; a refused event becomes a Debug line when
// QY_DEBUG is set. Any thread.
void track(platform::App& app, const AnalyticsEvent& event);
// The same with the key given, for tests.
void track(platform::App& app, const AnalyticsEvent& event, std::string_view app_key);

struct ClientOptions {
  std::string app_version;
  bool is_debug = false;
  // Service address without path, e.g. "https://eu.example.com"; derived
  // from the key's region when absent.
  std::optional<std::string> base_url;
  std::chrono::milliseconds flush_interval{60000};
  std::size_t max_batch = 25;     // events per upload
  std::size_t max_queued = 1000;  // beyond this, track refuses new events
  std::chrono::milliseconds request_timeout{15000};
  // Where stop() keeps the events still queued, for start() of the next run
  // to send; without it they go with the process.
  std::optional<std::filesystem::path> saved_events;
  std::shared_ptr<platform::HttpClient> http;  // the libcurl client when null
};

// What keeps `event` from being one the service takes (the shape the client
// gives every event it queues), or nothing. Saved events are checked on
// reading and every event before it is sent.
std::optional<std::string> event_problem(const Json& event);

// The ingestion endpoint ("{base}/api/v0/events") for a key of the form
// "A-{region}-{digits}" with region EU or US, or for the base given.
Result<std::string> ingestion_url(std::string_view app_key, const std::optional<std::string>& base_url);

// Queues events with their envelope (time stamp, session, system properties)
// and uploads them in batches: every flush interval, and sooner once a full
// batch waits. An upload that fails for the network or the server keeps its
// events for the next round (within the queue's bound); one the service
// refuses is dropped. What is still queued when the client stops waits on
// disk for the next run.
class IngestionClient final : public Client {
 public:
  IngestionClient(std::string app_key, ClientOptions options);
  ~IngestionClient() override;
  IngestionClient(const IngestionClient&) = delete;
  IngestionClient& operator=(const IngestionClient&) = delete;

  Status track(std::string_view name, std::optional<Json> properties) override;

  // Starts the background uploader, first taking over the events that an
  // earlier run left on disk (the file keeps each until it has been sent);
  // does nothing when already started.
  void start();
  // Stops the uploader: aborts its upload in flight (its events go back to
  // the queue) and writes the queue to disk. Nothing is sent any more: the
  // way out of the program waits on no network.
  void stop();
  // Uploads everything queued now, on the calling thread; false when an
  // upload failed and its events wait for the next round.
  bool flush();
  std::size_t queued() const;

 private:
  // Uploads batches until the queue is empty or one fails; each request
  // gets `timeout`.
  bool upload_round(std::chrono::milliseconds timeout, std::shared_ptr<platform::HttpAbort> abort = nullptr);
  void run();
  std::string session_id(std::chrono::system_clock::time_point now);
  // After saved events have been sent: the file keeps only those not sent yet.
  void forget_sent_saved_events();

  struct Queued {
    Json event;
    bool saved;  // read from the file an earlier run left, and still in it
  };

  std::string app_key_;
  ClientOptions options_;
  Result<std::string> endpoint_;
  Json system_props_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  std::string session_;
  std::chrono::system_clock::time_point last_touched_{};
  bool stopping_ = false;
  bool backing_off_ = false;
  bool took_saved_ = false;  // start() took the saved events into the queue
  std::mutex upload_mutex_;  // one upload round at a time
  std::mutex file_mutex_;    // one writer of the saved events at a time
  // Fired by stop: ends the uploader's request in flight.
  std::shared_ptr<platform::HttpAbort> abort_ = std::make_shared<platform::HttpAbort>();
  std::thread worker_;
};

// Registers the analytics client with the application when it starts.
// Start-up adds it, with app_key(), only when key_configured(app_key()).
class AnalyticsFacility final : public platform::Facility {
 public:
  AnalyticsFacility(std::string app_key, ClientOptions options);
  ~AnalyticsFacility() override;

  std::string_view name() const override { return "analytics"; }
  Status start(platform::App& app) override;
  // The queue goes to disk before the next instance can start.
  void loop_ended() override;
  void before_restart() override;

 private:
  std::string app_key_;
  ClientOptions options_;
  std::shared_ptr<IngestionClient> client_;
};

}  // namespace quillory::analytics
