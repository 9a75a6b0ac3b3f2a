// tests/app/db2vtool/appliance_fixture.h: db2vtool run as a program against a test
// appliance in the test process, through the shipped plug-in and the appliance's store
// server, or through the test plug-in (the shipped plug-in's objects with the store client
// double, for faults of the store). A test program that serves the store starts the store
// libraries for the whole program (StoreLibraries).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/db2vtool/subprocess.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/running_appliance.h"
#include "tests/support/tempdir.h"

#include "tools/appliance/map_file.h"
#include "tools/appliance/store_service.h"

#ifndef KESTRAN_ZDOUBLE_PLUGIN_PATH
#error "KESTRAN_ZDOUBLE_PLUGIN_PATH names the test plug-in"
#endif
#ifndef KESTRAN_PLUGIN_PATH
#error "KESTRAN_PLUGIN_PATH names the shipped plug-in"
#endif

namespace db2vtool::test {

// Where the plug-in keeps the objects of database SAMPLE, instance db2inst1 on dbhost.
inline constexpr const char *kNode = "/db2-0-0-3/dbhost/db2inst1/SAMPLE/SAMPLE/NODE0000";

// The foundation and store libraries, started once for a test program whose appliance serves
// the store: ::testing::AddGlobalTestEnvironment(new StoreLibraries("program")).
class StoreLibraries : public ::testing::Environment {
public:
    explicit StoreLibraries(const char *program) : program_(program) {}
    void SetUp() override { appliance::start_store_libraries(program_); }
    void TearDown() override { appliance::stop_store_libraries(); }

private:
    const char *program_;
};

// db2vtool's command line for database SAMPLE of instance db2inst1 on dbhost, with the plug-in
// `plugin` and its configuration file `config`, then `words`.
inline std::vector<std::string> vtool_command(const std::string &plugin, const std::string &config,
                                              const std::vector<std::string> &words) {
    std::vector<std::string> argv{DB2VTOOL_PROGRAM, "-l", plugin, "-c", config, "-s", "dbhost", "-i", "db2inst1",
                                  "-a", "SAMPLE"};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

// Moves every file whose share path begins with `from` to begin with `to` instead, maps and all,
// as if it had been stored under those names (paths without '%', short enough to name their maps
// themselves). The appliance is stopped meanwhile.
inline void move_in_share(const kestran::test::RunningAppliance &appliance, const std::string &from, const std::string &to) {
    const auto escaped = [](std::string path) {
        for (size_t at = 0; (at = path.find('/', at)) != std::string::npos;) path.replace(at, 1, "%2F");
        return path;
    };
    const std::string maps = appliance.directory() + "/files/";
    for (const std::string &file : appliance.files()) {
        if (file.rfind(from, 0) != 0) continue;
        const std::string moved = to + file.substr(from.size());
        appliance::FileMap map;
        std::string problem;
        ASSERT_EQ(appliance::map_file_read(maps + escaped(file) + ".map", map, problem, file), appliance::MapRead::Read)
            << file << ": " << problem;
        ASSERT_EQ(appliance::map_file_write(maps + escaped(moved) + ".map", map, moved), 0) << moved;
        std::filesystem::remove(maps + escaped(file) + ".map");
    }
    std::filesystem::create_directories(std::filesystem::path(appliance.host_path(to)).parent_path());
    std::filesystem::rename(appliance.host_path(from), appliance.host_path(to));
}

class ApplianceFixture : public ::testing::Test {
protected:
    enum class Store { Double, Appliance };
    // Store::Appliance: the shipped plug-in, its BLOBs in the appliance's store; Store::Double:
    // the test plug-in, its BLOBs in blob_directory_.
    explicit ApplianceFixture(const std::string &dir_prefix, Store store = Store::Double)
        : ApplianceFixture(dir_prefix, store, config_for(store)) {}
    // With the appliance's configuration made by the test (config_for(store) changed).
    ApplianceFixture(const std::string &dir_prefix, Store store, const appliance::Config &config)
        : appliance_(config),
          dir_(dir_prefix),
          plugin_(store == Store::Appliance ? KESTRAN_PLUGIN_PATH : KESTRAN_ZDOUBLE_PLUGIN_PATH) {}

    // A store served with a small pool (tests/support/appliance_pool.h).
    static appliance::Config config_for(Store store) {
        appliance::Config config = kestran::test::RunningAppliance::without_client_identification();
        config.store = store == Store::Appliance;
        config.store_pool_settings.emplace_back(kestran::test::kSmallPoolName, kestran::test::kSmallPoolValue);
        return config;
    }

    void SetUp() override { kestran::test::write_file(dir_ / "plugin.conf", appliance_.plugin_config("DEBUG")); }

    // db2vtool for SAMPLE with `words` after the plug-in's options; `input` is its standard input.
    ProcessResult vtool(const std::vector<std::string> &words, const std::string &input = "") const {
        ProcessOptions options = vtool_options();
        options.input = input;
        return run_process(vtool_argv(words), options);
    }
    std::vector<std::string> vtool_argv(const std::vector<std::string> &words) const {
        return vtool_command(plugin_, config_.empty() ? dir_ / "plugin.conf" : config_, words);
    }
    ProcessOptions vtool_options() const {
        ProcessOptions options;
        options.env["HOME"] = dir_.path();   // the plug-in's log lives under the home directory
        if (!blob_directory_.empty()) options.env["ZEDA_DOUBLE_DIR"] = blob_directory_;
        return options;
    }

    kestran::test::RunningAppliance appliance_;
    kestran::test::TempDir dir_;
    std::string plugin_;
    std::string blob_directory_;   // where the store client double keeps BLOBs; empty: not set
    std::string config_;           // the --config argument; empty: plugin.conf in dir_
};

}  // namespace db2vtool::test
