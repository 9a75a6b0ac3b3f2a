// lib_trelmoor_c/trm_work_ring.h: one ordered ring of work. Slots are submitted one after
// another, workers take them in that order and may finish them in any order, and they leave
// the ring in the order they came: taken by a consumer (wait_oldest, release), or handed on by
// the ring itself as they finish (the `finish` step). Positions count up for the ring's life;
// position p lives in slot p % capacity, so a slot is reused only once its position has left.
//
// Every user shares three rules:
// - Stop: after stop() no slot is taken, every wait ends and reserve() refuses. Work in flight
//   ends first (the destructor joins the workers); slots still in the ring stay as they are
//   for their owner to give back.
// - First error: the failure of the earliest position wins. A slot behind a failure already
//   seen is run with `wanted` false (give back what it holds, do no work), and once the
//   earliest failure is settled (every slot before it finished) reserve() refuses.
// - Wake-up: a submit wakes a sleeping worker only while the slots waiting outnumber the
//   workers awake, a worker woken and not yet running among them (and the submitter, when it
//   helps), by the ring's batch (one unless set: a larger batch gives each wake-up several
//   slots); a thread about to wait on the ring first wakes as many workers as the waiting slots
//   need, since a waiting thread works none itself.
//
// A ring of runs (made with a run length) gives its work up to that many waiting slots at
// once, in position order, for work that is cheaper a slot when done together (the DNP4 store
// server's checks of received blocklets hash a run at once on the vector lanes); its rules are
// the same, counted in slots, and the waiting slots need one worker a run. A worker that takes
// a run wakes another while the slots still waiting call for one by the same rule as a submit.
//
// Two queues of work stay outside it, each a single thread's: the cluster bodies' page
// preparer (dunmere/lib/dun_cluster_body.cpp) and db2vtool's file writer
// (app/db2vtool/file_writer.h). The preparer's work is advice: it has no result to hand on in
// order and no failure to settle, a range left undone costs only faults later, and it must
// answer "no thread here" in a forked child, which a ring's workers do not. The file writer
// appends to one file: its writes must reach the file in order and one at a time, so a second
// worker would only wait for the first, and the one errno it keeps is all the failure a single
// stream has.
#pragma once
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace trm {

template <class Slot>
class WorkRing {
public:
    // A slot's work, run without the lock on a worker or a helping thread; true when it failed.
    // `wanted` is false behind a failure: only give back what the slot holds. `thread` is the
    // worker's number (0 .. workers - 1), or kHelper on a thread that helps: for work that
    // keeps scratch space of its own on each thread.
    using Work = std::function<bool(Slot &slot, bool wanted, unsigned thread)>;
    // The hand-on of a finished slot, under the lock, in position order, when the ring hands
    // slots on by itself; `behind_failure` when a slot before it failed.
    // True when the hand-on itself failed (the ring's failure then, if none came earlier).
    using Finish = std::function<bool(Slot &slot, bool behind_failure)>;
    // A run's work, for a ring of runs: `slots` are the `n` slots taken, oldest first, all
    // wanted or none. The index of the first slot whose work failed, or `n` when none did.
    using RunWork = std::function<size_t(Slot *const *slots, size_t n, bool wanted, unsigned thread)>;

    static constexpr uint64_t kNone = UINT64_MAX;
    static constexpr unsigned kHelper = UINT32_MAX;
    static constexpr size_t kLongestRun = 64;

    // Without `finish` the slots stay until a consumer releases them.
    WorkRing(size_t capacity, Work work, Finish finish = {})
        : slots_(capacity), states_(capacity, State::free), work_(std::move(work)), finish_(std::move(finish)) {
        TRM_ASSERT(capacity > 0, "Work ring of no slots.");
    }
    // A ring of runs of up to `run` slots.
    WorkRing(size_t capacity, size_t run, RunWork work, Finish finish = {})
        : slots_(capacity), states_(capacity, State::free), run_work_(std::move(work)), finish_(std::move(finish)),
          run_(run) {
        TRM_ASSERT(capacity > 0, "Work ring of no slots.");
        TRM_ASSERT(run > 0 && run <= kLongestRun, "Work ring run out of range.");
    }

    ~WorkRing() { stop_and_join(); }

    WorkRing(const WorkRing &) = delete;
    WorkRing &operator=(const WorkRing &) = delete;

    // Starts up to `count` workers named `name` (NULL: the system's name; a name ending in '_'
    // is followed by the worker's number), on stacks of `stack_size` bytes (0: the system's
    // default); how many run. `attached`: each worker holds a record of the thread package
    // (trm_thread_attach), as the package's own threads do; the package must be started. A
    // thread the system refuses ends the starting: fewer workers do, and with none the owner's
    // threads work (help()).
    unsigned start(unsigned count, const char *name, size_t stack_size = 0, bool attached = false) {
        for (unsigned i = 0; i < count; ++i) {
            auto begin = std::make_unique<Begin>();
            begin->ring = this;
            begin->number = workers();
            begin->attached = attached;
            begin->name = name != nullptr ? name : "";
            if (!begin->name.empty() && begin->name.back() == '_') begin->name += std::to_string(begin->number);
            pthread_attr_t attributes;
            if (pthread_attr_init(&attributes) != 0) break;
            const bool sized = stack_size == 0 || pthread_attr_setstacksize(&attributes, stack_size) == 0;
            // Counted before it runs: a worker asleep is always one of the workers.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++workers_;
            }
            pthread_t id;
            const bool started = sized && pthread_create(&id, &attributes, &WorkRing::thread_main, begin.get()) == 0;
            pthread_attr_destroy(&attributes);
            if (!started) {
                std::lock_guard<std::mutex> lock(mutex_);
                --workers_;
                break;
            }
            begin.release();   // the thread's now
            threads_.push_back(id);
        }
        return workers();
    }

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
    // How many slots beyond the workers awake must wait before a submit wakes one (1 unless set;
    // before start()).
    void set_wake_batch(uint64_t slots) { wake_batch_ = slots > 0 ? slots : 1; }
    size_t capacity() const { return slots_.size(); }

    // The slot at the end, to fill and submit, once the ring has room; NULL after stop() or
    // a settled failure. Only the submitting thread fills it.
    Slot *reserve() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!has_room_locked()) {
            wake_for_untaken_locked();
            changed_.wait(lock, [this] { return refuses_locked() || has_room_locked(); });
        }
        return refuses_locked() ? nullptr : &at(end_);
    }

    // Whether the ring holds as many slots as it has room for.
    bool full() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !has_room_locked();
    }

    // Puts the slot reserve() gave behind the others, for a worker.
    void submit() { queue(Submitter::waits); }
    // The same from a thread that works slots itself (help()): one fewer worker need be woken.
    void submit_helped() { queue(Submitter::helps); }
    // Puts the slot reserve() gave behind the others as it is, finished: it needs no work, and
    // only waits for those before it to leave.
    void submit_finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        state(add_locked()) = State::done;
        settle_locked();
    }

    // Works the next slot that waits on the calling thread; false when none waits.
    bool help() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_ || untaken_ == 0) return false;
        work_next(lock, kHelper);
        return true;
    }

    // The oldest slot once it has finished, for a consumer; NULL when the ring is empty or
    // stopped. The slot stays the consumer's until release(). An oldest slot already finished
    // wakes no worker.
    Slot *wait_oldest() { return oldest_finished(Consumer::waits); }
    // The same for a consumer that works waiting slots itself until the oldest has finished,
    // and sleeps only while the workers hold every slot it could take.
    Slot *wait_oldest_helping() { return oldest_finished(Consumer::helps); }
    // The same for a consumer that works the oldest slot itself (with the run that follows it)
    // when no worker has taken it and none is woken to, and otherwise waits for the worker that
    // has or will.
    Slot *wait_oldest_making() { return oldest_finished(Consumer::makes_oldest); }

    // The oldest slot leaves the ring: its place takes a new submission.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            TRM_ASSERT(finished_ > oldest_, "Work ring released a slot not finished.");
            state(oldest_++) = State::free;
        }
        changed_.notify_all();
    }

    // Waits until every slot submitted so far has finished (and, when the ring hands slots on,
    // been handed on), or stop().
    void wait_finished() {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t until = end_;
        if (finished_ >= until) return;
        wake_for_untaken_locked();
        changed_.wait(lock, [this, until] { return stop_ || finished_ >= until; });
    }

    // Waits until the ring hands a slot on, a failure settles or the ring empties, unless
    // that has happened since `seen` (a count of slots handed on); the count now.
    uint64_t wait_past(uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_for_untaken_locked();
        changed_.wait(lock, [this, seen] { return stop_ || settled_ || oldest_ != seen || oldest_ == end_; });
        return oldest_;
    }

    // The earliest failed position once settled, else kNone.
    uint64_t failed_at() {
        std::lock_guard<std::mutex> lock(mutex_);
        return settled_ ? first_failed_ : kNone;
    }

    // Slots handed on or released so far, slots in the ring, and of them those finished in
    // order from the oldest, seen at one moment.
    struct Look {
        uint64_t left;
        uint64_t in_ring;
        uint64_t finished;
    };
    Look look() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {oldest_, end_ - oldest_, finished_ - oldest_};
    }

    // Whether the oldest slot is unfinished and a worker has taken it or is woken to: what
    // wait_oldest_making() would wait for rather than make.
    bool oldest_with_worker() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (oldest_ == end_ || finished_ > oldest_) return false;
        return state(oldest_) == State::working || (state(oldest_) == State::queued && waking_ > 0);
    }

    // Runs `step` under the ring's lock: for an owner whose own state changes with the slots'.
    template <class Step>
    auto locked(Step step) {
        std::lock_guard<std::mutex> lock(mutex_);
        return step();
    }

    // Runs `step` under the ring's lock with the oldest slot in the ring, finished or not
    // (NULL when the ring is empty): for an owner that marks under locked() how far a slot's
    // work has come.
    template <class Step>
    auto with_oldest(Step step) {
        std::lock_guard<std::mutex> lock(mutex_);
        return step(oldest_ < end_ ? &at(oldest_) : nullptr);
    }

    // Calls `give_back` for each slot still in the ring, oldest first; once the workers have
    // stopped (the owner's destructor, after stop_and_join()).
    template <class GiveBack>
    void each_left(GiveBack give_back) {
        for (uint64_t p = oldest_; p < end_; ++p) give_back(at(p));
    }

    // Empties the ring of a consumer that gives up what it holds: the slots no thread has taken
    // are not worked, and once no thread works a slot `give_back` is called for each slot in
    // the ring, oldest first, under the lock, and they all leave. Not for a ring that hands
    // slots on; stop() ends the wait, leaving the slots in the ring.
    template <class GiveBack>
    void give_back_all(GiveBack give_back) {
        std::unique_lock<std::mutex> lock(mutex_);
        TRM_ASSERT(!finish_, "Work ring handing slots on emptied.");
        for (uint64_t p = std::max(taken_, finished_); p < end_; ++p) {
            if (state(p) == State::queued) state(p) = State::done;
        }
        taken_ = end_;
        untaken_ = 0;
        settle_locked();
        changed_.wait(lock, [this] { return stop_ || finished_ == end_; });
        if (finished_ != end_) return;
        for (; oldest_ < end_; ++oldest_) {
            give_back(at(oldest_));
            state(oldest_) = State::free;
        }
        changed_.notify_all();
    }

    // Starts the positions over at the first slot, once the ring is empty: an owner whose
    // bursts are shorter than the ring keeps to its first slots, whose memory is then the only
    // memory its slots touch. Counts of slots handed on start over, and a failure is forgotten.
    void rewind() {
        std::lock_guard<std::mutex> lock(mutex_);
        TRM_ASSERT(oldest_ == end_, "Work ring rewound while it holds slots.");
        oldest_ = finished_ = taken_ = end_ = 0;
        first_failed_ = kNone;
        settled_ = false;
    }

    // Calls `step` for every slot, in the ring or not: to make or free what each holds for the
    // ring's life, while no thread works (before start(), or after stop_and_join()).
    template <class Step>
    void each_slot(Step step) {
        for (Slot &slot : slots_) step(slot);
    }

    // Ends every wait; workers end once their work in flight has.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        queued_.notify_all();
        changed_.notify_all();
    }

    void stop_and_join() {
        stop();
        for (pthread_t thread : threads_) pthread_join(thread, nullptr);
        threads_.clear();
    }

private:
    enum class State : uint8_t { free, queued, working, done };
    // Whether the thread that submits, or waits for the oldest slot, works slots itself.
    enum class Submitter : bool { waits, helps };
    enum class Consumer : uint8_t { waits, helps, makes_oldest };

    // A new position at the end; the caller sets its state.
    uint64_t add_locked() {
        TRM_ASSERT(has_room_locked(), "Work ring submitted past its room.");
        return end_++;
    }

    void queue(Submitter submitter) {
        std::lock_guard<std::mutex> lock(mutex_);
        state(add_locked()) = State::queued;
        ++untaken_;
        wake_if_behind_locked(submitter == Submitter::helps ? 1 : 0);
    }

    // Wakes a sleeping worker when the slots waiting outnumber by the batch the workers awake
    // and the `helping` threads.
    void wake_if_behind_locked(uint64_t helping) {
        if (asleep_locked() > 0 && untaken_ >= awake_locked() + helping + wake_batch_) wake_one_locked();
    }

    // Workers asleep that no wake-up is on its way to, and the others: a worker woken and not
    // yet running counts as awake, so that the slots submitted before it runs wake no second one.
    uint64_t asleep_locked() const { return sleeping_ - waking_; }
    uint64_t awake_locked() const { return workers_ - asleep_locked(); }

    void wake_one_locked() {
        ++waking_;
        queued_.notify_one();
    }

    Slot *oldest_finished(Consumer consumer) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (oldest_ == end_) return nullptr;
        // Every position before a queued one was taken: a queued oldest heads the next run.
        // A worker woken for the slots waiting takes the oldest first: it is left to it.
        if (consumer == Consumer::makes_oldest && !stop_ && finished_ == oldest_ && state(oldest_) == State::queued &&
            waking_ == 0) {
            work_next(lock, kHelper);
        }
        if (finished_ == oldest_) {
            wake_for_untaken_locked();
            while (consumer == Consumer::helps && !stop_ && finished_ == oldest_ && untaken_ > 0) work_next(lock, kHelper);
            changed_.wait(lock, [this] { return stop_ || finished_ > oldest_; });
        }
        return finished_ > oldest_ ? &at(oldest_) : nullptr;
    }

    // What a new worker is told.
    struct Begin {
        WorkRing *ring;
        unsigned number;
        bool attached;
        std::string name;
    };

    static void *thread_main(void *argument) {
        const std::unique_ptr<Begin> begin(static_cast<Begin *>(argument));
        if (!begin->name.empty()) pthread_setname_np(pthread_self(), begin->name.c_str());
        if (begin->attached) trm_thread_attach();
        begin->ring->run(begin->number);
        if (begin->attached) trm_thread_detach();
        return nullptr;
    }

    Slot &at(uint64_t position) { return slots_[position % slots_.size()]; }
    State &state(uint64_t position) { return states_[position % states_.size()]; }
    bool has_room_locked() const { return end_ - oldest_ < slots_.size(); }
    bool refuses_locked() const { return stop_ || settled_; }

    void wake_for_untaken_locked() {
        const uint64_t needed = (untaken_ + run_ - 1) / run_;
        while (asleep_locked() > 0 && awake_locked() < needed) wake_one_locked();
    }

    // Takes the next queued slot, or in a ring of runs up to a run of them, and works it, with
    // the lock held on entry and on return (not in between). Slots submitted finished are
    // passed over. A run is all wanted or all not: every position before a queued one has been
    // taken, so a failure seen is before all of the run.
    void work_next(std::unique_lock<std::mutex> &lock, unsigned thread) {
        taken_ = std::max(taken_, finished_);
        uint64_t positions[kLongestRun];
        Slot *taken[kLongestRun];
        size_t n = 0;
        do {
            while (state(taken_) != State::queued) ++taken_;
            const uint64_t position = taken_++;
            --untaken_;
            state(position) = State::working;
            positions[n] = position;
            taken[n++] = &at(position);
        } while (n < run_ && untaken_ > 0);
        const bool wanted = positions[0] < first_failed_;
        if (run_work_ && thread != kHelper) wake_if_behind_locked(0);
        lock.unlock();
        size_t failed = n;
        if (run_work_) {
            failed = run_work_(taken, n, wanted, thread);
        } else if (work_(*taken[0], wanted, thread)) {
            failed = 0;
        }
        lock.lock();
        if (failed < n && positions[failed] < first_failed_) first_failed_ = positions[failed];
        for (size_t i = 0; i < n; ++i) state(positions[i]) = State::done;
        settle_locked();
    }

    // Moves `finished_` over the slots finished in order, handing them on when the ring does,
    // and settles the earliest failure once everything before it has finished.
    void settle_locked() {
        const uint64_t from = finished_;
        while (finished_ < end_ && state(finished_) == State::done) {
            const uint64_t position = finished_++;
            if (position == first_failed_) settled_ = true;
            if (finish_) {
                if (finish_(at(position), first_failed_ < position) && position < first_failed_) {
                    first_failed_ = position;
                    settled_ = true;
                }
                state(position) = State::free;
                ++oldest_;
            }
        }
        if (finished_ != from) changed_.notify_all();
    }

    void run(unsigned number) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!stop_ && untaken_ == 0) {
                ++sleeping_;
                while (!stop_ && untaken_ == 0) {
                    queued_.wait(lock);
                    // The wake-up this thread took, if one was on its way (a spurious one
                    // takes one too: at worst a later submit wakes a worker more).
                    if (waking_ > 0) --waking_;
                }
                --sleeping_;
            }
            if (stop_) return;
            work_next(lock, number);
        }
    }

    std::vector<Slot> slots_;
    std::vector<State> states_;
    const Work work_;
    const RunWork run_work_;              // a ring of runs' work, in place of work_
    const Finish finish_;
    const size_t run_ = 1;                // slots taken at once
    std::mutex mutex_;                    // guards what follows but the threads
    std::condition_variable queued_;      // workers: a slot waits, or stop
    std::condition_variable changed_;     // the others: a slot finished or left, or stop
    uint64_t oldest_ = 0;                 // the first position still in the ring
    uint64_t finished_ = 0;               // the first position not finished (all before it are)
    uint64_t taken_ = 0;                  // no queued position before it waits for a worker
    uint64_t end_ = 0;                    // one past the newest submitted position
    uint64_t untaken_ = 0;                // queued positions no thread has taken
    uint64_t first_failed_ = kNone;       // the earliest failed position seen
    bool settled_ = false;                // every position before first_failed_ has finished
    uint64_t workers_ = 0;
    uint64_t wake_batch_ = 1;
    uint64_t sleeping_ = 0;               // workers waiting on `queued_`
    uint64_t waking_ = 0;                 // of them, those a wake-up is on its way to
    bool stop_ = false;
    std::vector<pthread_t> threads_;
};

}  // namespace trm
