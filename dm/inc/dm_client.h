// dm/inc/dm_client.h: the remote file client. It works on files kept by a data-mover
// server over one xcomm endpoint (optionally TLS, optionally compressed), with up to 256
// requests in flight: open, read with read-ahead, write with space reservation, sync,
// close, delete and attributes.
//
// Every open file has a slot (dmc_file_t) and a local shadow file whose pages in the
// client's page cache hold the file's data: writes are sent straight from a page and read
// replies are received straight into one, so file data is never copied on the network
// side. All work runs on the caller's thread; nothing happens between calls, and the
// client is driven by one caller at a time.
//
// Functions return 0 (or a byte count) for success and a negative code of dm/inc/util.h
// for failure; open, delete, the attribute calls, sync and close pass a server's nonzero
// status through as a positive number. A reply that breaks the protocol closes the
// connection and fails the call waiting for it with DM_ERR_BADMSG; requests still in flight
// then fail with XCOMM_ERR_DROPPED. Nothing reconnects.
//
// In short:
//   dm_client_t *dmc = dm_client_create("127.0.1.5", 0, ctx, 0, NULL, 0, false, &err);
//   dmc_file_t *df = dm_client_file_open(dmc, "/dir/name", O_RDWR | O_CREAT, &err);
//   dm_client_file_write(df, buf, 0, n); dm_client_file_read(df, buf, 0, n, NULL);
//   dm_client_file_close(df);
//   dm_client_shutdown(dmc);                // close the files first
#pragma once
#include <sys/queue.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <pthread.h>

#include "dm/inc/dm_msg.h"
#include "dm/inc/file_io.h"
#include "dm/inc/pcache.h"
#include "dm/inc/xcomm.h"

constexpr int DMC_MAX_FILES = 32;
constexpr int DMC_MAX_REQS = 256;                  // requests in flight; half the message pool
constexpr int DMC_POOL_MSGS = 2 * DMC_MAX_REQS;
constexpr int DMC_PAGE_SIZE = 262144;              // whatever larger size the server prefers
constexpr int DMC_PAGES = 128;
constexpr int DMC_SMALL_PAGES = 4;
constexpr int DMC_MAX_PAGES = 4096;
constexpr int DMC_DEFAULT_PORT = 3095;
constexpr int DMC_CONNECT_ATTEMPTS = 20;
constexpr int DMC_MAX_READ = 0x7EFFFF;              // longest read (8323071 bytes)
constexpr uint64_t DMC_MAX_OFFSET = 1ull << 46;     // a write may not end beyond this
constexpr int DMC_READ_AHEAD_PAGES = 16;            // read ahead of a write's page load
constexpr size_t DMC_NAME_SIZE = 255;

// Client flags.
constexpr int DMC_TLS_REQUIRED = 2;
constexpr int DMC_COMPRESS = 4;
// Slot flags: opened with O_CREAT, O_SYNC or O_DSYNC; space reservation is tracked.
constexpr uint16_t DMC_FILE_RESERVE = 0x10;
constexpr int DMC_RESERVE_OFLAGS = 0x101040;

struct dm_client;
struct dmc_file;
typedef struct dm_client dm_client_t;
typedef struct dmc_file dmc_file_t;

// One open file.
struct dmc_file {
    file_t *f;                     // the shadow file; NULL while the slot is free
    uint32_t rh;                   // the server's handle: fh in the low half, id in the high half
    TAILQ_ENTRY(dmc_file) link;    // the client's free slots
    uint16_t id;                   // slot number, fixed
    uint16_t flags;                // DMC_FILE_RESERVE
    dm_stats_t stats;              // from the open reply; sz is the remote file's size
    dm_client_t *dmc;              // set when the open succeeds
    int64_t cl_ra_start;           // read-ahead window: the page of the reader's position
    int64_t cl_ra_end;             //   and how far read requests have been sent
    uint32_t ra_factor;            // read-ahead factor at open; 0: no read-ahead
    uint32_t ra_started;
    uint64_t rsv_left;             // bytes left of the space the server reserved
    // What read requests recorded: a refused read reply's status. Each read request clears
    // it; the shadow file's error record keeps write and local failures until the file is
    // closed, so a failed write is reported by the next write, sync and close.
    int rd_err;
};

// A pooled message: a read or write request, or a read reply received into a page. The
// 16 bytes behind the transport's record hold the dm header; a request's header is the
// client's own record of what it asked for.
typedef struct dm_io_msg {
    xcomm_msg_t msg;
    uint8_t hdr[DM_MSG_HDR_SIZE];
    TAILQ_ENTRY(dm_io_msg) free_link;
    // A page reference the message owns: a write's page until its acknowledgement, or the
    // page a read reply is arriving in (then marked PCE_AIO) until it has arrived.
    pcache_ent_t *pce;
    bool receiving;
} dm_io_msg_t;

// The operation table every public file operation goes through.
typedef struct dm_client_ops {
    int (*open)(dm_client_t *dmc, const char *name, dmc_file_t *df, int oflags);
    int (*close)(dm_client_t *dmc, dmc_file_t *df);   // command 2
    int (*flush)(dm_client_t *dmc, dmc_file_t *df);   // command 8
    int (*sync)(dm_client_t *dmc, dmc_file_t *df);    // command 9
    int (*del)(dm_client_t *dmc, const char *name);
    int (*read)(dm_client_t *dmc, dmc_file_t *df, int64_t pos, int zero, int n);
    // Takes over one reference of pce (the page holding data), whatever the outcome.
    int (*write)(dm_client_t *dmc, dmc_file_t *df, int64_t pos, void *data, int n, int sync,
                 pcache_ent_t *pce);
    int (*noop)(void);
    int (*set_xattr)(dm_client_t *dmc, dmc_file_t *df, const char *fname, const char *attr,
                     const char *value, size_t len);
    int (*get_xattr)(dm_client_t *dmc, dmc_file_t *df, const char *fname, const char *attr,
                     char *value, size_t *len);
} dm_client_ops_t;

TAILQ_HEAD(dmc_file_list, dmc_file);
TAILQ_HEAD(dm_io_msg_list, dm_io_msg);

struct dm_client {
    pthread_mutex_t lock;          // the free slots and the message pool
    int max_reqs;
    int free_msg_cnt;
    int free_file_cnt;
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    dmc_file_t files[DMC_MAX_FILES];
    struct dmc_file_list free_files;
    struct dm_io_msg_list free_msgs;
    pcache_t *pc;
    dm_sess_attrs_t attrs;         // the server's answer to the configuration request
    dm_client_ops_t ops;
    char lname[DMC_NAME_SIZE];     // stays empty
    char rname[DMC_NAME_SIZE];     // "port@host" or "service@host"
    uint32_t cache_bytes;
    void *user_ctx;                // handed to the log callback with every line of this client
    uint64_t wr_bytes;
    uint64_t rd_bytes;
    struct timespec wr_time;
    struct timespec rd_time;
    int flags;                     // DMC_TLS_REQUIRED, DMC_COMPRESS
    char tls_dir[256];
    dm_io_msg_t *pool;             // DMC_POOL_MSGS messages, one allocation
    // Set when a reply was refused on arrival (the connection is then closed); the call
    // waiting at that moment reports DM_ERR_BADMSG.
    int bad_reply;
};

// ---- Client -------------------------------------------------------------------------------

// port 0: the service names "dm_client", "dm_client1", ... of the system's service database.
// small_cache: 4 pages instead of 128 (DMC_PAGE_CNT overrides both). tls_dir NULL: no TLS.
// NULL with the code in *err on failure, leaving nothing behind.
dm_client_t *dm_client_create(const char *host, int port, void *user_ctx, int small_cache,
                              const char *tls_dir, int require_tls, bool compress, int *err);
void dm_client_shutdown(dm_client_t *dmc);

// Whether the system's service database knows a TCP service of this name. Tests replace
// it; NULL restores the database lookup.
typedef bool (*dm_service_lookup_fn)(const char *name);
void dm_client_set_service_lookup(dm_service_lookup_fn lookup);

// ---- Files --------------------------------------------------------------------------------

dmc_file_t *dm_client_file_open(dm_client_t *dmc, const char *name, int oflags, int *err);
// The bytes read (0 at or beyond the end); digest, when given and data checksums are on,
// receives the MD5 of the bytes returned.
int dm_client_file_read(dmc_file_t *df, void *buf, int64_t off, int len, unsigned char *digest);
int dm_client_file_write(dmc_file_t *df, const void *buf, int64_t off, int len);
int dm_client_file_write_sync(dmc_file_t *df, const void *buf, int64_t off, int len);
int dm_client_file_sync(dmc_file_t *df);    // the handle stays open
int dm_client_file_flush(dmc_file_t *df);   // on failure the file is given up
int dm_client_file_close(dmc_file_t *df);
void dm_client_file_stat(dmc_file_t *df, struct stat *out);   // st_size: the remote size at open
int dm_client_delete(dm_client_t *dmc, const char *name);

// Exactly one of df and fname names the file. The get takes the buffer's size in *len and
// answers the value's size; status 34 says the buffer is too small (*len is then the size
// needed).
int dm_client_set_xattr(dm_client_t *dmc, dmc_file_t *df, const char *fname, const char *attr,
                        const char *value, size_t len);
int dm_client_get_xattr(dm_client_t *dmc, dmc_file_t *df, const char *fname, const char *attr,
                        char *value, size_t *len);
