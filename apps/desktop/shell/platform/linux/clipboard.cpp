#include "platform/linux/clipboard.hpp"

// clang-format off
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include "platform/linux/x11.hpp"
// clang-format on

#include <chrono>
#include <climits>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/primary_loan.hpp"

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

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// The text forms a read asks for, in turn, while the owner stays the same:
// nearly every program serves UTF-8, so the first request, the one a busy
// owner may answer late, asks for that.
constexpr const char* kTextForms[] = {"UTF8_STRING", "text/plain;charset=utf-8", "COMPOUND_TEXT", "STRING"};

}  // namespace

// Main thread only, like the GTK clipboard it drives; the ledger decides,
// this does. Callbacks hold a ticket: the state (gone at exit) and the
// request or loan they belong to.
struct PrimaryLoan::State : std::enable_shared_from_this<PrimaryLoan::State> {
  struct Ticket {
    std::weak_ptr<State> state;
    std::uint64_t id;
  };
  // One read of the user's selection, form after form, from one owner.
  struct Read {
    std::weak_ptr<State> state;
    std::uint64_t request;
    ::Window owner;
    std::size_t form = 0;
  };

  PrimaryLedger ledger;
  GtkClipboard* primary = nullptr;
  gulong owner_change = 0;  // connected while following
  guint timer = 0;

  GtkClipboard* clipboard() {
    if (!primary)
      if (GdkDisplay* display = gdk_display_get_default())
        primary = gtk_clipboard_get_for_display(display, GDK_SELECTION_PRIMARY);
    return primary;
  }

  static PrimaryOwner owner_now() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return PrimaryOwner::Nobody;
    if (gdk_selection_owner_get_for_display(display, GDK_SELECTION_PRIMARY)) return PrimaryOwner::Us;
    return x_owner() == 0 ? PrimaryOwner::Nobody : PrimaryOwner::Other;
  }

  static ::Window x_owner() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
    return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display), XA_PRIMARY);
  }

  void follow(bool on) {
    stop_following();
    if (on && clipboard())
      owner_change = g_signal_connect_data(
          primary, "owner-change", G_CALLBACK(on_owner_change), new std::weak_ptr<State>(weak_from_this()),
          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); }, GConnectFlags{});
    (void)apply(ledger.follow(on && owner_change != 0));
  }

  void stop_following() {
    if (owner_change) g_signal_handler_disconnect(primary, owner_change);
    owner_change = 0;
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
    stop_following();
    return apply(ledger.lend(text.get()));
  }

  // Does what the ledger planned; an error only when PRIMARY could not be
  // taken for the reply.
  Status apply(PrimaryPlan plan) {
    if (plan.stop_timer && timer) {
      g_source_remove(timer);
      timer = 0;
    }
    if (plan.read) {
      auto* read = new Read{weak_from_this(), *plan.read, x_owner()};
      request(read);
    }
    switch (plan.put) {
      case PrimaryPlan::Put::Keep:
        break;
      case PrimaryPlan::Put::Reply:
        if (!take_for_reply()) {
          ledger.lend_failed();
          return fail("the primary selection could not be taken");
        }
        break;
      case PrimaryPlan::Put::Text:
        gtk_clipboard_set_text(primary, plan.text.data(), static_cast<gint>(plan.text.size()));
        break;
      case PrimaryPlan::Put::Empty:
        gtk_clipboard_clear(primary);
        break;
    }
    if (plan.give_back_in) arm(*plan.give_back_in);
    return {};
  }

  bool take_for_reply() {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    int count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    auto* ticket = new Ticket{weak_from_this(), ledger.loan()};
    const bool taken =
        gtk_clipboard_set_with_data(primary, targets, static_cast<guint>(count), on_get, on_clear, ticket);
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    if (!taken) delete ticket;
    return taken;
  }

  void request(Read* read) {
    gtk_clipboard_request_contents(primary, gdk_atom_intern_static_string(kTextForms[read->form]), on_contents, read);
  }

  void arm(std::chrono::milliseconds delay) {
    if (timer) g_source_remove(timer);
    timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          auto* ticket = static_cast<Ticket*>(data);
          auto state = ticket->state.lock();
          if (state && state->ledger.loan() == ticket->id) {
            state->timer = 0;
            (void)state->apply(state->ledger.give_back_time());
          }
          return G_SOURCE_REMOVE;
        },
        new Ticket{weak_from_this(), ledger.loan()}, [](gpointer data) { delete static_cast<Ticket*>(data); });
  }

  static void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) {
    if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock(); state && state->owner_change)
      (void)state->apply(state->ledger.owner_changed());
  }

  static void on_contents(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
    std::unique_ptr<Read> read(static_cast<Read*>(data));
    auto state = read->state.lock();
    if (!state) return;
    std::unique_ptr<guchar, decltype(&g_free)> text(gtk_selection_data_get_text(selection), g_free);
    if (!text && read->owner != 0 && read->form + 1 < std::size(kTextForms) && x_owner() == read->owner) {
      // Not in this form; the same owner may have another. Once the owner
      // changed, PRIMARY is someone else's (ours, lent, among them).
      ++read->form;
      state->request(read.release());
      return;
    }
    std::optional<std::string> answer;
    if (text) answer = reinterpret_cast<const char*>(text.get());
    (void)state->apply(state->ledger.answered(read->request, std::move(answer), owner_now()));
  }

  static void on_get(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    auto* ticket = static_cast<Ticket*>(data);
    auto state = ticket->state.lock();
    if (!state || !state->ledger.lent() || state->ledger.loan() != ticket->id) return;
    const std::string& reply = state->ledger.reply();
    gtk_selection_data_set_text(selection, reply.data(), static_cast<gint>(reply.size()));
    (void)state->apply(state->ledger.taken(Clock::now()));
  }

  // GTK lets go of a loan's data: replaced by our own give-back (no longer
  // lent by then), or another program took PRIMARY, whose selection stays.
  static void on_clear(GtkClipboard*, gpointer data) {
    std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
    auto state = ticket->state.lock();
    if (state && state->ledger.loan() == ticket->id) (void)state->apply(state->ledger.lost());
  }
};

PrimaryLoan::PrimaryLoan() : state_(std::make_shared<State>()) {}

PrimaryLoan::~PrimaryLoan() {
  state_->stop_following();
  if (state_->timer) g_source_remove(state_->timer);
  state_->timer = 0;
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
  // Ahead of the loan's own timer should both be due at once (a main loop
  // held up): a chord that went out must never meet the unpasted give-back.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* typed = static_cast<Typed*>(data);
        if (auto state = typed->state.lock()) (void)state->apply(state->ledger.typed(typed->at));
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
