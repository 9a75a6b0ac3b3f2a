// tests/support/running_appliance.h: a test appliance served from this test process on a
// loopback address of its own, with its state in a temporary directory, and helpers to
// place files in its share and to read back which requests it answered. Clients in this
// process or in child processes (db2vtool, a dlopen'ed plug-in) reach it at address().
//
// It turns TCP_NODELAY on for every transport socket of this process, so that a request
// does not wait for the peer's delayed acknowledgement; the plug-in gets the same through
// its configuration (plugin_config()).
//
// The store: each appliance has store passwords of its own, made up when it is created
// (store_password_sha_aes(), store_password_sha256_aes256(); plugin_config() names them).
// An appliance in this process serves the store when its configuration says store = 1; the
// test must then have started the store libraries (appliance::start_store_libraries) and
// must not call the store client API. A test that calls the API runs the appliance as a
// child process (RunningAppliance::in_child), which always serves the store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/process.h"

namespace kestran::test {

class RunningAppliance {
public:
    static constexpr const char *kShare = "db2";
    static constexpr const char *kUser = "db2inst1";
    static constexpr const char *kPassword = "appliance password";

    static appliance::Config default_config();
    // The default with MI protocol 8, at which the management session skips the client
    // identification: for clients in another process (db2vtool, a dlopen'ed plug-in), whose
    // host name source a test cannot inject, so that they do not depend on how this host
    // resolves its own name.
    static appliance::Config without_client_identification();

    explicit RunningAppliance(const appliance::Config &config = default_config());
    // An appliance serving on `count` loopback addresses of its own: address() and count - 1
    // extra addresses. The configuration is made once the addresses are known, so that it
    // can name them (server_addresses); its extra_addresses are set here.
    RunningAppliance(size_t count,
                     const std::function<appliance::Config(const std::vector<std::string> &)> &make_config);
    // kestran-appliance as a child process on this object's address, with the default
    // configuration's share, user and password, the store served, and `settings` ("key=value")
    // over them. Returns once the child serves (port 1062 accepts). The request log helpers
    // and app() are for an appliance in this process only. `open_files`, when not 0, is the
    // child's limit of open files, soft and hard (as `ulimit -n` sets it), at every start.
    struct InChild {};
    static constexpr InChild in_child{};
    explicit RunningAppliance(InChild, const std::vector<std::string> &settings = {}, unsigned open_files = 0);
    // The same child on this machine's own loopback address (LoopbackAddress::same_machine),
    // where the store server sees a client of this host come from its own address: for what
    // it does only for a client on its machine. Waits while another test holds the address;
    // the test carries the CTest resource lock LoopbackAddress::kSameMachineLock.
    struct InChildSameMachine {};
    static constexpr InChildSameMachine in_child_same_machine{};
    explicit RunningAppliance(InChildSameMachine, const std::vector<std::string> &settings = {});
    // The child with its whole directory (its pool, its files' maps, its logs) on a filesystem of
    // `bytes` bytes of its own (tests/support/small_filesystem.h), mounted before the first
    // start and kept across restarts: for what a full disk does to the appliance. Only the
    // thread that makes this object, and what it starts, sees that filesystem: restart the
    // appliance from that thread.
    struct OnSmallDisk {
        uint64_t bytes;
    };
    RunningAppliance(InChild, OnSmallDisk disk, const std::vector<std::string> &settings = {});
    ~RunningAppliance();
    RunningAppliance(const RunningAppliance &) = delete;
    RunningAppliance &operator=(const RunningAppliance &) = delete;

    // Stops the appliance (in this process or the child) and starts it again on the same
    // address, directory and configuration; returns once it serves again. A child that has
    // ended already (killed, or dead by itself) is only started; `environment` ("NAME=value",
    // a child only) is the child's on top of this process's (which stays as it is), e.g. a preloaded
    // library and what arms it; `spawned` (a child only) is called with the child's process id
    // once it runs, before it serves; `stopped` is called once the appliance has stopped, before
    // it starts again (to change what its directory holds). Throws as the constructors do.
    void restart(const std::vector<std::string> &environment = {}, const std::function<void(pid_t)> &spawned = {},
                 const std::function<void()> &stopped = {});

    const std::string &address() const { return address_.address(); }
    // address() first, then the extra addresses.
    std::vector<std::string> addresses() const;
    appliance::Appliance &app();
    // The child process (in_child only).
    appliance::ApplianceProcess &process();
    const std::string &directory() const { return dir_.path(); }
    // The filesystem of an appliance made OnSmallDisk.
    SmallFilesystem &disk();
    void add_fault(const std::string &text);

    // 8 bytes for SHA-AES and SHA-None; for SHA256-AES256, 32 upper-case hexadecimal digits
    // unless the configuration gave others.
    const std::string &store_password_sha_aes() const { return store_password_sha_aes_; }
    const std::string &store_password_sha256_aes256() const { return store_password_sha256_aes256_; }

    // The host path of a path in the share ("/db2-0-0-3/..." or "db2-0-0-3/...").
    std::string host_path(const std::string &share_path) const;
    // Creates a file (and every directory above it) or a directory in the share.
    void place_file(const std::string &share_path, const std::string &contents = "");
    void place_directory(const std::string &share_path);
    bool exists(const std::string &share_path) const;
    // Share paths of every regular file, sorted ("/db2-0-0-3/...").
    std::vector<std::string> files() const;
    // The names in a directory of the share, sorted; none when it does not exist.
    std::vector<std::string> names_in(const std::string &share_path) const;

    // Names of the requests answered so far ("MI_READDIR"), in order, and how many of one.
    std::vector<std::string> request_names() const;
    size_t count(const std::string &name) const;
    size_t connections() const { return app_->mi().connections_accepted(); }
    // Management connections that have negotiated and are not closed yet, on every address.
    size_t open_connections() const { return app_->mi().open_connections(); }

    // A plug-in configuration for this appliance: REMOTE, USERNAME, PASSWORD, the two store
    // passwords, TCP_NODELAY=1, DEBUG_LEVEL and any further lines.
    std::string plugin_config(const std::string &debug_level = "TRACE",
                              const std::string &more = "") const;

private:
    void start(appliance::Config config);
    void start_child(const std::vector<std::string> &settings);

    appliance::Config config_;                 // in this process: what it was started with
    std::vector<std::string> child_settings_;  // in a child: its --set lines
    unsigned open_files_ = 0;                  // in a child: its limit of open files (0: this process's)

    LoopbackAddress address_;
    std::vector<std::unique_ptr<LoopbackAddress>> extra_;
    TempDir dir_{"kestran-appliance"};
    std::unique_ptr<SmallFilesystem> disk_;   // over dir_, when made OnSmallDisk
    std::string share_;
    std::string store_password_sha_aes_;
    std::string store_password_sha256_aes256_;
    std::unique_ptr<appliance::Appliance> app_;
    std::unique_ptr<appliance::ApplianceProcess> process_;
};

}  // namespace kestran::test
