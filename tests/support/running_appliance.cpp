// tests/support/running_appliance.cpp: an in-process test appliance.
#include "tests/support/running_appliance.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "dm/inc/dm.h"
#include "tools/appliance/config.h"

namespace fs = std::filesystem;

namespace kestran::test {

namespace {

// How long a child appliance may take to say it is ready: a sanitized one opens and recovers
// its pool first, which on a busy machine takes far longer than its usual second or two.
constexpr int kStartDeadlineMs = 180000;

// Both bounds of the distribution are included, hence size() - 1. The alphabet must not be empty:
// 0 - 1 would wrap to the largest size_t and index far outside it. The characters come from
// std::random_device, so a run cannot be repeated from a seed.
std::string random_text(size_t length, const std::string &alphabet) {
    std::random_device source;
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (size_t i = 0; i < length; ++i) text += alphabet[pick(source)];
    return text;
}

// Made up for each appliance, so that no store password is written down; the SHA-AES one
// holds characters the store's configuration syntax gives a meaning to.
std::string new_sha_aes_password() {
    // Six plain characters and then two from the special set: every password made here has
    // characters that need care in configuration syntax, rather than only by chance.
    return random_text(6, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") +
           random_text(2, ":,$-");
}
// In the form the store is handed, so that a test's own store client can use it as it is.
std::string new_sha256_aes256_password() { return random_text(32, "0123456789ABCDEF"); }

}  // namespace

appliance::Config RunningAppliance::default_config() {
    appliance::Config config;
    config.share = kShare;
    config.user = kUser;
    config.password = kPassword;
    return config;
}

appliance::Config RunningAppliance::without_client_identification() {
    appliance::Config config = default_config();
    config.mi_protocol = 8;
    return config;
}

RunningAppliance::RunningAppliance(const appliance::Config &config) { start(config); }

// open_files_ has to be set before the body runs, since start_child() passes it to the child.
RunningAppliance::RunningAppliance(InChild, const std::vector<std::string> &settings, unsigned open_files)
    : open_files_(open_files) {
    start_child(settings);
}

RunningAppliance::RunningAppliance(InChildSameMachine, const std::vector<std::string> &settings)
    : address_(LoopbackAddress::same_machine) {
    start_child(settings);
}

// dir_ is declared before disk_, so its path exists when the small filesystem is made over it. The
// child starts in the body, after both, and so finds the filesystem in place.
RunningAppliance::RunningAppliance(InChild, OnSmallDisk disk, const std::vector<std::string> &settings)
    : disk_(std::make_unique<SmallFilesystem>(dir_.path(), disk.bytes)) {
    start_child(settings);
}

SmallFilesystem &RunningAppliance::disk() {
    if (!disk_) throw std::logic_error("the appliance's directory is on no filesystem of its own");
    return *disk_;
}

// Puts the base settings first and the caller's after them, and keeps the generated passwords in
// members so that the accessors and plugin_config() report what the child was given.
void RunningAppliance::start_child(const std::vector<std::string> &settings) {
    share_ = kShare;
    store_password_sha_aes_ = new_sha_aes_password();
    store_password_sha256_aes256_ = new_sha256_aes256_password();
    std::vector<std::string> all = {std::string("share=") + kShare,
                                    std::string("user=") + kUser,
                                    std::string("password=") + kPassword,
                                    "store=1",
                                    "store_password_sha_aes=" + store_password_sha_aes_,
                                    "store_password_sha256_aes256=" + store_password_sha256_aes256_};
    for (const std::string &setting : settings) {
        // host_path() and files() build their paths from share_, so an overriding share has to be
        // followed here: "share=other" gives "other", and the last such setting wins.
        if (setting.rfind("share=", 0) == 0) share_ = setting.substr(6);
        all.push_back(setting);
    }
    // restart() reads a non-empty list as the sign of a child appliance. It holds at least the six
    // base settings, and reusing it keeps the passwords the same across restarts.
    child_settings_ = all;
    process_ = std::make_unique<appliance::ApplianceProcess>(KESTRAN_APPLIANCE_PROGRAM, address(), dir_.path(), all,
                                                             kStartDeadlineMs, nullptr, open_files_);
}

RunningAppliance::RunningAppliance(
    size_t count, const std::function<appliance::Config(const std::vector<std::string> &)> &make_config) {
    // Counts from 1 because address_ is the first address: a count of 3 makes two extras, while 0
    // and 1 both leave address_ alone.
    for (size_t i = 1; i < count; ++i) extra_.push_back(std::make_unique<LoopbackAddress>());
    appliance::Config config = make_config(addresses());
    config.extra_addresses.clear();
    for (const auto &extra : extra_) config.extra_addresses.push_back(extra->address());
    start(config);
}

// Takes the configuration by value, as it fills in missing store passwords before handing it on.
void RunningAppliance::start(appliance::Config config) {
    const int on = 1;
    dm_set_sockopt(DM_SOCKOPT_NODELAY, &on, sizeof on);
    share_ = config.share;
    store_password_sha_aes_ = config.store_password_sha_aes.empty() ? new_sha_aes_password()
                                                                     : config.store_password_sha_aes;
    store_password_sha256_aes256_ = config.store_password_sha256_aes256.empty()
                                        ? new_sha256_aes256_password()
                                        : config.store_password_sha256_aes256;
    config.store_password_sha_aes = store_password_sha_aes_;
    config.store_password_sha256_aes256 = store_password_sha256_aes256_;
    // Stored only after the passwords are filled in, so that restart() serves with the same ones a
    // test has already read.
    config_ = config;
    app_ = std::make_unique<appliance::Appliance>(dir_.path(), config_);
    app_->start(address_.address());
}

void RunningAppliance::restart(const std::vector<std::string> &environment, const std::function<void(pid_t)> &spawned,
                               const std::function<void()> &stopped) {
    if (!child_settings_.empty()) {
        // The old child is destroyed before the new one is made. A plain assignment would
        // construct the new one first, with both on the same address and directory.
        process_.reset();
        if (stopped) stopped();
        for (const std::string &entry : environment)
            if (entry.find('=') == std::string::npos) throw std::invalid_argument("not NAME=value: " + entry);
        // The child's own environment: this process's stays untouched for the threads that
        // start clients meanwhile.
        process_ = std::make_unique<appliance::ApplianceProcess>(KESTRAN_APPLIANCE_PROGRAM, address(), dir_.path(),
                                                                 child_settings_, kStartDeadlineMs, spawned,
                                                                 open_files_, environment);
        return;
    }
    // Checked before anything stops, so a refused call leaves the appliance running. `stopped` is
    // accepted here as well as for a child.
    if (!environment.empty() || spawned) throw std::logic_error("an environment is for a child appliance");
    // Emptied first for the same reason as the child: the assignment below would otherwise build
    // the second appliance while the first still exists.
    app_.reset();
    if (stopped) stopped();
    app_ = std::make_unique<appliance::Appliance>(dir_.path(), config_);
    app_->start(address_.address());
}

appliance::Appliance &RunningAppliance::app() {
    if (!app_) throw std::logic_error("the appliance runs in a child process");
    return *app_;
}

appliance::ApplianceProcess &RunningAppliance::process() {
    if (!process_) throw std::logic_error("the appliance runs in this process");
    return *process_;
}

// The order matches what make_config receives, with address_ at index 0.
std::vector<std::string> RunningAppliance::addresses() const {
    std::vector<std::string> all{address_.address()};
    for (const auto &extra : extra_) all.push_back(extra->address());
    return all;
}

// Whichever appliance there is goes first, while its directory, its small filesystem and its
// addresses still exist, whatever order the members are declared in.
RunningAppliance::~RunningAppliance() {
    app_.reset();
    process_.reset();
}

// Goes through app(), so it throws std::logic_error for a child appliance.
void RunningAppliance::add_fault(const std::string &text) { app().mi().add_fault(appliance::parse_fault(text)); }

// Leading slashes are dropped, so with share "db2" both "/a/b" and "a/b" end in "/shares/db2/a/b".
std::string RunningAppliance::host_path(const std::string &share_path) const {
    std::string relative = share_path;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    return dir_.path() + "/shares/" + share_ + "/" + relative;
}

void RunningAppliance::place_file(const std::string &share_path, const std::string &contents) {
    std::string path = host_path(share_path);
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, contents);
}

void RunningAppliance::place_directory(const std::string &share_path) {
    fs::create_directories(host_path(share_path));
}

// symlink_status does not follow a link, so a dangling one counts as existing. The error code
// keeps a failed lookup from throwing, and a missing path gives false.
bool RunningAppliance::exists(const std::string &share_path) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(host_path(share_path), ec));
}

// Directory iteration has no defined order, hence the sort. Directories are walked but not listed,
// and unlike names_in() this throws when the share's directory is missing.
std::vector<std::string> RunningAppliance::files() const {
    std::vector<std::string> out;
    const std::string root = dir_.path() + "/shares/" + share_;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out.push_back("/" + fs::relative(entry.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> RunningAppliance::names_in(const std::string &share_path) const {
    std::vector<std::string> names;
    std::error_code error;
    // With an error code, a directory that cannot be opened gives an end iterator, so the loop is
    // skipped and the result is empty. Subdirectories are listed along with files.
    for (const auto &entry : fs::directory_iterator(host_path(share_path), error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> RunningAppliance::request_names() const {
    std::vector<std::string> names;
    // Tests app_ directly because app() is not const.
    if (!app_) throw std::logic_error("the appliance runs in a child process");
    for (const auto &r : app_->mi().requests()) names.push_back(r.name);
    return names;
}

// Counts exact matches in a fresh copy of the names, so a later call can give a larger number.
size_t RunningAppliance::count(const std::string &name) const {
    auto names = request_names();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// Names the first address only, not the extras. `more` is appended as it is after the last
// newline, so several lines need their own separators, as in "A=1\nB=2\n".
std::string RunningAppliance::plugin_config(const std::string &debug_level, const std::string &more) const {
    return "REMOTE=" + address() + ":" + kShare + "\nUSERNAME=" + kUser + "\nPASSWORD=" + kPassword +
           "\nSTORE_PASSWORD_SHA_AES=" + store_password_sha_aes_ +
           "\nSTORE_PASSWORD_SHA256_AES256=" + store_password_sha256_aes256_ + "\nTCP_NODELAY=1\nDEBUG_LEVEL=" +
           debug_level + "\n" + more;
}

}  // namespace kestran::test
