// lib_trelmoor_c/trm_thread_holder.h: a named library thread that runs a trm::IRunnable, for the
// class-based code. The holder starts the thread once and joins it once; the runnable must
// outlive the thread.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/trm_object.h"

typedef struct trm_thread trm_thread_t;

namespace trm {

class ThreadHolder : private Uncopyable {
public:
    ThreadHolder() = default;
    // A thread still running is joined.
    ~ThreadHolder();

    // Starts runnable.run() on a thread named `name` (cut to 15 characters) with the stack
    // size. Throws trm::ErrorStack: "Thread already started." or, when the system refuses the
    // thread, code 50010 with "Error launching thread.".
    void start(const char *name, uint64_t stack_size, IRunnable &runnable);
    // Waits for the thread to end; a second join is a programming error.
    void join();
    bool is_started() const { return thread_ != nullptr || joined_; }

private:
    trm_thread_t *thread_ = nullptr;
    bool joined_ = false;
};

}  // namespace trm
