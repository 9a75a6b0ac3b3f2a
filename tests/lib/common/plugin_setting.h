// tests/lib/common/plugin_setting.h: sets one process-wide plug-in setting ("KEY=value")
// through the configuration reader, as a line of the configuration file would.
#pragma once

#include <string>
#include <vector>

#include "inc/common/pgnconfig.h"

namespace kestran::test {

inline void set_plugin_setting(const std::string &line) {
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    ost_parse_line(nullptr, buffer.data());
}

}  // namespace kestran::test
