// tests/lib/common/plugin_setting.h: sets one process-wide plug-in setting ("KEY=value")
// through the configuration reader, as a line of the configuration file would.
#pragma once

#include <cstdio>
#include <string>

#include "inc/common/pgnconfig.h"

namespace kestran::test {

inline void set_plugin_setting(const std::string &line) {
    char buffer[128] = {};
    std::snprintf(buffer, sizeof buffer, "%s", line.c_str());
    ost_parse_line(nullptr, buffer);
}

}  // namespace kestran::test
