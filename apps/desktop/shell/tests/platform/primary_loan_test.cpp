#include "platform/primary_loan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>

namespace quillory::platform {
namespace {

const std::string kSelected = "ls -l /var/log  # the line selected before";
const std::string kReply = "Works for me, see you at 5.";

// PRIMARY as the X server keeps it, the ledger's plans carried out on it,
// and the programs holding the user's selections, which answer a read only
// when told (a busy or stopped program).
struct Desktop {
  struct Program {
    std::string text;
    std::deque<std::uint64_t> asked;  // reads it has not answered yet
  };

  PrimaryLedger ledger;
  PrimaryOwner owner = PrimaryOwner::Other;
  std::string held = kSelected;  // what PRIMARY holds; empty with no owner
  bool reply = false;            // it is the lent reply
  std::deque<Program> programs{{kSelected, {}}};
  std::optional<std::chrono::milliseconds> timer;

  void apply(const PrimaryPlan& plan) {
    if (plan.stop_timer) timer.reset();
    if (plan.read) {
      if (owner == PrimaryOwner::Other)
        programs.back().asked.push_back(*plan.read);
      else  // ours is answered at once; no owner, no text
        apply(ledger.answered(*plan.read, owner == PrimaryOwner::Us ? std::optional(held) : std::nullopt, owner));
    }
    switch (plan.put) {
      case PrimaryPlan::Put::Keep:
        break;
      case PrimaryPlan::Put::Reply:
        take(PrimaryOwner::Us, ledger.reply());
        reply = true;
        break;
      case PrimaryPlan::Put::Text:
        take(PrimaryOwner::Us, plan.text);
        break;
      case PrimaryPlan::Put::Empty:
        take(PrimaryOwner::Nobody, "");
        break;
    }
    if (plan.give_back_in) timer = plan.give_back_in;
  }

  // Every setting of PRIMARY's owner, ours too, is an owner change.
  void take(PrimaryOwner by, std::string text) {
    owner = by;
    held = std::move(text);
    reply = false;
    if (ledger.following()) apply(ledger.owner_changed());
  }

  // The user selects a text in another program.
  void select(std::string text) {
    if (owner == PrimaryOwner::Us && ledger.lent()) apply(ledger.lost());
    programs.push_back({text, {}});
    take(PrimaryOwner::Other, text);
  }

  // Every program answers what it was asked (a program that lost PRIMARY
  // meanwhile still answers the requests it got before).
  void answer_all() {
    for (auto& program : programs)
      while (!program.asked.empty()) {
        const auto request = program.asked.front();
        program.asked.pop_front();
        apply(ledger.answered(request, program.text, owner));
      }
  }

  void fire_timer() {
    ASSERT_TRUE(timer) << "the loan has no timer: the reply would stay";
    timer.reset();
    apply(ledger.give_back_time());
  }
};

enum class Moment { BeforeLend, WhileLent, AfterChord, AfterTaken, AfterGiveBack, Never };

TEST(PrimaryLoan, TheReplyLeavesAfterThePasteWhenTheUsersSelectionIsAnsweredAtAnyMoment) {
  using namespace std::chrono_literals;
  const auto t0 = PrimaryClock::now();
  for (const bool pasted : {true, false}) {
    for (const Moment answer : {Moment::BeforeLend, Moment::WhileLent, Moment::AfterChord, Moment::AfterTaken,
                                Moment::AfterGiveBack, Moment::Never}) {
      SCOPED_TRACE(::testing::Message() << "answer at moment " << static_cast<int>(answer) << ", pasted " << pasted);
      Desktop desktop;
      auto at = [&](Moment moment) {
        if (answer == moment) desktop.answer_all();
      };
      desktop.apply(desktop.ledger.follow(true));
      at(Moment::BeforeLend);
      desktop.apply(desktop.ledger.lend(kReply));
      EXPECT_TRUE(desktop.reply);
      EXPECT_EQ(desktop.held, kReply);
      at(Moment::WhileLent);
      if (pasted) {
        desktop.apply(desktop.ledger.typed(t0));
        EXPECT_EQ(desktop.timer, kPrimaryTakeBound);
        at(Moment::AfterChord);
        desktop.apply(desktop.ledger.taken(t0 + 30ms));
        EXPECT_EQ(desktop.timer, kPrimaryTakenSettle);
        // Someone reading PRIMARY again and again does not put the time off.
        for (auto later = 60ms; later < 1s; later += 50ms) EXPECT_EQ(desktop.ledger.taken(t0 + later), PrimaryPlan{});
        at(Moment::AfterTaken);
      } else {
        EXPECT_EQ(desktop.timer, kPrimaryUnpastedBound);
        at(Moment::AfterChord);
        at(Moment::AfterTaken);
      }
      desktop.fire_timer();
      EXPECT_FALSE(desktop.reply) << "PRIMARY kept the reply";
      EXPECT_NE(desktop.held, kReply);
      EXPECT_FALSE(desktop.timer);
      at(Moment::AfterGiveBack);
      EXPECT_FALSE(desktop.reply);
      if (answer == Moment::Never) {
        EXPECT_EQ(desktop.owner, PrimaryOwner::Nobody);
      } else {
        EXPECT_EQ(desktop.owner, PrimaryOwner::Us);
        EXPECT_EQ(desktop.held, kSelected);
      }
    }
  }
}

TEST(PrimaryLoan, ALateAnswerGoesOnlyWhereNobodySelectedAnythingSince) {
  using namespace std::chrono_literals;
  const auto t0 = PrimaryClock::now();
  auto paste = [&](Desktop& desktop) {
    desktop.apply(desktop.ledger.lend(kReply));
    desktop.apply(desktop.ledger.typed(t0));
    desktop.apply(desktop.ledger.taken(t0 + 30ms));
    desktop.fire_timer();
    ASSERT_FALSE(desktop.reply);
  };
  {
    SCOPED_TRACE("the user selected something else before the late answer");
    Desktop desktop;
    desktop.apply(desktop.ledger.follow(true));
    paste(desktop);
    desktop.select("git status");
    desktop.answer_all();
    EXPECT_EQ(desktop.held, "git status");
    EXPECT_EQ(desktop.owner, PrimaryOwner::Other);
  }
  {
    SCOPED_TRACE("the owner answered with no text");
    Desktop desktop;
    desktop.programs.back().text.clear();
    desktop.apply(desktop.ledger.follow(true));
    paste(desktop);
    desktop.apply(desktop.ledger.answered(1, std::nullopt, desktop.owner));
    EXPECT_EQ(desktop.owner, PrimaryOwner::Nobody);
  }
  {
    SCOPED_TRACE("a second paste lent the reply again before the late answer");
    Desktop desktop;
    desktop.apply(desktop.ledger.follow(true));
    paste(desktop);
    desktop.apply(desktop.ledger.follow(true));  // sees PRIMARY empty
    desktop.apply(desktop.ledger.lend("Second reply"));
    desktop.answer_all();
    EXPECT_EQ(desktop.held, "Second reply");
    desktop.fire_timer();
    EXPECT_EQ(desktop.held, kSelected);
  }
  {
    SCOPED_TRACE("a second paste after the user selected something else");
    Desktop desktop;
    desktop.apply(desktop.ledger.follow(true));
    paste(desktop);
    desktop.select("git status");
    desktop.apply(desktop.ledger.follow(true));
    desktop.programs.back().text = "git status";
    desktop.answer_all();  // both programs answer: the first one late
    desktop.apply(desktop.ledger.lend("Second reply"));
    desktop.fire_timer();
    EXPECT_EQ(desktop.held, "git status");
  }
  {
    SCOPED_TRACE("nothing was followed: nothing to give back, yet the reply leaves");
    Desktop desktop;
    desktop.apply(desktop.ledger.lend(kReply));
    desktop.fire_timer();
    EXPECT_FALSE(desktop.reply);
    EXPECT_EQ(desktop.owner, PrimaryOwner::Nobody);
  }
}

// A terminal busy when the chord arrives asks for PRIMARY only once it gets
// to the chord, after the bound: whatever PRIMARY holds then is pasted into
// a shell. So the reply leaves and nothing takes its place, however the
// user's selection was answered, a late answer of an earlier loan included.
TEST(PrimaryLoan, AChordTheTerminalHasNotTakenByTheBoundFindsPrimaryEmpty) {
  using namespace std::chrono_literals;
  const auto t0 = PrimaryClock::now();
  for (const Moment answer :
       {Moment::BeforeLend, Moment::WhileLent, Moment::AfterChord, Moment::AfterGiveBack, Moment::Never}) {
    for (const bool earlier_loan_late : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "answer at moment " << static_cast<int>(answer)
                                        << (earlier_loan_late ? ", an earlier loan's answer late" : ""));
      Desktop desktop;
      auto at = [&](Moment moment) {
        if (answer == moment) desktop.answer_all();
      };
      if (earlier_loan_late) {
        // A paste that went well, its selection's owner not answering yet.
        desktop.apply(desktop.ledger.follow(true));
        desktop.apply(desktop.ledger.lend("An earlier reply"));
        desktop.apply(desktop.ledger.typed(t0 - 10s));
        desktop.apply(desktop.ledger.taken(t0 - 10s + 30ms));
        desktop.fire_timer();
        ASSERT_EQ(desktop.owner, PrimaryOwner::Nobody);
      }
      desktop.apply(desktop.ledger.follow(true));
      at(Moment::BeforeLend);
      desktop.apply(desktop.ledger.lend(kReply));
      at(Moment::WhileLent);
      desktop.apply(desktop.ledger.typed(t0));
      EXPECT_EQ(desktop.timer, kPrimaryTakeBound);
      at(Moment::AfterChord);
      desktop.fire_timer();
      at(Moment::AfterGiveBack);
      desktop.answer_all();  // whoever had not answered yet
      EXPECT_FALSE(desktop.ledger.lent());
      EXPECT_FALSE(desktop.timer);
      EXPECT_EQ(desktop.owner, PrimaryOwner::Nobody) << "PRIMARY holds \"" << desktop.held << "\"";
      // The terminal gets to its chord now: PRIMARY is no longer ours.
      EXPECT_EQ(desktop.ledger.taken(t0 + 2600ms), PrimaryPlan{});
      EXPECT_EQ(desktop.owner, PrimaryOwner::Nobody);

      // What the user selects next is theirs to paste.
      desktop.select("git status");
      EXPECT_EQ(desktop.held, "git status");
    }
  }
}

// Random interleavings of the user's programs answering late or never,
// selections elsewhere, follows, loans, chords, takes and timers: the reply
// is in PRIMARY only while a loan is out, every loan has a timer, and when
// nobody selected anything since a loan began and its selection's owner
// answered, that selection is what PRIMARY holds once the loan is over;
// unless its chord went out and the reply was not taken before the timer:
// then PRIMARY stays empty until something is selected or lent again.
TEST(PrimaryLoan, SeededRandomRunsNeverLeaveTheReplyInPrimary) {
  using namespace std::chrono_literals;
  std::mt19937 random(20261217);
  for (int run = 0; run < 400; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    Desktop desktop;
    auto clock = PrimaryClock::now();
    std::string selected = kSelected;
    bool selected_since_lend = false;
    // The last loan's chord went out and nothing took the reply since.
    bool chord_waiting = false;
    // A loan ended with its chord waiting; nothing selected or lent since.
    bool abandoned = false;
    std::string events;
    for (int step = 0; step < 30; ++step) {
      const int event = std::uniform_int_distribution(0, 7)(random);
      events += std::to_string(event) + (desktop.ledger.lent() ? "L" : "") + " ";
      switch (event) {
        case 0:
          desktop.apply(desktop.ledger.follow(true));
          break;
        case 1:
          // A paste follows a capture started in front of the terminal,
          // which followed PRIMARY (a loan may still be out then).
          if (!desktop.ledger.following()) break;
          selected_since_lend = false;
          chord_waiting = abandoned = false;
          desktop.apply(desktop.ledger.lend(kReply + std::to_string(step)));
          break;
        case 2:
          if (desktop.ledger.lent()) chord_waiting = true;
          desktop.apply(desktop.ledger.typed(clock += 5ms));
          break;
        case 3:
          if (desktop.ledger.lent()) chord_waiting = false;
          desktop.apply(desktop.ledger.taken(clock += 5ms));
          break;
        case 4:
          if (!desktop.timer) break;
          if (desktop.ledger.lent() && chord_waiting) {
            // The selection does not come back, now or with a later loan.
            abandoned = true;
            selected.clear();
          }
          desktop.fire_timer();
          break;
        case 5:
          desktop.answer_all();
          break;
        case 6:
          if (std::uniform_int_distribution(0, 3)(random) == 0) {
            selected = "selection " + std::to_string(step);
            selected_since_lend = true;
            abandoned = false;
            desktop.select(selected);
          }
          break;
        case 7:
          desktop.apply(desktop.ledger.follow(false));
          break;
      }
      ASSERT_EQ(desktop.reply, desktop.ledger.lent() && desktop.owner == PrimaryOwner::Us)
          << "the reply is in PRIMARY without a loan, or a loan without the reply";
      if (desktop.ledger.lent()) {
        ASSERT_TRUE(desktop.timer) << "a loan that never ends";
      }
      ASSERT_TRUE(!abandoned || desktop.owner == PrimaryOwner::Nobody)
          << "a waiting chord would paste \"" << desktop.held << "\": " << events;
    }
    const bool lent_once = desktop.ledger.loan() > 0;
    if (desktop.timer) {
      if (desktop.ledger.lent() && chord_waiting) {
        abandoned = true;
        selected.clear();
      }
      desktop.fire_timer();
    }
    desktop.answer_all();
    ASSERT_FALSE(desktop.reply);
    ASSERT_FALSE(desktop.ledger.lent());
    if (abandoned) {
      EXPECT_EQ(desktop.owner, PrimaryOwner::Nobody) << events;
    } else if (lent_once && !selected_since_lend) {
      EXPECT_EQ(desktop.held, selected) << events;
    }
  }
}

}  // namespace
}  // namespace quillory::platform
