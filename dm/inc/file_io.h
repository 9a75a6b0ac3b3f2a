// dm/inc/file_io.h: the local files behind the page cache, and one page transfer as a
// POSIX asynchronous or a plain synchronous transfer.
//
// file_io_open always makes a new temporary file, a shadow file, under the shadow root
// ("/tmp/dm" unless file_io_set_shadow_root says otherwise). The root is made with the
// sticky bit when missing, and refused when it is a link or writable by everyone without
// the sticky bit, so nobody else can swap or plant files in it. The caller may remove the
// name at once; the descriptor keeps the data. Anonymous pages go to a side file, the
// name followed by ".swp", created on first use and never through a planted link.
//
// Beside the files stands a self-contained pool of asynchronous I/O blocks
// (file_aio_cb_t); the page cache keeps its own blocks of the same shape.
//
// Functions return 0 or a count on success and a negative FILE_ERR_ code of
// dm/inc/util.h on failure. Failed transfers also land in the file's error record, which
// keeps the first failure until its owner clears it. A file has no lock of its own: the
// page cache serialises the work on its pages.
#pragma once
#include <aio.h>
#include <pthread.h>
#include <sys/queue.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

struct pcache;
struct pcache_ent;
TAILQ_HEAD(pcache_ent_list, pcache_ent);

constexpr uint32_t FILE_MAGIC = 0xFEEDFACE;   // a live file_t
constexpr int FILE_NAME_SIZE = 255;           // name bytes, the zero included

// Transfer types of file_iosubmit and the pools.
constexpr int FILE_IO_WRITE = 0x00;
constexpr int FILE_IO_READ = 0x01;
constexpr int FILE_IO_ANON = 0x10;   // the side file, not the main descriptor
constexpr int FILE_IO_SYNC = 0x20;   // plain pread/pwrite, finished on return

typedef struct file {
    int fd;                    // -1 once closed
    int swap_fd;               // the ".swp" side file; -1 while not open
    int oflags;                // open flags: the side file's, and whether close writes the header
    int pg_cnt;                // the page cache's count of this file's pages
    int hdr_size;              // header bytes at the start of the file; page data lies behind
    uint64_t aio_pend_cnt;     // pool transfers not yet finished, changed atomically
    uint64_t ino;              // inode number
    int fno;                   // the file's number, distinct for each open of the process
    struct pcache_ent_list page_list;   // kept by the page cache, under its lock
    int error;                 // 0, or the first failure recorded
    char name[FILE_NAME_SIZE];
    struct stat st;            // taken right after creation
    uint32_t magic;            // FILE_MAGIC while live
    struct pcache *pc;         // the cache holding this file's pages, once one is bound
    uint8_t *hdr;              // hdr_size bytes, the in-memory copy of the header area
} file_t;

// The directory shadow files are made in; "/tmp/dm" unless set. A process-wide setting,
// set before any file is opened. Setting refuses (FILE_ERR_OPEN) a path that is not
// absolute or leaves no room for a shadow name under it.
const char *file_io_shadow_root(void);
int file_io_set_shadow_root(const char *dir);

file_t *file_io_open(int hdr_size, int oflags, int *err);   // *err: 0 or the code
int file_io_close(file_t *f);          // the result of closing fd (0 or -1)
int file_io_anon_open(file_t *f);      // 0, FILE_ERR_AOPEN, or -512 for a name too long
int file_io_rdhdr(file_t *f);          // 0 or FILE_ERR_HDRIO
int file_io_wrhdr(file_t *f);          // 0, FILE_ERR_HDRIO or FILE_ERR_NOSPC
ssize_t file_io_rd(file_t *f, void *buf, off_t off, size_t size);   // bytes, 0 at end, or FILE_ERR_IO
ssize_t file_io_wrt(file_t *f, const void *buf, off_t off, int len);   // bytes, NOSPC or IO
int file_io_sync(file_t *f);           // fsync of fd
int file_io_delete(const char *path);  // 0 or FILE_ERR_DELETE
// Records code as the file's error unless an earlier failure is recorded.
void file_io_set_error(file_t *f, int code);

// ---- Asynchronous I/O blocks -------------------------------------------------------------

constexpr int FILE_AIO_FREE = 0x01;
constexpr int FILE_AIO_PEND = 0x02;

typedef struct file_aio {
    struct aiocb cb;
    file_t *f;
    void *user;                // the caller's word; the page cache keeps its page here
    TAILQ_ENTRY(file_aio) link;
    int state;                 // FILE_AIO_FREE, FILE_AIO_PEND
} file_aio_t;
TAILQ_HEAD(file_aio_list, file_aio);

// One page transfer of type FILE_IO_*: with FILE_IO_SYNC the bytes transferred (or the
// code); otherwise 0 once submitted on the block, FILE_ERR_IO when it cannot be. The
// offset is used as given.
int file_iosubmit(file_aio_t *blk, file_t *f, int type, void *buf, off_t off, int size);

// The pool. io_is_done hears each finished transfer's error number before its block is
// released; a failure also lands in the file's error record.
typedef struct file_aio_cb file_aio_cb_t;
typedef void (*file_aio_done_t)(file_aio_cb_t *pool, file_aio_t *blk, int err);

struct file_aio_cb {
    pthread_mutex_t lock;          // the lists and counts
    file_aio_t *aio;               // aio_cnt blocks
    file_aio_done_t io_is_done;
    int aio_cnt;
    int aio_free_cnt;
    struct file_aio_list free_list;
    struct file_aio_list pend_list;
    uint64_t pend_cnt;             // changed atomically
};

file_aio_cb_t *file_aio_init(unsigned cnt, file_aio_done_t io_is_done);   // NULL: no memory
int file_aio_cleanup(file_aio_cb_t *pool);   // waits for every transfer; 0
// A free block bound to f, after completing transfers until one is free.
file_aio_t *file_get_aio(file_aio_cb_t *pool, file_t *f);
int file_release_aio(file_aio_cb_t *pool, file_aio_t *blk);   // the number of free blocks
int file_aio_setup(file_aio_t *blk, int type, void *buf, off_t off, size_t len);
// Submits on a bound block: 0 once pending; with FILE_IO_SYNC the transfer's result once
// finished (the caller then releases the block); FILE_ERR_IO when it cannot be submitted.
int file_aio_submit(file_aio_cb_t *pool, file_aio_t *blk, int type, void *buf, off_t off,
                    size_t len);
int file_pend_aio(file_aio_cb_t *pool, file_aio_t *blk);
int file_aio_wait_done(file_aio_cb_t *pool, int max);   // transfers completed
ssize_t file_iodone(file_aio_cb_t *pool, file_aio_t *blk);   // the transfer's result
int file_aio_sync(file_aio_cb_t *pool, file_t *f);      // 0 once f has no pool transfer
