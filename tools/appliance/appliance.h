// tools/appliance/appliance.h: the test appliance - a stand-in for the backup appliance on
// a loopback address, for tests, the demo and benchmarks. Never linked into the plug-in.
//
// It keeps its state under one directory (each log there is bounded: tools/appliance/bounded_log.h):
//   appliance.conf   the configuration, unless another file is named (tools/appliance/config.h)
//   appliance.log    its own messages (never a password)
//   requests.log     one line per management request: "<n> conn=<c> <message> status=<s> <outcome>[ tls]"
//   clients.log      one line per client identification: "<description>\t<host>\t<share>"
//   shares/<share>/  the storage unit's tree (made, listed and emptied by the directory
//                    handlers; tests may place files in it directly)
//   files/           each written file's held BLOB tags and extents (and, while it is written
//                    again, those of its last committed copy), and in files/released/ those of
//                    removed files whose references are being given back, and references in
//                    doubt until the next start settles them (file_store.h)
//   dm/              the data-mover service's files, when it is served (dm_service.h)
//   store.conf       the store server's configuration, when the store is served (store_service.h)
//   store.log        the store server's log
//   pool/            the store's root
//   index_relink.pending
//                    present while the pool's blocklet index is to be relinked after an
//                    unclean stop (store_service.h)
//   store_files/     the store's file area (FileWriteRoot): files other stores write here, the
//                    files same-machine clients have the store read or write, replica.manifest
//   server/          the store server's working directory (ServerDir), with the replica
//                    adoption socket replica.sock (tools/appliance/replicate.h)
//   dm_requests.log  one line per data-mover request:
//                    "<n> conn=<c> cmd=<cmd> fh=<fh> id=<id> off=<off> len=<len> status=<s> <outcome>[ name=<name>][ tls]"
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
    std::string share_directory() const override { return directory_ + "/shares/" + config_.share; }
    // The store server's ServerDir, its working directory while it serves.
    std::string server_directory() const { return directory_ + "/server"; }

    // Why the served store cannot serve: its pool's refusal of the open at start
    // (StoreService::open_pool); empty when it opened or no store is served.
    const std::string &store_problem() const { return store_problem_; }
    // Why the served store serves only reads and deletes for now (StoreService::open_pool);
    // empty when it serves everything, or nothing.
    const std::string &store_limited() const { return store_limited_; }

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

    std::string directory_;
    Config config_;
    mutable std::mutex mutex_;
    std::unique_ptr<BoundedLog> log_file_;
    std::unique_ptr<BoundedLog> requests_file_;
    std::unique_ptr<BoundedLog> clients_file_;
    std::unique_ptr<BoundedLog> dm_requests_file_;
    std::vector<ClientIdentity> clients_;
    bool set_attr_received_ = false;
    std::string store_problem_;
    std::string store_limited_;
    ReceivedSetAttr last_set_attr_;
    std::unique_ptr<ShareTree> tree_;
    std::unique_ptr<FileStore> files_;
    std::unique_ptr<MiService> mi_;
    std::unique_ptr<DmService> dm_;
    std::unique_ptr<StoreService> store_;
    std::unique_ptr<ReplicaAdoptionService> replica_;
};

}  // namespace appliance
