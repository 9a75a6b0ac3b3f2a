// tests/lib/db2/plugin_home.h: what the plug-in keeps under the home directory of a test.
#pragma once

#include <exception>
#include <string>

#include "tests/support/tempdir.h"

namespace kestran::test {

// What the plug-in has logged so far under the home directory `home`; "" before its log exists.
inline std::string plugin_log_text(const std::string &home) {
    try {
        return read_file(home + "/.local/share/KESTRAN-db2-backup/logs/Db20.log");
    } catch (const std::exception &) {
        return "";
    }
}

}  // namespace kestran::test
