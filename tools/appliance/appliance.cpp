// tools/appliance/appliance.cpp: the appliance's state directory and its services.
#include "tools/appliance/appliance.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dunmere/lib/dun_disk_reserve.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/transact_wire.h"
#include "tools/appliance/open_files.h"
#include "tools/appliance/pool_room.h"
#include "tools/appliance/replicate.h"
#include "tools/appliance/state_names.h"
#include "tools/appliance/store_references.h"

namespace appliance {

namespace {

void appliance_make_directory(const std::string &path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(path + " is not a directory");
}

}  // namespace

Appliance::Appliance(const std::string &directory, const Config &config)
    : directory_(directory), config_(config) {
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
    appliance_make_directory(directory_);
    // A disk reserve of the appliance's own, beside its pool's: the maps of its files are written
    // again when a write is cut, undone or removed, and on a full disk those writes give room
    // back; the pool's metadata never takes their room.
    dun_disk_reserve_take((directory_ + "/").c_str(), nullptr, kApplianceDiskReserve);
    appliance_make_directory(directory_ + "/" + kSharesDirectoryName);
    appliance_make_directory(share_directory());
    // Bounded for the disk they share with the pool, their room held from the start.
    log_bound_ = log_bound_for_disk(disk_size_of(directory_));
    log_file_ = std::make_unique<BoundedLog>(directory_ + "/" + kApplianceLogName, log_bound_);
    requests_file_ = std::make_unique<BoundedLog>(directory_ + "/" + kRequestsLogName, log_bound_);
    clients_file_ = std::make_unique<BoundedLog>(directory_ + "/" + kClientsLogName, log_bound_);
    dm_requests_file_ = std::make_unique<BoundedLog>(directory_ + "/" + kDmRequestsLogName, log_bound_);
    hold_log_room(directory_, log_bound_);
    tree_ = std::make_unique<ShareTree>(share_directory(), config_.share);
    files_ = std::make_unique<FileStore>(share_directory(), directory_);
    files_->recover_removals();
    const FileStore::Unfinished unfinished = files_->finish_unfinished();
    for (const std::string &path : unfinished.removed)
        log("removed %s: a write or delete cut short left it unfinished\n", share_path(path).c_str());
    for (const std::string &path : unfinished.restored)
        log("restored %s to its last committed copy: writing it again was cut short\n", share_path(path).c_str());
    for (const std::string &path : unfinished.left)
        log("left %s as it is: the copy it kept while it was written again is unreadable\n", share_path(path).c_str());
    // What the start serves is on disk before it serves it: a change a kill cut before its sync
    // (a marker's removal, a map's) would otherwise come back at a later power cut, behind what
    // the readers since were told.
    for (const std::string &tree : {share_directory(), directory_ + "/" + kMapsDirectoryName}) {
        const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && ::syncfs(fd) != 0) log("cannot sync %s: %s\n", tree.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
    }
    // Listed and kept, so that nothing is lost that a repaired map could serve again; said now,
    // not first by the restore that needs the file.
    for (const FileStore::Unservable &file : files_->unservable_files())
        log("cannot serve %s: %s\n", share_path(file.host_path).c_str(), file.problem.c_str());
    mi_ = std::make_unique<MiService>(*this, config_);
    register_session_handlers(*mi_);
    register_directory_handlers(*mi_);
    register_file_handlers(*mi_);
    register_attribute_handlers(*mi_);
    register_server_handlers(*mi_);
    dm_ = std::make_unique<DmService>(*this, config_);
    store_ = std::make_unique<StoreService>(*this, config_);
}

Appliance::~Appliance() {
    stop();
    replica_.reset();
    store_.reset();
    dm_.reset();
    mi_.reset();
    dun_disk_reserve_forget((directory_ + "/").c_str());
}

bool Appliance::start(const std::string &address) {
    // The process's limit, raised as far as it may be, is shared out among the services before
    // any of them starts, so that none is set up for more connections than it can hold.
    const OpenFileLimit limit = raise_open_file_limit();
    const uint64_t in_use = open_descriptors();
    const size_t addresses = 1 + config_.extra_addresses.size();
    ConnectionSlots slots;
    try {
        slots = plan_connection_slots(config_, addresses, limit.now, in_use);
    } catch (const std::exception &e) {
        log("nothing served: %s\n", e.what());
        throw;
    }
    log("%s\n", describe_open_files(limit, in_use, slots, addresses).c_str());
    // The store first: what it is owed is settled before any client can hold or drop a tag.
    if (config_.store && !ms_is_terminating()) {
        try {
            store_->start(address, slots.store_queued);
        } catch (const std::exception &e) {
            log("store not served: %s\n", e.what());
            stop();
            throw;
        }
        log("store on 1062@%s%s\n", address.c_str(), config_.tls_dir.empty() ? "" : " (TLS offered)");
        // The pool opens at every start, recovering in the foreground, and its open starts the
        // index relink when one is due. A refusal is said before the appliance says it is ready,
        // not first by every restore.
        const auto opening = std::chrono::steady_clock::now();
        const std::string refused = store_->open_pool(&store_limited_);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
        if (refused.empty()) {
            log("the pool is open (%.2f s)\n", seconds);
            if (!store_limited_.empty()) log("store limited: %s\n", store_limited_.c_str());
            weigh_disk_room();
            settle_references();
            // A manifest that came while no adoption could answer it is adopted now.
            adopt_replica_manifest(*this);
        } else if (store_->stopping()) {
            log("the pool's open at start ended with the stop: %s\n", refused.c_str());
        } else {
            store_problem_ = refused;
            log("store unavailable: %s\n", store_problem_.c_str());
        }
        if (!ms_is_terminating()) {
            try {
                replica_ = std::make_unique<ReplicaAdoptionService>(*this);
                replica_->start(server_directory() + "/" + kReplicaSocketName);
            } catch (const std::exception &e) {
                replica_.reset();
                log("replica adoption not served: %s\n", e.what());
            }
        }
    }
    // A stop asked meanwhile (the pool's open is cut short by it) serves no client.
    if (ms_is_terminating()) {
        stop();
        return false;
    }
    try {
        mi_->start(address, slots.management);
        log("management service on 10002@%s%s\n", address.c_str(),
            config_.tls_dir.empty() ? "" : (config_.tls_required ? " (TLS required)" : " (TLS)"));
        if (config_.dm_port != 0) {
            dm_->start(address, slots.data_mover, slots.data_mover_waiting);
            log("data mover on %d@%s%s\n", config_.dm_port, address.c_str(),
                config_.dm_compress ? " (compression allowed)" : "");
        }
    } catch (...) {
        stop();
        throw;
    }
    return true;
}

// Whether a backup fits on the disk beside the pool and its reserves. A start that made the pool
// refuses to serve it (and takes it away again, so that the next start makes it anew and weighs
// the disk again); a later one serves what the pool holds and says why no backup fits.
void Appliance::weigh_disk_room() {
    const DiskRoom room = disk_room(directory_);
    if (room.fits()) return;
    const std::string numbers = describe_disk_room(directory_, room);
    if (store_->made_pool()) {
        log("store not served: the disk is too small for a pool: %s\n", numbers.c_str());
        stop();
        std::error_code ec;
        std::filesystem::remove_all(directory_ + "/" + kPoolDirectoryName, ec);
        throw std::runtime_error("the disk is too small for the store's pool: " + numbers);
    }
    switch (store_->holding()) {
    case StoreService::Holding::nothing:
        store_short_of_room_ = "the disk is too small for the pool, which holds nothing: " + numbers;
        break;
    case StoreService::Holding::compactable:
        store_short_of_room_ = "no backup fits until a compaction gives back what the pool's clusters take: " + numbers;
        break;
    case StoreService::Holding::backups:
        store_short_of_room_ = "no backup fits until room is made: " + numbers;
        break;
    }
    log("store short of room: %s\n", store_short_of_room_.c_str());
}

// The references a crash left in doubt, then those of the files whose removal a crash cut
// short and of those remove_unfinished took away.
void Appliance::settle_references() {
    const FileStore::Settled settled =
        files_->settle([this](const std::string &tag) { return count_references(*this, tag); },
                       waiting_reference_giver(*this));
    if (settled.tags != 0)
        log("references in doubt of %zu tags settled: %llu given back\n", settled.tags,
            static_cast<unsigned long long>(settled.given_back));
    if (!settled.problem.empty()) log("references in doubt left for a later start: %s\n", settled.problem.c_str());
    if (const size_t released = files_->release_removed(waiting_reference_giver(*this)))
        log("references of %zu removed files given back\n", released);
}

void Appliance::stop() {
    if (replica_) replica_->stop();
    if (store_) store_->stop();
    if (mi_) mi_->stop();
    if (dm_) dm_->stop();
    log_wire_counts();
}

// How many blocklets stored compressed restores sent other than as their stored blocks, by why,
// since the process started; nothing when none.
void Appliance::log_wire_counts() {
    static const struct {
        transact_wire_reason_t reason;
        const char *why;
    } kReasons[] = {{TRANSACT_WIRE_LINK_UNCOMPRESSED, "the link carries no LZJB blocks"},
                    {TRANSACT_WIRE_RANGE_CUT, "a read cut them"},
                    {TRANSACT_WIRE_OVER_PARCEL, "larger than a parcel"},
                    {TRANSACT_WIRE_HEADER_VERSION, "stored under another header"},
                    {TRANSACT_WIRE_NOT_RECUT, "not re-cut smaller"}};
    std::string counted;
    for (const auto &r : kReasons) {
        uint64_t bytes = 0;
        const uint64_t blocklets = transact_wire_counted(r.reason, &bytes);
        if (blocklets == 0) continue;
        char part[160];
        std::snprintf(part, sizeof part, "%s%llu blocklets (%llu bytes): %s", counted.empty() ? "" : "; ",
                      static_cast<unsigned long long>(blocklets), static_cast<unsigned long long>(bytes), r.why);
        counted += part;
    }
    if (!counted.empty()) log("restores sent stored blocklets expanded: %s\n", counted.c_str());
}

std::vector<ClientIdentity> Appliance::identified_clients() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return clients_;
}

void Appliance::record_identity(const ClientIdentity &identity) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        clients_.push_back(identity);
    }
    append(*clients_file_, identity.description + "\t" + identity.host + "\t" + identity.share + "\n");
}

bool Appliance::last_set_attr(ReceivedSetAttr &out) const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (set_attr_received_) out = last_set_attr_;
    return set_attr_received_;
}

void Appliance::record_set_attr(const mi_set_attr_req &body) {
    std::lock_guard<std::mutex> guard(mutex_);
    last_set_attr_.body = body;
    last_set_attr_.path.clear();
    if (!body.target.is_handle) {
        if (body.target.u.path != nullptr) last_set_attr_.path = body.target.u.path;
        last_set_attr_.body.target.u.path = nullptr;
    }
    set_attr_received_ = true;
}

void Appliance::log_request(const RequestRecord &r) {
    append(*requests_file_, std::to_string(r.sequence) + " conn=" + std::to_string(r.connection) +
                               " " + r.name + " status=" + std::to_string(r.status) + " " +
                               r.outcome + (r.tls ? " tls" : "") + "\n");
}

void Appliance::log_dm_request(const DmRequestRecord &r) {
    std::string line = std::to_string(r.sequence) + " conn=" + std::to_string(r.connection) + " cmd=" +
                       std::to_string(r.cmd) + " fh=" + std::to_string(r.fh) + " id=" + std::to_string(r.id) +
                       " off=" + std::to_string(r.off) + " len=" + std::to_string(r.length) +
                       " status=" + std::to_string(r.status) + " " + r.outcome;
    if (!r.name.empty()) line += " name=" + r.name;
    append(*dm_requests_file_, line + (r.tls ? " tls\n" : "\n"));
}

void Appliance::log_text(const std::string &text) { append(*log_file_, text); }

// Every 64 KiB the logs wrote, the appliance's reserve gives back what they took of their room
// (and takes back what a log moved aside gave up).
void Appliance::append(BoundedLog &file, const std::string &line) {
    bool weigh = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        file.append(line);
        logged_ += line.size();
        weigh = logged_ >= (64u << 10);
        if (weigh) logged_ = 0;
    }
    if (weigh) hold_log_room(directory_, log_bound_);
}

}  // namespace appliance
