/*
 * Hands finished captures, compose starts and a remembered process id from one part of the shell
 * to another. A method holds its slot's lock for its whole body, so the test and the change that
 * follows are one step, and two callers at once cannot take the same record or the same start.
 */
#include "state.hpp"

#include <limits>
#include <utility>

namespace quillory {

void AppState::queue_capture_ready(bool additive, PixelRect selection_rect, PixelRect monitor_rect, double scale,
                                   std::uint32_t monitor_id) {
  auto slot = pending_capture.lock();
  *slot = PendingCaptureReady{selection_rect, monitor_rect, scale, monitor_id, additive, false};
}

std::optional<bool> AppState::take_capture_ready() {
  auto slot = pending_capture.lock();
  if (!*slot || (*slot)->delivered) return std::nullopt;
  (*slot)->delivered = true;
  return (*slot)->additive;
}

std::optional<PendingCaptureReady> AppState::take_capture_reveal() {
  auto slot = pending_capture.lock();
  if (!*slot || !(*slot)->delivered) return std::nullopt;
  // The slot is emptied in the same step that moves the record out, so a second reveal finds
  // nothing.
  return std::exchange(*slot, std::nullopt);
}

void AppState::clear_capture_ready() {
  auto slot = pending_capture.lock();
  slot->reset();
}

void AppState::add_compose_start() {
  auto count = compose_start_count.lock();
  if (*count < std::numeric_limits<std::uint64_t>::max()) ++*count;
}

bool AppState::take_compose_start() {
  auto count = compose_start_count.lock();
  // The count is unsigned: without this test a take at zero would wrap to the largest value, and
  // later takes would go on succeeding.
  if (*count == 0) return false;
  --*count;
  return true;
}

void AppState::reset_compose_starts() {
  auto count = compose_start_count.lock();
  *count = 0;
}

std::optional<std::int32_t> AppState::take_previous_app_pid() {
  auto pid = previous_app_pid.lock();
  return std::exchange(*pid, std::nullopt);
}

}  // namespace quillory
