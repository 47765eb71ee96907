#pragma once

// The books of lending PRIMARY the reply for one paste into a program that
// pastes from there (xterm, rxvt): what the user's own selection was, when
// the reply has to leave and what takes its place. No I/O: the clipboard
// code does what each step answers and reports back what happened.
//
// The rule it keeps: once the paste has taken the reply (or the paste's
// time is up), PRIMARY never holds the reply again. The user's selection
// goes back when it is known; while its owner has not answered yet,
// PRIMARY is left empty and the answer, should it come, is offered then.
// But when the chord went out and the terminal did not take the reply in
// time, the chord may still be waiting in the terminal's queue: PRIMARY is
// left empty and the selection does not come back, so that the paste gets
// the reply or nothing, never the earlier selection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillory::platform {

using PrimaryClock = std::chrono::steady_clock;

// A lent PRIMARY that no chord pasted from goes back after this long; the
// paste comes well within it or not at all.
inline constexpr std::chrono::milliseconds kPrimaryUnpastedBound{3000};
// After the chord, how long the terminal may take to ask for the reply;
// once it is over, PRIMARY is left empty.
inline constexpr std::chrono::milliseconds kPrimaryTakeBound{2000};
// After the reply was taken: room for the same paste to ask again (another
// text form).
inline constexpr std::chrono::milliseconds kPrimaryTakenSettle{150};

// Who holds PRIMARY, as the X server says.
enum class PrimaryOwner { Us, Nobody, Other };

// What the clipboard code does now, in this order: read, then put, then the
// timer.
struct PrimaryPlan {
  // Ask PRIMARY's owner for its text, answering with this request number.
  std::optional<std::uint64_t> read;
  // What PRIMARY holds from now on: left as it is, the reply (lent), the
  // given text (ours), or nothing (let go of).
  enum class Put { Keep, Reply, Text, Empty } put = Put::Keep;
  std::string text;
  // Call give_back_time() after this long, replacing a timer already set.
  std::optional<std::chrono::milliseconds> give_back_in;
  // Drop the timer.
  bool stop_timer = false;
  friend bool operator==(const PrimaryPlan&, const PrimaryPlan&) = default;
};

class PrimaryLedger {
 public:
  // On: note the user's selection now and after every change of PRIMARY's
  // owner (owner_changed). Off: stop and forget it.
  PrimaryPlan follow(bool on);
  PrimaryPlan owner_changed();
  // The answer to a read: the selection's text, or none (no owner, no text,
  // or it could not be read). `owner` holds PRIMARY at that moment.
  PrimaryPlan answered(std::uint64_t request, std::optional<std::string> text, PrimaryOwner owner);

  // Lends PRIMARY the reply; the selection noted before (even while its
  // answer is on its way) is what goes back. Following stops.
  PrimaryPlan lend(std::string reply);
  // PRIMARY could not be taken for the reply.
  void lend_failed();
  // The paste chord went out; the terminal asked for the reply.
  PrimaryPlan typed(PrimaryClock::time_point at);
  PrimaryPlan taken(PrimaryClock::time_point at);
  // The timer of the plans above.
  PrimaryPlan give_back_time();
  // Another program took PRIMARY while the reply was lent: its selection
  // stays, nothing goes back.
  PrimaryPlan lost();

  bool following() const { return following_; }
  bool lent() const { return lent_; }
  // The loan now out, counted from 1; 0 before the first.
  std::uint64_t loan() const { return loans_; }
  const std::string& reply() const { return reply_; }

 private:
  // What PRIMARY held: not noted, asked and not yet answered, a text, or
  // nothing.
  struct Note {
    enum class Kind { Unknown, Pending, Text, Empty } kind = Kind::Unknown;
    std::string text;
    std::uint64_t request = 0;
    bool pending(std::uint64_t id) const { return kind == Kind::Pending && request == id; }
  };
  // A selection whose answer came too late to go back with its loan.
  struct Late {
    std::uint64_t request;
    // Reads after this one saw PRIMARY after the reply had left it.
    std::uint64_t cleared_after;
  };

  PrimaryPlan read_now();
  PrimaryPlan give_back();
  // Ends a loan whose chord may still be waiting at the terminal.
  PrimaryPlan abandon();
  void end_loan();

  bool following_ = false;
  std::uint64_t requests_ = 0;
  Note note_;  // the selection as last noted while following
  Note kept_;  // the selection the loan gives back
  std::optional<Late> late_;

  bool lent_ = false;
  std::uint64_t loans_ = 0;
  std::string reply_;
  std::optional<PrimaryClock::time_point> typed_at_, taken_at_;
};

}  // namespace quillory::platform
