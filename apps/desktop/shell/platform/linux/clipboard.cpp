#include "platform/linux/clipboard.hpp"

#include <gtk/gtk.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillory::platform {

Status write_clipboard_text(std::string_view text) {
  // GTK is not thread-safe; the default main context is owned by the thread
  // running the GTK loop.
  if (!g_main_context_is_owner(g_main_context_default())) {
    return fail("the clipboard can only be written on the main thread");
  }
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail("clipboard text is too long");
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return fail("clipboard text is not valid UTF-8");
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("no display to hold the clipboard");
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return fail("the clipboard is unavailable");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Hands the text to a clipboard manager, when one runs, so a paste still
  // works after this program quits.
  gtk_clipboard_store(clipboard);
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// A lent PRIMARY that no chord pasted from goes back after this long; the
// paste comes well within it or not at all.
constexpr std::chrono::milliseconds kUnpastedBound{3000};
// After the chord, how long the terminal may take to ask for the reply.
constexpr std::chrono::milliseconds kTakeBound{2000};
// After the reply was taken: room for the same paste to ask again (another
// text form).
constexpr std::chrono::milliseconds kTakenSettle{150};

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace

// Main thread only, like the GTK clipboard it drives. Callbacks hold a
// ticket: the state (gone at exit) and the request or loan they belong to.
struct PrimaryLoan::State : std::enable_shared_from_this<PrimaryLoan::State> {
  // What PRIMARY held: unknown (never noted), asked and not yet answered,
  // a text, or nothing (no owner, or no text).
  struct Note {
    enum class Kind { Unknown, Pending, Text, Empty } kind = Kind::Unknown;
    std::string text;
    std::uint64_t request = 0;
  };
  struct Ticket {
    std::weak_ptr<State> state;
    std::uint64_t id;
  };

  GtkClipboard* primary = nullptr;
  gulong owner_change = 0;  // connected while following
  std::uint64_t requests = 0;
  Note following;  // the selection as last noted while following
  Note kept;       // the selection the loan gives back

  std::uint64_t loans = 0;
  bool lent = false;  // PRIMARY holds the reply of loan `loans`
  std::string reply;
  std::optional<Clock::time_point> typed_at, taken_at;
  bool give_back_due = false;  // as soon as the kept selection is known
  guint timer = 0;

  GtkClipboard* clipboard() {
    if (!primary)
      if (GdkDisplay* display = gdk_display_get_default())
        primary = gtk_clipboard_get_for_display(display, GDK_SELECTION_PRIMARY);
    return primary;
  }

  void follow(bool on) {
    stop_following();
    following = {};
    if (!on || !clipboard()) return;
    owner_change = g_signal_connect_data(
        primary, "owner-change", G_CALLBACK(on_owner_change), new std::weak_ptr<State>(weak_from_this()),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); }, GConnectFlags{});
    note();
  }

  bool primary_is_ours() const {
    GdkDisplay* display = gdk_display_get_default();
    return display && gdk_selection_owner_get_for_display(display, GDK_SELECTION_PRIMARY) != nullptr;
  }

  void stop_following() {
    if (owner_change) g_signal_handler_disconnect(primary, owner_change);
    owner_change = 0;
  }

  void note() {
    // While a loan is out, PRIMARY of ours holds the reply: the user's
    // selection is the one the loan keeps.
    if (lent && primary_is_ours()) {
      following = {};
      return;
    }
    following = {Note::Kind::Pending, {}, ++requests};
    gtk_clipboard_request_text(primary, on_text, new Ticket{weak_from_this(), requests});
  }

  void noted(std::uint64_t request, const gchar* text) {
    Note answer{text ? Note::Kind::Text : Note::Kind::Empty, text ? text : "", request};
    if (owner_change && following.kind == Note::Kind::Pending && following.request == request) {
      following = std::move(answer);
    } else if (lent && kept.kind == Note::Kind::Pending && kept.request == request) {
      kept = std::move(answer);
      if (give_back_due) give_back();
    }
  }

  Status lend() {
    if (!on_main_thread()) return fail("the clipboard can only be read on the main thread");
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display to hold the clipboard");
    if (gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) == nullptr) {
      return fail("the clipboard holds no text of this program");
    }
    // Ours: GTK answers the request itself, at once.
    GtkClipboard* clipboard_selection = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    std::unique_ptr<gchar, decltype(&g_free)> text(gtk_clipboard_wait_for_text(clipboard_selection), g_free);
    if (!text) return fail("the clipboard holds no text");
    if (!clipboard()) return fail("the primary selection is unavailable");

    // The selection noted before is the one to give back, even when the
    // answer is still on its way; a loan still out keeps its own.
    stop_following();
    if (!lent || following.kind != Note::Kind::Unknown) kept = std::exchange(following, {});
    end_loan();
    reply = text.get();
    lent = true;
    ++loans;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    int count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    auto* ticket = new Ticket{weak_from_this(), loans};
    const bool taken =
        gtk_clipboard_set_with_data(primary, targets, static_cast<guint>(count), on_get, on_clear, ticket);
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    if (!taken) {
      delete ticket;
      lent = false;
      kept = {};
      return fail("the primary selection could not be taken");
    }
    arm(kUnpastedBound);
    return {};
  }

  void typed(Clock::time_point at) {
    if (!lent) return;
    typed_at = at;
    arm(taken_at && *taken_at >= at ? kTakenSettle : kTakeBound);
  }

  void taken(Clock::time_point at) {
    taken_at = at;
    if (typed_at && at >= *typed_at) arm(kTakenSettle);
  }

  void arm(std::chrono::milliseconds delay) {
    if (timer) g_source_remove(timer);
    timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          auto* ticket = static_cast<Ticket*>(data);
          auto state = ticket->state.lock();
          if (state && state->lent && state->loans == ticket->id) {
            state->timer = 0;
            state->give_back();
          }
          return G_SOURCE_REMOVE;
        },
        new Ticket{weak_from_this(), loans}, [](gpointer data) { delete static_cast<Ticket*>(data); });
  }

  void end_loan() {
    if (timer) g_source_remove(timer);
    timer = 0;
    lent = false;
    reply.clear();
    typed_at.reset();
    taken_at.reset();
    give_back_due = false;
  }

  void give_back() {
    using Kind = Note::Kind;
    switch (kept.kind) {
      case Kind::Pending:
        give_back_due = true;
        return;
      case Kind::Text: {
        const std::string text = std::exchange(kept, {}).text;
        end_loan();
        gtk_clipboard_set_text(primary, text.data(), static_cast<gint>(text.size()));
        return;
      }
      case Kind::Empty:
        kept = {};
        end_loan();
        gtk_clipboard_clear(primary);
        return;
      case Kind::Unknown:
        // Nothing was noted to give back: the reply stays.
        end_loan();
        return;
    }
  }

  static void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) {
    if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock(); state && state->owner_change) state->note();
  }

  static void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
    if (auto state = ticket->state.lock()) state->noted(ticket->id, text);
  }

  static void on_get(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    auto* ticket = static_cast<Ticket*>(data);
    auto state = ticket->state.lock();
    if (!state || !state->lent || state->loans != ticket->id) return;
    gtk_selection_data_set_text(selection, state->reply.data(), static_cast<gint>(state->reply.size()));
    state->taken(Clock::now());
  }

  // GTK lets go of a loan's data: replaced by our own give-back (no longer
  // lent by then), or another program took PRIMARY, whose selection stays.
  static void on_clear(GtkClipboard*, gpointer data) {
    std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
    auto state = ticket->state.lock();
    if (state && state->lent && state->loans == ticket->id) {
      state->end_loan();
      state->kept = {};
    }
  }
};

PrimaryLoan::PrimaryLoan() : state_(std::make_shared<State>()) {}

PrimaryLoan::~PrimaryLoan() {
  state_->stop_following();
  state_->end_loan();
}

void PrimaryLoan::follow(bool on) {
  if (on_main_thread()) state_->follow(on);
}

Status PrimaryLoan::lend() { return state_->lend(); }

void PrimaryLoan::chord_typed(std::chrono::steady_clock::time_point at) {
  struct Typed {
    std::weak_ptr<State> state;
    Clock::time_point at;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* typed = static_cast<Typed*>(data);
        if (auto state = typed->state.lock()) state->typed(typed->at);
        return G_SOURCE_REMOVE;
      },
      new Typed{state_, at}, [](gpointer data) { delete static_cast<Typed*>(data); });
}

std::optional<Result<Json>> ClipboardFacility::handle(App&, std::string_view op, const Json& args, const std::string&) {
  if (op != "write_text") return std::nullopt;
  if (!args.is_object()) return fail("clipboard arguments must be an object");
  auto text = args.find("text");
  if (text == args.end() || !text->is_string()) return fail("text must be a string");
  if (auto written = write_clipboard_text(text->get_ref<const std::string&>()); !written) return fail(written.error());
  return Json(nullptr);
}

}  // namespace quillory::platform
