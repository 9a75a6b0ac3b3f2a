// tools/appliance/appliance.h: the test appliance - a stand-in for the backup appliance on
// a loopback address, for tests, the demo and benchmarks. Never linked into the plug-in.
//
// It keeps its state under one directory, as tools/appliance/state_names.h lists it.
//
// Management requests are answered by MiService's dispatch table; each group of messages
// registers its handlers in a register_*_handlers function (see mi_service.h).
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/appliance/appliance_services.h"
#include "tools/appliance/bounded_log.h"
#include "tools/appliance/config.h"
#include "tools/appliance/dm_service.h"
#include "tools/appliance/file_store.h"
#include "tools/appliance/mi_service.h"
#include "tools/appliance/share_tree.h"
#include "tools/appliance/state_names.h"
#include "tools/appliance/store_service.h"

namespace appliance {

class ReplicaAdoptionService;

// An MI_SET_ATTR body as it was received; the path of a target by path is in `path`
// (body.target.u.path is null).
struct ReceivedSetAttr {
    mi_set_attr_req body{};
    std::string path;
};

class Appliance final : public ApplianceServices {
public:
    // Creates the state directory (and the share's) when missing. Throws std::runtime_error.
    Appliance(const std::string &directory, const Config &config);
    ~Appliance();
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    // Serves the management interface on <address>:10002, the data mover when dm_port is
    // set and the store when store is set, until stop() or destruction, each with the
    // connection slots the process's open-file limit leaves it (tools/appliance/open_files.h;
    // the numbers go to appliance.log). Throws std::runtime_error when a service cannot start
    // (the others are stopped again). False when the process was told to terminate before the
    // start's last step, starting the management and data-mover services: they are not started
    // then (the store stops by itself). True once they serve, whatever came after.
    bool start(const std::string &address);
    // Stops every service at once: store clients still connected lose their connection. Logs
    // the blocklets restores sent expanded, by why (lib_trelmoor_c/transact_wire.h).
    void stop();

    MiService &mi() { return *mi_; }
    DmService &dm() { return *dm_; }
    StoreService &store() override { return *store_; }
    ShareTree &tree() override { return *tree_; }
    FileStore &files() override { return *files_; }
    const Config &config() const override { return config_; }
    const std::string &directory() const override { return directory_; }
    std::string share_directory() const override {
        return directory_ + "/" + kSharesDirectoryName + "/" + config_.share;
    }
    // The store server's ServerDir, its working directory while it serves.
    std::string server_directory() const { return directory_ + "/" + kServerDirectoryName; }

    // Why the served store cannot serve: its pool's refusal of the open at start
    // (StoreService::open_pool); empty when it opened or no store is served.
    const std::string &store_problem() const { return store_problem_; }
    // Why the served store serves only reads and deletes for now (StoreService::open_pool);
    // empty when it serves everything, or nothing.
    const std::string &store_limited() const { return store_limited_; }
    // Why no backup fits beside the served pool on its disk, with the numbers (a start that makes
    // the pool refuses then; a later one serves and says this); empty when one fits.
    const std::string &store_short_of_room() const { return store_short_of_room_; }

    std::vector<ClientIdentity> identified_clients() const;
    // The last MI_SET_ATTR body received, if any.
    bool last_set_attr(ReceivedSetAttr &out) const;

    // For the services.
    void record_identity(const ClientIdentity &identity) override;
    void record_set_attr(const mi_set_attr_req &body) override;
    void log_request(const RequestRecord &record) override;
    void log_dm_request(const DmRequestRecord &record) override;
    void log_text(const std::string &text) override;

private:
    void log_wire_counts();
    void append(BoundedLog &file, const std::string &line);
    void settle_references();
    void weigh_disk_room();

    std::string directory_;
    Config config_;
    mutable std::mutex mutex_;
    uint64_t log_bound_ = 0;   // each log's, for the disk (pool_room.h)
    uint64_t logged_ = 0;      // bytes the logs took since the reserve last weighed them
    std::unique_ptr<BoundedLog> log_file_;
    std::unique_ptr<BoundedLog> requests_file_;
    std::unique_ptr<BoundedLog> clients_file_;
    std::unique_ptr<BoundedLog> dm_requests_file_;
    std::vector<ClientIdentity> clients_;
    bool set_attr_received_ = false;
    std::string store_problem_;
    std::string store_limited_;
    std::string store_short_of_room_;
    ReceivedSetAttr last_set_attr_;
    std::unique_ptr<ShareTree> tree_;
    std::unique_ptr<FileStore> files_;
    std::unique_ptr<MiService> mi_;
    std::unique_ptr<DmService> dm_;
    std::unique_ptr<StoreService> store_;
    std::unique_ptr<ReplicaAdoptionService> replica_;
};

}  // namespace appliance
