// Range guards over zones of a mutex array.
#include "lib_trelmoor_c/trm_range_lock.h"

namespace trm {

RangeLock::RangeLock(MutexArray &mutexes, uint64_t space) : mutexes_(mutexes), space_(space) {
    mutexes_.check();
    TRM_ASSERT(space_ > 0, "Range lock space size must be more than zero.");
    const uint64_t count = mutexes_.size();
    const uint64_t per_zone = (space_ + count - 1) / count;   // points one mutex must cover
    shift_ = per_zone <= 1 ? 0 : static_cast<uint32_t>(64 - __builtin_clzll(per_zone - 1));
    last_zone_ = (space_ - 1) >> shift_;
    TRM_ASSERT(last_zone_ < count, "Range lock has more zones than mutexes.");
}

uint64_t RangeLock::zone_of(uint64_t point) const {
    TRM_ASSERT(point < space_, "Point must be within range.");
    return point >> shift_;
}

bool RangeLock::holds_zone(uint64_t zone) const {
    if (!is_held()) return false;
    if (zone >= low_first_ && zone <= low_last_) return true;
    return wrapped_ && zone >= high_first_ && zone <= last_zone_;
}

void RangeLock::lock_zones(uint64_t from, uint64_t to) {
    for (uint64_t zone = from; zone <= to; ++zone) mutexes_.lock(zone);
}

void RangeLock::lock_point(uint64_t point) {
    TRM_ASSERT(!is_held(), "Must not hold any locks.");
    const uint64_t zone = zone_of(point);
    mutexes_.lock(zone);
    first_ = last_ = point;
    low_first_ = low_last_ = zone;
    wrapped_ = false;
}

void RangeLock::extend(uint64_t first, uint64_t last) {
    TRM_ASSERT(is_held(), "Can only \"extend\" if we already hold locks.");
    TRM_ASSERT(first <= last, "Range must not wrap.");
    TRM_ASSERT(last < space_, "Range out of bounds.");
    TRM_ASSERT(!wrapped_, "Cannot extend the range of a wrapped guard.");
    if (first == last_ + 1) {
        const uint64_t zone = zone_of(last);
        if (zone > low_last_) lock_zones(low_last_ + 1, zone);
        low_last_ = zone;
        last_ = last;
        return;
    }
    TRM_ASSERT(last + 1 == first_ || (last == space_ - 1 && first_ == 0),
               "Range must be adjacent existing locked range.");
    // Only the tail of the space may go in front of the held range: any other range in front
    // would need zones below those held.
    TRM_ASSERT(first_ == 0 && last == space_ - 1, "Lock order violation.");
    // A guard that already reaches into the tail's first zone holds it: take only the rest.
    const uint64_t zone = zone_of(first);
    high_first_ = zone > low_last_ ? zone : low_last_ + 1;
    if (high_first_ <= last_zone_) lock_zones(high_first_, last_zone_);
    first_ = first;
    wrapped_ = true;
}

void RangeLock::lock_all() {
    TRM_ASSERT(!is_held(), "Must not hold any locks.");
    lock_zones(0, last_zone_);
    first_ = 0;
    last_ = space_ - 1;
    low_first_ = 0;
    low_last_ = last_zone_;
    wrapped_ = false;
}

void RangeLock::release() {
    if (!is_held()) return;
    for (uint64_t zone = low_first_; zone <= low_last_; ++zone) mutexes_.unlock(zone);
    if (wrapped_) {
        for (uint64_t zone = high_first_; zone <= last_zone_; ++zone) mutexes_.unlock(zone);
    }
    first_ = kNone;
    wrapped_ = false;
}

}  // namespace trm
