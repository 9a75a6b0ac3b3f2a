// dm/inc/pcache.h: a cache of fixed-size pages of local files. A page is named by its
// file and its offset; its backing store is the file itself (dm/inc/file_io.h), read and
// written back with POSIX asynchronous I/O, or synchronously on request.
//
// The cache is a fixed pool of pages made at creation: a free list in the order pages were
// released (its head is reused first), a hash table of bound pages, a dirty list and a
// pool of I/O blocks. A page released to no references stays bound on the free list, so
// a lookup finds it again until it is reused.
//
// Locks: `lock` guards the lists, the hash table and the counts; `add_lock` serialises
// lookup-or-bind; `aio_lock` the I/O blocks; each page's mutex its own fields and data.
// The order is add_lock, then page mutexes, then lock or aio_lock; nothing waits for a
// page mutex while holding lock. A page's binding (file, offset, key, the active bit) and
// its place on the free and dirty lists change only with both its mutex and `lock` held.
// Callers hold at most one page locked while they ask the cache for another.
//
// Pages come back locked unless said otherwise; releasing means pcache_freepg with the
// page locked. Close a file only after its pages are unbound (pcache_flush_file with
// pcache_free). Negative results are PCACHE_ERR_ and FILE_ERR_ codes of dm/inc/util.h.
#pragma once
#include <pthread.h>
#include <sys/queue.h>

#include <atomic>
#include <cstdint>

#include "dm/inc/file_io.h"

constexpr int PCACHE_HASH_SIZE = 16384;
constexpr uint32_t PCACHE_HASH_MASK = 0x3FFF;

// Page state bits.
constexpr uint16_t PCE_NEW = 0x001;      // never bound
constexpr uint16_t PCE_FREE = 0x002;     // on the free list
constexpr uint16_t PCE_ACTIVE = 0x004;   // bound to (file, offset), in the hash table
constexpr uint16_t PCE_DIRTY = 0x008;    // to be written back; on the dirty list
constexpr uint16_t PCE_ANON = 0x010;     // I/O on the file's side file, without the header offset
constexpr uint16_t PCE_AIO = 0x020;      // asynchronous transfer pending; the file client's
                                         // mark of a remote read in flight
constexpr uint16_t PCE_COLLECT = 0x040;  // in a completion pass's batch
constexpr uint16_t PCE_XFER = 0x080;     // transfer in progress
constexpr uint16_t PCE_RA = 0x100;       // loaded as read-ahead
constexpr uint16_t PCE_FAILED = 0x800;   // the last transfer failed

// Flags of the getters, lookups and flushes.
constexpr int PCACHE_ANON = 0x1;         // a newly loaded page is anonymous
constexpr int PCACHE_WHOLE_PAGE = 0x2;   // a lookup matches anywhere in the page, not only
                                         // within its used bytes
constexpr int PCACHE_SYNC = 0x1000;      // wait for transfers

// The result of a completion pass whose aio_suspend failed.
constexpr int PCACHE_ERR_SUSPEND = -604;

typedef struct pcache pcache_t;
typedef struct pcache_ent pcache_ent_t;

struct pcache_ent {
    file_aio_t *aiocb;          // the I/O block of the transfer in progress
    pthread_mutex_t mutex;
    file_t *f;
    int fid;                    // the file's fno when bound
    uint64_t ino;               // the file's inode when bound
    std::atomic<uint16_t> state;   // PCE_ bits; bits under different locks share the word
    uint16_t key;               // 1 for every page bound by a load
    int err;                    // the code of the last failed transfer
    uint32_t refs;
    uint32_t usz;               // used bytes from the page start
    int64_t off;                // the page's offset in the file
    uint64_t dirty_arg;
    unsigned char digest[16];   // kept for the file client's checksums
    pcache_t *pc;
    TAILQ_ENTRY(pcache_ent) all_link;
    TAILQ_ENTRY(pcache_ent) hash_link;
    TAILQ_ENTRY(pcache_ent) free_link;
    TAILQ_ENTRY(pcache_ent) file_link;
    TAILQ_ENTRY(pcache_ent) dirty_link;
    uint8_t *data;              // pg_sz bytes, page-aligned
};

typedef void (*pcache_waiter_fn)(void *user);
struct pcache_waiter {
    TAILQ_ENTRY(pcache_waiter) link;
    void *user;
    pcache_waiter_fn fn;
};
TAILQ_HEAD(pcache_waiter_list, pcache_waiter);

struct pcache {
    pthread_mutex_t lock;
    pthread_mutex_t add_lock;
    pthread_mutex_t aio_lock;
    pthread_cond_t free_cond;       // with lock; broadcast when a page joins the free list
    file_aio_t *aio;                // aio_cnt I/O blocks, the page in each one's user word
    int hash_mult;                  // the largest prime not above 16384
    uint32_t pg_sz;
    int aio_cnt;
    int aio_free_cnt;
    int aio_pend_cnt;
    int page_cnt;
    uint32_t free_cnt;
    int active_cnt;
    int dirty_cnt;
    long long last_flush_arg;
    struct pcache_waiter_list waiters;   // called before pcache_find_freepg waits
    int waiter_cnt;
    struct file_aio_list aio_free;
    struct file_aio_list aio_pend;
    struct pcache_ent_list all_pages;
    struct pcache_ent_list free_list;
    struct pcache_ent_list hash[PCACHE_HASH_SIZE + 1];   // buckets, then the dirty list
    int bucket_cnt[PCACHE_HASH_SIZE];
    uint8_t *ext_buf;               // page i uses ext_buf + i * pg_sz when given
    uint64_t free_waits;            // how often pcache_find_freepg had to wait
};

typedef int (*pcache_flush_fn)(pcache_t *pc, pcache_ent_t *pce);

// ---- Creation and teardown ---------------------------------------------------------------

// ext_buf, when given, holds pages * pg_sz bytes. NULL with *err PCACHE_ERR_NOMEM or
// PCACHE_ERR_NOPAGE; *err is not written on success.
pcache_t *pcache_init(void *ext_buf, int pg_sz, int pages, int aio_cnt, int *err);
// With flush, writes every dirty page back and unbinds it first; a failure is returned and
// nothing is freed. 0 otherwise.
int pcache_cleanup(pcache_t *pc, int flush);

// ---- Getting pages ---------------------------------------------------------------------

// The page holding off, referenced, loaded (usz bytes) when it was not cached. Without
// PCACHE_SYNC a new page comes back with its read in flight (pcache_iodone waits). A read
// that fails still gives the page, with PCE_FAILED and the code in the file's record.
pcache_ent_t *pcache_get_page(pcache_t *pc, file_t *f, int64_t off, unsigned usz, int key, int flags);
// Like pcache_get_page for a whole page; when it has to be read, up to count following
// pages are read ahead, unreferenced.
pcache_ent_t *pcache_get_page_ra(pcache_t *pc, file_t *f, int64_t off, int key, int count, int flags);
pcache_ent_t *pcache_load_page(pcache_t *pc, file_t *f, int64_t off, int usz, int key, int flags);
// A cached page, referenced, or NULL; never loads.
pcache_ent_t *pcache_lookup_page(pcache_t *pc, file_t *f, int64_t off, int key, int flags);
// The matching page, locked but not referenced, or NULL.
pcache_ent_t *pcache_find_page(pcache_t *pc, file_t *f, int64_t off, int key, int flags);
// A found page (*added 0) or a free page bound to (f, off) (*added 1), not referenced.
pcache_ent_t *pcache_find_addpg(pcache_t *pc, file_t *f, int64_t off, int key, int *added, int flags);
// A free page bound to f at off rounded down to a page, with key, referenced once.
pcache_ent_t *pcache_new_page(pcache_t *pc, file_t *f, int64_t off, int key);
// An unbound page off the free list, not referenced. Waits (calling the waiters first)
// while every page is referenced; with grow, and no external area, makes a page instead.
pcache_ent_t *pcache_find_freepg(pcache_t *pc, int grow);
pcache_ent_t *pcache_get_freepg(pcache_t *pc);
// The page, locked with no transfer in progress, if still bound to the file numbered fid.
pcache_ent_t *pcache_check_page(pcache_t *pc, pcache_ent_t *pce, int fid);

// ---- References and lists --------------------------------------------------------------

// Drops one reference of a locked page; the last puts it at the tail of the free list.
// 1, or 0 for a page already on the free list.
int pcache_freepg(pcache_t *pc, pcache_ent_t *pce, int spare);
int pcache_relpg(pcache_t *pc, pcache_ent_t *pce, int spare);   // locks the page itself
void pcache_insert_freepg(pcache_t *pc, pcache_ent_t *pce, int at_head);
void pcache_remove_freepg(pcache_t *pc, pcache_ent_t *pce);
void pcache_insert_activepg(pcache_t *pc, pcache_ent_t *pce);
void pcache_remove_activepg(pcache_t *pc, pcache_ent_t *pce);
int pcache_free(pcache_t *pc, pcache_ent_t *pce);   // unbinds: 0, or PCACHE_ERR_PGSTATE
int pcache_dirty(pcache_t *pc, pcache_ent_t *pce, long long arg);   // 1, or 0 if already dirty
int pcache_undirty(pcache_t *pc, pcache_ent_t *pce);               // 1, or 0 if not dirty
void pcache_set_anon(pcache_ent_t *pce);
void pcache_clear_anon(pcache_ent_t *pce);
int pcache_add_waiter(pcache_t *pc, void *user, pcache_waiter_fn fn);   // 0 or PCACHE_ERR_NOMEM

// ---- I/O -------------------------------------------------------------------------------

// Writes a dirty bound page back: 0 nothing to write, 1 written or submitted, 2 a
// transfer already in progress, or the failure.
int pcache_put_page(pcache_t *pc, pcache_ent_t *pce, int flags, long long arg);
// One transfer of a locked page with PCE_XFER set (types of file_iosubmit): the bytes
// (synchronous), 0 once submitted, or the failure, which also marks the page.
int pcache_iosubmit(pcache_t *pc, pcache_ent_t *pce, int type, int64_t off, int size);
// Waits until the locked page has no transfer in progress; the page's err.
int pcache_iodone(pcache_t *pc, pcache_ent_t *pce);
// Collects up to max finished transfers, waiting for one when none has finished; the
// number collected, or PCACHE_ERR_SUSPEND.
int pcache_iolist_done(pcache_t *pc, int max);
void pcache_pend_aio(pcache_t *pc, pcache_ent_t *pce);
void pcache_unpend_aio(pcache_t *pc, pcache_ent_t *pce);
file_aio_t *pcache_take_aio(pcache_t *pc, pcache_ent_t *pce);
void pcache_give_aio(pcache_t *pc, file_aio_t *blk);

// Write back every page, the file's pages, or the dirty pages; with PCACHE_SYNC wait for
// the transfers and then call fn on each page. The number of pages written, or the first
// failure.
int pcache_flush(pcache_t *pc, pcache_flush_fn fn, int flags);
int pcache_flush_file(file_t *f, pcache_flush_fn fn, int flags);
int pcache_flush_dirty(pcache_t *pc, int flags, long long arg);
