// The blocklet extractor: cutting requested blocklets out of cluster bodies on worker threads.
#include "dunmere/lib/dun_blocklet_extractor.h"

#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/trm_error_stack_wrap.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_named_mutex.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/trm_thread_holder.h"

namespace {

constexpr char kExtractorThreadCount[] = "blocklet_extractor.thread_count";

void extractor_print_documentation(os_t *stream) {
    os_write_string(stream,
                    "Blocklet Extractor Configuration (blocklet_extractor section)\n"
                    "-------------------------------------------------------------\n"
                    "thread_count\n"
                    "  The number of threads to use when extracting blocklet data from cluster\n"
                    "  body data after disk read I/O has taken place. By default, this is the\n"
                    "  number of concurrently executing CPU threads supported on this system.\n"
                    "  Pass zero to disable threads.\n");
}

// The parameter's documentation is registered for as long as the library is loaded.
struct ExtractorDocumentation {
    trm::kvparam::Doco record;
    ExtractorDocumentation() { trm::kvparam::register_doco(&record, &extractor_print_documentation); }
    ~ExtractorDocumentation() { trm::kvparam::unregister_doco(&record); }
};
// Nothing refers to this object by name; its constructor and destructor do the registering and
// unregistering.
ExtractorDocumentation g_extractor_documentation;

// The caller's own route: the whole range goes down in one call on the calling thread, and
// get_data makes no separate check of delivered blocklets after it.
errstack_t *extractor_extract(const dun::BlockletExtraction &extraction, dun_cluster_context_t *context,
                              uint64_t first, uint64_t count) {
    return dun_cluster_header_get_blocklets_data(extraction.header, extraction.log, extraction.decompress, context,
                                                 extraction.segment_start, extraction.segment_length,
                                                 extraction.segment, extraction.requests + first, count);
}

// A worker's share: decoded blocklets are left unchecked for the caller, who checks the whole
// job's at once.
errstack_t *extractor_extract_unchecked(const dun::BlockletExtraction &extraction, dun_cluster_context_t *context,
                                        uint64_t first, uint64_t count) {
    // The flag is required by the call but not used: get_data checks the job's whole range
    // whenever the job ends without an error.
    bool unchecked = false;
    return dun_cluster_header_get_blocklets_data_unchecked(
        extraction.header, extraction.log, extraction.decompress, context, extraction.segment_start,
        extraction.segment_length, extraction.segment, extraction.requests + first, count, &unchecked);
}

}  // namespace

namespace dun::blocklet_extractor_detail {

// One job: n blocklets handed out one index at a time. The waiting caller owns it; the queue
// and every worker on it share a JobReference, whose last copy finishes it.
class Job {
public:
    // The extraction is copied, but the pointers in it still refer to the caller's segment and
    // requests. They stay valid because the caller sleeps in wait() until the last reference to
    // the job is gone.
    Job(const BlockletExtraction &extraction, uint64_t first, uint64_t count)
        : extraction_(extraction), first_(first), count_(count),
          mutex_(TRM_MUTEX_LEVEL_ANY, "blocklet extractor job %lu+%lu", static_cast<unsigned long>(first),
                 static_cast<unsigned long>(count)) {
        condition_initialise(&finished_condition_, mutex_.get());
    }
    ~Job() {
        condition_finalise(&finished_condition_);
        if (error_ != nullptr) es_destroy(error_);
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

    // True once every index is handed out, though some may still be in work. The test is >=
    // because each worker that finds nothing left also adds one: with 3 blocklets and two workers,
    // next_ can end at 5.
    bool exhausted() const { return next_.load() >= count_; }

    // Claims and extracts blocklets until none is left to hand out (or `stop` is set).
    void work(dun_cluster_context_t *context, const std::atomic<bool> &stop) {
        // The stop flag is looked at only before an index is claimed. A worker that gave up a
        // claimed index would leave completed_ short of count_ with no error recorded, and
        // finish() would assert.
        while (!stop.load()) {
            const uint64_t index = next_.fetch_add(1);
            if (index >= count_) return;
            // Each index is relative to the job, so first_ is added to reach the request. After a
            // failure the loop simply goes round again and leaves, because fail() has moved next_
            // to the end.
            if (errstack_t *error = extractor_extract_unchecked(extraction_, context, first_ + index, 1)) {
                fail(error);
            } else {
                completed_.fetch_add(1);
            }
        }
    }

    // Records the first error and stops the hand-out; a later error is dropped.
    void fail(errstack_t *error) {
        std::lock_guard<trm::NamedMutex> hold(mutex_);
        if (error_ != nullptr) {
            es_destroy(error);
            return;
        }
        // Moving next_ to the end makes exhausted() true, so next_job drops the job. With 8
        // blocklets and next_ at 4, indexes 4 to 7 are never handed out, while one already claimed
        // is still worked to its end.
        next_.store(count_);
        error_ = error;
        TRM_ASSERT(next_.load() >= count_, "Don't present more work to workers after recording an error.");
    }

    // The last reference went: nobody works on the job any more.
    void finish() {
        std::lock_guard<trm::NamedMutex> hold(mutex_);
        TRM_ASSERT(error_ != nullptr || completed_.load() == count_, "Job must either be in error or complete.");
        TRM_ASSERT(!finished_, "Job must not already have been finished.");
        // Set under the mutex so that wait() cannot test the flag, miss the broadcast and then
        // sleep forever.
        finished_ = true;
        condition_broadcast(&finished_condition_);
    }

    // Waits for the finish; the job's error, which the caller then owns, or NULL.
    errstack_t *wait() {
        std::lock_guard<trm::NamedMutex> hold(mutex_);
        while (!finished_) condition_wait(&finished_condition_);
        errstack_t *error = error_;
        // Ownership passes to the caller; left in place, the error would be destroyed a second
        // time by the destructor.
        error_ = nullptr;
        return error;
    }

private:
    const BlockletExtraction extraction_;
    const uint64_t first_;
    const uint64_t count_;
    // Next index to hand out, counted from first_; it can run past count_.
    std::atomic<uint64_t> next_{0};
    // Counts successes only, for the assertion in finish().
    std::atomic<uint64_t> completed_{0};
    trm::NamedMutex mutex_;
    condition_t finished_condition_;
    errstack_t *error_ = nullptr;
    bool finished_ = false;
};

// The shared pointers to this object count who may still touch the job. When the last copy goes,
// the destructor wakes the caller, whose job lives on its stack and may vanish at once, so nobody
// may use the job without holding a copy. It cannot be copied itself, since a second object would
// finish the job twice.
class JobReference {
public:
    explicit JobReference(Job &job) : job_(job) {}
    ~JobReference() { job_.finish(); }
    JobReference(const JobReference &) = delete;
    JobReference &operator=(const JobReference &) = delete;
    Job &job() { return job_; }

private:
    Job &job_;
};

class Thread;

}  // namespace dun::blocklet_extractor_detail

namespace dun {

using blocklet_extractor_detail::Job;
using blocklet_extractor_detail::JobReference;

// Callers put jobs on the queue through get_data and sleep; workers fetch the front job through
// next_job; notify sets the number of workers. threads_mutex_ guards the worker list, queue_mutex_
// the queue and threads_enabled_. Where both are needed, threads_mutex_ comes first, and a job's
// own mutex may be taken under queue_mutex_ but not the other way round. Workers never take
// threads_mutex_, so they can be joined while it is held.
class BlockletExtractor::Private : public trm::Object, public trm::kvparam::INotify, private trm::Uncopyable {
public:
    Private(log_t *log, dun_settings_t *settings);
    ~Private() override;

    void notify() override;
    void get_data(const BlockletExtraction &extraction, dun_cluster_context_t *context, uint64_t first,
                  uint64_t count);
    uint64_t thread_count();
    void check() const {
        TRM_ASSERT(head_guard_ == DUN_BLOCKLET_EXTRACTOR_GUARD_HEAD, "Blocklet extractor MAG1.");
        TRM_ASSERT(tail_guard_ == DUN_BLOCKLET_EXTRACTOR_GUARD_TAIL, "Blocklet extractor MAG2.");
    }

    // Worker side: the next job to work on, or none once the worker is told to stop.
    std::shared_ptr<JobReference> next_job(const std::atomic<bool> &stop);

private:
    friend class blocklet_extractor_detail::Thread;
    void shut_down_jobs();
    void stop_threads_from(size_t keep);

    uint32_t head_guard_ = DUN_BLOCKLET_EXTRACTOR_GUARD_HEAD;
    log_t *log_;
    dun_settings_t *settings_;
    trm::NamedMutex threads_mutex_{TRM_MUTEX_LEVEL_ANY, "blocklet extractor threads mutex"};
    std::vector<std::unique_ptr<blocklet_extractor_detail::Thread>> threads_;
    bool threads_enabled_ = false;   // jobs are queued only while some worker runs
    trm::NamedMutex queue_mutex_{TRM_MUTEX_LEVEL_ANY, "blocklet extractor queue"};
    // Bound to queue_mutex_; workers sleep on it until the queue has a job or they are told to
    // stop.
    condition_t queue_condition_;
    // A job stays at the front while several workers share it, and leaves when its indexes are
    // used up or the pool shuts down.
    std::list<std::shared_ptr<JobReference>> queue_;
    // Set once subscribe has returned; a notify that runs before then does not log the change in
    // thread count.
    bool subscribed_ = false;
    uint32_t tail_guard_ = DUN_BLOCKLET_EXTRACTOR_GUARD_TAIL;
};

}  // namespace dun

namespace dun::blocklet_extractor_detail {

// One worker with a cluster context of its own, so no two threads share one. It must be stopped
// before it is destroyed, because the destructor frees the context that run() uses.
class Thread : public trm::IRunnable, public trm::Object {
public:
    Thread(BlockletExtractor::Private &owner, const dun_settings_t *settings)
        : context_(dun_cluster_context_create(settings)), owner_(owner) {}
    ~Thread() override { dun_cluster_context_destroy(context_); }

    void start() { thread_.start("blocklet_extractor", TRM_THREAD_STACK_SIZE, *this); }
    // Tells the worker to stop after the blocklet in hand, wakes it and waits for it.
    void stop(condition_t *queue_condition, trm::NamedMutex &queue_mutex) {
        {
            // The flag is atomic, yet it is set under the queue mutex: next_job tests it and goes
            // to sleep under that mutex, so the wake-up cannot fall between the two. It takes a
            // broadcast, as a single signal could wake a different worker.
            std::lock_guard<trm::NamedMutex> hold(queue_mutex);
            stop_ = true;
            condition_broadcast(queue_condition);
        }
        // The join comes after the mutex is released, since the worker needs that mutex to get out
        // of next_job.
        if (thread_.is_started()) thread_.join();
    }

    // The reference is declared in the loop condition, so it is dropped at the end of each round,
    // before the next job is asked for; a sleeping worker therefore holds no job open.
    void run() override {
        while (std::shared_ptr<JobReference> job = owner_.next_job(stop_)) job->job().work(context_, stop_);
    }

private:
    dun_cluster_context_t *context_;
    std::atomic<bool> stop_{false};
    BlockletExtractor::Private &owner_;
    trm::ThreadHolder thread_;
};

}  // namespace dun::blocklet_extractor_detail

namespace dun {

BlockletExtractor::Private::Private(log_t *log, dun_settings_t *settings) : log_(log), settings_(settings) {
    // Must come before the subscription: from then on notify may run and start workers that wait
    // on this condition. The constructor starts no worker itself.
    condition_initialise(&queue_condition_, queue_mutex_.get());
    trm::kvparam::subscribe(this);
    subscribed_ = true;
}

BlockletExtractor::Private::~Private() {
    check();
    // The order matters. Unsubscribing first keeps notify from adding workers during the teardown;
    // the workers are then joined before the condition they wait on is finalised, and the settings
    // their contexts were created from go last.
    trm::kvparam::unsubscribe(this);
    head_guard_ = DUN_BLOCKLET_EXTRACTOR_DEAD_HEAD;
    {
        std::lock_guard<trm::NamedMutex> hold(threads_mutex_);
        stop_threads_from(0);
    }
    tail_guard_ = DUN_BLOCKLET_EXTRACTOR_DEAD_TAIL;
    queue_.clear();
    condition_finalise(&queue_condition_);
    dun_settings_destroy(settings_);
}

// Under the threads mutex.
void BlockletExtractor::Private::stop_threads_from(size_t keep) {
    // Stops workers from the back, joining each before its object is destroyed. With 8 running and
    // `keep` 3, those at 7 down to 3 go and the first three work on.
    while (threads_.size() > keep) {
        threads_.back()->stop(&queue_condition_, queue_mutex_);
        threads_.pop_back();
    }
}

// Under the queue mutex: queued jobs get the pool's shut-down error, which stops their hand-out
// and sends their callers to extract them themselves.
void BlockletExtractor::Private::shut_down_jobs() {
    // Cleared in the same hold of the queue mutex that empties the queue, so get_data cannot add a
    // job that no worker would take.
    threads_enabled_ = false;
    for (const std::shared_ptr<JobReference> &reference : queue_) {
        // The error has to be recorded before the queue is cleared: dropping the last reference
        // runs finish(), which asserts that the job is complete or in error. A job that already
        // has an error keeps its first one.
        reference->job().fail(es_create(DUN_BLOCKLET_EXTRACTOR_SHUT_DOWN,
                                        "The thread pool working on this job has been shut down."));
    }
    queue_.clear();
}

void BlockletExtractor::Private::notify() {
    std::lock_guard<trm::NamedMutex> hold(threads_mutex_);
    // hardware_concurrency may return 0 when the number is not known; one worker is then the
    // default.
    const uint64_t processors = std::thread::hardware_concurrency() > 0 ? std::thread::hardware_concurrency() : 1;
    uint64_t wanted = processors;
    try {
        wanted = static_cast<uint64_t>(trm::kvparam::get_integer(kExtractorThreadCount, 0, INT64_MAX));
    } catch (trm::ErrorStack &error) {
        // A parameter that is not set is the normal case and stays silent. Any other failure to
        // read it is logged, and the processor count is used in both cases.
        if (error.code() != TRM_ERROR_NOT_FOUND && log_ != nullptr) {
            log_printf_errstack(log_, LOG_LEVEL_WARNING, error.get(), __FILE__, __func__, __LINE__,
                                "Unable to determine new blocklet extractor thread count.");
        }
    }
    const uint64_t running = threads_.size();
    if (wanted < running) {
        // With no worker to remain, queued jobs are failed before the threads are stopped, so that
        // their callers wake up and do the work. When some workers remain, they carry on with the
        // queue and no job has to be failed.
        if (wanted == 0) {
            std::lock_guard<trm::NamedMutex> queue(queue_mutex_);
            shut_down_jobs();
        }
        // Called without the queue mutex, which stop() takes for itself.
        stop_threads_from(wanted);
    } else if (wanted > running) {
        while (threads_.size() < wanted) {
            auto worker = std::make_unique<blocklet_extractor_detail::Thread>(*this, settings_);
            try {
                worker->start();
            } catch (trm::ErrorStack &error) {
                if (log_ != nullptr) {
                    log_printf_errstack(log_, LOG_LEVEL_ERROR, error.get(), __FILE__, __func__, __LINE__,
                                        "Failed to increase blocklet extractor thread count from %zu to %zu.",
                                        static_cast<size_t>(running), static_cast<size_t>(wanted));
                }
                // Workers already started are kept. The one that failed was not yet added, so
                // threads_ holds only workers whose start succeeded.
                break;
            }
            threads_.push_back(std::move(worker));
        }
    }
    {
        // With no worker (none wanted, or none would start) a queued job would wait forever:
        // callers extract their jobs themselves.
        std::lock_guard<trm::NamedMutex> queue(queue_mutex_);
        if (threads_.empty()) {
            shut_down_jobs();
        } else {
            threads_enabled_ = true;
        }
    }
    // Compares the count reached, not the one wanted: going from 4 to 8 with the seventh failing
    // to start logs a change from 4 to 6.
    if (subscribed_ && threads_.size() != running) {
        DUN_LOG(log_, LOG_LEVEL_NOTICE, "Blocklet extractor thread count changed from %lu to %lu.",
                static_cast<unsigned long>(running), static_cast<unsigned long>(threads_.size()));
    }
}

// Returns a copy of the front reference and leaves the job queued, so that further workers can
// join it. Being told to stop wins over queued work, and the jobs left behind are for the
// remaining workers.
std::shared_ptr<JobReference> BlockletExtractor::Private::next_job(const std::atomic<bool> &stop) {
    std::lock_guard<trm::NamedMutex> hold(queue_mutex_);
    for (;;) {
        while (queue_.empty() && !stop.load()) condition_wait(&queue_condition_);
        if (stop.load()) return nullptr;
        if (!queue_.front()->job().exhausted()) return queue_.front();
        // Every index of the front job is handed out: the queue lets it go.
        queue_.pop_front();
    }
}

// Runs a job on the workers and waits for it, or extracts on the calling thread when there is
// nothing to queue, no worker is running or the pool shuts down meanwhile. An error leaves as a
// thrown trm::ErrorStack.
void BlockletExtractor::Private::get_data(const BlockletExtraction &extraction, dun_cluster_context_t *context,
                                          uint64_t first, uint64_t count) {
    check();
    if (extraction.request_count < first + count) {
        TRM_FAIL("Expect at least %zu + %zu copy blocklets, have %zu.", static_cast<size_t>(first),
                 static_cast<size_t>(count), static_cast<size_t>(extraction.request_count));
    }
    const uint64_t start = trm_metrics_now();
    errstack_t *error = nullptr;
    // An empty range is not queued, as there would be no index to hand out.
    bool inline_extract = count == 0;
    if (!inline_extract) {
        // Lives on this stack frame, so once it is queued, wait() must return before the block
        // ends. If it is not queued, no reference is made and it is destroyed without being
        // finished.
        Job job(extraction, first, count);
        {
            std::lock_guard<trm::NamedMutex> hold(queue_mutex_);
            // Tested and queued under one hold of the mutex; otherwise a shut-down in between
            // could leave the job with no worker and this thread waiting forever.
            inline_extract = !threads_enabled_;
            if (!inline_extract) {
                queue_.push_back(std::make_shared<JobReference>(job));
                // One blocklet can occupy only one worker, so only one is woken.
                if (count == 1) {
                    condition_signal(&queue_condition_);
                } else {
                    condition_broadcast(&queue_condition_);
                }
            }
        }
        if (!inline_extract) {
            error = job.wait();
            // The workers left the hash checks of what they decoded to this thread, which does
            // them many at a time.
            if (error == nullptr) {
                error = dun_cluster_header_check_delivered(extraction.header, extraction.log,
                                                           extraction.requests + first, count);
            }
            // The pool went away under the job: what it left undone is done here.
            if (error != nullptr && es_get_code(error) == DUN_BLOCKLET_EXTRACTOR_SHUT_DOWN) {
                es_destroy(error);
                error = nullptr;
                inline_extract = true;
            }
        }
    }
    // Passes the whole range, not just what a shut-down job left over.
    if (inline_extract) error = extractor_extract(extraction, context, first, count);
    trm_metrics_add("blocklet extractor get data", start);
    if (error != nullptr) throw trm::ErrorStack(error);
}

uint64_t BlockletExtractor::Private::thread_count() {
    check();
    std::lock_guard<trm::NamedMutex> hold(threads_mutex_);
    return threads_.size();
}

BlockletExtractor::BlockletExtractor(log_t *log, dun_settings_t *settings) : private_(new Private(log, settings)) {}

BlockletExtractor::~BlockletExtractor() { delete private_; }

void BlockletExtractor::get_data(const BlockletExtraction &extraction, dun_cluster_context_t *context, uint64_t first,
                                 uint64_t count) {
    private_->get_data(extraction, context, first, count);
}

uint64_t BlockletExtractor::thread_count() const { return private_->thread_count(); }

}  // namespace dun

namespace {

dun::BlockletExtractor *extractor_checked(dun::BlockletExtractor *extractor) {
    TRM_ASSERT(extractor != nullptr, "Blocklet extractor is nullptr.");
    return extractor;
}

}  // namespace

// The extractor takes over the settings and destroys them with itself; the log is only borrowed
// and must outlive it.
dun::BlockletExtractor *dun_blocklet_extractor_create(log_t *log, dun_settings_t *settings) {
    return new dun::BlockletExtractor(log, settings);
}

void dun_blocklet_extractor_destroy(dun::BlockletExtractor *extractor) { delete extractor; }

errstack_t *dun_blocklet_extractor_get_data(dun::BlockletExtractor *extractor, log_t *log,
                                            dun_cluster_header_t *header, trm_compress_set_t decompress,
                                            dun_cluster_context_t *context, const uint8_t *segment, uint64_t start,
                                            uint64_t length, array_t *requests, uint64_t first, uint64_t count) {
    // The array's data is cast to requests below, which holds only if its element size matches.
    TRM_ASSERT(array_get_element_size(requests) == sizeof(dun_cluster_blocklet_request_t), "Element size mismatch.");
    // Takes the array's data pointer and length as they are now, so the array must not be resized
    // or freed until the call returns.
    const dun::BlockletExtraction extraction{log,
                                             header,
                                             decompress,
                                             segment,
                                             start,
                                             length,
                                             static_cast<dun_cluster_blocklet_request_t *>(array_get_data(requests)),
                                             array_get_length(requests)};
    try {
        extractor_checked(extractor)->get_data(extraction, context, first, count);
    } catch (trm::ErrorStack &error) {
        // Turns the exception back into a plain error stack, which the caller then owns.
        return error.take();
    }
    return nullptr;
}

uint64_t dun_blocklet_extractor_thread_count(dun::BlockletExtractor *extractor) {
    return extractor_checked(extractor)->thread_count();
}
