// tools/appliance/store_service.h: the appliance's deduplicating store, served on port 1062
// of the appliance's address by the store server of this process.
//
// The service writes a server configuration to <dir>/store.conf (mode 0600; it holds the
// store keys, never a password) with four virtual servers on one store root, <dir>/pool/:
//   "hybrid-dedupe", "ost"                 SHA-AES, SHA256-AES256, and TLS-SHA256-AES256
//                                          when the appliance has a tls_dir
//   "hybrid-dedupe-no-encrypt", "ost-no-encrypt"
//                                          SHA-None
// The SHA-AES and SHA-None entries take store_password_sha_aes, SHA256-AES256 takes
// store_password_sha256_aes256; both are written as the key the server derives from the
// password, so any password text survives the configuration syntax. The store itself is a
// real pool in <dir>/pool/, created at the first start (an empty directory there is replaced)
// with the default settings, a daily fast cluster scrub and the configured store_pool_setting
// lines (config.h), and opened through the store library's local-pool hook by the appliance at
// every start (open_pool); the server logs to <dir>/store.log. Its file area
// (FileWriteRoot) is <dir>/store_files/: WriteFile and the same-machine file transfers reach
// no file outside it. Its working directory (ServerDir) is <dir>/server/, the process's
// working directory while it serves; Tunnel reaches only sockets inside it.
//
// A pool opened after an unclean stop lacks the blocklet index links of what was stored since
// the index was last saved, so backups would send that data again. The service then relinks
// the index in the background (the verify's index step, under a shared lock, working a quarter
// of the time; backups beside it run about a sixth slower), logging to appliance.log when it
// starts and when it is done. The marker <dir>/index_relink.pending keeps the relink due across
// stops until it completes.
//
// The pool gives back a blocklet's space as soon as its last reference goes, but what a crash
// or the recount after an unclean stop left behind waits for a compaction, as do clusters a
// delete could not compact. The service compacts the pool in the background once it has opened
// at a start (after its recovery) and every store_compact_interval seconds after (config.h),
// logging to appliance.log what it gave back.
//
// References the management service could not give back at once (a tag a retrieve held busy)
// are given back by a task of the appliance's own (store_references.cpp), which tries again
// every tenth of a second while some wait; the management service never waits for the store.
//
// A stop, asked or by a termination signal, ends what the appliance itself does on the pool
// before the server closes it: the relink, the compaction and the giving back are cancelled and
// waited for, and so are the appliance's own sessions at work (with_pool_session); none starts
// after that.
//
// The foundation and store libraries start once per process and do not nest: a program
// serving the store starts them first (start_store_libraries) and stops them after the
// appliance. A process that also calls the store client API must not serve the store: the
// API starts the same libraries.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tools/appliance/config.h"
#include "tools/appliance/pool_task.h"

typedef struct dun_config dun_config_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct errstack errstack_t;
typedef struct log log_t;
typedef struct trm_server trm_server_t;

namespace appliance {

class ApplianceServices;

// Starts the foundation and store libraries for this process, as the program named; throws
// std::runtime_error when a library refuses. stop_store_libraries undoes it.
void start_store_libraries(const char *program_name);
void stop_store_libraries();
bool store_libraries_started();

// The server configuration text the service writes: exposed so its form can be checked.
// Throws std::runtime_error when a password is missing or a path cannot be written in it.
std::string store_server_configuration(const Config &config, const std::string &directory,
                                       const std::string &address);

class StoreService {
public:
    StoreService(ApplianceServices &appliance, const Config &config);
    ~StoreService();
    StoreService(const StoreService &) = delete;
    StoreService &operator=(const StoreService &) = delete;

    // Returns once the server listens on 1062@address, queuing at most `queued` connections for
    // a place among those authenticating (tools/appliance/open_files.h); throws
    // std::runtime_error when it cannot (the libraries are not started, another store is served
    // in this process, the configuration is refused, the port is taken).
    void start(const std::string &address, uint32_t queued);
    // Asks the server to stop with an immediate deadline for connected clients, then waits
    // for it. Idempotent.
    void stop();
    // Waits until the server has stopped by itself (a termination of the process).
    void wait();

    // Runs `work` on a local session of the served pool, which it holds open meanwhile (it is
    // opened now when no client has opened it yet, its recovery verify after an unclean
    // shutdown run before `work`). Code 7 while the store is not served, and from the moment
    // its server stops: the server closes the pool only once every such session has ended.
    errstack_t *with_pool_session(const std::function<errstack_t *(dun_session_handle_t *)> &work);

    // Opens the served pool (with_pool_session), as the appliance does at every start: empty
    // when it is open, else why the pool refuses ("the pool <root> cannot open: <reason>").
    // `limited`, when given, gets why an open pool serves only reads and deletes for now (its
    // check after an unclean stop waits for room), else it is emptied.
    std::string open_pool(std::string *limited = nullptr);
    // Whether the store is stopping: a stop was asked, the process is terminating, or the
    // server has stopped.
    bool stopping() const;
    // Whether the last start made the pool (it found none).
    bool made_pool() const { return made_pool_; }
    // What the served pool holds, as a refusal for want of room names it: nothing (a larger disk
    // is what a backup needs), no BLOB but cluster bodies that take room a compaction gives back
    // (clusters a delete could not compact, what a crash left; pool_room.h), or backups.
    enum class Holding { nothing, compactable, backups };
    Holding holding();
    // Has the compaction run now rather than after the rest of its interval, when the appliance
    // compacts its pool at all (store_compact_interval not 0).
    void compact_soon() { compaction_.wake(); }

    // Pool opens so far (for tests).
    int pool_opens() const;

    // For the server thread's callbacks and the pool's open.
    void on_started(trm_server_t *master);
    void on_listening();
    // The pool's last open had not closed: its index is relinked from the next open on.
    void mark_relink_due();
    void on_pool_open();

private:
    // How many BLOBs the served pool holds (its statistics), as with_pool_session reads them;
    // UINT64_MAX when it cannot tell.
    uint64_t stored_blobs();
    void run();
    void finish();
    log_t *server_log();
    // Before the server closes the pool when it stops: no new session of the appliance's own,
    // its pool tasks cancelled, and the sessions there are ended.
    void end_pool_sessions();
    // Cancels the relink and the compaction and waits for them.
    void stop_pool_tasks();
    // The index relink (store_relink.cpp): started at a pool open while it is due, stopped
    // (cancelled, and due again at the next open) before the server closes the pool.
    void relink_start_if_due();
    void relink_run(PoolTask &task);
    // The compaction (store_compaction.cpp): at the first pool open of a start and every
    // store_compact_interval seconds after, stopped before the server closes the pool.
    void compaction_start();
    void compaction_run(PoolTask &task);
    // The giving back of what waits for a busy tag (store_references.cpp): from the first pool
    // open of a start until the server closes the pool.
    void give_back_start();
    void give_back_run(PoolTask &task);

    ApplianceServices &appliance_;
    const Config &config_;
    std::string directory_;
    dun_config_t *server_config_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    trm_server_t *master_ = nullptr;   // while the server runs
    bool stop_asked_ = false;
    bool listening_ = false;
    bool done_ = false;
    bool closing_ = false;   // the server stopped: the pool is about to close
    int sessions_ = 0;       // with_pool_session calls at work
    std::string failure_;
    int opens_ = 0;
    bool made_pool_ = false;
    uint32_t queued_ = 0;
    std::thread thread_;

    PoolTask relink_;
    PoolTask compaction_;
    PoolTask give_back_;
};

}  // namespace appliance
