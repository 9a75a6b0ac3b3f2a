// The thin allocator: a 16-byte header on every block, accounting per bank, large
// mapped-variant blocks straight from the kernel.
//
// Accounting. A bank's in_use word is what is charged against the memory limit: the lengths of
// the live blocks plus the credit that threads hold. A thread takes credit from the bank a
// piece at a time and charges its small blocks to it, and its frees of small blocks go back
// into it, so that the common allocation and free write only the thread's own cache line
// instead of one word that every thread fights over. The bytes in use are the charged bytes
// less the credit every thread holds on the bank: exact whenever no allocation is in flight.
// A request that the limit would refuse first takes every thread's credit on the bank back,
// so it fails only when the live blocks themselves leave no room, as with one plain counter.
// The peak is raised from what the allocating thread can see, the charged bytes less its own
// credit: exact for one thread, above the true peak by at most the credit other threads hold.
//
// The owner moves its credit with a plain load and store, not a locked instruction (which would
// cost more than the rest of an allocation). That is sound only because no other thread writes
// the credit while the owner does: a thread taking credit back first marks the record as being
// revoked, then makes every thread of the process pass a full memory barrier (membarrier), then
// waits until the owner is out of its short busy section. After the barrier the owner either
// sees the mark, and takes the locked way, or was already busy, and the taker waits for it.
// Where the system lacks that barrier, owners always take the locked way.
//
// Blocks. A thread keeps the small heap blocks it frees, a few per size class, and hands them
// out again before it asks the C library: the common allocation and free then touch only the
// thread's own record. Kept blocks are not live: they are charged to no bank, and go back to the
// C library when the thread ends.
#include "lib_trelmoor_c/mem_thin.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/miscsys.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kUnlimited = ~uint64_t{0};
const char kSource[] = "mem_thin";
const char kDefaultMapCountFile[] = "/proc/sys/vm/max_map_count";

std::atomic<uint64_t> g_limit{kUnlimited};
std::atomic<mem_bank_t *> g_current{nullptr};
uint64_t g_root_banks = 0;
std::atomic<const char *> g_map_count_file{kDefaultMapCountFile};

struct header {
    uint64_t length;
    uint8_t flags;
    uint8_t unused[7];
};
static_assert(sizeof(header) == MEM_BLOCK_HEADER, "block header is 16 bytes");

inline header *header_of(const void *block) {
    return reinterpret_cast<header *>(const_cast<char *>(static_cast<const char *>(block)) - MEM_BLOCK_HEADER);
}

inline void *block_of(void *base) {
    return static_cast<char *>(base) + MEM_BLOCK_HEADER;
}

// Rounds up to whole pages; 0 when that overflows.
inline uint64_t page_round(uint64_t length) {
    return length > kUnlimited - (kPage - 1) ? 0 : (length + kPage - 1) & ~(kPage - 1);
}

// Status is read rarely and written on every attempt: skip the store when it would not
// change, so that threads do not fight over the line for nothing.
inline void set_status(mem_bank_t *bank, uint32_t status) {
    if (__atomic_load_n(&bank->status, __ATOMIC_RELAXED) != status) {
        __atomic_store_n(&bank->status, status, __ATOMIC_RELAXED);
    }
}

inline uint64_t add_in_use(mem_bank_t *bank, uint64_t length) {
    return __atomic_add_fetch(&bank->in_use, length, __ATOMIC_RELAXED);
}

inline void sub_in_use(mem_bank_t *bank, uint64_t length) {
    __atomic_sub_fetch(&bank->in_use, length, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------------------
// Credit: the part of a bank's charged bytes that one thread holds for its next small blocks.

constexpr uint64_t kCreditBlock = 16384;      // blocks up to this total length use credit
constexpr uint64_t kCreditRefill = 65536;     // taken from the bank when the credit runs short
constexpr uint64_t kCreditHigh = 2 * kCreditRefill;   // above this, frees give back down to a refill

// Small heap blocks are malloc'd in size classes of 16 bytes (16c + 8 bytes: the C library's
// chunk for any length in the class is the same), so that a freed block can serve any later
// length of its class from the freeing thread's cache without a call to the C library. Every heap
// block's chunk holds its class's bytes: allocations and resizes ask for them.
constexpr uint64_t kCacheClasses = 128;           // lengths up to 16 * 128 + 8
constexpr uint64_t kCacheLargest = 16 * kCacheClasses + 8;
constexpr uint8_t kCachePerClass = 32;
constexpr uint64_t kCacheMostBytes = 128 * 1024;   // the most a thread keeps

inline uint64_t mem_cache_class(uint64_t length) { return (length + 7) >> 4; }
inline uint64_t mem_cache_bytes(uint64_t cls) { return cls * 16 + 8; }
// What to ask the C library for a heap block of `length` bytes (header included).
inline uint64_t mem_heap_request(uint64_t length) {
    return length <= kCacheLargest ? mem_cache_bytes(mem_cache_class(length)) : length;
}

// One thread's credit. Records live in one list and are never freed, only reused by later
// threads. The owner moves credit with atomic operations on its own line; other threads take
// it back only under the registry lock, with an exchange. The bank changes only under the
// lock, so a record's bank and credit always agree for a holder of the lock.
struct alignas(64) ThreadCredit {
    std::atomic<mem_bank_t *> bank{nullptr};
    std::atomic<uint64_t> credit{0};
    // Apart, so that the owner's read of `revoking` never waits for its store to `busy`.
    alignas(16) std::atomic<uint32_t> busy{0};       // the owner moves the credit with plain stores
    alignas(16) std::atomic<uint32_t> revoking{0};   // another thread takes the credit: the owner stays off it
    ThreadCredit *next = nullptr;
    bool owned = false;   // under the lock
    // Freed small heap blocks kept for the owner's next allocations of their size class (the
    // owner's alone; emptied when the thread ends). Class c holds chunks of mem_cache_bytes(c).
    alignas(64) void *cached[kCacheClasses + 1] = {};
    uint8_t cached_count[kCacheClasses + 1] = {};
    uint64_t cached_bytes = 0;
};

pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
ThreadCredit *g_records = nullptr;   // under the lock
bool g_fork_handlers = false;        // under the lock
// The process is registered for the expedited barrier: owners may take the plain way. Set under
// the lock before any record is handed out, cleared in a forked child until it registers again.
std::atomic<bool> g_plain_credit{false};

thread_local ThreadCredit *t_credit = nullptr;
thread_local bool t_credit_gone = false;   // the thread is ending: no new record

class RegistryLock {
public:
    RegistryLock() { pthread_mutex_lock(&g_registry_lock); }
    ~RegistryLock() { pthread_mutex_unlock(&g_registry_lock); }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;
};

bool credit_register_barrier() {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
}

// Takes the credit of the records on `bank` back from owners that may be moving it with plain
// stores, and hands each record with its credit to `take`. Under the lock. The calling thread's
// own record is not busy, and is simply taken.
template <typename Take>
void revoke_locked(const mem_bank_t *bank, Take take) {
    auto chosen = [bank](const ThreadCredit *r) { return r->bank.load(std::memory_order_relaxed) == bank; };
    const bool plain = g_plain_credit.load(std::memory_order_relaxed);
    if (plain) {
        bool any = false;
        for (ThreadCredit *r = g_records; r != nullptr; r = r->next) {
            if (chosen(r)) {
                r->revoking.store(1, std::memory_order_relaxed);
                any = true;
            }
        }
        if (any && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
            TRM_FAIL("Memory barrier refused after registration. System error %i %s", errno, strerror(errno));
        }
    }
    for (ThreadCredit *r = g_records; r != nullptr; r = r->next) {
        if (!chosen(r)) continue;
        if (plain) {
            while (r->busy.load(std::memory_order_acquire) != 0) {
                sched_yield();
            }
        }
        take(r, r->credit.exchange(0, std::memory_order_relaxed));
        if (plain) {
            r->revoking.store(0, std::memory_order_release);
        }
    }
}

// Gives a record's credit back to its bank and unbinds it. Under the lock, by the record's owner
// (or in a forked child, whose other threads are gone).
void unbind_locked(ThreadCredit *record) {
    mem_bank_t *bank = record->bank.load(std::memory_order_relaxed);
    const uint64_t held = record->credit.exchange(0, std::memory_order_relaxed);
    if (bank != nullptr) {
        sub_in_use(bank, held);
    }
    record->bank.store(nullptr, std::memory_order_relaxed);
}

// Returns a record's cached blocks to the C library.
void mem_cache_empty(ThreadCredit *record) {
    for (uint64_t c = 0; c <= kCacheClasses; ++c) {
        while (void *chunk = record->cached[c]) {
            record->cached[c] = *static_cast<void **>(chunk);
            free(chunk);
        }
        record->cached_count[c] = 0;
    }
    record->cached_bytes = 0;
}

// A heap chunk for `length` bytes: from the thread's cache when it holds one of the class.
inline void *mem_heap_take(uint64_t length) {
    ThreadCredit *record = t_credit;
    if (length <= kCacheLargest && record != nullptr) {
        const uint64_t c = mem_cache_class(length);
        if (void *chunk = record->cached[c]) {
            record->cached[c] = *static_cast<void **>(chunk);
            record->cached_count[c] -= 1;
            record->cached_bytes -= mem_cache_bytes(c);
            return chunk;
        }
    }
    return malloc(mem_heap_request(length));
}

// A heap chunk for `length` bytes, all zero. A small one from the thread's cache is cleared
// here; a larger one comes from calloc, which knows the memory it takes fresh from the system
// is zero already and leaves those pages untouched.
inline void *mem_heap_take_zeroed(uint64_t length) {
    if (length > kCacheLargest) return calloc(1, length);
    void *chunk = mem_heap_take(length);
    if (chunk != nullptr) memset(chunk, 0, length);
    return chunk;
}

// Gives a heap chunk whose header says `length` back: into the thread's cache while it has room.
inline void mem_heap_give(void *chunk, uint64_t length) {
    ThreadCredit *record = t_credit;
    if (length <= kCacheLargest && record != nullptr) {
        const uint64_t c = mem_cache_class(length);
        const uint64_t bytes = mem_cache_bytes(c);
        if (record->cached_count[c] < kCachePerClass && record->cached_bytes + bytes <= kCacheMostBytes) {
            *static_cast<void **>(chunk) = record->cached[c];
            record->cached[c] = chunk;
            record->cached_count[c] += 1;
            record->cached_bytes += bytes;
            return;
        }
    }
    free(chunk);
}

// Gives the ending thread's credit back and frees its record for another thread.
struct CreditRelease {
    ~CreditRelease() {
        t_credit_gone = true;
        ThreadCredit *record = t_credit;
        if (record == nullptr) return;
        mem_cache_empty(record);
        RegistryLock lock;
        unbind_locked(record);
        record->owned = false;
        t_credit = nullptr;
    }
};
thread_local CreditRelease t_credit_release;

// A fork leaves the child one thread: the credit of the others goes back to its banks and
// their records become free, so that none is counted twice when the child starts threads.
void fork_prepare() { pthread_mutex_lock(&g_registry_lock); }
void fork_parent() { pthread_mutex_unlock(&g_registry_lock); }
void fork_child() {
    // The child is a new process: its registration for the barrier starts afresh.
    g_plain_credit.store(credit_register_barrier(), std::memory_order_relaxed);
    for (ThreadCredit *r = g_records; r != nullptr; r = r->next) {
        if (r != t_credit && r->owned) {
            mem_cache_empty(r);
            unbind_locked(r);
            r->owned = false;
        }
    }
    pthread_mutex_unlock(&g_registry_lock);
}

// The calling thread's record, bound to the bank (its credit on another bank given back
// first); nullptr while the thread ends or when no record can be had.
ThreadCredit *credit_record(mem_bank_t *bank) {
    ThreadCredit *record = t_credit;
    if (record != nullptr && record->bank.load(std::memory_order_relaxed) == bank) {
        return record;
    }
    if (t_credit_gone) {
        return nullptr;
    }
    RegistryLock lock;
    if (record == nullptr) {
        for (ThreadCredit *r = g_records; r != nullptr; r = r->next) {
            if (!r->owned) {
                record = r;
                break;
            }
        }
        if (record == nullptr) {
            void *memory = aligned_alloc(alignof(ThreadCredit), sizeof(ThreadCredit));
            if (memory == nullptr) return nullptr;
            record = new (memory) ThreadCredit;
            record->next = g_records;
            g_records = record;
        }
        if (!g_fork_handlers) {
            pthread_atfork(fork_prepare, fork_parent, fork_child);
            g_fork_handlers = true;
            g_plain_credit.store(credit_register_barrier(), std::memory_order_relaxed);
        }
        record->owned = true;
        t_credit = record;
        (void)&t_credit_release;   // gives the record back when the thread ends
    }
    unbind_locked(record);
    record->bank.store(bank, std::memory_order_relaxed);
    return record;
}

// The credit the calling thread holds on the bank.
uint64_t own_credit(const mem_bank_t *bank) {
    const ThreadCredit *record = t_credit;
    return record != nullptr && record->bank.load(std::memory_order_relaxed) == bank
               ? record->credit.load(std::memory_order_relaxed)
               : 0;
}

// Takes back the credit of every thread on the bank.
void reclaim_credit(mem_bank_t *bank) {
    RegistryLock lock;
    revoke_locked(bank, [bank](ThreadCredit *, uint64_t held) { sub_in_use(bank, held); });
}

// Unbinds every record from the bank: at initialise a bank at the address of an old one must
// not inherit its credit, at finalise the credit goes back.
void forget_bank(mem_bank_t *bank) {
    RegistryLock lock;
    revoke_locked(bank, [bank](ThreadCredit *r, uint64_t held) {
        sub_in_use(bank, held);
        r->bank.store(nullptr, std::memory_order_relaxed);
    });
}

// The owner's plain way in: true when it may move its credit on `bank` with plain stores until
// `leave_plain`. False (and not busy) when the credit is being revoked, is on another bank, or
// the process has no barrier.
inline bool enter_plain(ThreadCredit *record, const mem_bank_t *bank) {
    if (!g_plain_credit.load(std::memory_order_relaxed)) {
        return false;
    }
    record->busy.store(1, std::memory_order_relaxed);
    // Only the compiler is kept from reordering here; the taker's barrier does the rest.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (record->revoking.load(std::memory_order_acquire) == 0 &&
        record->bank.load(std::memory_order_relaxed) == bank) {
        return true;
    }
    record->busy.store(0, std::memory_order_release);
    return false;
}

inline void leave_plain(ThreadCredit *record) {
    record->busy.store(0, std::memory_order_release);
}

uint64_t bank_in_use(const mem_bank_t *bank) {
    RegistryLock lock;
    uint64_t held = 0;
    for (const ThreadCredit *r = g_records; r != nullptr; r = r->next) {
        if (r->bank.load(std::memory_order_relaxed) == bank) {
            held += r->credit.load(std::memory_order_relaxed);
        }
    }
    const uint64_t charged = __atomic_load_n(&bank->in_use, __ATOMIC_RELAXED);
    // Only while other threads allocate can the two readings disagree.
    return charged > held ? charged - held : 0;
}

// Charges `length` bytes to the bank within the memory limit. False when the limit leaves no
// room even after every thread's credit on the bank has been taken back. `seen` receives the
// bytes in use as far as this thread can tell (for the peak).
bool charge_slow(mem_bank_t *bank, uint64_t length, uint64_t limit, uint64_t *seen) {
    ThreadCredit *record = length <= kCreditBlock ? credit_record(bank) : nullptr;
    if (record != nullptr) {
        const uint64_t charged = add_in_use(bank, length + kCreditRefill);
        if (charged <= limit) {
            const uint64_t held = record->credit.fetch_add(kCreditRefill, std::memory_order_relaxed) + kCreditRefill;
            *seen = charged > held ? charged - held : 0;
            return true;
        }
        sub_in_use(bank, length + kCreditRefill);
    }
    // Near the limit: the length alone, then again after taking back every thread's credit.
    for (int round = 0; round < 2; round++) {
        const uint64_t charged = add_in_use(bank, length);
        if (charged <= limit) {
            const uint64_t held = own_credit(bank);
            *seen = charged > held ? charged - held : 0;
            return true;
        }
        sub_in_use(bank, length);
        if (round == 0) {
            reclaim_credit(bank);
        }
    }
    return false;
}

inline bool charge(mem_bank_t *bank, uint64_t length, uint64_t *seen) {
    const uint64_t limit = g_limit.load(std::memory_order_relaxed);
    ThreadCredit *record = t_credit;
    if (length <= kCreditBlock && record != nullptr && record->bank.load(std::memory_order_relaxed) == bank) {
        if (enter_plain(record, bank)) {
            const uint64_t held = record->credit.load(std::memory_order_relaxed);
            const uint64_t charged = __atomic_load_n(&bank->in_use, __ATOMIC_RELAXED);
            const bool enough = held >= length && charged <= limit;
            if (enough) {
                record->credit.store(held - length, std::memory_order_relaxed);
            }
            leave_plain(record);
            if (enough) {
                const uint64_t left = held - length;
                *seen = charged > left ? charged - left : 0;
                return true;
            }
            return charge_slow(bank, length, limit, seen);
        }
        uint64_t held = record->credit.load(std::memory_order_relaxed);
        // The charged bytes include this credit, so within the limit they keep the block
        // within it too, even when the limit has just been lowered.
        const uint64_t charged = __atomic_load_n(&bank->in_use, __ATOMIC_RELAXED);
        if (held >= length && charged <= limit &&
            record->credit.compare_exchange_strong(held, held - length, std::memory_order_relaxed)) {
            const uint64_t left = held - length;
            *seen = charged > left ? charged - left : 0;
            return true;
        }
    }
    return charge_slow(bank, length, limit, seen);
}

// Takes `length` bytes off the bank's charge: into the thread's credit when it is a small
// block and the thread holds credit on the bank.
inline void uncharge(mem_bank_t *bank, uint64_t length) {
    ThreadCredit *record = t_credit;
    if (length <= kCreditBlock && record != nullptr && record->bank.load(std::memory_order_relaxed) == bank) {
        if (enter_plain(record, bank)) {
            const uint64_t held = record->credit.load(std::memory_order_relaxed) + length;
            const uint64_t kept = held > kCreditHigh ? kCreditRefill : held;
            record->credit.store(kept, std::memory_order_relaxed);
            leave_plain(record);
            if (kept != held) {
                sub_in_use(bank, held - kept);
            }
            return;
        }
        uint64_t held = record->credit.fetch_add(length, std::memory_order_relaxed) + length;
        if (held > kCreditHigh &&
            record->credit.compare_exchange_strong(held, kCreditRefill, std::memory_order_relaxed)) {
            sub_in_use(bank, held - kCreditRefill);
        }
        return;
    }
    sub_in_use(bank, length);
}

mem_bank_t *current_bank() {
    mem_bank_t *bank = g_current.load(std::memory_order_relaxed);
    TRM_ASSERT(bank != nullptr, "No current memory bank.");
    return bank;
}

// One allocation attempt, without the emergency protocol. `zeroed`: the block comes all zero
// (a mapping is zero as the system gives it).
void *attempt_alloc(mem_bank_t *bank, uint64_t n, bool mapped_variant, bool zeroed = false) {
    uint64_t length = n + MEM_BLOCK_HEADER;
    bool overflowed = length <= n;
    bool map = false;
    if (mapped_variant && !overflowed && length >= bank->mapping_threshold) {
        uint64_t blocks = __atomic_add_fetch(&bank->mapped_blocks, 1, __ATOMIC_RELAXED);
        if (blocks > bank->no_heap_limit) {
            if (__atomic_add_fetch(&bank->limit_exceeded, 1, __ATOMIC_RELAXED) == 1) {
                low_syslogf(LOG_LEVEL_WARNING, kSource, "Maximum no heap allocation limit of %lu exceeded.",
                            static_cast<unsigned long>(bank->no_heap_limit));
            }
            __atomic_sub_fetch(&bank->mapped_blocks, 1, __ATOMIC_RELAXED);
        } else {
            map = true;
            length = page_round(length);
            overflowed = length == 0;
        }
    }
    uint64_t in_use = 0;
    if (overflowed || !charge(bank, length, &in_use)) {
        set_status(bank, overflowed ? MEM_STATUS_HARD : MEM_STATUS_SOFT);
        if (map) {
            __atomic_sub_fetch(&bank->mapped_blocks, 1, __ATOMIC_RELAXED);
        }
        return nullptr;
    }
    uint8_t flags = 0;
    void *base = nullptr;
    if (map) {
        base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base != MAP_FAILED) {
            uint64_t mapped = __atomic_add_fetch(&bank->mapped_bytes, length, __ATOMIC_RELAXED);
            trm_atomic_raise64(&bank->mapped_peak, mapped);
            trm_atomic_raise64(&bank->peak, in_use);
            flags = MEM_BLOCK_MAPPED;
        } else {
            // Fall back to the heap silently; the errno stays in the bank.
            __atomic_store_n(&bank->last_mapping_error, errno, __ATOMIC_RELAXED);
            uncharge(bank, length - (n + MEM_BLOCK_HEADER));
            length = n + MEM_BLOCK_HEADER;
            __atomic_sub_fetch(&bank->mapped_blocks, 1, __ATOMIC_RELAXED);
            base = nullptr;
            map = false;
        }
    }
    if (!map) {
        base = zeroed ? mem_heap_take_zeroed(length) : mem_heap_take(length);
        if (base == nullptr) {
            set_status(bank, MEM_STATUS_HARD);
            uncharge(bank, length);
            return nullptr;
        }
        trm_atomic_raise64(&bank->peak, in_use);
    }
    if (mapped_variant) {
        flags |= MEM_BLOCK_MAPPED_VARIANT;
    }
    header *h = static_cast<header *>(base);
    h->length = length;
    h->flags = flags;
    set_status(bank, MEM_STATUS_OK);
    return block_of(base);
}

void thin_release(mem_bank_t *bank, void *block) {
    header *h = header_of(block);
    uint64_t length = h->length;
    uncharge(bank, length);
    if (h->flags & MEM_BLOCK_MAPPED) {
        if (munmap(h, length) != 0) {
            int err = errno;
            TRM_FAIL("Failed to unmap memory block. System error %i %s", err, strerror(err));
        }
        __atomic_sub_fetch(&bank->mapped_blocks, 1, __ATOMIC_RELAXED);
        __atomic_sub_fetch(&bank->mapped_bytes, length, __ATOMIC_RELAXED);
    } else {
        mem_heap_give(h, length);
    }
}

// One resize attempt, without the emergency protocol.
bool attempt_resize(mem_bank_t *bank, void **block, uint64_t n) {
    header *h = header_of(*block);
    const uint64_t len = h->length;
    const bool mapped = h->flags & MEM_BLOCK_MAPPED;
    const bool variant = h->flags & MEM_BLOCK_MAPPED_VARIANT;
    const uint64_t total = n + MEM_BLOCK_HEADER;
    const uint64_t rounded = page_round(total);
    if (mapped && !variant) {
        TRM_FAIL("Flag incompatibility.");
    }
    const bool overflowed = total <= n;
    const bool to_heap = mapped && total < bank->mapping_threshold;
    const bool to_mapping = !mapped && variant && !overflowed && total >= bank->mapping_threshold;
    if (to_heap || to_mapping) {
        uint64_t target = to_heap ? total : rounded;
        if (len == target) {
            return true;
        }
        void *moved = attempt_alloc(bank, n, variant);
        if (moved == nullptr) {
            return false;
        }
        memcpy(moved, *block, std::min(len - MEM_BLOCK_HEADER, n));
        thin_release(bank, *block);
        *block = moved;
        return true;
    }
    uint64_t target = mapped ? rounded : total;
    if (len == target) {
        return true;
    }
    // The old and the new length are charged together while the block is resized.
    uint64_t in_use = 0;
    if (target <= n || !charge(bank, target, &in_use)) {
        set_status(bank, MEM_STATUS_SOFT);
        return false;
    }
    void *base;
    if (mapped) {
        base = mremap(h, len, target, MREMAP_MAYMOVE);
        if (base == MAP_FAILED) {
            uncharge(bank, target);
            set_status(bank, MEM_STATUS_HARD);
            return false;
        }
        uint64_t bytes = __atomic_add_fetch(&bank->mapped_bytes, target - len, __ATOMIC_RELAXED);
        trm_atomic_raise64(&bank->mapped_peak, bytes);
    } else {
        base = realloc(h, mem_heap_request(target));
        if (base == nullptr) {
            uncharge(bank, target);
            set_status(bank, MEM_STATUS_HARD);
            return false;
        }
    }
    h = static_cast<header *>(base);
    h->length = target;
    *block = block_of(base);
    trm_atomic_raise64(&bank->peak, in_use);
    uncharge(bank, len);
    set_status(bank, MEM_STATUS_OK);
    return true;
}

void *alloc_with_emergency(mem_bank_t *bank, uint64_t n, bool mapped_variant, bool zeroed = false) {
    void *block = attempt_alloc(bank, n, mapped_variant, zeroed);
    while (block == nullptr) {
        if (!mem_thin_emergency(bank, n, MEM_EMERGENCY_RECLAIM)) {
            mem_thin_emergency(bank, n, MEM_EMERGENCY_FATAL);
            TRM_FAIL("Out of memory.");
            return nullptr;
        }
        block = attempt_alloc(bank, n, mapped_variant, zeroed);
    }
    return block;
}

// Reads vm.max_map_count; false after logging why it could not.
bool read_max_map_count(unsigned long *value) {
    const char *path = g_map_count_file.load(std::memory_order_relaxed);
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        low_syslogf(LOG_LEVEL_SEVERE, kSource, "Unable to open %s, errno=%d", path, errno);
        return false;
    }
    char text[64];
    ssize_t got;
    do {
        got = read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    int read_errno = errno;
    bool ok = got > 0;
    if (ok) {
        text[got] = '\0';
        ok = sscanf(text, "%lu", value) == 1;
    }
    if (!ok) {
        low_syslogf(LOG_LEVEL_SEVERE, kSource, "Unable to extract vm.max_map_count, errno=%d.", got < 0 ? read_errno : 0);
    }
    if (close(fd) != 0) {
        low_syslogf(LOG_LEVEL_SEVERE, kSource, "Unable to close %s, errno=%d.", path, errno);
        return false;
    }
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------

void *trm_mem_alloc(uint64_t length) {
    return alloc_with_emergency(current_bank(), length, false);
}

void *trm_mem_try_alloc(uint64_t length) {
    return attempt_alloc(current_bank(), length, false);
}

void *trm_mem_alloc_mapped(uint64_t length) {
    return alloc_with_emergency(current_bank(), length, true);
}

void *trm_mem_try_alloc_mapped(uint64_t length) {
    return attempt_alloc(current_bank(), length, true);
}

void trm_mem_advise_huge(void *block, uint64_t length) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + length) & ~(kHuge - 1);
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

void *trm_mem_alloc_zeroed(uint64_t length) {
    return alloc_with_emergency(current_bank(), length, true, true);
}

void *trm_mem_try_alloc_zeroed(uint64_t length) {
    return attempt_alloc(current_bank(), length, true, true);
}

void trm_mem_realloc(void **block, uint64_t length) {
    mem_bank_t *bank = current_bank();
    while (!attempt_resize(bank, block, length)) {
        uint64_t size = length + MEM_BLOCK_HEADER;
        if (!mem_thin_emergency(bank, size, MEM_EMERGENCY_RECLAIM)) {
            mem_thin_emergency(bank, size, MEM_EMERGENCY_FATAL);
            TRM_FAIL("Out of memory.");
            return;
        }
    }
}

bool trm_mem_try_realloc(void **block, uint64_t length) {
    return attempt_resize(current_bank(), block, length);
}

void trm_mem_free(void *block) {
    TRM_ASSERT(block != nullptr, "Attempt to free a NULL block.");
    thin_release(current_bank(), block);
}

void *trm_mem_bank_alloc(mem_bank_t *bank, uint64_t length) {
    return alloc_with_emergency(bank, length, false);
}

void *trm_mem_bank_try_alloc(mem_bank_t *bank, uint64_t length) {
    return attempt_alloc(bank, length, false);
}

mem_bank_t *trm_mem_current_bank(void) {
    return g_current.load(std::memory_order_relaxed);
}

mem_bank_t *trm_mem_static_bank(void) {
    return g_current.load(std::memory_order_relaxed);
}

void trm_mem_set_current_bank(mem_bank_t *bank) {
    g_current.store(bank, std::memory_order_relaxed);
}

void trm_mem_set_static_bank(mem_bank_t *) {}

int trm_mem_bank_set_emergency(mem_bank_t *bank, mem_emergency_fn function) {
    if (bank->emergency != nullptr) {
        TRM_FAIL("Emergency function stack not supported!");
    }
    bank->emergency = function;
    return 0;
}

uint64_t trm_mem_bank_in_use(const mem_bank_t *bank) {
    return bank_in_use(bank);
}

uint64_t trm_mem_bank_peak(const mem_bank_t *bank) {
    return __atomic_load_n(&bank->peak, __ATOMIC_RELAXED);
}

uint64_t trm_mem_bank_block_count(const mem_bank_t *bank) {
    return trm_mem_bank_in_use(bank);
}

bool trm_mem_bank_is_empty(const mem_bank_t *bank) {
    return trm_mem_bank_in_use(bank) == 0;
}

void trm_mem_bank_statistics(const mem_bank_t *bank, trm_mem_statistics_t *statistics) {
    statistics->in_use = trm_mem_bank_in_use(bank);
    statistics->peak = trm_mem_bank_peak(bank);
    statistics->virtual_size = ms_process_virtual_size();   // 0 when unreadable
    statistics->mapped_blocks = __atomic_load_n(&bank->mapped_blocks, __ATOMIC_RELAXED);
    statistics->mapped_bytes = __atomic_load_n(&bank->mapped_bytes, __ATOMIC_RELAXED);
    statistics->mapped_peak = __atomic_load_n(&bank->mapped_peak, __ATOMIC_RELAXED);
}

void *trm_mem_bank_first_block(mem_bank_t *) {
    return nullptr;
}

void *trm_mem_bank_next_block(mem_bank_t *, void *) {
    return nullptr;
}

uint64_t trm_mem_block_size(uint64_t length) {
    return length;
}

uint64_t trm_mem_usable_size(const void *block) {
    return header_of(block)->length - MEM_BLOCK_HEADER;
}

const char *trm_mem_allocator_name(void) {
    return "thin";
}

// ---------------------------------------------------------------------------------------

bool mem_thin_bank_initialise(mem_bank_t *bank, const char *name) {
    unsigned long map_count = 0;
    if (!read_max_map_count(&map_count)) {
        return false;
    }
    if (map_count < MEM_MIN_MAX_MAP_COUNT) {
        low_syslogf(LOG_LEVEL_SEVERE, kSource, "vm.max_map_count of %lu is below the minimum expected  value of %u",
                    map_count, static_cast<unsigned>(MEM_MIN_MAX_MAP_COUNT));
        return false;
    }
    forget_bank(bank);
    bank->head_guard = MEM_BANK_GUARD_HEAD;
    bank->name = name;
    trm_atomic_init64(&bank->in_use, 0);
    trm_atomic_init64(&bank->peak, 0);
    trm_atomic_init32(&bank->status, MEM_STATUS_OK);
    bank->emergency = nullptr;
    trm_atomic_init64(&bank->mapped_blocks, 0);
    trm_atomic_init64(&bank->mapped_peak, 0);
    trm_atomic_init64(&bank->mapped_bytes, 0);
    bank->last_mapping_error = 0;
    bank->mapping_threshold = MEM_MAPPING_THRESHOLD;
    bank->no_heap_limit = MEM_NO_HEAP_LIMIT;
    trm_atomic_init64(&bank->limit_exceeded, 0);
    bank->tail_guard = MEM_BANK_GUARD_TAIL;
    if (g_root_banks == 0) {
        g_limit.store(kUnlimited, std::memory_order_relaxed);
        g_current.store(bank, std::memory_order_relaxed);
    }
    ++g_root_banks;
    return true;
}

void mem_thin_bank_finalise(mem_bank_t *bank) {
    if (g_root_banks == 0) {
        TRM_FAIL("All root banks are already finalised.");
        return;
    }
    --g_root_banks;
    forget_bank(bank);
    bank->head_guard = MEM_BANK_DEAD_HEAD;
    bank->tail_guard = MEM_BANK_DEAD_TAIL;
}

void mem_thin_set_limit(uint64_t limit) {
    g_limit.store(limit, std::memory_order_relaxed);
}

uint64_t mem_thin_get_limit(void) {
    return g_limit.load(std::memory_order_relaxed);
}

uint32_t mem_thin_status(const mem_bank_t *bank) {
    return __atomic_load_n(&bank->status, __ATOMIC_RELAXED);
}

bool mem_thin_emergency(mem_bank_t *bank, uint64_t size, uint64_t level) {
    if (level != MEM_EMERGENCY_RECLAIM && level != MEM_EMERGENCY_FATAL) {
        TRM_FAIL("Illegal emergency level.");
        return false;
    }
    if (bank->emergency == nullptr) {
        return false;
    }
    return bank->emergency(level, bank, size, size + MEM_BLOCK_HEADER);
}

void mem_thin_set_max_map_count_file(const char *path) {
    g_map_count_file.store(path ? path : kDefaultMapCountFile, std::memory_order_relaxed);
}
