#include "platform/linux/clipboard.hpp"

#include <gtk/gtk.h>

#include <climits>
#include <memory>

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

Status offer_clipboard_text_as_primary() {
  if (!g_main_context_is_owner(g_main_context_default())) {
    return fail("the clipboard can only be read on the main thread");
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("no display to hold the clipboard");
  if (gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) == nullptr) {
    return fail("the clipboard holds no text of this program");
  }
  // Ours: GTK answers the request itself, at once.
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  std::unique_ptr<gchar, decltype(&g_free)> text(gtk_clipboard_wait_for_text(clipboard), g_free);
  if (!text) return fail("the clipboard holds no text");
  GtkClipboard* primary = gtk_clipboard_get_for_display(display, GDK_SELECTION_PRIMARY);
  if (primary == nullptr) return fail("the primary selection is unavailable");
  gtk_clipboard_set_text(primary, text.get(), -1);
  return {};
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
