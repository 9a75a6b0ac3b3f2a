// tests/support/running_appliance.cpp: an in-process test appliance.
#include "tests/support/running_appliance.h"

#include <algorithm>
#include <filesystem>

#include "dm/inc/dm.h"
#include "tools/appliance/config.h"

namespace fs = std::filesystem;

namespace kestran::test {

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

RunningAppliance::RunningAppliance(
    size_t count, const std::function<appliance::Config(const std::vector<std::string> &)> &make_config) {
    for (size_t i = 1; i < count; ++i) extra_.push_back(std::make_unique<LoopbackAddress>());
    appliance::Config config = make_config(addresses());
    config.extra_addresses.clear();
    for (const auto &extra : extra_) config.extra_addresses.push_back(extra->address());
    start(config);
}

void RunningAppliance::start(appliance::Config config) {
    const int on = 1;
    dm_set_sockopt(DM_SOCKOPT_NODELAY, &on, sizeof on);
    app_ = std::make_unique<appliance::Appliance>(dir_.path(), config);
    app_->start(address_.address());
}

std::vector<std::string> RunningAppliance::addresses() const {
    std::vector<std::string> all{address_.address()};
    for (const auto &extra : extra_) all.push_back(extra->address());
    return all;
}

RunningAppliance::~RunningAppliance() { app_.reset(); }

void RunningAppliance::add_fault(const std::string &text) { app_->mi().add_fault(appliance::parse_fault(text)); }

std::string RunningAppliance::host_path(const std::string &share_path) const {
    std::string relative = share_path;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    return app_->share_directory() + "/" + relative;
}

void RunningAppliance::place_file(const std::string &share_path, const std::string &contents) {
    std::string path = host_path(share_path);
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, contents);
}

void RunningAppliance::place_directory(const std::string &share_path) {
    fs::create_directories(host_path(share_path));
}

bool RunningAppliance::exists(const std::string &share_path) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(host_path(share_path), ec));
}

std::vector<std::string> RunningAppliance::files() const {
    std::vector<std::string> out;
    const std::string root = app_->share_directory();
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out.push_back("/" + fs::relative(entry.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> RunningAppliance::names_in(const std::string &share_path) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(host_path(share_path), error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> RunningAppliance::request_names() const {
    std::vector<std::string> names;
    for (const auto &r : app_->mi().requests()) names.push_back(r.name);
    return names;
}

size_t RunningAppliance::count(const std::string &name) const {
    auto names = request_names();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

std::string RunningAppliance::plugin_config(const std::string &debug_level, const std::string &more) const {
    return "REMOTE=" + address() + ":" + kShare + "\nUSERNAME=" + kUser + "\nPASSWORD=" + kPassword +
           "\nTCP_NODELAY=1\nDEBUG_LEVEL=" + debug_level + "\n" + more;
}

}  // namespace kestran::test
