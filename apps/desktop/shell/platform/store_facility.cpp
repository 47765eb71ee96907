/*
 * Turns page calls, each an operation name with JSON arguments, into calls on a StoreCollection,
 * and passes the collection's reports on to pages and user. A call goes from handle() to
 * run_store_command(), which checks the operation, then the arguments, then runs it. "load" and
 * "get_store" take a file name and answer with a resource id; the other operations need that id
 * back as "rid". start() sets up the collection and its listeners, and the two exit hooks close
 * it, after which the destructor has nothing left to flush.
 */
#include <fmt/format.h>

#include <array>
#include <limits>

#include "platform/notifier.hpp"
#include "platform/paths.hpp"
#include "platform/store.hpp"

namespace quillory::platform {

namespace {

using nlohmann::json;

// An explicit null counts as missing, while an empty string passes.
Result<std::string> string_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return fail(fmt::format("missing argument: {}", name));
  if (!it->is_string()) return fail(fmt::format("{} must be a string", name));
  return it->get<std::string>();
}

Result<std::string> store_name_arg(const Json& args) {
  auto path = string_arg(args, "path");
  if (!path) return path;
  if (auto valid = validate_store_name(*path); !valid) return fail(valid.error());
  return path;
}

Result<std::shared_ptr<Store>> store_arg(StoreCollection& collection, const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || it->is_null()) return fail("missing argument: rid");
  // The range is checked before narrowing to 32 bits: 4294967297 would otherwise wrap to 1 and
  // reach another store. A float such as 1.0 is refused too.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("rid must be a store resource id");
  }
  auto id = it->get<std::uint32_t>();
  auto store = collection.by_id(id);
  if (!store) return fail(fmt::format("unknown store resource id: {}", id));
  return store;
}

// Only on or off comes out of this: 500 gives the same result as true, and a negative number the
// same as 0.
Result<bool> auto_save_arg(const Json& args) {
  auto it = args.find("autoSave");
  if (it == args.end() || it->is_null()) return true;
  if (it->is_boolean()) return it->get<bool>();
  // A debounce in milliseconds also means "on"; zero means off.
  if (it->is_number()) return it->get<double>() > 0;
  return fail("autoSave must be a boolean");
}

// A new operation needs an entry here as well as a branch in run_store_command(). Listed without a
// branch, it would end up in the last step there and save the store.
constexpr std::array kStoreOps = {"load",   "get_store", "get",    "set",   "delete", "has",    "keys",
                                  "values", "entries",   "length", "clear", "reset",  "reload", "save"};

bool is_store_op(std::string_view op) {
  for (std::string_view name : kStoreOps) {
    if (name == op) return true;
  }
  return false;
}

// Each store logs its own failures (once per cause) and losses.
void flush_pending(StoreCollection* collection) {
  // After the way out nothing is written; what it could not write it has
  // already told of.
  if (!collection || collection->closed()) return;
  (void)collection->flush();
}

void close_stores(StoreCollection* collection) {
  if (!collection) return;
  (void)collection->close();
}

// One key per file name, so that Recovered withdraws the very notification that Failed showed.
std::string notification_key(const StoreSaveReport& report) { return "store-not-saved:" + report.name; }

// "cannot save …" as the first words of a sentence.
std::string sentence(std::string text) {
  // Only ASCII a to z is changed, so text starting with a slash or a multi-byte character stays as
  // it is. front() needs the check for empty text.
  if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
    text.front() = static_cast<char>(text.front() - 'a' + 'A');
  return text;
}

// The user learns of a change that did not reach the disk while the program
// still shows it as made: once per failure, taken back once a save works.
void tell_user(App& app, const StoreSaveReport& report) {
  // Without a notifier the report is dropped here. This runs on the thread that did the write,
  // which for auto-save is the store's own.
  auto notifier = app.state<Notifier>();
  switch (report.kind) {
    case StoreSaveReport::Kind::Failed:
      if (notifier) {
        notifier->show(
            notification_key(report), "Quillory could not save your changes",
            fmt::format("{}. Quillory tries again with your next change and when it quits.", sentence(report.error)));
      }
      break;
    case StoreSaveReport::Kind::Recovered:
      if (notifier) notifier->withdraw(notification_key(report));
      break;
    case StoreSaveReport::Kind::Lost:
      if (notifier) {
        notifier->show(notification_key(report), "Quillory could not save your changes",
                       fmt::format("{}. Your latest changes to {} are lost.", sentence(report.error), report.name));
      }
      break;
  }
}

}  // namespace

// nullopt means the operation is unknown; a known one with bad arguments gives a failed result
// instead.
std::optional<Result<Json>> run_store_command(StoreCollection& collection, std::string_view op, const Json& args) {
  if (!is_store_op(op)) return std::nullopt;
  if (!args.is_object()) return fail("store arguments must be an object");

  if (op == "load") {
    auto name = store_name_arg(args);
    if (!name) return fail(name.error());
    Json defaults = Json::object();
    if (auto it = args.find("defaults"); it != args.end() && !it->is_null()) {
      if (!it->is_object()) return fail("defaults must be an object");
      defaults = *it;
    }
    auto auto_save = auto_save_arg(args);
    if (!auto_save) return fail(auto_save.error());
    auto store = collection.open(*name, defaults, *auto_save);
    if (!store) return fail(store.error());
    return Json((*store)->resource_id());
  }
  if (op == "get_store") {
    auto name = store_name_arg(args);
    if (!name) return fail(name.error());
    auto store = collection.find(*name);
    // Null tells the page that the store is not open; unlike "load", this never opens it.
    return store ? Json(store->resource_id()) : Json(nullptr);
  }

  auto store = store_arg(collection, args);
  if (!store) return fail(store.error());
  // The local shared_ptr keeps the store alive for as long as this reference is used.
  Store& s = **store;

  if (op == "get" || op == "delete" || op == "has" || op == "set") {
    auto key = string_arg(args, "key");
    if (!key) return fail(key.error());
    if (op == "get") {
      auto value = s.get(*key);
      // The second element tells a stored null, [null, true], from an absent key, [null, false].
      return Json::array({value.value_or(Json(nullptr)), value.has_value()});
    }
    if (op == "delete") return Json(s.erase(*key));
    if (op == "has") return Json(s.has(*key));
    auto value = args.find("value");
    // Only an absent value is an error; an explicit null is passed on to set().
    if (value == args.end()) return fail("missing argument: value");
    s.set(*key, *value);
    return Json(nullptr);
  }
  if (op == "keys") return Json(s.keys());
  if (op == "values") return Json(s.values());
  if (op == "entries") {
    Json out = Json::array();
    // entries() returns its own vector, so moving the values out leaves the store untouched.
    for (auto& [key, value] : s.entries()) out.push_back(Json::array({key, std::move(value)}));
    return out;
  }
  if (op == "length") return Json(s.length());
  if (op == "clear") {
    s.clear();
    return Json(nullptr);
  }
  if (op == "reset") {
    s.reset();
    return Json(nullptr);
  }
  // Only "reload" and "save" get this far, as every other listed operation has returned above.
  Status done = op == "reload" ? s.reload() : s.save();
  if (!done) return fail(done.error());
  return Json(nullptr);
}

Status StoreFacility::start(App& app) {
  // A collection given to the constructor is kept. If no directory is found, collection_ stays
  // null and handle() refuses store operations.
  if (!collection_) {
    auto directory = paths::app_data_dir();
    if (!directory) return fail(directory.error());
    collection_ = std::make_shared<StoreCollection>(*directory);
  }
  // The listeners keep this pointer after start() returns, so the app must outlive every report
  // they can still receive.
  App* target = &app;
  collection_->set_change_listener([target](const StoreChange& change) {
    target->emit_all("store://change", Json{{"resourceId", change.resource_id},
                                            {"key", change.key},
                                            {"exists", change.exists},
                                            {"value", change.value}});
  });
  collection_->set_save_listener([target](const StoreSaveReport& report) { tell_user(*target, report); });
  // Shared only once both listeners are set, so changes made by whoever gets the collection from
  // the app are already forwarded.
  app.manage<StoreCollection>(collection_);
  return {};
}

// Flushes rather than closes, so others who share the collection can still save afterwards.
StoreFacility::~StoreFacility() { flush_pending(collection_.get()); }

void StoreFacility::loop_ended() { close_stores(collection_.get()); }

void StoreFacility::before_restart() { close_stores(collection_.get()); }

std::optional<Result<Json>> StoreFacility::handle(App&, std::string_view op, const Json& args, const std::string&) {
  // Checked before the collection, so an unknown operation gives nullopt even when the store is
  // not started.
  if (!is_store_op(op)) return std::nullopt;
  if (!collection_) return fail("the store is not started");
  return run_store_command(*collection_, op, args);
}

}  // namespace quillory::platform
