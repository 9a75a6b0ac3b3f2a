// lib_trelmoor_c/trm_range_lock.h: a guard over a range of points of a space of S points whose
// zones are guarded by the mutexes of a mutex array of M mutexes. Point p lies in zone p >> k,
// with k the smallest shift that leaves at most M zones (k = 0 when S <= M), and zone z is
// guarded by mutex z.
//
// A guard holds the zones of the points from its first point F to its last point E. A wrapped
// guard covers [F, S - 1] and [0, E]. Zones are always taken in ascending order, so two guards
// never wait for each other in a circle: a range that would need a zone below one already held
// is a programming error, and a range that wraps past the last point is taken by dropping
// everything and starting again from zone 0, then adding the tail [F, S - 1] last.
//
// A guard lives on its user's stack and belongs to one thread; it is released when it goes.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/trm_mutex_array.h"
#include "lib_trelmoor_c/trm_object.h"

namespace trm {

class RangeLock : private Uncopyable {
public:
    RangeLock(MutexArray &mutexes, uint64_t space);
    ~RangeLock() { release(); }

    // Takes the zone of one point; the guard must hold nothing.
    void lock_point(uint64_t point);
    // Grows the guard by the range [first, last]: either the points right after its last one
    // (the guard must not be wrapped), or the tail [first, S - 1] in front of a guard whose
    // first point is 0, which wraps it.
    void extend(uint64_t first, uint64_t last);
    // Takes every zone, in ascending order; the guard must hold nothing.
    void lock_all();
    // Gives back every zone held; nothing when none is.
    void release();

    bool is_held() const { return first_ != kNone; }
    bool is_wrapped() const { return wrapped_; }
    uint64_t first() const { return first_; }
    uint64_t last() const { return last_; }
    uint64_t zone_of(uint64_t point) const;
    uint32_t shift() const { return shift_; }
    uint64_t last_zone() const { return last_zone_; }
    bool holds_zone(uint64_t zone) const;

private:
    static constexpr uint64_t kNone = UINT64_MAX;
    void lock_zones(uint64_t from, uint64_t to);   // ascending, both included

    MutexArray &mutexes_;
    uint64_t first_ = kNone;
    uint64_t last_ = 0;
    uint64_t space_;
    uint32_t shift_;
    uint64_t last_zone_;
    bool wrapped_ = false;
    // Zones held: [low_first_, low_last_], and for a wrapped guard also [high_first_, last zone].
    uint64_t low_first_ = 0;
    uint64_t low_last_ = 0;
    uint64_t high_first_ = 0;
};

}  // namespace trm
