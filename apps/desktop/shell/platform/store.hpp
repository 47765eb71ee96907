#pragma once

// The key-value store: one JSON object per file in the app data directory,
// one shared instance per file name for shell and pages alike.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

struct StoreChange {
  std::uint32_t resource_id;
  std::string key;
  bool exists;
  nlohmann::json value;  // null when !exists
};

// What became of a store's changes on the disk, as the user must learn it.
struct StoreSaveReport {
  enum class Kind {
    Failed,     // a write failed: the file lags behind what pages and shell see
    Recovered,  // a later write (or a reload) made the file whole again
    Lost,       // the way out could not write them either: they are gone
  };
  Kind kind;
  std::string name;
  std::filesystem::path path;
  std::string error;  // Failed and Lost: why, naming the file
};

// A store file name is a plain file name: not empty, no path separators, no
// "..", no leading dot (temporary files use that), no control characters.
Status validate_store_name(std::string_view name);

// A store file's object, or why the text cannot be one (not JSON, nested
// too deep, not an object).
Result<nlohmann::json> decode_store_text(std::string_view text);
// The text of a store file holding `data`: one key per line, values compact,
// so its size stays proportional to the data.
std::string store_file_text(const nlohmann::json& data);

// How long auto-save waits after the last change before writing.
inline constexpr std::chrono::milliseconds kStoreAutoSaveDelay{100};

namespace detail {
// Delivers changes to the collection's listener in the order they were made,
// never under a store's lock. Shared so a store outliving its collection
// stays safe.
class ChangeHub {
 public:
  using Listener = std::function<void(const StoreChange&)>;
  using SaveListener = std::function<void(const StoreSaveReport&)>;
  void set_listener(Listener listener);
  void enqueue(StoreChange change);  // under the changing store's lock
  void deliver();                    // after that lock is released
  void set_save_listener(SaveListener listener);
  void report_save(const StoreSaveReport& report);  // under no store's data lock

 private:
  std::mutex mutex_;
  Listener listener_;
  SaveListener save_listener_;
  std::deque<StoreChange> queue_;
  bool delivering_ = false;
};
}  // namespace detail

class StoreCollection;

// One store file. Every operation is thread-safe. Changes are announced
// through the collection's listener; auto-save writes ~100 ms after the last
// change on the store's own thread.
class Store {
  struct Key {};

 public:
  Store(Key, std::uint32_t resource_id, std::string name, std::filesystem::path directory, nlohmann::json defaults,
        bool auto_save, std::shared_ptr<detail::ChangeHub> hub);
  ~Store();  // writes pending auto-save changes
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::uint32_t resource_id() const { return resource_id_; }
  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return directory_ / name_; }

  std::optional<nlohmann::json> get(std::string_view key) const;
  void set(std::string_view key, nlohmann::json value);
  // Removes the key; false when it was not there.
  bool erase(std::string_view key);
  bool has(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::vector<nlohmann::json> values() const;
  std::vector<std::pair<std::string, nlohmann::json>> entries() const;
  std::size_t length() const;
  nlohmann::json snapshot() const;  // the whole object
  void clear();
  // Back to the defaults: keys without a default are removed.
  void reset();
  // Re-reads the file; on an error nothing changes.
  Status reload();
  // Writes the file now (atomically).
  Status save();
  bool auto_save() const;

 private:
  friend class StoreCollection;
  Status load_initial();
  void adopt(const nlohmann::json& defaults, bool auto_save);
  // Replaces the contents and announces the difference. Caller holds mutex_.
  void replace_locked(nlohmann::json next);
  void announce_locked(const std::string& key, const nlohmann::json* value);
  void changed_locked();
  void saver_loop();
  Status write_snapshot();
  // The same with write_mutex_ held. The first success after a failure is
  // reported, and a failure (once per cause) when `report_failure` is set.
  Status write_held(bool report_failure = true);
  // Waits for a write in progress, then writes the changes auto-save still
  // holds back; with `close`, nothing is written afterwards.
  Status settle(bool close);

  const std::uint32_t resource_id_;
  const std::string name_;
  const std::filesystem::path directory_;
  const std::shared_ptr<detail::ChangeHub> hub_;

  mutable std::mutex mutex_;
  nlohmann::json data_;
  nlohmann::json defaults_;
  bool auto_save_;
  bool dirty_ = false;
  std::optional<std::chrono::steady_clock::time_point> save_due_;
  bool stopping_ = false;
  // Closed on the way out: from then on the file belongs to the next instance.
  bool closed_ = false;
  // A change made after the close, which nothing will write.
  bool changed_after_close_ = false;
  // Why the last write failed, while the file lags behind data_.
  std::optional<std::string> unsaved_;
  WriteStepHook write_hook_;
  std::condition_variable wake_;
  std::thread saver_;

  // Held across snapshot and write so that writes land in change order.
  std::mutex write_mutex_;
};

// Opens stores by file name and hands out the one instance of each.
class StoreCollection {
 public:
  using ChangeListener = std::function<void(const StoreChange&)>;

  // `write_hook` runs before each step of every write (tests slow one down).
  explicit StoreCollection(std::filesystem::path directory, WriteStepHook write_hook = {});
  ~StoreCollection();
  StoreCollection(const StoreCollection&) = delete;
  StoreCollection& operator=(const StoreCollection&) = delete;

  // Every change of every store is reported here (the "store://change" event).
  // Called on the changing thread, outside the store's lock.
  void set_change_listener(ChangeListener listener);
  // A write that failed, the first success after one, and changes the way
  // out could not write: on the writing thread, once per change of state
  // (a failure again for the same cause is not reported again).
  void set_save_listener(detail::ChangeHub::SaveListener listener);

  // Opens (or returns the already open) store. The file is read only when the
  // instance is first created. Defaults fill keys the file lacks; a later
  // opener's defaults add the keys the instance has no default for, and any
  // opener asking for auto-save turns it on.
  Result<std::shared_ptr<Store>> open(std::string_view name, const nlohmann::json& defaults = nlohmann::json::object(),
                                      bool auto_save = true);
  std::shared_ptr<Store> find(std::string_view name) const;
  std::shared_ptr<Store> by_id(std::uint32_t resource_id) const;
  const std::filesystem::path& directory() const { return directory_; }

  // Waits for every write in progress and then writes every auto-saving
  // store with unsaved changes (so the last debounce window is not lost);
  // the first error is returned.
  Status flush();
  // The way out: flush(), and from then on no store writes its file, since
  // the next instance may already read it. A change whose earlier write
  // failed is tried once more; if that fails too it is reported Lost and the
  // error says why. A later change is logged as not saved.
  Status close();
  bool closed() const;

 private:
  Status settle(bool close);

  std::filesystem::path directory_;
  WriteStepHook write_hook_;
  bool closed_ = false;  // under mutex_
  std::shared_ptr<detail::ChangeHub> hub_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Store>> by_name_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Store>> by_id_;
  std::uint32_t next_id_ = 1;
};

// Decodes a page's "store:<op>" call and runs it on the collection. nullopt
// when there is no such operation.
std::optional<Result<Json>> run_store_command(StoreCollection& collection, std::string_view op, const Json& args);

// The key-value store facility: registers the collection as shared state and
// forwards every change to all pages as "store://change".
class StoreFacility final : public Facility {
 public:
  // Without a collection, start() opens one on the app data directory.
  explicit StoreFacility(std::shared_ptr<StoreCollection> collection = nullptr) : collection_(std::move(collection)) {}
  // Writes what auto-save still holds back, whoever else keeps a store open.
  ~StoreFacility() override;

  std::string_view name() const override { return "store"; }
  Status start(App& app) override;
  std::optional<Result<Json>> handle(App& app, std::string_view op, const Json& args,
                                     const std::string& window) override;
  // The next process reads the files as soon as it starts: every write in
  // progress lands and every pending change is written before it can be
  // started (by a restart or a new launch), and none after. However slow the
  // disk: this wait has no bound.
  void loop_ended() override;
  void before_restart() override;
  const std::shared_ptr<StoreCollection>& collection() const { return collection_; }

 private:
  std::shared_ptr<StoreCollection> collection_;
};

}  // namespace quillory::platform
