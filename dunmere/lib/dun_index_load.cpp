// Loading the blocklet index with several threads.
#include "dunmere/lib/dun_index_load.h"

#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_error_stack_wrap.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace dun {
namespace {

// The index documents its key/value parameters (the "blocklet_index" section) from the moment
// the library is loaded, and takes the entry back when it is unloaded.
struct IndexLoadDocumentation {
    IndexLoadDocumentation() { trm::kvparam::register_doco(&record, &dun_index_load_help); }
    ~IndexLoadDocumentation() { trm::kvparam::unregister_doco(&record); }
    trm::kvparam::Doco record;
} index_load_documentation;

constexpr char kIndexLoadThreadName[] = "index_load";
// Section and key joined by a dot. `dun_index_load_help` spells out both parts by hand, so a
// rename has to change both places.
constexpr char kIndexLoadParameter[] = "blocklet_index.load_threads";

// One loading thread: takes cycle numbers from the shared counter until they run out or a
// load fails, which ends this thread only.
class IndexLoadThread {
public:
    IndexLoadThread(dun_index_t *index, log_t *log, trm_progress_t *progress, std::atomic<uint32_t> *next_cycle,
                    std::atomic<uint64_t> *loaded, uint32_t cycle_count)
        : index_(index), log_(log), progress_(progress), next_cycle_(next_cycle), loaded_(loaded),
          cycle_count_(cycle_count) {}
    // Joins before looking at `error_`, which the running thread may still set. An error nobody
    // took is freed here. A subclass that overrides `run()` must join in its own destructor, as
    // its members are gone by now.
    virtual ~IndexLoadThread() {
        if (thread_ != nullptr) join();
        if (error_ != nullptr) es_destroy(error_);
    }
    // The thread holds `this` and the object owns the handle and the error, so its address must
    // stay fixed while the thread runs.
    IndexLoadThread(const IndexLoadThread &) = delete;
    IndexLoadThread &operator=(const IndexLoadThread &) = delete;

    // Call once per object, since a second call would overwrite the handle. On failure `thread_`
    // stays null and the destructor skips the join.
    bool start() {
        thread_ = trm_thread_create_sized(DUN_INDEX_LOAD_STACK_SIZE, &IndexLoadThread::entry, this, "%s",
                                          kIndexLoadThreadName);
        return thread_ != nullptr;
    }
    void join() {
        TRM_ASSERT(thread_ != nullptr, "Thread already joined.");
        trm_thread_join(thread_);
        thread_ = nullptr;
    }
    // The thread's error, handed over.
    errstack_t *take_error() {
        // Call after `join()`: `error_` is a plain pointer, and the join is what makes the
        // thread's last write visible. Null means the thread ran out of cycles without a failure.
        errstack_t *error = error_;
        error_ = nullptr;
        return error;
    }

    virtual void run() {
        try {
            for (;;) {
                // The atomic add gives each cycle to one thread. Relaxed order is enough because
                // the counter publishes no other data. Each thread that finishes normally
                // overshoots once: 10 cycles and 4 threads leave the counter at 14.
                const uint32_t cycle = next_cycle_->fetch_add(1, std::memory_order_relaxed);
                if (cycle >= cycle_count_) return;
                load(cycle);
                // `fetch_add` returns the old value, so the third cycle to finish gets 2 and
                // reports 3. A cycle whose load threw is not counted.
                const uint64_t done = loaded_->fetch_add(1, std::memory_order_relaxed) + 1;
                if (errstack_t *error = dun_progress_check_cancel(progress_, done)) throw trm::ErrorStack(error);
            }
        } catch (trm::ErrorStack &failure) {
            error_ = failure.take();
        }
    }

private:
    static void entry(void *argument) { static_cast<IndexLoadThread *>(argument)->run(); }

    // The cycle under its lock, which a scope guard gives back on every way out.
    void load(uint32_t cycle) {
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        dun_index_lock_cycle(index_, cycle, &lock);
        auto unlock = [this](dun_cycle_lock_t *held) {
            if (dun_cycle_lock_is_locked(held)) dun_index_unlock(index_, log_, held);
        };
        // Declared after `lock`, so it is destroyed first and the deleter still sees a live
        // object. The deleter only unlocks; nothing is freed.
        std::unique_ptr<dun_cycle_lock_t, decltype(unlock)> guard(&lock, unlock);
        if (errstack_t *error = dun_index_load_cycle(index_, log_, &lock)) throw trm::ErrorStack(error);
    }

    dun_index_t *index_;
    log_t *log_;
    trm_progress_t *progress_;
    std::atomic<uint32_t> *next_cycle_;
    std::atomic<uint64_t> *loaded_;
    uint32_t cycle_count_;
    errstack_t *error_ = nullptr;
    trm_thread_t *thread_ = nullptr;
};

uint32_t dun_index_load_thread_count(log_t *log, const dun_settings_t *settings) {
    const uint32_t fallback = static_cast<uint32_t>(DUN_INDEX_LOAD_THREADS_PER_FILE *
                                                    dun_settings_get_integer(settings, DUN_SETTING_IndexFileCount));
    try {
        // The lower bound keeps out 0, which would start no thread and still mark the index
        // loaded. The upper bound keeps the cast lossless.
        return static_cast<uint32_t>(trm::kvparam::get_integer(kIndexLoadParameter, 1, UINT32_MAX));
    } catch (trm::ErrorStack &failure) {
        // A parameter that is not set is the normal case and falls back silently; other failures
        // are worth a warning.
        if (failure.code() != TRM_ERROR_NOT_FOUND && log != nullptr) {
            log_printf_errstack(log, LOG_LEVEL_WARNING, failure.get(), __FILE__, __func__, __LINE__,
                                "Failed to parse a valid index load thread count. Defaulting to %u threads.", fallback);
        }
        return fallback;
    }
}

}  // namespace
}  // namespace dun

errstack_t *dun_index_load(dun_index_t *index, log_t *log, trm_observe_t *parent, const dun_settings_t *settings) {
    if (dun_index_is_loaded(index)) return nullptr;
    const uint32_t threads = dun::dun_index_load_thread_count(log, settings);
    const uint32_t cycles = dun_index_get_tree_count(index);
    trm_progress_t *progress =
        dun_progress_createf(log, cycles, parent, "Loading blocklet index (with %u threads)", threads);
    dun_progress_start(progress);
    // The threads keep pointers to both counters, so these are declared before `running`, whose
    // destruction joins the threads first.
    std::atomic<uint32_t> next_cycle{0};
    std::atomic<uint64_t> loaded{0};
    std::vector<std::unique_ptr<dun::IndexLoadThread>> running;
    errstack_t *error = nullptr;
    for (uint32_t i = 0; i < threads; ++i) {
        auto thread = std::make_unique<dun::IndexLoadThread>(index, log, progress, &next_cycle, &loaded, cycles);
        // Threads already started keep loading. The error set here makes the join loop stop at
        // once and leaves them to `running.clear()`.
        if (!thread->start()) {
            error = es_create(TRM_ERROR_NO_MEMORY, "Internal reference #0CC8BA33.");
            es_push(error, "Out of memory or other system resources.");
            es_push(error, "Error launching thread.");
            break;
        }
        running.push_back(std::move(thread));
    }
    for (auto &thread : running) {
        if (error != nullptr) break;
        thread->join();
        error = thread->take_error();
    }
    dun_progress_finish(progress, error);
    // No error here means every thread was joined and ended by running out of cycles, so each
    // cycle has been loaded.
    if (error == nullptr) dun_index_set_loaded(index);
    // Threads not yet joined are joined by their destructors, once they have used up the
    // cycles or failed themselves.
    running.clear();
    // Must follow `running.clear()`, because a thread still running reports to `progress` after
    // each cycle.
    dun_progress_destroy(progress);
    return error;
}

void dun_index_load_help(os_t *stream) {
    os_write_string(stream, "Blocklet Index Configuration (blocklet_index section)\n");
    os_write_string(stream, "-----------------------------------------------------\n");
    os_write_string(stream, "load_threads\n");
    os_write_string(stream, "  The number of threads to use when loading the index.\n");
}
