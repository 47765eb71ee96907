#include "platform/primary_loan.hpp"

#include <utility>

namespace quillory::platform {

namespace {

PrimaryPlan read(std::uint64_t request) {
  PrimaryPlan plan;
  plan.read = request;
  return plan;
}

PrimaryPlan put(PrimaryPlan::Put what, std::string text = {}) {
  PrimaryPlan plan;
  plan.put = what;
  plan.text = std::move(text);
  return plan;
}

PrimaryPlan give_back_in(std::chrono::milliseconds delay) {
  PrimaryPlan plan;
  plan.give_back_in = delay;
  return plan;
}

}  // namespace

PrimaryPlan PrimaryLedger::follow(bool on) {
  following_ = on;
  note_ = {};
  return on ? read_now() : PrimaryPlan{};
}

PrimaryPlan PrimaryLedger::owner_changed() { return following_ ? read_now() : PrimaryPlan{}; }

PrimaryPlan PrimaryLedger::read_now() {
  // While the reply is lent, PRIMARY is ours and holds it: the user's
  // selection is the one the loan keeps.
  if (lent_) {
    note_ = {};
    return {};
  }
  note_ = {Note::Kind::Pending, {}, ++requests_};
  return read(requests_);
}

PrimaryPlan PrimaryLedger::answered(std::uint64_t request, std::optional<std::string> text, PrimaryOwner owner) {
  Note answer{text ? Note::Kind::Text : Note::Kind::Empty, text.value_or(std::string()), request};
  if (following_ && note_.pending(request)) {
    note_ = std::move(answer);
    return {};
  }
  if (lent_ && kept_.pending(request)) {
    kept_ = std::move(answer);
    return {};
  }
  if (!late_ || late_->request != request) return {};
  const Late late = *std::exchange(late_, std::nullopt);
  if (!text) return {};
  // Offered only where nobody has selected anything since the reply left:
  // PRIMARY still empty, or lent again after it was seen empty.
  if (owner == PrimaryOwner::Nobody) return put(PrimaryPlan::Put::Text, std::move(*text));
  if (lent_ && kept_.kind == Note::Kind::Empty && kept_.request > late.cleared_after) kept_ = std::move(answer);
  return {};
}

PrimaryPlan PrimaryLedger::lend(std::string reply) {
  following_ = false;
  // A loan still out (lent again before it went back) keeps its own.
  if (!lent_ || note_.kind != Note::Kind::Unknown) kept_ = std::exchange(note_, {});
  note_ = {};
  end_loan();
  reply_ = std::move(reply);
  lent_ = true;
  ++loans_;
  PrimaryPlan plan = put(PrimaryPlan::Put::Reply);
  plan.give_back_in = kPrimaryUnpastedBound;
  return plan;
}

void PrimaryLedger::lend_failed() {
  end_loan();
  kept_ = {};
}

PrimaryPlan PrimaryLedger::typed(PrimaryClock::time_point at) {
  if (!lent_) return {};
  typed_at_ = at;
  return give_back_in(taken_at_ && *taken_at_ >= at ? kPrimaryTakenSettle : kPrimaryTakeBound);
}

PrimaryPlan PrimaryLedger::taken(PrimaryClock::time_point at) {
  if (!lent_) return {};
  // Only the paste's first take sets the time: a program reading PRIMARY
  // again and again must not keep the reply there.
  const bool first_since_chord = typed_at_ && at >= *typed_at_ && !(taken_at_ && *taken_at_ >= *typed_at_);
  taken_at_ = at;
  return first_since_chord ? give_back_in(kPrimaryTakenSettle) : PrimaryPlan{};
}

PrimaryPlan PrimaryLedger::give_back_time() {
  if (!lent_) return {};
  if (typed_at_ && !(taken_at_ && *taken_at_ >= *typed_at_)) return abandon();
  return give_back();
}

PrimaryPlan PrimaryLedger::abandon() {
  // The chord went out but the terminal has not asked for the reply: it is
  // busy, and the chord waits in its queue for whatever PRIMARY holds when
  // it gets there, to paste it into a shell. The reply leaves as it must,
  // and nothing takes its place: no sign tells when that paste has gone by,
  // and pasting the user's earlier selection there is worse than pasting
  // nothing. That selection is still where the user made it.
  kept_ = {};
  late_.reset();
  end_loan();
  PrimaryPlan plan;
  plan.stop_timer = true;
  plan.put = PrimaryPlan::Put::Empty;
  return plan;
}

PrimaryPlan PrimaryLedger::give_back() {
  Note kept = std::exchange(kept_, {});
  end_loan();
  PrimaryPlan plan;
  plan.stop_timer = true;
  switch (kept.kind) {
    case Note::Kind::Text:
      plan.put = PrimaryPlan::Put::Text;
      plan.text = std::move(kept.text);
      return plan;
    case Note::Kind::Pending:
      // The reply cannot wait for a slow owner: PRIMARY goes empty now and
      // the answer is offered when it comes.
      late_ = Late{kept.request, requests_};
      [[fallthrough]];
    case Note::Kind::Empty:
    case Note::Kind::Unknown:
      plan.put = PrimaryPlan::Put::Empty;
      return plan;
  }
  return plan;
}

PrimaryPlan PrimaryLedger::lost() {
  if (!lent_) return {};
  end_loan();
  kept_ = {};
  PrimaryPlan plan;
  plan.stop_timer = true;
  return plan;
}

void PrimaryLedger::end_loan() {
  lent_ = false;
  reply_.clear();
  typed_at_.reset();
  taken_at_.reset();
}

}  // namespace quillory::platform
