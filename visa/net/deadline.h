// A point in time by which an operation must end, or none at all (an
// infinite VISA timeout). Waits are computed from it so that a loop of
// partial sends and receives never exceeds the caller's bound.
#ifndef MORVELT_VISA_DEADLINE_H
#define MORVELT_VISA_DEADLINE_H

#include <chrono>
#include <climits>

namespace visa {

using Clock = std::chrono::steady_clock;

class Deadline {
 public:
  static Deadline never() { return Deadline(); }
  static Deadline after(std::chrono::milliseconds span) { return Deadline(Clock::now() + span); }
  static Deadline earliest(const Deadline& a, const Deadline& b) {
    if (!a.limited_) return b;
    if (!b.limited_) return a;
    return a.at_ < b.at_ ? a : b;
  }

  // This deadline moved later by span; none stays none.
  Deadline later_by(std::chrono::milliseconds span) const {
    return limited_ ? Deadline(at_ + span) : *this;
  }

  // This deadline moved earlier by span; none stays none.
  Deadline earlier_by(std::chrono::milliseconds span) const {
    return limited_ ? Deadline(at_ - span) : *this;
  }

  bool limited() const { return limited_; }
  bool expired() const { return limited_ && Clock::now() >= at_; }

  // Milliseconds to wait in poll(): -1 for no limit, rounded up so that a
  // wait never returns just before the deadline and spins.
  int wait_ms() const {
    if (!limited_) return -1;
    const auto left = at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

 private:
  Deadline() = default;
  explicit Deadline(Clock::time_point at) : limited_(true), at_(at) {}

  bool limited_ = false;
  Clock::time_point at_{};
};

}  // namespace visa

#endif
