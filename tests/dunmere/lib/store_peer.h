// tests/dunmere/lib/store_peer.h: an in-process store server for the connection tests: the
// server loop with the protocol's own halves, over a configuration of virtual servers made in
// memory, with stores kept in real pools in a temporary folder, opened through the local-pool
// open. Each accepted connection is served on a thread of its own.
#pragma once
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_server_halves.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trellib.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "lib_trelmoor_c/trm_socket_addr.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"

namespace store_peer {

// The process's key/value parameters, which a pool's open reads, held while any pool set is.
class ParameterUse {
public:
    ParameterUse() {
        std::lock_guard<std::mutex> hold(mutex());
        file_initialise();
        // A started foundation library has its parameters already; they are its to finalise.
        if (users()++ == 0) {
            owned() = !trellib_is_initialised();
            if (owned()) trm::kvparam::initialise();
        }
    }
    ~ParameterUse() {
        std::lock_guard<std::mutex> hold(mutex());
        if (--users() == 0 && owned()) trm::kvparam::finalise();
    }
    ParameterUse(const ParameterUse &) = delete;
    ParameterUse &operator=(const ParameterUse &) = delete;

private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static int &users() {
        static int n = 0;
        return n;
    }
    static bool &owned() {
        static bool b = false;
        return b;
    }
};

// Whether the open pool holds a BLOB of the tag (a transaction of its own).
inline bool pool_holds(dun_dunmere_t *pool, const std::string &tag) {
    if (pool == nullptr) return false;
    dun_transaction_t *transaction = nullptr;
    if (errstack_t *error = dun_transaction_create(pool, nullptr, &transaction)) {
        es_destroy(error);
        return false;
    }
    bool found = false;
    uint64_t length = 0;
    if (errstack_t *error = dun_query_blob_exists(transaction, nullptr, tag.data(), &found, &length)) {
        es_destroy(error);
        found = false;
    }
    if (errstack_t *error = dun_transaction_finish(transaction, nullptr)) es_destroy(error);
    return found;
}

// A statistic of the open pool.
inline int64_t pool_statistic(const dun_dunmere_t *pool, uint32_t number) {
    return pool == nullptr ? 0 : dun_statistics_get(dun_dunmere_get_statistics(pool), number);
}

// Pools in a temporary folder, one for each store path (made with default settings and a small
// cluster header cache at its first open), installed as the local-pool open. Counts the opens;
// an open can be refused.
struct RealPools {
    ParameterUse parameters;
    kestran::test::TempDir dir{"store-peer"};
    std::atomic<int> opens{0};
    std::atomic<bool> refuse_open{false};
    std::mutex mutex;
    std::map<std::string, dun_dunmere_t *> opened;   // the last open of each store path
    dun_dunmere_t *last = nullptr;
    std::function<void(dun_settings_t *)> adjust;   // settings of the test's own for new pools
    std::string fixed_root;   // when set, the pool directory of every store path (made if missing)

    // The pool directory of a store path.
    std::string root_of(const std::string &path) const {
        if (!fixed_root.empty()) return fixed_root + "/";
        std::string name;
        for (char c : path) name += (c == '/' ? '_' : c);
        return dir / (name.empty() ? std::string("store") : name) + "/";
    }

    static errstack_t *open(void *context, const char *path, uint32_t, log_t *log, dun_settings_t *settings,
                            rope_t *root, dun_dunmere_t **pool) {
        auto *self = static_cast<RealPools *>(context);
        if (self->refuse_open) return es_create(6, "The store \"%s\" cannot be opened.", path);
        const std::string where = self->root_of(path);
        struct stat st;
        if (::stat(where.c_str(), &st) != 0) {
            dun_settings_t *made = dun_settings_create();
            dun_settings_set_integer(made, DUN_SETTING_ClusterHeaderCacheSize, 1 << 22);
            if (self->adjust) self->adjust(made);
            errstack_t *error = dun_pool_create(where.c_str(), made, log);
            dun_settings_destroy(made);
            if (error != nullptr) return error;
        }
        dun_dunmere_t *record = nullptr;
        if (errstack_t *error = dun_pool_open(where.c_str(), log, &record, nullptr)) return error;
        dun_settings_copy(dun_dunmere_get_settings(record), settings);
        rope_set_string(root, path);
        ++self->opens;
        {
            std::lock_guard<std::mutex> hold(self->mutex);
            self->opened[path] = record;
            self->last = record;
        }
        *pool = record;
        return nullptr;
    }
    void install() {
        dun_local_pool_ops_t ops{};
        ops.open = open;
        ops.context = this;
        dun_local_pool_set_ops(&ops);
    }
    // The pool opened last; valid while the server keeps its store open.
    dun_dunmere_t *pool() {
        std::lock_guard<std::mutex> hold(mutex);
        return last;
    }
    // Whether any pool opened holds the tag.
    bool holds(const std::string &tag) {
        std::lock_guard<std::mutex> hold(mutex);
        for (const auto &[path, pool] : opened) {
            if (pool_holds(pool, tag)) return true;
        }
        return false;
    }
    int64_t statistic(uint32_t number) { return pool_statistic(pool(), number); }
    // Blocklets and bytes the pool keeps.
    uint64_t blocklet_count() { return static_cast<uint64_t>(statistic(DUN_STAT_DATA_BLOCKLETS)); }
    uint64_t kept_bytes() { return static_cast<uint64_t>(statistic(DUN_STAT_DATA_BYTES)); }
};

// A store of a real pool opened in this process, with a local session; `failure` keeps the
// first error of the opening (empty when it all worked). The pool is made in a temporary folder
// of its own, or at `root` (a directory path without its last "/") when one is given.
class LocalStore {
public:
    explicit LocalStore(const char *path = "/local/", std::function<void(dun_settings_t *)> adjust = nullptr,
                        std::string root = "") {
        pools_.adjust = std::move(adjust);
        pools_.fixed_root = std::move(root);
        pools_.install();
        rope_set_string(info_->local_store_path, path);
        errstack_t *error = dun_handle_connect(handle_, info_);
        if (error == nullptr) error = dun_handle_open(handle_, DUN_OPEN_RECOVER_FOREGROUND, 0, nullptr);
        if (error == nullptr) error = dun_session_handle_create(handle_, nullptr, &session_);
        if (error != nullptr) {
            failure_ = es_text(error, ES_LAYOUT_ONE_LINE);
            es_destroy(error);
        }
    }
    ~LocalStore() {
        if (session_ != nullptr) {
            if (errstack_t *error = dun_session_handle_destroy(session_, nullptr)) es_destroy(error);
        }
        if (errstack_t *error = dun_handle_close_and_disconnect(handle_, nullptr, nullptr)) es_destroy(error);
        dun_handle_destroy(handle_);
        dun_connect_info_destroy(info_);
        dun_local_pool_set_ops(nullptr);
    }
    LocalStore(const LocalStore &) = delete;
    LocalStore &operator=(const LocalStore &) = delete;

    dun_session_handle_t *session() const { return session_; }
    dun_handle_t *handle() const { return handle_; }
    dun_dunmere_t *pool() const { return dun_session_handle_get_dunmere(session_); }
    bool holds(const std::string &tag) const { return pool_holds(pool(), tag); }
    int64_t statistic(uint32_t number) const { return pool_statistic(pool(), number); }
    uint64_t blocklet_count() const { return static_cast<uint64_t>(statistic(DUN_STAT_DATA_BLOCKLETS)); }
    const std::string &failure() const { return failure_; }

private:
    RealPools pools_;
    dun_connect_info_t *info_ = dun_connect_info_create();
    dun_handle_t *handle_ = dun_handle_create(DUN_HANDLE_TYPE_LOCAL, nullptr, "test", nullptr);
    dun_session_handle_t *session_ = nullptr;
    std::string failure_;
};

// One virtual server of the configuration.
struct VirtualServer {
    std::string id;
    std::string security;             // the "Security" value
    std::string compression = "*";
    std::string root = "/store/";
    std::string client_ip;            // empty: any
    bool enabled = true;
    std::string file_write_root{};    // empty: none
};

class Peer {
public:
    explicit Peer(const std::vector<VirtualServer> &vservers) : Peer([&](const std::string &) { return vservers; }) {}
    // The virtual servers made for the peer's own address (TLS certificates name it).
    explicit Peer(const std::function<std::vector<VirtualServer>(const std::string &host)> &make) { start(make); }
    // On the machine's own loopback address, where the server sees its clients on this host
    // come from its own address (tests/support/loopback.h); waits while another holds it.
    struct SameMachine {};
    Peer(SameMachine, const std::vector<VirtualServer> &vservers)
        : address_(kestran::test::LoopbackAddress::same_machine) {
        start([&](const std::string &) { return vservers; });
    }

private:
    void start(const std::function<std::vector<VirtualServer>(const std::string &host)> &make) {
        const std::vector<VirtualServer> vservers = make(address_.address());
        pool_.install();
        config_ = dun_config_create_empty();
        for (const VirtualServer &v : vservers) {
            dun_config_vserver_t *record = dun_config_vserver_create();
            record->id = rope_create(v.id.c_str());
            record->desc = rope_create(("the " + v.id + " store").c_str());
            record->enabled_flag = v.enabled ? 1 : 0;
            record->compression = rope_create(v.compression.c_str());
            record->root_dir = rope_create(v.root.c_str());
            if (!v.client_ip.empty()) record->client_ip = rope_create(v.client_ip.c_str());
            if (!v.file_write_root.empty()) record->file_write_root = rope_create(v.file_write_root.c_str());
            record->timeout_ms = 60000;
            record->max_clients = DUN_CONFIG_UNLIMITED;
            errstack_t *error = dun_config_parse_security(v.security.c_str(), &record->security_entries);
            if (error != nullptr) {
                security_error_ = es_text(error, ES_LAYOUT_SERIAL);
                es_destroy(error);
            }
            record->next = config_->vservers;
            config_->vservers = record;
        }
        log_ = log_create(nullptr, "peer", nullptr);
        server_ = dun_server_create(config_, log_);
        master_ = server_create();
        master_->user_data = server_;
        trm_socket_t *listener = nullptr;
        errstack_t *error = trm_socket_listen(address_.address().c_str(), 0, 64, 0,
                                              TRM_SOCKET_NODELAY | TRM_SOCKET_REUSEADDR | TRM_SOCKET_KEEPALIVE, &listener);
        if (error == nullptr) {
            listener_ = listener;
            trm_socket_addr_port(trm_socket_get_local_address(listener), &port_);
        } else {
            es_destroy(error);
        }
        acceptor_ = std::thread([this] { accept_loop(); });
    }

public:
    ~Peer() {
        stopping_ = true;
        // A connection to ourselves wakes the accept.
        clientsv_t *waker = nullptr;
        if (errstack_t *error = cs_connect(host(), port_, 1000, nullptr, nullptr, &waker)) es_destroy(error);
        acceptor_.join();
        if (waker != nullptr) cs_destroy(waker);
        for (std::thread &t : served_) t.join();
        dun_server_access_close_all(server_->access);
        dun_server_destroy(server_);
        master_->user_data = nullptr;
        server_destroy(master_);
        dun_config_destroy(config_);
        if (listener_ != nullptr) trm_socket_destroy(listener_);
        log_destroy(log_);
        dun_local_pool_set_ops(nullptr);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    const char *host() const { return address_.address().c_str(); }
    uint16_t port() const { return port_; }
    // The server's ServerDir (the sockets Tunnel reaches), set before connections use it.
    void set_server_dir(const std::string &path) {
        if (config_->server_dir != nullptr) rope_destroy(config_->server_dir);
        config_->server_dir = rope_create(path.c_str());
    }
    RealPools &pool() { return pool_; }
    const std::string &security_error() const { return security_error_; }
    // Connections whose handler has returned.
    int finished() const { return finished_.load(); }
    // Waits (at most a minute) until `n` connections have been served to the end.
    bool wait_finished(int n) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (finished_.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            clientsv_t *connection = nullptr;
            errstack_t *error = cs_accept(listener_, 60000, nullptr, &connection);
            if (error != nullptr) {
                es_destroy(error);
                continue;
            }
            if (stopping_) {
                cs_destroy(connection);
                break;
            }
            served_.emplace_back([this, connection] {
                // The threads the server starts for the connection inherit the name: a report of
                // a hung test tells the server's side from the client's by it.
                pthread_setname_np(pthread_self(), "store_peer_conn");
                log_t *log = log_create_child(log_, "conn");
                dun_server_connection_handler(master_, connection, log);
                log_destroy_child(log);
                cs_destroy(connection);
                ++finished_;
            });
        }
    }

    kestran::test::LoopbackAddress address_;
    RealPools pool_;
    dun_config_t *config_ = nullptr;
    log_t *log_ = nullptr;
    dun_server_t *server_ = nullptr;
    trm_server_t *master_ = nullptr;
    trm_socket_t *listener_ = nullptr;
    uint16_t port_ = 0;
    std::string security_error_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> finished_{0};
    std::thread acceptor_;
    std::vector<std::thread> served_;
};

}  // namespace store_peer
