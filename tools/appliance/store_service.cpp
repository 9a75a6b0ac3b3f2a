// tools/appliance/store_service.cpp: the store served by the appliance.
#include "tools/appliance/store_service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_library.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_server.h"
#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/diagnost.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/trellib.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/usebanks.h"
#include "libfilter/zeda_filter.h"
#include "dunmere/pool/dun_pool.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/pool_room.h"
#include "tools/appliance/state_names.h"

namespace appliance {

namespace {

bool g_libraries_started = false;
std::string g_program_name;

// The service whose server runs in this process: the local-pool hook and the master's
// periodic call have no context of their own. One at a time.
std::mutex g_current_mutex;
StoreService *g_current = nullptr;

std::string error_text(errstack_t *error) {
    std::string text = es_text(error, ES_LAYOUT_ONE_LINE);
    es_destroy(error);
    return text;
}

std::string hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The key form of a password entry: the prefix and the password's twice-iterated digest.
std::string key_form(const char *prefix, void (*digest)(const void *, uint64_t, uint64_t, uint8_t *), size_t width,
                     const std::string &password) {
    uint8_t key[32];
    digest(password.data(), password.size(), 2, key);
    std::string text = prefix + hex(key, width);
    explicit_bzero(key, sizeof key);
    return text;
}

std::string sha_key(const std::string &password) { return key_form("SHA-", cryptmisc_iterated_sha1, 20, password); }

// The SHA256-AES256 key is derived from the upper-case form of its digits, which the plug-in
// sends whatever case its configuration gives.
std::string sha256_key(const std::string &password) {
    std::string form = sha256_store_key_form(password);
    std::string key = key_form("SHA256-", cryptmisc_iterated_sha256, 32, form);
    explicit_bzero(form.data(), form.size());
    return key;
}

// A value as the configuration reader reads it back: values end at the line, lose trailing
// blanks and expand "$" macros ("$$" is one dollar sign).
std::string config_value(const std::string &what, const std::string &text) {
    if (text.empty() || text.find_first_of("\r\n") != std::string::npos || text.back() == ' ' ||
        text.back() == '\t') {
        throw std::runtime_error("the store cannot use " + what + " '" + text + "'");
    }
    std::string value;
    for (char c : text) {
        value += c;
        if (c == '$') value += '$';
    }
    return value;
}

// A path inside a security entry: entries lose their blanks and split at commas and colons.
std::string security_path(const std::string &path) {
    if (path.find_first_of(" \t,:") != std::string::npos)
        throw std::runtime_error("the store cannot name the TLS file '" + path + "' in its configuration");
    return config_value("the TLS file", path);
}

std::string directory_value(const std::string &what, std::string path) {
    if (path.empty() || path.front() != '/') throw std::runtime_error(what + " must be an absolute path: " + path);
    if (path.back() != '/') path += '/';
    return config_value(what, path);
}

void store_make_directory(const std::string &path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

// Whether `path` is a regular file readable by its owner only that holds exactly `text`.
bool private_file_holds(const std::string &path, const std::string &text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
                static_cast<uint64_t>(st.st_size) == text.size();
    std::string held(same ? text.size() : 0, '\0');
    for (size_t done = 0; same && done < held.size();) {
        const ssize_t n = ::read(fd, held.data() + done, held.size() - done);
        if (n < 0 && errno == EINTR) continue;
        same = n > 0;
        if (same) done += static_cast<size_t>(n);
    }
    ::close(fd);
    return same && held == text;
}

// Writes the file whole, readable by its owner only, whatever was there before. A file that
// already holds the text is left as it is: a start on a full disk writes nothing here.
void write_private_file(const std::string &path, const std::string &text) {
    if (private_file_holds(path, text)) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    bool written = ::fchmod(fd, 0600) == 0;
    for (size_t done = 0; written && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<size_t>(n);
    }
    const int saved = errno;
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write " + path + ": " + std::strerror(saved));
}

// The real pools behind the local-pool hook (the store opens "<dir>/pool/"); the service
// counts the opens.
dun_local_pool_ops_t g_pool_ops{};

errstack_t *store_pool_open(void *context, const char *path, uint32_t mode, log_t *log, dun_settings_t *settings,
                            rope_t *root_dir, dun_dunmere_t **pool) {
    const std::string root = std::string(path) + (*path != '\0' && path[std::strlen(path) - 1] == '/' ? "" : "/");
    // The relink an unclean stop calls for is due before the open, which closes the pool again
    // (taking its lock file, the sign of the unclean stop) when its recovery fails or is cancelled.
    if (dun_pool_left_open(root.c_str())) {
        std::lock_guard<std::mutex> guard(g_current_mutex);
        if (g_current != nullptr) g_current->mark_relink_due();
    }
    if (errstack_t *error = g_pool_ops.open(context, path, mode, log, settings, root_dir, pool)) return error;
    std::lock_guard<std::mutex> guard(g_current_mutex);
    if (g_current != nullptr) g_current->on_pool_open();
    return nullptr;
}

// The appliance's own defaults for its pool: a fast cluster scrub at the first open and daily
// after, so that damaged stored data is found, and sent again by the next backup that holds
// it, before new backups lean on it. An administrator changes them as any pool setting.
const std::pair<std::string, std::string> kStorePoolDefaults[] = {{"ScrubTypes", "1"}, {"ScrubInterval", "86400"}};

// The pool's creation settings: the defaults with the appliance's, then the configuration's
// store_pool_setting lines.
dun_settings_t *store_pool_settings(const Config &config) {
    dun_settings_t *settings = dun_settings_create();
    std::vector<std::pair<std::string, std::string>> lines(std::begin(kStorePoolDefaults), std::end(kStorePoolDefaults));
    lines.insert(lines.end(), config.store_pool_settings.begin(), config.store_pool_settings.end());
    for (const auto &[name, value] : lines) {
        const auto id = static_cast<uint64_t>(dun_settings_find_id(name.c_str()));
        errstack_t *error = nullptr;
        if (dun_settings_is_integer(id)) {
            char *end = nullptr;
            errno = 0;
            const long long number = std::strtoll(value.c_str(), &end, 0);
            if (errno != 0 || end == value.c_str() || *end != '\0') {
                error = es_create(DUN_ERROR_SETTING, "The value \"%s\" of %s is no number.", value.c_str(), name.c_str());
            } else {
                dun_settings_set_integer(settings, id, number);
            }
        } else {
            error = dun_settings_set_string(settings, id, value.c_str());
        }
        if (error != nullptr) {
            dun_settings_destroy(settings);
            throw std::runtime_error("store_pool_setting " + name + ": " + error_text(error));
        }
    }
    return settings;
}

// Makes "<dir>/pool/" a pool with the configured creation settings, and the cluster header
// log's settings for the disk, unless it is one already (an empty directory there is replaced);
// a pool there already takes the log's settings the configuration names. Whether it made the
// pool, and what appliance.log says (nothing when nothing changed).
struct PoolPrepared {
    bool made = false;
    std::string said;
};
PoolPrepared store_pool_prepare(const std::string &directory, const Config &config) {
    const std::string root = directory + "/" + kPoolDirectoryName + "/";
    errstack_t *none = dun_dunmere_check_directory(root.c_str());
    if (none == nullptr) return {false, apply_configured_header_log_settings(root, config.store_pool_settings)};
    es_destroy(none);
    ::rmdir((directory + "/" + kPoolDirectoryName).c_str());
    const uint64_t disk = disk_size_of(directory);
    if (disk == 0) throw std::runtime_error("cannot tell the size of the disk of " + directory);
    dun_settings_t *settings = store_pool_settings(config);
    const std::string said = choose_header_log_settings(settings, disk, config.store_pool_settings);
    errstack_t *error = dun_pool_create(root.c_str(), settings, nullptr);
    dun_settings_destroy(settings);
    if (error != nullptr) throw std::runtime_error("cannot create the pool " + root + ": " + error_text(error));
    return {true, said};
}

void started_callback(void *context, trm_server_t *master) { static_cast<StoreService *>(context)->on_started(master); }

// The master calls its periodic function first once it listens.
void periodic_callback(trm_server_t *, uint64_t) {
    std::lock_guard<std::mutex> guard(g_current_mutex);
    if (g_current != nullptr) g_current->on_listening();
}

}  // namespace

void start_store_libraries(const char *program_name) {
    if (g_libraries_started) throw std::runtime_error("the store libraries are already started");
    g_program_name = program_name;
    trm_program_info_t program;
    dun_param_fill(&program);
    program.program_name = g_program_name.c_str();
    program.syslog_identifier = g_program_name.c_str();
    trm_program_set(&program);
    ms_ignore_sigpipe();
    if (!trellib_initialise()) throw std::runtime_error("the foundation library did not start");
    usebanks_set_memory_limit(USEBANKS_UNLIMITED);
    if (!usebanks_set_reserve_size(0x10000)) {
        trellib_finalise();
        throw std::runtime_error("the foundation library could not set its reserve memory");
    }
    dun_register_object_types();
    // The store server stores with the data filters, as its clients do.
    dun_filter_set_library(zeda_filter_register_all);
    if (errstack_t *error = dun_library_initialise()) {
        trellib_finalise();
        throw std::runtime_error("the store library did not start: " + error_text(error));
    }
    g_libraries_started = true;
}

void stop_store_libraries() {
    if (!g_libraries_started) return;
    g_libraries_started = false;
    dun_library_finalise();
    trellib_finalise();
}

bool store_libraries_started() { return g_libraries_started; }

std::string store_server_configuration(const Config &config, const std::string &directory,
                                       const std::string &address) {
    if (config.store_password_sha_aes.empty() || config.store_password_sha256_aes256.empty())
        throw std::runtime_error("the store needs store_password_sha_aes and store_password_sha256_aes256");
    const std::string dir = directory_value("the appliance directory", directory);
    std::string encrypting = "SHA-AES:" + sha_key(config.store_password_sha_aes) +
                             ", SHA256-AES256:" + sha256_key(config.store_password_sha256_aes256);
    if (!config.tls_dir.empty()) {
        // The server works in its own directory: a relative name is made absolute first.
        char cwd[4096];
        const std::string tls =
            (config.tls_dir.front() == '/' || ::getcwd(cwd, sizeof cwd) == nullptr ? std::string()
                                                                                 : std::string(cwd) + "/") +
            config.tls_dir + "/";
        encrypting += ", TLS-SHA256-AES256:" + security_path(tls + "cacert.pem") + ":" +
                      security_path(tls + "cert.pem") + ":" + security_path(tls + "key.pem");
        if (::access((tls + "crl.pem").c_str(), F_OK) == 0) encrypting += ":" + security_path(tls + "crl.pem");
    }
    const std::string clear = "SHA-None:" + sha_key(config.store_password_sha_aes);

    std::string text =
        "=====(BeginDunmereServerConfigV1)=====\n"
        "-----(BeginMasterServer)-----\n"
        "Arguments None\n"
        "ListenIP " + config_value("the address", address) + "\n"
        "ServerIP *\n"
        "ClientIP *\n"
        "Port 1062\n"
        "MaxClients " + std::to_string(config.store_max_clients) + "\n"
        "MemoryLimit None\n"
        "ServerDir " + dir + kServerDirectoryName + "/\n"
        "LogFile " + dir + kStoreLogName + "\n"
        "PIDFile None\n"
        "User *\n"
        "Group *\n"
        "TimeoutMillisecs 30000\n"
        "HardTerminationTimeout 10\n"
        "NeedsSuper No\n"
        "AdminEmail root@localhost\n"
        "-----(EndMasterServer)-----\n"
        "-----(BeginDefaultSettings)-----\n"
        "Enabled Yes\n"
        "Domain None\n"
        "DomainAlias None\n"
        "ServerIP *\n"
        "ClientIP *\n"
        "Security " + encrypting + "\n"
        "Compression " + config.store_link_compression + "\n"
        "DUNRootDir " + dir + kPoolDirectoryName + "/\n"
        "User *\n"
        "Group *\n"
        "TimeoutMillisecs 30000\n"
        "AdminEmail root@localhost\n"
        "FileWriteRoot " + dir + kStoreFilesDirectoryName + "/\n"
        "-----(EndDefaultSettings)-----\n";
    for (const char *id : {"hybrid-dedupe", "ost"}) {
        text += std::string("-----(BeginVirtualServer)-----\nID ") + id + "\nDesc " + id +
                " store\n-----(EndVirtualServer)-----\n";
        text += std::string("-----(BeginVirtualServer)-----\nID ") + id + "-no-encrypt\nDesc " + id +
                " store without encryption\nSecurity " + clear + "\n-----(EndVirtualServer)-----\n";
    }
    text += "=====(EndDunmereServerConfigV1)=====\n";
    return text;
}

StoreService::StoreService(ApplianceServices &appliance, const Config &config)
    : appliance_(appliance), config_(config), directory_(appliance.directory()) {}

StoreService::~StoreService() { stop(); }

void StoreService::start(const std::string &address, uint32_t queued) {
    if (!g_libraries_started) throw std::runtime_error("the store libraries are not started in this process");
    {
        std::lock_guard<std::mutex> guard(g_current_mutex);
        if (g_current != nullptr) throw std::runtime_error("this process already serves a store");
        if (dun_local_pool_get_ops() != nullptr) throw std::runtime_error("this process already has a local pool");
        g_current = this;
    }
    try {
        const PoolPrepared prepared = store_pool_prepare(directory_, config_);
        made_pool_ = prepared.made;
        if (!prepared.said.empty()) appliance_.log("%s\n", prepared.said.c_str());
        store_make_directory(directory_ + "/" + kStoreFilesDirectoryName);
        store_make_directory(directory_ + "/" + kServerDirectoryName);
        const std::string path = directory_ + "/" + kStoreConfigName;
        write_private_file(path, store_server_configuration(config_, directory_, address));
        if (errstack_t *error = dun_config_load(path.c_str(), nullptr, &server_config_))
            throw std::runtime_error("the store configuration is refused: " + error_text(error));
    } catch (...) {
        std::lock_guard<std::mutex> guard(g_current_mutex);
        g_current = nullptr;
        throw;
    }
    dun_server_set_authentication_limit(config_.unauthenticated_limit);
    dun_pool_local_ops(&g_pool_ops);
    dun_local_pool_ops_t ops = g_pool_ops;
    ops.open = store_pool_open;
    dun_local_pool_set_ops(&ops);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_asked_ = false;
        relink_.reset();
        compaction_.reset();
        give_back_.reset();
        listening_ = false;
        done_ = false;
        closing_ = false;
        failure_.clear();
        queued_ = queued;
    }
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return listening_ || done_; });
    if (!listening_) {
        std::string failure = failure_;
        hold.unlock();
        finish();
        throw std::runtime_error("the store server did not start: " + failure);
    }
}

void StoreService::run() {
    os_t *console = os_create();
    dg_tuple_t *diagnostics = dg_create();
    errstack_t *error = dun_server_start(console, diagnostics, nullptr, server_config_, false, started_callback, this);
    std::string failure = error != nullptr ? error_text(error) : std::string();
    os_destroy(console);
    dg_destroy(diagnostics);
    std::lock_guard<std::mutex> guard(mutex_);
    failure_ = failure;
    done_ = true;
    changed_.notify_all();
}

// With no master the server has stopped and is about to close every store: what the appliance
// does on the pool ends first.
void StoreService::on_started(trm_server_t *master) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        master_ = master;
        if (master != nullptr) {
            // The store's log shares the disk with the pool, as the appliance's own logs do.
            log_set_file_limit(static_cast<dun_server_t *>(master->user_data)->log,
                               log_bound_for_disk(disk_size_of(directory_)));
            master->periodic = periodic_callback;
            master->queued_max = queued_;
            if (stop_asked_) server_request_stop(master, true);
            return;
        }
    }
    end_pool_sessions();
}

// The tasks end first, so that the refusal of a session they meet is always their stop.
void StoreService::end_pool_sessions() {
    stop_pool_tasks();
    std::unique_lock<std::mutex> hold(mutex_);
    closing_ = true;
    changed_.wait(hold, [this] { return sessions_ == 0; });
}

bool StoreService::stopping() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stop_asked_ || closing_ || done_ || ms_is_terminating();
}

void StoreService::on_listening() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!listening_) {
        listening_ = true;
        changed_.notify_all();
    }
}

void StoreService::on_pool_open() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++opens_;
    }
    relink_start_if_due();
    compaction_start();
    give_back_start();
}

int StoreService::pool_opens() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return opens_;
}

// The tasks stay stopped until the service starts again: a pool opened while the server stops
// starts none. All are cancelled before any is waited for.
void StoreService::stop_pool_tasks() {
    relink_.cancel();
    compaction_.cancel();
    give_back_.cancel();
    relink_.stop();
    compaction_.stop();
    give_back_.stop();
}

void StoreService::stop() {
    stop_pool_tasks();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_asked_ = true;
        if (master_ != nullptr) server_request_stop(master_, true);
    }
    finish();
}

void StoreService::wait() { finish(); }

// Joins the server thread and takes down what start set up.
void StoreService::finish() {
    if (!thread_.joinable()) return;
    thread_.join();
    dun_local_pool_set_ops(nullptr);
    dun_config_destroy(server_config_);
    server_config_ = nullptr;
    std::lock_guard<std::mutex> guard(g_current_mutex);
    g_current = nullptr;
}

}  // namespace appliance
