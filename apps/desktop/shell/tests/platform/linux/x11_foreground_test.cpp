// The X11 foreground on an X server of the test's own, with and without a
// window manager: the frontmost window and its class, re-activation, and
// Control+V typed only into the window that holds the focus.

// clang-format off
// X headers first, then what removes Xlib's short macro names (Status,
// Bool, None, ...) before any header of ours can meet them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "platform/linux/x11_private_display.hpp"
// clang-format on

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/foreground.hpp"
#include "tests/support/xvfb.hpp"

namespace quillory {
namespace {

using platform::linux_impl::PrivateDisplay;

// Ends a wait for something that never comes; a loaded machine is slow, so
// this is far above what a passing run needs and never a speed test.
constexpr auto kWait = std::chrono::seconds(30);

// Polls until `done` holds or the wait is over.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// openbox on the test's server, for as long as the object lives.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
      execlp("openbox", "openbox", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  pid_t pid_ = -1;
};

enum class Desktop { Bare, WithWindowManager };

class X11ForegroundTest : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    if (const char* display = std::getenv("DISPLAY")) saved_display = display;
    server = std::make_unique<testing_support::Xvfb>(std::vector<std::string>{"-screen", "0", "800x600x24"});
    if (server->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    setenv("DISPLAY", server->display().c_str(), 1);
    auto opened = PrivateDisplay::open();
    if (!opened) GTEST_SKIP() << opened.error();
    client = std::move(*opened);
    if (GetParam() == Desktop::WithWindowManager) {
      window_manager = std::make_unique<WindowManager>(server->display());
      ::Display* dpy = client->get();
      const ::Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", 0);
      if (!eventually([&] {
            ::Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, 0, XA_WINDOW, &type, &format, &count, &after,
                               &data);
            if (data) XFree(data);
            return count == 1;
          }))
        GTEST_SKIP() << "openbox did not start";
    }
    foreground = platform::make_x11_foreground();
    if (!foreground->key_synthesis_available()) GTEST_SKIP() << "no XTEST";
  }
  void TearDown() override {
    foreground.reset();
    window_manager.reset();
    client.reset();
    if (saved_display)
      setenv("DISPLAY", saved_display->c_str(), 1);
    else
      unsetenv("DISPLAY");
  }

  // A test application's top-level window that notes the keys it gets.
  ::Window open_window(const char* name, const char* res_class, bool names_its_pid = true) {
    ::Display* dpy = client->get();
    ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 40, 40, 200, 120, 0, 0, 0xffffff);
    XSelectInput(dpy, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XClassHint hint{const_cast<char*>(name), const_cast<char*>(res_class)};
    XSetClassHint(dpy, w, &hint);
    XStoreName(dpy, w, name);
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    if (names_its_pid)
      XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", 0), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    // A window manager still starting up may drop the request: ask again.
    EXPECT_TRUE(eventually([&] {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(dpy, w, &attributes) && attributes.map_state == IsViewable) return true;
      XMapWindow(dpy, w);
      XSync(dpy, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    }));
    return w;
  }

  platform::TopLevelWindow described(::Window w) {
    return platform::TopLevelWindow{w, static_cast<std::int32_t>(::getpid()), "", "", ""};
  }

  bool in_front(::Window w) {
    return eventually([&] {
      auto front = foreground->frontmost();
      return front && front->id == w;
    });
  }

  // The presses of V (with Control held) that reached the window so far.
  int control_v_presses(::Window w) {
    ::Display* dpy = client->get();
    XSync(dpy, 0);
    const KeyCode v = XKeysymToKeycode(dpy, XK_v);
    int presses = 0;
    XEvent event;
    while (XCheckWindowEvent(dpy, w, KeyPressMask | KeyReleaseMask, &event))
      if (event.type == KeyPress && event.xkey.keycode == v && (event.xkey.state & ControlMask)) ++presses;
    return presses;
  }

  std::optional<std::string> saved_display;
  std::unique_ptr<testing_support::Xvfb> server;
  std::unique_ptr<PrivateDisplay> client;
  std::unique_ptr<WindowManager> window_manager;
  std::shared_ptr<platform::Foreground> foreground;
};

TEST_P(X11ForegroundTest, ActivatesTheRememberedWindowAndPastesOnceIntoIt) {
  const ::Window editor = open_window("qy-editor", "QyEditor");
  const ::Window other = open_window("qy-other", "QyOther");

  ASSERT_TRUE(foreground->activate(described(other)));
  ASSERT_TRUE(in_front(other));
  auto front = foreground->frontmost();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->res_class, "QyOther");
  EXPECT_EQ(front->res_name, "qy-other");
  EXPECT_EQ(front->title, "qy-other");
  EXPECT_EQ(front->pid, static_cast<std::int32_t>(::getpid()));

  ASSERT_TRUE(foreground->activate(described(editor)));
  ASSERT_TRUE(in_front(editor));
  bool pasted = false;
  ASSERT_TRUE(eventually([&] {
    auto typed = foreground->paste_into(described(editor));
    EXPECT_TRUE(typed) << typed.error();
    pasted = typed && *typed;
    return pasted;
  }));
  EXPECT_TRUE(eventually([&] { return control_v_presses(editor) == 1; }));
  EXPECT_EQ(control_v_presses(editor), 0);
}

TEST_P(X11ForegroundTest, TypesNothingWhenTheFocusIsInAnotherApplication) {
  const ::Window editor = open_window("qy-editor", "QyEditor");
  const ::Window other = open_window("qy-other", "QyOther");
  ASSERT_TRUE(foreground->activate(described(other)));
  ASSERT_TRUE(in_front(other));
  // The same window id with another process is another application.
  auto stranger = described(editor);
  stranger.pid = 1;
  auto typed = foreground->paste_into(stranger);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_FALSE(*typed);
  EXPECT_EQ(control_v_presses(other), 0);
  EXPECT_EQ(control_v_presses(editor), 0);
  EXPECT_FALSE(foreground->activate(stranger));
}

// Types the chord into `target` once the focus has settled there.
bool pasted_into(platform::Foreground& foreground, const platform::TopLevelWindow& target) {
  return eventually([&] {
    auto typed = foreground.paste_into(target);
    EXPECT_TRUE(typed) << typed.error();
    return typed && *typed;
  });
}

TEST_P(X11ForegroundTest, PastesOnlyIntoTheReactivatedWindowNotAnotherOfTheSameProcess) {
  // Two windows of one client process, as an editor with two documents open.
  const ::Window first = open_window("qy-doc-1", "QyEditor");
  const ::Window second = open_window("qy-doc-2", "QyEditor");
  ASSERT_TRUE(foreground->activate(described(second)));
  ASSERT_TRUE(in_front(second));

  auto typed = foreground->paste_into(described(first));
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_FALSE(*typed);
  EXPECT_EQ(control_v_presses(second), 0);
  EXPECT_EQ(control_v_presses(first), 0);

  // Focus on a child of the window is still focus in the window.
  ::Display* dpy = client->get();
  const ::Window field = XCreateSimpleWindow(dpy, second, 10, 10, 80, 20, 0, 0, 0xeeeeee);
  XSelectInput(dpy, field, KeyPressMask | KeyReleaseMask);
  XMapWindow(dpy, field);
  XSync(dpy, 0);
  ASSERT_TRUE(eventually([&] {
    XSetInputFocus(dpy, field, RevertToParent, CurrentTime);
    XSync(dpy, 0);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    return focus == field;
  }));
  EXPECT_TRUE(pasted_into(*foreground, described(second)));
  EXPECT_TRUE(eventually([&] { return control_v_presses(field) == 1; }));
}

TEST_P(X11ForegroundTest, AWindowThatDoesNotNameItsProcessIsReturnedToAndPastedIntoByItsId) {
  const ::Window anonymous = open_window("qy-anonymous", "QyAnonymous", /*names_its_pid=*/false);
  const ::Window other = open_window("qy-other", "QyOther");
  ASSERT_TRUE(foreground->activate(described(other)));
  ASSERT_TRUE(in_front(other));

  const platform::TopLevelWindow remembered{anonymous, std::nullopt, "QyAnonymous", "qy-anonymous", ""};
  ASSERT_TRUE(foreground->activate(remembered));
  ASSERT_TRUE(in_front(anonymous));
  auto front = foreground->frontmost();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, std::nullopt);
  EXPECT_EQ(front->res_class, "QyAnonymous");
  EXPECT_TRUE(pasted_into(*foreground, remembered));
  EXPECT_TRUE(eventually([&] { return control_v_presses(anonymous) == 1; }));

  // Without a pid, a window id now used by another application is not it.
  auto reused = remembered;
  reused.res_class = "QySomethingElse";
  EXPECT_FALSE(foreground->activate(reused));
}

TEST_P(X11ForegroundTest, AWindowThatIsGoneCannotBeActivated) {
  const ::Window gone = open_window("qy-gone", "QyGone");
  XDestroyWindow(client->get(), gone);
  XSync(client->get(), 0);
  EXPECT_FALSE(foreground->activate(described(gone)));
  auto typed = foreground->paste_into(described(gone));
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_FALSE(*typed);
}

TEST_P(X11ForegroundTest, PermissionsHoldOnAnOpenDisplayWithXtest) {
  EXPECT_TRUE(foreground->screen_readable());
  EXPECT_TRUE(foreground->key_synthesis_available());
}

INSTANTIATE_TEST_SUITE_P(Desktops, X11ForegroundTest, ::testing::Values(Desktop::Bare, Desktop::WithWindowManager),
                         [](const auto& info) { return info.param == Desktop::Bare ? "Bare" : "WithWindowManager"; });

}  // namespace
}  // namespace quillory
