// tests/dunmere/lib/store_peer_halves.h: halves for the store peer (store_peer.h) that play a
// smaller or failing server: Hello tells the client a features text of the test's choosing,
// End is counted, and Open can drop the connection once it has the request. The rest are the
// protocol's own. Installed for the lifetime of the object, one at a time; made before the
// peer (whose threads then see them) and let go of after it.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_server_halves.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_hello.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/version.h"

namespace store_peer {

// The features this server offers, without the one named.
inline std::string offered_names_without(const std::string &withheld) {
    rope_t *offered = dun_server_features_offered_names();
    const std::string all(rope_get_data(offered), rope_get_length(offered));
    rope_destroy(offered);
    std::string kept;
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        const std::string name = all.substr(at, end - at);
        if (name != withheld) kept += (kept.empty() ? "" : ",") + name;
        at = end + 1;
    }
    return kept;
}

inline std::string offered_names() { return offered_names_without(""); }

class ScriptedHalves {
public:
    explicit ScriptedHalves(const std::string &features) : features_(features) {
        current_ = this;
        halves_ = *dun_server_halves_default();
        halves_.hello = hello;
        halves_.open = open;
        halves_.end = end;
        dun_server_set_halves(&halves_);
    }
    ~ScriptedHalves() {
        dun_server_set_halves(nullptr);
        current_ = nullptr;
    }
    ScriptedHalves(const ScriptedHalves &) = delete;
    ScriptedHalves &operator=(const ScriptedHalves &) = delete;

    void offer(const std::string &features) {
        std::lock_guard<std::mutex> hold(mutex_);
        features_ = features;
    }
    void drop_open(bool drop) { drop_open_ = drop; }
    // End transactions the server has taken.
    int ends() const { return ends_.load(); }

private:
    std::string features() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return features_;
    }

    // The server's Hello, with the chosen features text and without its refusals.
    static int hello(transaction_t *t, log_t *log) {
        if (dun_trans_failed(tr_wait_eot_e(t))) return 2;
        std::string software, parameters;
        if (!dun_trans_read_text(t, 2, 255, software) || !dun_trans_read_text(t, 3, 255, parameters)) return 2;
        version_t version = 0;
        const size_t at = software.find('V');
        if (at == std::string::npos || version_parse(software.c_str() + at, &version) != nullptr) return 2;
        if (errstack_t *error = dun_trans_parse_parameters(log, parameters.c_str(), version, t, DUN_TRANS_SIDE_SERVER)) {
            es_destroy(error);
            return 2;
        }
        char ours[DUN_TRANS_PARAMETERS_SIZE];
        dun_trans_format_parameters(ours, tr_get_channel_count(t), cs_get_id(tr_get_connection(t)));
        const bool sent = dun_trans_write_text(t, 7, ours) && dun_trans_write_text(t, 3, DUN_SESSION_PROTOCOL) &&
                          dun_trans_write_text(t, 4, dun_trans_software_text()) &&
                          dun_trans_write_text(t, 6, current_->features()) &&
                          dun_trans_write_text(t, 8, "127.0.0.1") && dun_trans_send_error_e(t, nullptr, 1, 2) &&
                          !dun_trans_failed(tr_send_eot_e(t)) && dun_trans_reset(t);
        return sent ? 0 : 2;
    }
    static int open(transaction_t *t, log_t *log, dun_config_vserver_t *vserver, dun_server_t *server,
                    dun_handle_t **store) {
        if (!current_->drop_open_) return dun_server_halves_default()->open(t, log, vserver, server, store);
        dun_trans_failed(tr_wait_eot_e(t));
        return 2;
    }
    static int end(transaction_t *t, log_t *log) {
        ++current_->ends_;
        return dun_server_halves_default()->end(t, log);
    }

    static inline ScriptedHalves *current_ = nullptr;
    dun_server_halves_t halves_;
    mutable std::mutex mutex_;
    std::string features_;
    std::atomic<bool> drop_open_{false};
    std::atomic<int> ends_{0};
};

}  // namespace store_peer
