// A desktop notification server for tests: owns org.freedesktop.Notifications
// on the session bus (DBUS_SESSION_BUS_ADDRESS), answers as a real one does,
// and appends each call to the file named by its one argument, one line each:
//
//   Notify <id> <replaces_id> <summary> <body>      (fields separated by tabs)
//   CloseNotification <id>
//
// It prints "ready" on standard output once it owns the name.

#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

// GDBus checks incoming calls against this description before on_call runs, so the argument types
// of Notify must agree with the format string used to unpack them there.
static const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

static const char* log_path;
// Starts at 1 because a replaces_id of 0 means that nothing is replaced.
static guint32 next_id = 1;

// Opens and closes the file for each line, so a line is on hand for a reader as soon as this
// returns. If the file cannot be opened the line is dropped and the call is still answered.
static void append(const char* line) {
  FILE* file = fopen(log_path, "a");
  if (!file) return;
  fputs(line, file);
  fputc('\n', file);
  fclose(file);
}

// Notify and CloseNotification write their line before they reply, so a caller that has its answer
// can already find the call in the log.
static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  (void)connection, (void)sender, (void)path, (void)interface, (void)data;
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    // The & forms borrow strings from parameters, so they are not freed here. The NULLs skip the
    // actions, the hints and the timeout.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, NULL, NULL, NULL);
    // Two new notifications get 1 and 2. One that replaces 1 keeps the id 1 and uses up no new
    // number.
    guint32 id = replaces != 0 ? replaces : next_id++;
    gchar* line = g_strdup_printf("Notify\t%u\t%u\t%s\t%s", id, replaces, summary, body);
    append(line);
    g_free(line);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    guint32 id;
    g_variant_get(parameters, "(u)", &id);
    gchar* line = g_strdup_printf("CloseNotification\t%u", id);
    append(line);
    g_free(line);
    g_dbus_method_invocation_return_value(invocation, NULL);
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"body", NULL};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "quillory-tests", "1", "1.2"));
  }
}

static const GDBusInterfaceVTable kVTable = {on_call, NULL, NULL, {0}};

// Runs once the bus is connected and before the name is requested, so the object is in place when
// clients can find the name.
static void on_bus(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)name;
  GDBusNodeInfo* info = data;
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0], &kVTable, NULL,
                                    NULL, NULL);
}

static void on_name(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection, (void)name, (void)data;
  printf("ready\n");
  // Standard output is buffered when it goes to a pipe, and a waiting test would not see the word
  // without the flush.
  fflush(stdout);
}

// Reached when the bus cannot be connected or the name already belongs to another server. Exiting
// keeps a test from waiting for "ready".
static void on_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection, (void)name, (void)data;
  fprintf(stderr, "fake_notifications: could not own %s\n", name);
  exit(1);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fake_notifications <log file>\n");
    return 2;
  }
  // Set before the loop runs, because on_call appends to this path.
  log_path = argv[1];
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, info, NULL);
  // Nothing quits the loop, so the server runs until it is killed or on_lost exits.
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
