#include "platform/sound/lead.h"

namespace fsound {

void Lead::Late(std::int64_t at) {
  // The writes that one stall made late, one after another, raise it once.
  if (raised_ && at - since_ <= frames_) return;
  if (frames_ < kHighest) frames_ += kStep;
  raised_ = true;
  since_ = at;
}

void Lead::Reached(std::int64_t at) {
  if (frames_ > lowest_ && at - since_ >= quiet_) {
    frames_ -= kStep;
    raised_ = false;
    since_ = at;
  }
}

void Lead::SetLowest(long lowest) {
  if (frames_ == lowest_ || frames_ < lowest) frames_ = lowest;
  lowest_ = lowest;
}

void Lead::Took(long frames, std::int64_t at) {
  if (at - takenFrom_ >= takenSpan_) {
    // A new span; the one before it counts only if it has just ended.
    takenBefore_ = at - takenFrom_ < 2 * takenSpan_ ? taken_ : 0;
    taken_ = 0;
    takenFrom_ = at;
  }
  taken_ = std::max(taken_, frames);
}

}  // namespace fsound
