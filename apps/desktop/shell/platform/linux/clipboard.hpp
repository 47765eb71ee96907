#pragma once

// Writing text to the desktop clipboard (the CLIPBOARD selection), and
// lending it to PRIMARY for a paste. GTK owns both selections, so this
// happens on the main thread.

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/result.hpp"
#include "platform/window_layer.hpp"

namespace quillory::platform {

// Sets the clipboard text and asks the clipboard manager to keep it after
// the program exits. Main thread only; the text must be UTF-8.
Status write_clipboard_text(std::string_view text);

// Lends the PRIMARY selection the text this program holds on the clipboard
// for one paste into a program that pastes from PRIMARY (xterm, rxvt), and
// gives the user's own selection back afterwards.
class PrimaryLoan {
 public:
  PrimaryLoan();
  ~PrimaryLoan();
  PrimaryLoan(const PrimaryLoan&) = delete;
  PrimaryLoan& operator=(const PrimaryLoan&) = delete;

  // On: notes the text PRIMARY holds now and follows its changes, so that it
  // can be given back after a loan. Off: stops and forgets it.
  void follow(bool on);

  // Offers the clipboard's text as PRIMARY. Once the paste chord was typed
  // and the reply taken (or a moment after either, whatever comes) the
  // reply leaves: the noted selection comes back, or PRIMARY is left empty
  // while its owner has not answered yet, and the answer is offered when it
  // comes; unless the user selects something meanwhile (see PrimaryLedger).
  // An error when the clipboard holds no text of ours, since asking another
  // program for its clipboard would wait on that program.
  Status lend();

  // The paste chord went out at `at`; from any thread.
  void chord_typed(std::chrono::steady_clock::time_point at);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class ClipboardFacility final : public Facility {
 public:
  std::string_view name() const override { return "clipboard"; }
  Status start(App&) override { return {}; }
  // "write_text" {text}
  std::optional<Result<Json>> handle(App& app, std::string_view op, const Json& args,
                                     const std::string& window) override;
};

}  // namespace quillory::platform
