#pragma once

// The application in front: which top-level window has the user's attention,
// bringing such a window back to the front, and typing the paste chord into
// it. Also what this session allows of either (key synthesis, reading the
// screen).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace quillory::platform {

struct TopLevelWindow {
  std::uint64_t id = 0;             // the X window of the application (its client window)
  std::optional<std::int32_t> pid;  // _NET_WM_PID, when the application sets it
  std::string res_class;            // WM_CLASS class, e.g. "Slack"
  std::string res_name;             // WM_CLASS instance, e.g. "slack"
  std::string title;
  friend bool operator==(const TopLevelWindow&, const TopLevelWindow&) = default;
};

// The keys that paste the clipboard into the application in front.
enum class PasteChord {
  ControlV,       // most applications
  ControlShiftV,  // terminals, where Control+V is a key of its own (quoted insert, block selection)
  ShiftInsert,    // xterm and rxvt, which paste the PRIMARY selection with it
};

class Foreground {
 public:
  virtual ~Foreground() = default;

  // The window the window manager calls active, or without a window manager
  // the top-level window holding the keyboard focus; nullopt when there is none.
  virtual std::optional<TopLevelWindow> frontmost() = 0;

  // Asks for the window to become active. False when it is gone (or the id
  // now belongs to another application); true once the request was made,
  // before the window manager has acted on it.
  virtual bool activate(const TopLevelWindow& window) = 0;

  // Types the chord, but only when the keyboard focus is in `window` itself
  // (or a window inside it) at that moment, never in another window of the
  // same process: false when it is not (and nothing was typed), an error when
  // the keys could not be synthesised.
  virtual Result<bool> paste_into(const TopLevelWindow& window, PasteChord chord = PasteChord::ControlV) = 0;

  // On: notes what the PRIMARY selection holds and follows it, so that a
  // paste that lends PRIMARY the reply can give the user's selection back.
  // Off: stops and forgets it. Main thread only.
  virtual void follow_primary(bool on) = 0;

  // Offers the text this program put on the clipboard as the PRIMARY
  // selection for one paste, for the programs that paste from there; the
  // selection noted by follow_primary comes back once the paste has taken
  // the reply (or shortly after the chord, whatever happens). Main thread
  // only; an error when the clipboard holds no text of ours.
  virtual Status offer_clipboard_as_primary() = 0;

  // Whether keys can be synthesised (the XTEST extension is present).
  virtual bool key_synthesis_available() = 0;
  // Whether the screen can be read (the X display can be opened).
  virtual bool screen_readable() = 0;
};

// The X11 implementation; it opens its own connection on first use.
std::shared_ptr<Foreground> make_x11_foreground();

}  // namespace quillory::platform
