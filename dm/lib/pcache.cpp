// dm/lib/pcache.cpp: the page cache.
//
// A page's binding and list places change only with both its mutex and `lock` held, so a
// walk under `lock` may read them, and so may the page's holder. Everything else about a
// page is guarded by its mutex alone. A walk that must lock a page releases `lock` first
// and, once it holds the page, checks again what it saw: the page may have been rebound
// meanwhile. The state word is atomic because bits guarded by different locks share it.
#include "dm/inc/pcache.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "dm/inc/pthread_locks.h"
#include "dm/inc/util.h"

namespace {

constexpr char kPcacheSource[] = "dm/lib/pcache";
#define PLOG_WARN(...) lib_log_error(kPcacheSource, __LINE__, LIB_SEV_WARNING, __VA_ARGS__)

// The C library's I/O threads, requests and idle time, set before the first transfer.
int g_aio_threads = 8;
constexpr int kAioRequests = 256;
constexpr int kAioIdleSeconds = 3600;

void lock_page(pcache_ent_t *p) { ost_mutex_lock(&p->mutex); }
void unlock_page(pcache_ent_t *p) { ost_mutex_unlock(&p->mutex); }

pcache_ent_list &dirty_list(pcache_t *pc) { return pc->hash[PCACHE_HASH_SIZE]; }

pcache_ent_list &bucket_of(pcache_t *pc, uint64_t ino, int64_t off, uint32_t *index = nullptr) {
    const uint32_t page = static_cast<uint32_t>(off / static_cast<int64_t>(pc->pg_sz) + 1);
    const uint32_t h = ((static_cast<uint32_t>(ino) << 8) ^ page) * static_cast<uint32_t>(pc->hash_mult);
    if (index) *index = h & PCACHE_HASH_MASK;
    return pc->hash[h & PCACHE_HASH_MASK];
}

// The bucket of a page of this cache bound to a live file.
pcache_ent_list &page_bucket(pcache_t *pc, pcache_ent_t *pce, uint32_t *index) {
    assert(pce->pc == pc);
    assert(pce->f->magic == FILE_MAGIC);
    return bucket_of(pc, pce->ino, pce->off, index);
}

// The part of a match that `lock` or the page's mutex guards: bound to this file with
// this key, and off within the page.
bool covers(const pcache_t *pc, const pcache_ent_t *p, const file_t *f, int64_t off, int key) {
    return (p->state & PCE_ACTIVE) && p->f == f && p->ino == f->ino && p->fid == f->fno &&
           p->key == key && p->off <= off && off <= p->off + static_cast<int64_t>(pc->pg_sz) - 1;
}

// The rest, under the page's mutex: without PCACHE_WHOLE_PAGE only the used bytes count
// (the first byte always does).
bool within_used(const pcache_ent_t *p, int64_t off, int flags) {
    if (flags & PCACHE_WHOLE_PAGE) return true;
    const int64_t end = p->usz ? p->off + p->usz - 1 : p->off;
    return off <= end;
}

// Readies a page taken off the free list for a new use.
void reset(pcache_ent_t *p) {
    assert((p->state & PCE_AIO) == 0);
    p->usz = 0;
    p->state &= static_cast<uint16_t>(~(PCE_ANON | PCE_RA));
}

void unlink_free(pcache_t *pc, pcache_ent_t *p) {
    assert(p->state & PCE_FREE);
    TAILQ_REMOVE(&pc->free_list, p, free_link);
    p->state &= static_cast<uint16_t>(~PCE_FREE);
    pc->free_cnt--;
}

// Binds a locked page to (f, off) and links it into its bucket and the file's list.
void bind(pcache_t *pc, pcache_ent_t *p, file_t *f, int64_t off, int key) {
    assert(f->magic == FILE_MAGIC);
    ost_mutex_lock(&pc->lock);
    p->f = f;
    p->ino = f->ino;
    p->fid = f->fno;
    p->off = off;
    p->key = static_cast<uint16_t>(key);
    ost_mutex_unlock(&pc->lock);
    pcache_insert_activepg(pc, p);
}

// A new page, locked, appended to all_pages; NULL when memory runs out.
pcache_ent_t *ent_new(pcache_t *pc, uint8_t *buf) {
    auto *p = new (std::nothrow) pcache_ent_t();
    if (!p) return nullptr;
    if (buf) {
        p->data = buf;
    } else {
        void *mem = nullptr;
        if (posix_memalign(&mem, static_cast<size_t>(sysconf(_SC_PAGESIZE)), pc->pg_sz) != 0) {
            delete p;
            return nullptr;
        }
        memset(mem, 0, pc->pg_sz);
        p->data = static_cast<uint8_t *>(mem);
    }
    ost_mutex_init(&p->mutex);
    p->state = PCE_NEW;
    p->pc = pc;
    lock_page(p);
    ost_mutex_lock(&pc->lock);
    TAILQ_INSERT_TAIL(&pc->all_pages, p, all_link);
    pc->page_cnt++;
    ost_mutex_unlock(&pc->lock);
    return p;
}

// The head of the free list, locked and taken off the list; NULL when the list is empty.
pcache_ent_t *take_free_head(pcache_t *pc) {
    for (;;) {
        ost_mutex_lock(&pc->lock);
        pcache_ent_t *p = TAILQ_FIRST(&pc->free_list);
        ost_mutex_unlock(&pc->lock);
        if (!p) return nullptr;
        lock_page(p);
        ost_mutex_lock(&pc->lock);
        const bool still_head = TAILQ_FIRST(&pc->free_list) == p;
        if (still_head) unlink_free(pc, p);
        ost_mutex_unlock(&pc->lock);
        if (still_head) return p;
        unlock_page(p);
    }
}

// Makes a locked page taken off the free list reusable: waits for its transfer and
// writes it back when dirty. While it is unlocked for that, a lookup may find it, take
// it, and release it again; it is ours only if it is still off the list, unreferenced
// and idle. NULL when it is not.
pcache_ent_t *reclaim(pcache_t *pc, pcache_ent_t *p) {
    if (p->refs) {
        pcache_insert_freepg(pc, p, 0);
        unlock_page(p);
        return nullptr;
    }
    // Even an unbound page may still have a read in flight (it was unbound while loading):
    // it is not handed out before the read has landed.
    if (p->state & PCE_XFER) pcache_iodone(pc, p);
    // An unbound page has nowhere to be written back to.
    if (!(p->state & PCE_ACTIVE)) pcache_undirty(pc, p);
    if (p->state & PCE_DIRTY) {
        unlock_page(p);
        pcache_put_page(pc, p, PCACHE_SYNC, 0);
        lock_page(p);
    }
    if ((p->state & PCE_FREE) || p->refs) {
        unlock_page(p);
        return nullptr;
    }
    if (p->state & (PCE_DIRTY | PCE_XFER)) {
        pcache_insert_freepg(pc, p, 0);
        unlock_page(p);
        return nullptr;
    }
    if (p->state & PCE_ACTIVE) pcache_remove_activepg(pc, p);
    reset(p);
    return p;
}

// Calls the waiters and waits until a page is on the free list.
void wait_for_free(pcache_t *pc) {
    ost_mutex_lock(&pc->lock);
    if (pc->free_cnt == 0) {
        // Waiters are only ever appended, so the walk may step on after `lock` is retaken.
        for (pcache_waiter *w = TAILQ_FIRST(&pc->waiters); w; w = TAILQ_NEXT(w, link)) {
            ost_mutex_unlock(&pc->lock);
            w->fn(w->user);
            ost_mutex_lock(&pc->lock);
        }
        pc->free_waits++;
        while (pc->free_cnt == 0) ost_cond_wait(&pc->free_cond, &pc->lock);
    }
    ost_mutex_unlock(&pc->lock);
}

// Marks a failed transfer of a locked page.
void fail_transfer(pcache_ent_t *p, int code) {
    p->state |= PCE_FAILED;
    p->usz = 0;
    p->err = code;
    p->state &= static_cast<uint16_t>(~PCE_XFER);
    pcache_undirty(p->pc, p);
    file_io_set_error(p->f, code);
}

// A write-back that stored fewer bytes than the page holds has lost the rest: it fails.
int short_write_code(int type, ssize_t done, size_t size) {
    return !(type & FILE_IO_READ) && done >= 0 && static_cast<size_t>(done) < size ? FILE_ERR_IO : 0;
}

// Writes back (and with PCACHE_SYNC waits for) each page of a snapshot, then calls fn on
// it; with an owner, fn only on pages still bound to that file.
int flush_pages(pcache_t *pc, const std::vector<pcache_ent_t *> &pages, pcache_flush_fn fn,
                int flags, long long arg, const file_t *owner) {
    int count = 0;
    for (pcache_ent_t *p : pages) {
        const int r = pcache_put_page(pc, p, flags, arg);
        if (r < 0) return r;
        if (r == 2) {
            if (!(flags & PCACHE_SYNC)) continue;
            lock_page(p);
            pcache_iodone(pc, p);
            unlock_page(p);
        }
        if (r != 0) ++count;
        if ((flags & PCACHE_SYNC) && fn) {
            lock_page(p);
            pcache_iodone(pc, p);   // a read may still be landing in a clean page
            if (!owner || ((p->state & PCE_ACTIVE) && p->f == owner && p->fid == owner->fno)) fn(pc, p);
            unlock_page(p);
        }
    }
    return count;
}

}  // namespace

// ---- Creation and teardown ---------------------------------------------------------------

pcache_t *pcache_init(void *ext_buf, int pg_sz, int pages, int aio_cnt, int *err) {
    assert(pg_sz > 0 && pages > 0 && aio_cnt > 0);
    struct aioinit init {};
    init.aio_threads = g_aio_threads;
    init.aio_num = kAioRequests;
    init.aio_idle_time = kAioIdleSeconds;
    aio_init(&init);

    auto *pc = new (std::nothrow) pcache_t();
    if (!pc) {
        *err = PCACHE_ERR_NOMEM;
        return nullptr;
    }
    pc->pg_sz = static_cast<uint32_t>(pg_sz);
    pc->ext_buf = static_cast<uint8_t *>(ext_buf);
    pc->hash_mult = lib_prev_prime(PCACHE_HASH_SIZE);
    pc->aio_cnt = pc->aio_free_cnt = aio_cnt;
    pc->aio = new (std::nothrow) file_aio_t[static_cast<size_t>(aio_cnt)]();
    if (!pc->aio) {
        delete pc;
        *err = PCACHE_ERR_NOMEM;
        return nullptr;
    }
    TAILQ_INIT(&pc->aio_free);
    TAILQ_INIT(&pc->aio_pend);
    for (int i = 0; i < aio_cnt; ++i) {
        pc->aio[i].state = FILE_AIO_FREE;
        TAILQ_INSERT_TAIL(&pc->aio_free, &pc->aio[i], link);
    }
    TAILQ_INIT(&pc->waiters);
    TAILQ_INIT(&pc->all_pages);
    TAILQ_INIT(&pc->free_list);
    for (auto &bucket : pc->hash) TAILQ_INIT(&bucket);
    ost_mutex_init(&pc->lock);
    ost_mutex_init(&pc->add_lock);
    ost_mutex_init(&pc->aio_lock);
    ost_cond_init(&pc->free_cond);

    for (int i = 0; i < pages; ++i) {
        uint8_t *buf = pc->ext_buf ? pc->ext_buf + static_cast<size_t>(i) * pc->pg_sz : nullptr;
        pcache_ent_t *p = ent_new(pc, buf);
        if (!p) {
            pcache_cleanup(pc, 0);
            *err = PCACHE_ERR_NOPAGE;
            return nullptr;
        }
        pcache_insert_freepg(pc, p, 0);
        unlock_page(p);
    }
    return pc;
}

int pcache_cleanup(pcache_t *pc, int flush) {
    if (flush) {
        const int r = pcache_flush(pc, pc->ext_buf ? nullptr : pcache_free, PCACHE_SYNC);
        if (r < 0) return r;
    }
    while (pcache_iolist_done(pc, pc->aio_cnt) > 0) {
    }
    ost_mutex_lock(&pc->aio_lock);
    assert(pc->aio_free_cnt == pc->aio_cnt);
    ost_mutex_unlock(&pc->aio_lock);

    ost_mutex_lock(&pc->lock);
    while (pcache_waiter *w = TAILQ_FIRST(&pc->waiters)) {
        TAILQ_REMOVE(&pc->waiters, w, link);
        delete w;
    }
    while (pcache_ent_t *p = TAILQ_FIRST(&pc->all_pages)) {
        TAILQ_REMOVE(&pc->all_pages, p, all_link);
        if (!pc->ext_buf) free(p->data);
        ost_mutex_destroy(&p->mutex);
        delete p;
    }
    ost_mutex_unlock(&pc->lock);

    delete[] pc->aio;
    ost_cond_destroy(&pc->free_cond);
    ost_mutex_destroy(&pc->aio_lock);
    ost_mutex_destroy(&pc->add_lock);
    ost_mutex_destroy(&pc->lock);
    delete pc;
    return 0;
}

// ---- Getting pages ---------------------------------------------------------------------

pcache_ent_t *pcache_find_freepg(pcache_t *pc, int grow) {
    for (;;) {
        ost_mutex_lock(&pc->lock);
        lib_log_trace(kPcacheSource, __LINE__, 1, "%s: free_cnt=%u, free_waits=%lld\n",
                      "pcache_find_freepg", pc->free_cnt, static_cast<long long>(pc->free_waits));
        ost_mutex_unlock(&pc->lock);

        // First look: the page released longest ago, if it is clean and idle.
        if (pcache_ent_t *p = take_free_head(pc)) {
            if (p->refs == 0 && !(p->state & (PCE_DIRTY | PCE_XFER))) {
                if (p->state & PCE_ACTIVE) pcache_remove_activepg(pc, p);
                reset(p);
                return p;
            }
            // Dirty or busy: behind the others once; the next in line is made reusable.
            pcache_insert_freepg(pc, p, 0);
            unlock_page(p);
            if (pcache_ent_t *q = take_free_head(pc)) {
                if ((q = reclaim(pc, q))) return q;
            }
        }
        if (grow && !pc->ext_buf) {
            if (pcache_ent_t *p = ent_new(pc, nullptr)) return p;
        }
        wait_for_free(pc);
    }
}

pcache_ent_t *pcache_get_freepg(pcache_t *pc) { return pcache_find_freepg(pc, 0); }

pcache_ent_t *pcache_find_page(pcache_t *pc, file_t *f, int64_t off, int key, int flags) {
    pcache_ent_list &bucket = bucket_of(pc, f->ino, off);
    ost_mutex_lock(&pc->lock);
    pcache_ent_t *p = TAILQ_FIRST(&bucket);
    while (p) {
        if (!covers(pc, p, f, off, key)) {
            p = TAILQ_NEXT(p, hash_link);
            continue;
        }
        ost_mutex_unlock(&pc->lock);
        lock_page(p);
        const bool still = covers(pc, p, f, off, key);
        if (still && within_used(p, off, flags)) return p;
        // Held, the page keeps its binding: if it still covers off it is still in this
        // bucket and the walk steps on from it; otherwise it was rebound meanwhile.
        ost_mutex_lock(&pc->lock);
        pcache_ent_t *next = still ? TAILQ_NEXT(p, hash_link) : TAILQ_FIRST(&bucket);
        unlock_page(p);
        p = next;
    }
    ost_mutex_unlock(&pc->lock);
    return nullptr;
}

pcache_ent_t *pcache_find_addpg(pcache_t *pc, file_t *f, int64_t off, int key, int *added, int flags) {
    ost_mutex_lock(&pc->add_lock);
    *added = 0;
    pcache_ent_t *p = pcache_find_page(pc, f, off, key, flags);
    if (!p) {
        p = pcache_find_freepg(pc, 0);
        if (p) {
            bind(pc, p, f, off, 1);
            *added = 1;
        }
    }
    ost_mutex_unlock(&pc->add_lock);
    return p;
}

pcache_ent_t *pcache_new_page(pcache_t *pc, file_t *f, int64_t off, int key) {
    ost_mutex_lock(&pc->add_lock);
    pcache_ent_t *p = pcache_find_freepg(pc, 0);
    if (p) {
        assert(!(p->state & (PCE_FREE | PCE_XFER)));
        const int64_t pg = static_cast<int64_t>(pc->pg_sz);
        // Bound like a load binds, file number and inode included, so lookups find it.
        bind(pc, p, f, off / pg * pg, key);
        p->refs = 1;
    }
    ost_mutex_unlock(&pc->add_lock);
    return p;
}

pcache_ent_t *pcache_load_page(pcache_t *pc, file_t *f, int64_t off, int usz, int key, int flags) {
    // Every page a load binds has key 1, whatever the caller's key.
    int added = 0;
    pcache_ent_t *p = pcache_find_addpg(pc, f, off, 1, &added, flags);
    if (!p) return nullptr;
    p->refs++;
    if (!added) {
        // Off the free list before waiting: the wait unlocks the page.
        if (p->state & PCE_FREE) pcache_remove_freepg(pc, p);
        if (flags & PCACHE_SYNC) pcache_iodone(pc, p);
        return p;
    }
    if (flags & PCACHE_ANON) p->state |= PCE_ANON;
    p->state |= PCE_XFER;
    const int type = (flags & PCACHE_SYNC) ? (FILE_IO_SYNC | FILE_IO_READ) : FILE_IO_READ;
    const int r = pcache_iosubmit(pc, p, type, p->off, usz);
    if (r < 0)
        PLOG_WARN("%s: pcache_iosubmit f[%s] type[%x] off[%llu] sz[%d] failed - %d\n",
                  "pcache_load_page", f->name, type, static_cast<unsigned long long>(p->off), usz, r);
    return p;
}

pcache_ent_t *pcache_get_page(pcache_t *pc, file_t *f, int64_t off, unsigned usz, int key, int flags) {
    assert(usz <= pc->pg_sz);
    return pcache_load_page(pc, f, off, static_cast<int>(usz), 1, flags);
}

pcache_ent_t *pcache_get_page_ra(pcache_t *pc, file_t *f, int64_t off, int key, int count, int flags) {
    pcache_ent_t *p = pcache_load_page(pc, f, off, static_cast<int>(pc->pg_sz), 1, flags);
    if (!p) return nullptr;
    if (!(p->state & PCE_XFER)) return p;
    unlock_page(p);
    for (int i = 1; i <= count; ++i) {
        const int64_t at = off + static_cast<int64_t>(i) * pc->pg_sz;
        if (pcache_ent_t *q = pcache_find_page(pc, f, at, 1, flags)) {
            unlock_page(q);
            break;
        }
        pcache_ent_t *q = pcache_load_page(pc, f, at, static_cast<int>(pc->pg_sz), 1, flags & ~PCACHE_SYNC);
        if (!q) break;
        q->state |= PCE_RA;
        // Read ahead, nobody holds it: it waits on the free list with its read in flight.
        if (!(q->state & PCE_FREE)) pcache_freepg(pc, q, 0);
        unlock_page(q);
    }
    lock_page(p);
    pcache_iodone(pc, p);
    return p;
}

pcache_ent_t *pcache_lookup_page(pcache_t *pc, file_t *f, int64_t off, int key, int flags) {
    pcache_ent_t *p = pcache_find_page(pc, f, off, key, flags);
    if (!p) return nullptr;
    if (p->state & PCE_FREE) pcache_remove_freepg(pc, p);
    p->refs++;
    if (flags & PCACHE_SYNC) pcache_iodone(pc, p);
    return p;
}

pcache_ent_t *pcache_check_page(pcache_t *pc, pcache_ent_t *pce, int fid) {
    assert(pce->pc == pc);
    lock_page(pce);
    // Waiting unlocks the page, so the binding is checked again after each wait.
    while ((pce->state & PCE_ACTIVE) && pce->fid == fid) {
        if (!(pce->state & PCE_XFER)) return pce;
        pcache_iodone(pc, pce);
    }
    unlock_page(pce);
    return nullptr;
}

// ---- References and lists --------------------------------------------------------------

int pcache_freepg(pcache_t *pc, pcache_ent_t *pce, int spare) {
    assert(pce->pc == pc);
    if (pce->state & PCE_FREE) {
        if (pce->refs) {
            PLOG_WARN("%s: pce[%p] f[%s] off[%llu] usz[%d] state[%x] refs[%d]\n", "pcache_freepg",
                      static_cast<void *>(pce), pce->f ? pce->f->name : "", static_cast<unsigned long long>(pce->off),
                      static_cast<int>(pce->usz), static_cast<unsigned>(pce->state), static_cast<int>(pce->refs));
            assert(pce->refs == 0);
        }
        return 0;
    }
    assert(pce->refs);
    if (--pce->refs == 0) pcache_insert_freepg(pc, pce, 0);
    return 1;
}

int pcache_relpg(pcache_t *pc, pcache_ent_t *pce, int spare) {
    lock_page(pce);
    const int r = pcache_freepg(pc, pce, spare);
    unlock_page(pce);
    return r;
}

void pcache_insert_freepg(pcache_t *pc, pcache_ent_t *pce, int at_head) {
    assert(pce->pc == pc);
    ost_mutex_lock(&pc->lock);
    assert((pce->state & PCE_FREE) == 0);
    pce->state |= PCE_FREE;
    if (at_head)
        TAILQ_INSERT_HEAD(&pc->free_list, pce, free_link);
    else
        TAILQ_INSERT_TAIL(&pc->free_list, pce, free_link);
    pc->free_cnt++;
    ost_cond_broadcast(&pc->free_cond);
    ost_mutex_unlock(&pc->lock);
}

void pcache_remove_freepg(pcache_t *pc, pcache_ent_t *pce) {
    assert(pce->pc == pc);
    ost_mutex_lock(&pc->lock);
    unlink_free(pc, pce);
    ost_mutex_unlock(&pc->lock);
}

void pcache_insert_activepg(pcache_t *pc, pcache_ent_t *pce) {
    uint32_t index = 0;
    pcache_ent_list &bucket = page_bucket(pc, pce, &index);
    file_t *f = pce->f;
    ost_mutex_lock(&pc->lock);
    pce->state |= PCE_ACTIVE;
    TAILQ_INSERT_TAIL(&bucket, pce, hash_link);
    pc->bucket_cnt[index]++;
    pc->active_cnt++;
    // The file's list is kept under this lock too: two pages of one file may be bound or
    // unbound on two threads at once.
    TAILQ_INSERT_TAIL(&f->page_list, pce, file_link);
    f->pg_cnt++;
    assert(!f->pc || f->pc == pc);
    __atomic_store_n(&f->pc, pc, __ATOMIC_RELEASE);
    ost_mutex_unlock(&pc->lock);
}

void pcache_remove_activepg(pcache_t *pc, pcache_ent_t *pce) {
    uint32_t index = 0;
    pcache_ent_list &bucket = page_bucket(pc, pce, &index);
    file_t *f = pce->f;
    ost_mutex_lock(&pc->lock);
    assert(pce->state & PCE_ACTIVE);
    TAILQ_REMOVE(&bucket, pce, hash_link);
    pc->bucket_cnt[index]--;
    pce->state &= static_cast<uint16_t>(~(PCE_ACTIVE | PCE_ANON));
    pc->active_cnt--;
    TAILQ_REMOVE(&f->page_list, pce, file_link);
    f->pg_cnt--;
    ost_mutex_unlock(&pc->lock);
}

int pcache_free(pcache_t *pc, pcache_ent_t *pce) {
    lock_page(pce);
    const bool active = pce->state & PCE_ACTIVE;
    if (active) pcache_remove_activepg(pc, pce);
    unlock_page(pce);
    return active ? 0 : PCACHE_ERR_PGSTATE;
}

int pcache_dirty(pcache_t *pc, pcache_ent_t *pce, long long arg) {
    if (pce->state & PCE_DIRTY) return 0;
    ost_mutex_lock(&pc->lock);
    pce->state |= PCE_DIRTY;
    pce->dirty_arg = static_cast<uint64_t>(arg);
    TAILQ_INSERT_TAIL(&dirty_list(pc), pce, dirty_link);
    pc->dirty_cnt++;
    ost_mutex_unlock(&pc->lock);
    return 1;
}

int pcache_undirty(pcache_t *pc, pcache_ent_t *pce) {
    pce->dirty_arg = 0;
    if (!(pce->state & PCE_DIRTY)) return 0;
    ost_mutex_lock(&pc->lock);
    pce->state &= static_cast<uint16_t>(~PCE_DIRTY);
    TAILQ_REMOVE(&dirty_list(pc), pce, dirty_link);
    assert(pc->dirty_cnt >= 1);
    pc->dirty_cnt--;
    ost_mutex_unlock(&pc->lock);
    return 1;
}

void pcache_set_anon(pcache_ent_t *pce) { pce->state |= PCE_ANON; }
void pcache_clear_anon(pcache_ent_t *pce) { pce->state &= static_cast<uint16_t>(~PCE_ANON); }

int pcache_add_waiter(pcache_t *pc, void *user, pcache_waiter_fn fn) {
    auto *w = new (std::nothrow) pcache_waiter{};
    if (!w) return PCACHE_ERR_NOMEM;
    w->user = user;
    w->fn = fn;
    ost_mutex_lock(&pc->lock);
    TAILQ_INSERT_TAIL(&pc->waiters, w, link);
    pc->waiter_cnt++;
    ost_mutex_unlock(&pc->lock);
    return 0;
}

// ---- I/O -------------------------------------------------------------------------------

int pcache_put_page(pcache_t *pc, pcache_ent_t *pce, int flags, long long arg) {
    lock_page(pce);
    if ((pce->state & (PCE_ACTIVE | PCE_DIRTY)) != (PCE_ACTIVE | PCE_DIRTY)) {
        unlock_page(pce);
        return 0;
    }
    if (pce->state & PCE_XFER) {
        unlock_page(pce);
        return 2;
    }
    pce->state |= PCE_XFER;
    const int type = (flags & PCACHE_SYNC) ? FILE_IO_SYNC : FILE_IO_WRITE;
    const int r = pcache_iosubmit(pc, pce, type, pce->off, static_cast<int>(pce->usz));
    unlock_page(pce);
    return r < 0 ? r : 1;
}

int pcache_iosubmit(pcache_t *pc, pcache_ent_t *pce, int type, int64_t off, int size) {
    pce->err = 0;
    assert((pce->state & PCE_XFER));
    file_t *f = pce->f;
    int64_t at = off;
    int r = 0;
    if (pce->state & PCE_ANON) {
        type |= FILE_IO_ANON;
        if (f->swap_fd < 0) r = file_io_anon_open(f);
    } else {
        at = off + f->hdr_size;
    }
    file_aio_t *blk = nullptr;
    if (r == 0) {
        blk = pcache_take_aio(pc, pce);
        pce->aiocb = blk;
        r = file_iosubmit(blk, f, type, pce->data, at, size);
        if ((type & FILE_IO_SYNC) && r >= 0) {
            const int short_code = short_write_code(type, r, static_cast<size_t>(size));
            if (short_code) r = short_code;
        }
    }
    if (r < 0) {
        if (blk) {
            pce->aiocb = nullptr;
            pcache_give_aio(pc, blk);
        }
        fail_transfer(pce, r);
        return r;
    }
    if (type & FILE_IO_SYNC) {
        pce->usz = static_cast<uint32_t>(r);
        pce->state &= static_cast<uint16_t>(~PCE_XFER);
        pcache_undirty(pc, pce);
        pce->aiocb = nullptr;
        pcache_give_aio(pc, blk);
        return r;
    }
    pcache_pend_aio(pc, pce);
    return 0;
}

int pcache_iodone(pcache_t *pc, pcache_ent_t *pce) {
    while (pce->state & PCE_XFER) {
        unlock_page(pce);
        // Nothing collected: the transfer is in another thread's batch; let it finish.
        if (pcache_iolist_done(pc, pc->aio_cnt) <= 0) sched_yield();
        lock_page(pce);
    }
    return pce->err;
}

int pcache_iolist_done(pcache_t *pc, int max) {
    // A pass calls nothing that runs another pass on this thread, so its lists can be
    // kept per thread and reused.
    thread_local std::vector<std::pair<file_aio_t *, pcache_ent_t *>> pending;
    thread_local std::vector<pcache_ent_t *> batch;
    thread_local std::vector<const struct aiocb *> cbs;
    pending.clear();
    batch.clear();
    cbs.clear();

    // The pending list changes while pages are locked, so the walk takes a snapshot and
    // checks each entry again under its page's mutex.
    ost_mutex_lock(&pc->aio_lock);
    for (file_aio_t *blk = TAILQ_FIRST(&pc->aio_pend); blk; blk = TAILQ_NEXT(blk, link))
        pending.emplace_back(blk, static_cast<pcache_ent_t *>(blk->user));
    ost_mutex_unlock(&pc->aio_lock);

    int done = 0;
    for (auto [blk, p] : pending) {
        if (static_cast<int>(batch.size()) >= max) break;
        lock_page(p);
        if ((p->state & PCE_AIO) && !(p->state & PCE_COLLECT) && p->aiocb == blk) {
            p->state |= PCE_COLLECT;
            batch.push_back(p);
            cbs.push_back(&blk->cb);
            if (aio_error(&blk->cb) != EINPROGRESS) ++done;
        }
        unlock_page(p);
    }
    if (batch.empty()) return 0;

    if (done == 0) {
        while (aio_suspend(cbs.data(), static_cast<int>(cbs.size()), nullptr) != 0) {
            if (errno == EINTR) continue;
            char text[128];
            lib_strerror(errno, text, sizeof text);
            PLOG_WARN("%s: aio_suspend failed - %s\n", "pcache_iolist_done", text);
            // Give the batch back, or no later pass would collect it.
            for (pcache_ent_t *p : batch) {
                lock_page(p);
                p->state &= static_cast<uint16_t>(~PCE_COLLECT);
                unlock_page(p);
            }
            return PCACHE_ERR_SUSPEND;
        }
    }

    int count = 0;
    for (pcache_ent_t *p : batch) {
        lock_page(p);
        if (p->state & PCE_AIO) {
            p->state &= static_cast<uint16_t>(~PCE_COLLECT);
            file_aio_t *blk = p->aiocb;
            const int err = aio_error(&blk->cb);
            if (err == EINPROGRESS) {
                unlock_page(p);
                continue;
            }
            const ssize_t r = aio_return(&blk->cb);
            const int short_code = short_write_code(blk->cb.aio_lio_opcode == LIO_READ ? FILE_IO_READ : FILE_IO_WRITE,
                                                    r, blk->cb.aio_nbytes);
            if (r < 0 || short_code) {
                const int code = r < 0 ? lib_file_err_from_errno(err) : short_code;
                char text[128];
                lib_strerror(r < 0 ? err : EIO, text, sizeof text);
                PLOG_WARN("%s: aio_failed - %s[%d]\n", "pcache_iolist_done", text, code);
                fail_transfer(p, code);
            } else {
                p->usz = static_cast<uint32_t>(r);
                p->state &= static_cast<uint16_t>(~PCE_XFER);
                pcache_undirty(pc, p);
            }
            pcache_unpend_aio(pc, p);
            p->aiocb = nullptr;
            pcache_give_aio(pc, blk);
            ++count;
        }
        unlock_page(p);
    }
    return count;
}

void pcache_pend_aio(pcache_t *pc, pcache_ent_t *pce) {
    assert((pce->state & PCE_AIO) == 0);
    file_aio_t *blk = pce->aiocb;
    ost_mutex_lock(&pc->aio_lock);
    TAILQ_INSERT_TAIL(&pc->aio_pend, blk, link);
    blk->state = FILE_AIO_PEND;
    pc->aio_pend_cnt++;
    pce->state |= PCE_AIO;
    ost_mutex_unlock(&pc->aio_lock);
}

void pcache_unpend_aio(pcache_t *pc, pcache_ent_t *pce) {
    assert((pce->state & PCE_AIO));
    file_aio_t *blk = pce->aiocb;
    ost_mutex_lock(&pc->aio_lock);
    pce->state &= static_cast<uint16_t>(~PCE_AIO);
    TAILQ_REMOVE(&pc->aio_pend, blk, link);
    blk->state = 0;
    pc->aio_pend_cnt--;
    ost_mutex_unlock(&pc->aio_lock);
}

file_aio_t *pcache_take_aio(pcache_t *pc, pcache_ent_t *pce) {
    ost_mutex_lock(&pc->aio_lock);
    file_aio_t *blk;
    while ((blk = TAILQ_FIRST(&pc->aio_free)) == nullptr) {
        ost_mutex_unlock(&pc->aio_lock);
        // The pass locks other pages, so it runs with this one unlocked: a thread holding
        // one of them may be waiting for this one. The page keeps PCE_XFER meanwhile, so
        // others leave it alone or wait for it.
        unlock_page(pce);
        if (pcache_iolist_done(pc, pc->aio_cnt) <= 0) sched_yield();
        lock_page(pce);
        ost_mutex_lock(&pc->aio_lock);
    }
    TAILQ_REMOVE(&pc->aio_free, blk, link);
    blk->state = 0;
    blk->user = pce;
    blk->f = pce->f;
    pc->aio_free_cnt--;
    ost_mutex_unlock(&pc->aio_lock);
    return blk;
}

void pcache_give_aio(pcache_t *pc, file_aio_t *blk) {
    ost_mutex_lock(&pc->aio_lock);
    blk->user = nullptr;
    blk->f = nullptr;
    blk->state = FILE_AIO_FREE;
    TAILQ_INSERT_TAIL(&pc->aio_free, blk, link);
    pc->aio_free_cnt++;
    ost_mutex_unlock(&pc->aio_lock);
}

int pcache_flush(pcache_t *pc, pcache_flush_fn fn, int flags) {
    std::vector<pcache_ent_t *> pages;
    ost_mutex_lock(&pc->lock);
    pages.reserve(static_cast<size_t>(pc->page_cnt));
    pcache_ent_t *p;
    TAILQ_FOREACH(p, &pc->all_pages, all_link) pages.push_back(p);
    ost_mutex_unlock(&pc->lock);
    return flush_pages(pc, pages, fn, flags, 0, nullptr);
}

int pcache_flush_file(file_t *f, pcache_flush_fn fn, int flags) {
    pcache_t *pc = __atomic_load_n(&f->pc, __ATOMIC_ACQUIRE);
    if (!pc) return 0;   // no page of it was ever bound
    std::vector<pcache_ent_t *> pages;
    ost_mutex_lock(&pc->lock);
    pages.reserve(static_cast<size_t>(f->pg_cnt));
    pcache_ent_t *p;
    TAILQ_FOREACH(p, &f->page_list, file_link) pages.push_back(p);
    ost_mutex_unlock(&pc->lock);
    return flush_pages(pc, pages, fn, flags, 0, f);
}

int pcache_flush_dirty(pcache_t *pc, int flags, long long arg) {
    std::vector<pcache_ent_t *> pages;
    ost_mutex_lock(&pc->lock);
    pc->last_flush_arg = arg;
    pages.reserve(static_cast<size_t>(pc->dirty_cnt));
    pcache_ent_t *p;
    TAILQ_FOREACH(p, &dirty_list(pc), dirty_link) pages.push_back(p);
    ost_mutex_unlock(&pc->lock);
    return flush_pages(pc, pages, nullptr, flags, arg, nullptr);
}

#undef PLOG_WARN
