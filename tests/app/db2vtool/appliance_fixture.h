// tests/app/db2vtool/appliance_fixture.h: db2vtool run as a program through the test
// plug-in (the shipped plug-in's objects with the store client double) against a test
// appliance in the test process.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/db2vtool/subprocess.h"
#include "tests/support/running_appliance.h"
#include "tests/support/tempdir.h"

#ifndef KESTRAN_ZDOUBLE_PLUGIN_PATH
#error "KESTRAN_ZDOUBLE_PLUGIN_PATH names the test plug-in"
#endif

namespace db2vtool::test {

// Where the plug-in keeps the objects of database SAMPLE, instance db2inst1 on dbhost.
inline constexpr const char *kNode = "/db2-0-0-3/dbhost/db2inst1/SAMPLE/SAMPLE/NODE0000";

class ApplianceFixture : public ::testing::Test {
protected:
    explicit ApplianceFixture(const std::string &dir_prefix) : dir_(dir_prefix) {}

    void SetUp() override { kestran::test::write_file(dir_ / "plugin.conf", appliance_.plugin_config("DEBUG")); }

    // db2vtool for SAMPLE with `words` after the plug-in's options; `input` is its standard input.
    ProcessResult vtool(const std::vector<std::string> &words, const std::string &input = "") const {
        ProcessOptions options = vtool_options();
        options.input = input;
        return run_process(vtool_argv(words), options);
    }
    std::vector<std::string> vtool_argv(const std::vector<std::string> &words) const {
        std::vector<std::string> argv{DB2VTOOL_PROGRAM, "-l", KESTRAN_ZDOUBLE_PLUGIN_PATH, "-c",
                                      config_.empty() ? dir_ / "plugin.conf" : config_,
                                      "-s", "dbhost", "-i", "db2inst1", "-a", "SAMPLE"};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }
    ProcessOptions vtool_options() const {
        ProcessOptions options;
        options.env["HOME"] = dir_.path();   // the plug-in's log lives under the home directory
        if (!blob_directory_.empty()) options.env["ZEDA_DOUBLE_DIR"] = blob_directory_;
        return options;
    }

    kestran::test::RunningAppliance appliance_{kestran::test::RunningAppliance::without_client_identification()};
    kestran::test::TempDir dir_;
    std::string blob_directory_;   // where the store client double keeps BLOBs; empty: not set
    std::string config_;           // the --config argument; empty: plugin.conf in dir_
};

}  // namespace db2vtool::test
