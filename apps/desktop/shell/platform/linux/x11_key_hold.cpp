#include <fmt/format.h>

#include <memory>
#include <vector>

#include "platform/linux/gtk_window.hpp"
#include "platform/linux/x11.hpp"
// After the X headers, whose macros x11.hpp takes away.
#include "platform/key_hold.hpp"
#include "platform/log.hpp"

namespace quillory::platform {

namespace {

constexpr const char* kKeyHold = "quillory-key-hold";
constexpr std::string_view kTarget = "quillory_desktop_lib::key_hold";
constexpr guint kFocusPoll = 15;  // ms

// The key event GDK would have made of `key` had it been typed into `window`.
GdkEvent* key_event_for(GdkWindow* window, const XKeyEvent& key) {
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  GdkEvent* event = gdk_event_new(key.type == KeyPress ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.send_event = FALSE;
  event->key.time = static_cast<guint32>(key.time);
  event->key.hardware_keycode = static_cast<guint16>(key.keycode);
  event->key.group = static_cast<guint8>(gdk_x11_keymap_get_group_for_state(keymap, key.state));
  auto state = static_cast<GdkModifierType>(key.state);
  guint keyval = GDK_KEY_VoidSymbol;
  gdk_keymap_translate_keyboard_state(keymap, key.keycode, state, event->key.group, &keyval, nullptr, nullptr, nullptr);
  gdk_keymap_add_virtual_modifiers(keymap, &state);
  event->key.state = state;
  event->key.keyval = keyval;
  event->key.is_modifier = gdk_x11_keymap_key_is_modifier(keymap, key.keycode) ? 1 : 0;
  char text[8] = {};
  if (const gunichar c = gdk_keyval_to_unicode(keyval); c != 0 && !g_unichar_iscntrl(c))
    event->key.length = g_unichar_to_utf8(c, text);
  event->key.string = g_strdup(text);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
  if (keyboard) {
    gdk_event_set_device(event, keyboard);
    GList* slaves = gdk_seat_get_slaves(seat, GDK_SEAT_CAPABILITY_KEYBOARD);
    gdk_event_set_source_device(event, slaves ? GDK_DEVICE(slaves->data) : keyboard);
    g_list_free(slaves);
  }
  return event;
}

// An active grab of the whole keyboard on the root window: the server sends
// every key to us, whichever window has the focus, until it is let go.
class KeyHold {
 public:
  explicit KeyHold(GdkDisplay* display)
      : display_(display), root_(gdk_screen_get_root_window(gdk_display_get_default_screen(display))) {}
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;
  ~KeyHold() {
    stop_waiting();
    if (bound_source_ != 0) g_source_remove(bound_source_);
    if (finish_source_ != 0) g_source_remove(finish_source_);
    if (filtering_) gdk_window_remove_filter(root_, &KeyHold::filter, this);
    let_go();
    if (target_) g_object_unref(target_);
  }

  Status grab(std::chrono::milliseconds bound) {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display_);
    gdk_window_add_filter(root_, &KeyHold::filter, this);
    filtering_ = true;
    gdk_x11_display_error_trap_push(display_);
    const int result = XGrabKeyboard(xdisplay, GDK_WINDOW_XID(root_), 0, GrabModeAsync, GrabModeAsync, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display_);
    if (result != GrabSuccess)
      return fail(result == AlreadyGrabbed ? std::string("another program holds the keyboard")
                                           : fmt::format("the keyboard could not be taken (grab status {})", result));
    grabbed_ = true;
    bound_source_ = g_timeout_add(static_cast<guint>(bound.count()), &KeyHold::on_bound, this);
    return {};
  }

  bool holding() const { return grabbed_; }

  // Once `target` has the keyboard, the kept keys go to it and the grab ends.
  void hand_to(GtkWebWindow& target) {
    if (!grabbed_) return;
    stop_waiting();
    if (target_) g_object_unref(target_);
    target_ = GTK_WIDGET(g_object_ref(target.widget()));
    target_window_ = &target;
    if (has_focus()) {
      deliver();
      return;
    }
    // Asked of the server: while the keyboard is grabbed GTK does not hear
    // that the focus moved, and the window manager moves it when it gets to it.
    poll_source_ = g_timeout_add(kFocusPoll, &KeyHold::on_poll, this);
  }

 private:
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<KeyHold*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (event->xkey.window != GDK_WINDOW_XID(self->root_)) return GDK_FILTER_CONTINUE;
    if (self->grabbed_) {
      self->kept_.push_back(event->xkey);
    } else if (self->target_) {
      // Typed before the grab ended but read after the kept keys went:
      // they follow them.
      if (GdkWindow* window = gtk_widget_get_window(self->target_)) {
        GdkEvent* forwarded = key_event_for(window, event->xkey);
        gdk_event_put(forwarded);
        gdk_event_free(forwarded);
      }
    }
    return GDK_FILTER_REMOVE;
  }

  static gboolean on_poll(gpointer data) {
    auto* self = static_cast<KeyHold*>(data);
    if (!self->has_focus()) return G_SOURCE_CONTINUE;
    self->poll_source_ = 0;
    self->deliver();
    return G_SOURCE_REMOVE;
  }

  bool has_focus() const {
    if (!target_window_) return false;
    auto focused = target_window_->is_focused();
    return focused && *focused;
  }

  static gboolean on_bound(gpointer data) {
    auto* self = static_cast<KeyHold*>(data);
    self->bound_source_ = 0;
    if (!self->kept_.empty())
      log::warn(kTarget,
                "{} key events typed while the popup came up were dropped: it did not take the keyboard in time",
                self->kept_.size());
    g_object_set_data(G_OBJECT(self->display_), kKeyHold, nullptr);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_finished(gpointer data) {
    auto* self = static_cast<KeyHold*>(data);
    self->finish_source_ = 0;
    g_object_set_data(G_OBJECT(self->display_), kKeyHold, nullptr);
    return G_SOURCE_REMOVE;
  }

  void deliver() {
    stop_waiting();
    GdkWindow* window = target_ ? gtk_widget_get_window(target_) : nullptr;
    // The grab ends first and in the same breath as the kept keys are queued:
    // keys typed from now on reach the target after them.
    let_go();
    if (window) {
      for (const XKeyEvent& key : kept_) {
        GdkEvent* event = key_event_for(window, key);
        gdk_event_put(event);
        gdk_event_free(event);
      }
      if (!kept_.empty()) log::debug(kTarget, "[capture] {} held key events handed to the popup", kept_.size());
    }
    kept_.clear();
    if (bound_source_ != 0) {
      g_source_remove(bound_source_);
      bound_source_ = 0;
    }
    // Key events the server sent before the grab ended may still wait to be
    // read; they pass the filter once the queue is read, before this runs.
    finish_source_ = g_idle_add_full(G_PRIORITY_LOW, &KeyHold::on_finished, this, nullptr);
  }

  void stop_waiting() {
    if (poll_source_ != 0) g_source_remove(poll_source_);
    poll_source_ = 0;
  }

  void let_go() {
    if (!grabbed_) return;
    grabbed_ = false;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display_);
    gdk_x11_display_error_trap_push(display_);
    XUngrabKeyboard(xdisplay, CurrentTime);
    // Everything the server sent while it held the keyboard is read now.
    XSync(xdisplay, 0);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  GdkDisplay* display_;
  GdkWindow* root_;
  GtkWidget* target_ = nullptr;
  GtkWebWindow* target_window_ = nullptr;
  std::vector<XKeyEvent> kept_;
  guint poll_source_ = 0;
  guint bound_source_ = 0;
  guint finish_source_ = 0;
  bool filtering_ = false;
  bool grabbed_ = false;
};

GdkDisplay* display_of(Window& window) {
  auto* native = dynamic_cast<GtkWebWindow*>(&window);
  return native ? gtk_widget_get_display(native->widget()) : nullptr;
}

KeyHold* hold_of(GdkDisplay* display) {
  return display ? static_cast<KeyHold*>(g_object_get_data(G_OBJECT(display), kKeyHold)) : nullptr;
}

void destroy_hold(gpointer data) { std::unique_ptr<KeyHold>{static_cast<KeyHold*>(data)}; }

}  // namespace

Status hold_keys(Window& overlay, std::chrono::milliseconds bound) {
  GdkDisplay* display = display_of(overlay);
  if (!display) return {};
  if (KeyHold* running = hold_of(display); running && running->holding()) return {};
  auto hold = std::make_unique<KeyHold>(display);
  // The one before (handing its keys over still) ends first.
  g_object_set_data(G_OBJECT(display), kKeyHold, nullptr);
  if (auto grabbed = hold->grab(bound); !grabbed) return grabbed;
  g_object_set_data_full(G_OBJECT(display), kKeyHold, hold.release(), &destroy_hold);
  return {};
}

void hand_held_keys_to(Window& target) {
  auto* native = dynamic_cast<GtkWebWindow*>(&target);
  if (!native) return;
  if (KeyHold* hold = hold_of(gtk_widget_get_display(native->widget()))) hold->hand_to(*native);
}

void drop_held_keys(Window& any) {
  if (GdkDisplay* display = display_of(any)) g_object_set_data(G_OBJECT(display), kKeyHold, nullptr);
}

bool holding_keys(Window& any) {
  KeyHold* hold = hold_of(display_of(any));
  return hold && hold->holding();
}

}  // namespace quillory::platform
