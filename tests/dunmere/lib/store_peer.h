// tests/dunmere/lib/store_peer.h: an in-process store server for the connection tests: the
// server loop with the protocol's own halves, over a configuration
// of virtual servers made in memory, with stores kept in a memory pool installed as the local
// pool. Each accepted connection is served on a thread of its own.
#pragma once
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
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_server_halves.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_open.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "lib_trelmoor_c/trm_socket_addr.h"
#include "tests/support/loopback.h"
#include "tools/appliance/memory_blobs.h"

namespace store_peer {

// Stores that open at once with default settings; the root directory is the path. Counts
// what was asked of it. BLOBs are kept in memory (the test appliance's memory BLOBs).
struct MemoryPool {
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> sessions{0};
    bool refuse_open = false;
    appliance::MemoryBlobs blobs;

    static errstack_t *open(void *context, const char *path, uint32_t, log_t *, dun_settings_t *, rope_t *root,
                            void **pool) {
        auto *self = static_cast<MemoryPool *>(context);
        if (self->refuse_open) return es_create(6, "The store \"%s\" cannot be opened.", path);
        ++self->opens;
        rope_set_string(root, path);
        *pool = &self->blobs;
        return nullptr;
    }
    static errstack_t *close(void *context, void *, bool, log_t *) {
        ++static_cast<MemoryPool *>(context)->closes;
        return nullptr;
    }
    static errstack_t *start(void *context, void *, log_t *, void **session) {
        ++static_cast<MemoryPool *>(context)->sessions;
        *session = context;
        return nullptr;
    }
    static errstack_t *finish(void *context, void *, void *, log_t *) {
        --static_cast<MemoryPool *>(context)->sessions;
        return nullptr;
    }
    void install() {
        dun_local_pool_ops_t ops{};
        ops.open = open;
        ops.close = close;
        ops.session_start = start;
        ops.session_finish = finish;
        ops.context = this;
        appliance::MemoryBlobs::fill(&ops);
        dun_local_pool_set_ops(&ops);
    }
};

// A store of the memory pool opened in this process, with a local session; `failure` keeps
// the first error of the opening (empty when it all worked).
class LocalStore {
public:
    explicit LocalStore(const char *path = "/local/") {
        pool_.install();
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
    appliance::MemoryBlobs &blobs() { return pool_.blobs; }
    const std::string &failure() const { return failure_; }

private:
    MemoryPool pool_;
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
};

class Peer {
public:
    explicit Peer(const std::vector<VirtualServer> &vservers) : Peer([&](const std::string &) { return vservers; }) {}
    // The virtual servers made for the peer's own address (TLS certificates name it).
    explicit Peer(const std::function<std::vector<VirtualServer>(const std::string &host)> &make) {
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
    MemoryPool &pool() { return pool_; }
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
                log_t *log = log_create_child(log_, "conn");
                dun_server_connection_handler(master_, connection, log);
                log_destroy_child(log);
                cs_destroy(connection);
                ++finished_;
            });
        }
    }

    kestran::test::LoopbackAddress address_;
    MemoryPool pool_;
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
