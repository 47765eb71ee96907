/*
 * Keeps JSON objects in memory, one for each named file in a directory, and writes each back whole
 * through an atomic file write. A change is made under the store's data lock and queued on a hub
 * that the collection's stores share; the listener hears of it only after that lock is released.
 * With auto-save on, a change also sets a due time for a background thread; without it, only an
 * explicit save writes. A second lock serialises reloads and writes of a store and is taken before
 * the data lock, never after it. Closing gives each auto-saving store one last write and then bars
 * further ones.
 */
#include "platform/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

namespace quillory::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "quillory_desktop_lib::store";
// Counted in bytes. The longest suffix move_aside adds is 28 bytes (".corrupt-" 9, the stamp 15,
// "-999" 4), so a 200-byte name grows to 228, still within the 255 bytes that Linux file systems
// usually allow.
constexpr std::size_t kMaxNameLength = 200;

std::string errno_text(int err) { return std::strerror(err); }

// Local time down to the second, so two calls within one second give the same text; move_aside
// numbers its backups for that case.
std::string compact_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Moves a damaged store file out of the way without replacing an earlier backup.
Result<fs::path> move_aside(const fs::path& file) {
  std::string base = fmt::format("{}.corrupt-{}", file.filename().string(), compact_stamp());
  // The first try uses the bare name, later ones add "-1" up to "-999".
  for (unsigned n = 0; n < 1000; ++n) {
    fs::path backup = file.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
    // The flag makes the check for an existing backup and the rename one step; a taken name shows
    // up as EEXIST and leads to the next number.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return backup;
    int err = errno;
    if (err == EEXIST) continue;
    // The kernel or file system does not know the flag. lstat looks for an earlier backup instead,
    // and counts a dangling symbolic link as a taken name too, which stat would not.
    if (err == EINVAL || err == ENOSYS) {
      struct stat info {};
      if (::lstat(backup.c_str(), &info) == 0) continue;
      if (::rename(file.c_str(), backup.c_str()) == 0) return backup;
      err = errno;
    }
    return fail(errno_text(err));
  }
  return fail("too many earlier backups");
}

// The file's object; nullopt when there is no file or it was damaged and has
// been moved aside. Read errors are errors: starting from the defaults then
// would overwrite a file we merely failed to read.
Result<std::optional<json>> read_store_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<json>{};
    return fail(fmt::format("cannot read {}: {}", file.string(), errno_text(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(fmt::format("cannot read {}: {}", file.string(), errno_text(errno)));
  // Opening a directory for reading succeeds, so the type has to be checked on the descriptor.
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("cannot read {}: not a regular file", file.string()));

  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot read {}: {}", file.string(), errno_text(errno)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();

  auto decoded = decode_store_text(text);
  if (decoded) return std::optional<json>(std::move(*decoded));
  const std::string& damage = decoded.error();

  auto backup = move_aside(file);
  // This must be an error: going on with the defaults would let the next save overwrite the only
  // copy of the damaged data.
  if (!backup) {
    return fail(fmt::format("store file {} is damaged ({}) and could not be moved aside: {}", file.string(), damage,
                            backup.error()));
  }
  log::warn(kTarget, "store file {} was damaged ({}); moved it to {} and started from the defaults", file.string(),
            damage, backup->string());
  return std::optional<json>{};
}

// Works on top-level keys only and does not merge nested objects: data {"a":{"x":1}} with defaults
// {"a":{"y":2},"b":3} becomes {"a":{"x":1},"b":3}. A key stored as null counts as present and
// keeps its null.
void fill_defaults(json& data, const json& defaults) {
  for (const auto& [key, value] : defaults.items()) {
    if (!data.contains(key)) data[key] = value;
  }
}

}  // namespace

// Everything in a store is looked up by key, so valid JSON of another kind, such as [1], is
// refused as well; read_store_file then treats the file as damaged.
Result<json> decode_store_text(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("not a JSON object");
  return std::move(*parsed);
}

// Values are written compactly: indenting them would add a run of blanks per
// line that grows with the depth, so a small deep value became megabytes.
std::string store_file_text(const json& data) {
  if (data.empty()) return "{}\n";
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : data.items()) {
    // The separator goes before each entry, so the last one has no trailing comma.
    // {"a":1,"b":[2,3]} gives the lines {, "a": 1, and "b": [2,3] and }, with the two entries
    // indented by two blanks.
    text += first ? "\n  " : ",\n  ";
    first = false;
    // Replacement keeps a string with broken UTF-8 from failing the save.
    text += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
    text += ": ";
    text += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  text += "\n}\n";
  return text;
}

Status validate_store_name(std::string_view name) {
  auto refuse = [&](std::string_view why) { return fail(fmt::format("invalid store file name {:?}: {}", name, why)); };
  if (name.empty()) return refuse("it is empty");
  if (name.size() > kMaxNameLength) return refuse("it is too long");
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return refuse("it must be a file name, not a path");
  }
  // Refused anywhere in the name, so "a..b" fails too.
  if (name.find("..") != std::string_view::npos) return refuse("it must not contain \"..\"");
  // Relies on the check for an empty name above, since front() needs at least one character.
  if (name.front() == '.') return refuse("it must not begin with \".\"");
  for (char c : name) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass for
    // control characters without the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse("it must not contain control characters");
  }
  return {};
}

// ---- ChangeHub ----

namespace detail {

void ChangeHub::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// Stores call this while holding their data lock, so the queue has the order in which the changes
// were made. It must not run the listener itself, which may call back into the store.
void ChangeHub::enqueue(StoreChange change) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(change));
}

// Call this without a store's data lock. If another thread is already delivering, it returns at
// once and that thread picks up the queued change, so a caller may return before the listener has
// heard of its change.
void ChangeHub::deliver() {
  std::unique_lock lock(mutex_);
  // One thread delivers at a time so listeners see changes in the order they
  // were made; a listener that changes a store only queues its change.
  if (delivering_) return;
  delivering_ = true;
  while (!queue_.empty()) {
    StoreChange change = std::move(queue_.front());
    queue_.pop_front();
    // A fresh copy for each change: a new listener takes effect with the next change, and one that
    // is replaced while it runs stays alive until it returns.
    Listener listener = listener_;
    lock.unlock();
    if (listener) {
      // An exception that got out would leave delivering_ set, and no later change would be
      // delivered.
      try {
        listener(change);
      } catch (const std::exception& e) {
        log::error(kTarget, "store change listener failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "store change listener failed");
      }
    }
    lock.lock();
  }
  // Cleared under the same lock that found the queue empty, so a change queued by another thread
  // cannot fall between the two and stay behind.
  delivering_ = false;
}

void ChangeHub::set_save_listener(SaveListener listener) {
  std::lock_guard lock(mutex_);
  save_listener_ = std::move(listener);
}

// Runs the listener directly on the calling thread, without a queue. write_held and settle call it
// with the store's write lock held, reload after giving that lock back.
void ChangeHub::report_save(const StoreSaveReport& report) {
  SaveListener listener;
  {
    std::lock_guard lock(mutex_);
    listener = save_listener_;
  }
  if (!listener) return;
  try {
    listener(report);
  } catch (const std::exception& e) {
    log::error(kTarget, "store save listener failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "store save listener failed");
  }
}

}  // namespace detail

// ---- Store ----

Store::Store(Key, std::uint32_t resource_id, std::string name, fs::path directory, json defaults, bool auto_save,
             std::shared_ptr<detail::ChangeHub> hub)
    : resource_id_(resource_id),
      name_(std::move(name)),
      directory_(std::move(directory)),
      hub_(std::move(hub)),
      data_(json::object()),
      defaults_(std::move(defaults)),
      auto_save_(auto_save) {}

// The saver thread is stopped and joined before the last write, and joined without the data lock,
// which it needs to leave its loop. Unsaved changes of a store without auto-save are dropped here.
Store::~Store() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the saver cannot miss the wake-up between testing the flag and
    // starting to wait.
    stopping_ = true;
  }
  wake_.notify_all();
  if (saver_.joinable()) saver_.join();
  bool pending;
  bool late;
  {
    std::lock_guard lock(mutex_);
    // Once closed, the way out has written what it could and said why not;
    // only a change made after it is still to be told of.
    pending = dirty_ && auto_save_ && !closed_;
    late = dirty_ && closed_ && changed_after_close_;
  }
  // A failure is logged by the write itself.
  if (pending) (void)write_snapshot();
  if (late) {
    log::error(kTarget, "a change to {} came after the stores were closed on the way out and was not saved",
               path().string());
  }
}

Status Store::load_initial() {
  std::error_code ec;
  if (fs::is_directory(directory_, ec)) remove_stale_temp_files(directory_, name_);
  auto read = read_store_file(path());
  if (!read) return fail(read.error());
  json data = read->value_or(json::object());
  // Filled-in defaults are neither announced nor marked as unsaved, so opening a store does not by
  // itself write a file.
  fill_defaults(data, defaults_);
  std::lock_guard lock(mutex_);
  data_ = std::move(data);
  return {};
}

// Runs when an open store is opened again. The first default given for a key stays: with {"a":1}
// known, {"a":2,"b":3} adds only b. A value already in the data is kept, and only keys added to
// the data are announced.
void Store::adopt(const json& defaults, bool auto_save) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : defaults.items()) {
      if (defaults_.contains(key)) continue;
      defaults_[key] = value;
      if (!data_.contains(key)) {
        data_[key] = value;
        announce_locked(key, &value);
      }
    }
    // Once on, auto-save stays on; a later open without it does not turn it off.
    auto_save_ = auto_save_ || auto_save;
  }
  hub_->deliver();
}

void Store::announce_locked(const std::string& key, const json* value) {
  // The third field tells a key set to JSON null from a removed one, as both carry a null value.
  hub_->enqueue(StoreChange{resource_id_, key, value != nullptr, value ? *value : json(nullptr)});
}

// The caller holds the data lock and has already changed the data.
void Store::changed_locked() {
  dirty_ = true;
  if (closed_) {
    // Nothing writes it any more; the destructor says so once.
    changed_after_close_ = true;
    return;
  }
  if (!auto_save_) return;
  // Each change moves the due time, so a burst is written once: changes at 0 and at half the delay
  // lead to one write at one and a half delays.
  save_due_ = std::chrono::steady_clock::now() + kStoreAutoSaveDelay;
  // The thread starts with the first change that needs it, so a store that is only read has none.
  if (!saver_.joinable()) saver_ = std::thread(&Store::saver_loop, this);
  wake_.notify_one();
}

// Announces only real differences, removals first: going from {"a":1,"b":2} to {"b":2,"c":3} tells
// of a removed and c set, and says nothing of b. With no difference, no save is scheduled.
void Store::replace_locked(json next) {
  bool changed = false;
  for (const auto& [key, value] : data_.items()) {
    if (!next.contains(key)) {
      announce_locked(key, nullptr);
      changed = true;
    }
  }
  for (const auto& [key, value] : next.items()) {
    auto old = data_.find(key);
    if (old == data_.end() || *old != value) {
      announce_locked(key, &value);
      changed = true;
    }
  }
  data_ = std::move(next);
  if (changed) changed_locked();
}

std::optional<json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(std::string(key));
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::set(std::string_view key, json value) {
  {
    std::lock_guard lock(mutex_);
    std::string name(key);
    auto it = data_.find(name);
    // An equal value causes no event and no write. Numbers compare by value, so 1.0 set over 1
    // counts as no change.
    if (it != data_.end() && *it == value) return;
    json& slot = data_[name];
    slot = std::move(value);
    // Announces from the slot, because the value itself has been moved from.
    announce_locked(name, &slot);
    changed_locked();
  }
  // Outside the block above, so the listener can read or change this store without meeting its
  // data lock.
  hub_->deliver();
}

bool Store::erase(std::string_view key) {
  {
    std::lock_guard lock(mutex_);
    std::string name(key);
    if (data_.erase(name) == 0) return false;
    announce_locked(name, nullptr);
    changed_locked();
  }
  hub_->deliver();
  return true;
}

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(std::string(key));
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (const auto& [key, value] : data_.items()) out.push_back(key);
  return out;
}

std::vector<json> Store::values() const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  out.reserve(data_.size());
  for (const auto& [key, value] : data_.items()) out.push_back(value);
  return out;
}

// Takes keys and values under one lock, so the pairs belong together; separate calls to keys() and
// values() may see a change in between.
std::vector<std::pair<std::string, json>> Store::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, json>> out;
  out.reserve(data_.size());
  for (const auto& [key, value] : data_.items()) out.emplace_back(key, value);
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

json Store::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

bool Store::auto_save() const {
  std::lock_guard lock(mutex_);
  return auto_save_;
}

// Removes the keys that have defaults too; a later reload fills those in again.
void Store::clear() {
  {
    std::lock_guard lock(mutex_);
    replace_locked(json::object());
  }
  hub_->deliver();
}

// Returns to the defaults collected from all opens so far and removes keys that have none.
void Store::reset() {
  {
    std::lock_guard lock(mutex_);
    replace_locked(defaults_);
  }
  hub_->deliver();
}

// Gives up unsaved changes in favour of the file. A read error leaves memory as it was; a missing
// file, or a damaged one moved aside, leaves just the defaults.
Status Store::reload() {
  bool recovered = false;
  {
    // A write in progress finishes first, so the read sees whole contents.
    std::lock_guard write(write_mutex_);
    auto read = read_store_file(path());
    if (!read) return fail(read.error());
    std::lock_guard lock(mutex_);
    json next = read->value_or(json::object());
    fill_defaults(next, defaults_);
    replace_locked(std::move(next));
    // Memory now matches the file: nothing left to write.
    dirty_ = false;
    // replace_locked may just have scheduled a save, which would only write back what was read.
    save_due_.reset();
    recovered = unsaved_.has_value();
    unsaved_.reset();
  }
  hub_->deliver();
  if (recovered) hub_->report_save({StoreSaveReport::Kind::Recovered, name_, path(), {}});
  return {};
}

Status Store::save() { return write_snapshot(); }

// Writes even when nothing has changed, and whether or not auto-save is on.
Status Store::write_snapshot() {
  std::lock_guard write(write_mutex_);
  return write_held();
}

// The caller holds the write lock. The text is made under the data lock, but the disk write runs
// without it, so readers and writers of the data need not wait for the disk.
Status Store::write_held(bool report_failure) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      // The next instance may be reading the file already: writing now
      // could put back what it has since changed.
      if (!dirty_) return {};
      if (changed_after_close_) {
        return fail(fmt::format("a change to {} came after the stores were closed on the way out and was not saved",
                                path().string()));
      }
      // Left from before the close, whose last try failed for this reason.
      return fail(unsaved_.value_or(fmt::format("{} was not saved", path().string())));
    }
    text = store_file_text(data_);
    // Cleared before the write, not after: a change made during the write sets it again and so is
    // not taken for saved.
    dirty_ = false;
    save_due_.reset();
  }
  auto written = write_file_atomically(directory_, name_, text, write_hook_);
  bool news = false;
  {
    std::lock_guard lock(mutex_);
    if (!written) {
      dirty_ = true;  // the next save, flush or close tries again
      // A failure is news only when its text differs from the last one. Two equal failures
      // followed by a success give one Failed and one Recovered report. No new due time is set
      // here, so the saver does not retry in a tight loop.
      news = unsaved_ != written.error();
      unsaved_ = written.error();
    } else {
      news = unsaved_.has_value();
      unsaved_.reset();
    }
  }
  if (news && written) {
    log::info(kTarget, "{} saved again after an earlier failure", path().string());
    hub_->report_save({StoreSaveReport::Kind::Recovered, name_, path(), {}});
  }
  if (news && !written && report_failure) {
    log::error(kTarget, "{} (the change is kept; saving is tried again with the next change and on the way out)",
               written.error());
    hub_->report_save({StoreSaveReport::Kind::Failed, name_, path(), written.error()});
  }
  return written;
}

// Serves both flush and close, and writes only stores with auto-save. On a close, a failed write
// is reported as Lost instead of Failed, which is why write_held is told to keep quiet.
Status Store::settle(bool close) {
  // A write in progress (auto-save's, say) has already taken the changes
  // off the dirty flag: holding the write lock waits for it to land.
  std::lock_guard write(write_mutex_);
  bool pending;
  bool already_closed;
  {
    std::lock_guard lock(mutex_);
    pending = dirty_ && auto_save_;
    already_closed = closed_;
  }
  // The way out's write is the last: a failure of it is a loss, not one
  // more failure that a later write may mend. A change whose earlier write
  // failed is tried here once more.
  const bool last_try = close && !already_closed;
  Status result = pending ? write_held(!last_try) : Status{};
  if (last_try && !result) {
    const std::string cause = result.error();
    result = fail(fmt::format("the latest changes to {} are lost: {}", name_, cause));
    log::error(kTarget, "{}", result.error());
    hub_->report_save({StoreSaveReport::Kind::Lost, name_, path(), cause});
  }
  if (close) {
    std::lock_guard lock(mutex_);
    // Set only after the write, since write_held refuses to write once it is set.
    closed_ = true;
  }
  return result;
}

void Store::saver_loop() {
  std::unique_lock lock(mutex_);
  // The state is tested afresh after each wake-up, because a wait can end for no reason and a
  // newer change may have moved the due time.
  while (!stopping_) {
    if (!save_due_) {
      wake_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < *save_due_) {
      wake_.wait_until(lock, *save_due_);
      continue;
    }
    // write_snapshot takes the write lock first and then this one, so it must be called with this
    // one released.
    lock.unlock();
    // A failure is logged and reported by the write, once per cause.
    (void)write_snapshot();
    lock.lock();
  }
}

// ---- StoreCollection ----

StoreCollection::StoreCollection(fs::path directory, WriteStepHook write_hook)
    : directory_(std::move(directory)),
      write_hook_(std::move(write_hook)),
      hub_(std::make_shared<detail::ChangeHub>()) {}

StoreCollection::~StoreCollection() = default;

void StoreCollection::set_change_listener(ChangeListener listener) { hub_->set_listener(std::move(listener)); }

void StoreCollection::set_save_listener(detail::ChangeHub::SaveListener listener) {
  hub_->set_save_listener(std::move(listener));
}

bool StoreCollection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Null defaults mean none. The collection's lock is held while a new store loads, so two opens of
// one name cannot load it twice.
Result<std::shared_ptr<Store>> StoreCollection::open(std::string_view name, const json& defaults, bool auto_save) {
  if (auto valid = validate_store_name(name); !valid) return fail(valid.error());
  if (!defaults.is_null() && !defaults.is_object()) return fail("store defaults must be a JSON object");
  json defaults_copy = defaults.is_null() ? json::object() : defaults;

  std::unique_lock lock(mutex_);
  if (auto it = by_name_.find(std::string(name)); it != by_name_.end()) {
    auto store = it->second;
    // adopt may run the change listener, which must be free to use the collection.
    lock.unlock();
    store->adopt(defaults_copy, auto_save);
    return store;
  }
  auto store = std::make_shared<Store>(Store::Key{}, next_id_, std::string(name), directory_, std::move(defaults_copy),
                                       auto_save, hub_);
  store->write_hook_ = write_hook_;
  // A failed load returns before the id is used up or the store is registered, so a later open
  // starts afresh.
  if (auto loaded = store->load_initial(); !loaded) return fail(loaded.error());
  // One opened on the way out reads, but writes nothing any more.
  store->closed_ = closed_;
  ++next_id_;
  by_name_.emplace(store->name(), store);
  by_id_.emplace(store->resource_id(), store);
  return store;
}

std::shared_ptr<Store> StoreCollection::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second;
}

std::shared_ptr<Store> StoreCollection::by_id(std::uint32_t resource_id) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(resource_id);
  return it == by_id_.end() ? nullptr : it->second;
}

Status StoreCollection::settle(bool close) {
  std::vector<std::shared_ptr<Store>> stores;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the copy of the list: a store is either in the list and closed
    // below, or opened later and closed from the start.
    if (close) closed_ = true;
    for (const auto& [id, store] : by_id_) stores.push_back(store);
  }
  Status result;
  for (const auto& store : stores) {
    // A failure does not stop the loop: each store gets its turn, and the first error is the one
    // returned.
    if (auto saved = store->settle(close); !saved && result) result = fail(saved.error());
  }
  return result;
}

Status StoreCollection::flush() { return settle(false); }

Status StoreCollection::close() { return settle(true); }

}  // namespace quillory::platform
