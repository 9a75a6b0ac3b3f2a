// tests/support/zeda_double/zeda_double.cpp: the store client API double.
#include "tests/support/zeda_double/zeda_double.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "dunmere/api/placeholder/zeda2_texts.h"

namespace zeda_double {

namespace {

constexpr zeda2_error_t kHandlesStillAllocated = 0x0b03481d;   // "Handles still allocated"

struct Fault {
    zeda2_error_t status = 0;
    int times = -1;   // -1: every call
};

// The API's process-wide state, under one mutex as the real API keeps it.
struct State {
    std::mutex mutex;
    bool environment_read = false;
    bool initialized = false;
    unsigned handles = 0;              // live handles; finalise is refused while any exist
    std::string identity = "ZEDA_API";
    std::string directory;
    std::map<std::string, Fault> faults;
    std::map<std::string, unsigned> calls;
    char version[128] = {};
};

State &state() {
    static State s;
    return s;
}

void apply_fault_text_locked(State &s, const std::string &text) {
    std::istringstream in(text);
    std::string element;
    while (std::getline(in, element, ',')) {
        if (element.empty()) continue;
        size_t eq = element.find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::invalid_argument("zeda double fault '" + element + "': expected function=status[*times]");
        std::string function = element.substr(0, eq);
        std::string rest = element.substr(eq + 1);
        Fault fault;
        size_t star = rest.find('*');
        char *end = nullptr;
        std::string status_text = rest.substr(0, star);
        unsigned long status = std::strtoul(status_text.c_str(), &end, 0);
        if (status_text.empty() || *end != '\0' || status == 0 || status > 0xFFFFFFFFul)
            throw std::invalid_argument("zeda double fault '" + element + "': bad status");
        fault.status = static_cast<zeda2_error_t>(status);
        if (star != std::string::npos) {
            std::string times_text = rest.substr(star + 1);
            long times = std::strtol(times_text.c_str(), &end, 10);
            if (times_text.empty() || *end != '\0' || times <= 0 || times > 1000000)
                throw std::invalid_argument("zeda double fault '" + element + "': bad count");
            fault.times = static_cast<int>(times);
        }
        s.faults[function] = fault;
    }
}

// Reads the environment once; a bad fault text is reported on standard error and
// ignored, since there is no caller to hand it to.
void read_environment_locked(State &s) {
    if (s.environment_read) return;
    s.environment_read = true;
    if (const char *dir = std::getenv("ZEDA_DOUBLE_DIR")) s.directory = dir;
    if (const char *faults = std::getenv("ZEDA_DOUBLE_FAULTS")) {
        try {
            apply_fault_text_locked(s, faults);
        } catch (const std::invalid_argument &e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
    }
}

// Counts the call and answers an armed fault: its status, or 0 to go on.
zeda2_error_t enter_locked(State &s, const char *function, char **error_text) {
    read_environment_locked(s);
    ++s.calls[function];
    auto it = s.faults.find(function);
    if (it == s.faults.end() || it->second.times == 0) return 0;
    if (it->second.times > 0) --it->second.times;
    return zeda_api_fail(error_text, it->second.status, "%s() failed: Injected failure (%s).", function,
                         zeda2_error_to_string(it->second.status));
}

// The state check every call but initialise makes first.
zeda2_error_t check_state_locked(State &s, const char *function, char **error_text) {
    if (!s.initialized)
        return zeda_api_fail(error_text, ZEDA2_STATUS_API_NOT_INITIALIZED, "%s() called when API uninitialized.",
                             function);
    return 0;
}

}  // namespace

void set_fault(const std::string &function, zeda2_error_t status, int times) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    read_environment_locked(s);
    s.faults[function] = Fault{status, times};
}

void clear_faults() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.faults.clear();
}

unsigned calls(const std::string &function) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    auto it = s.calls.find(function);
    return it == s.calls.end() ? 0 : it->second;
}

bool initialized() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.initialized;
}

std::string store_directory() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    read_environment_locked(s);
    return s.directory;
}

void reset() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.faults.clear();
    s.calls.clear();
    s.directory.clear();
    s.environment_read = false;
}

void apply_fault_text(const std::string &text) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    read_environment_locked(s);
    apply_fault_text_locked(s, text);
}

}  // namespace zeda_double

using zeda_double::State;

extern "C" zeda2_error_t zeda2_initialize(const char *identity, char **error_text) {
    State &s = zeda_double::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // The identity is taken before anything is checked, as the real API does.
    s.identity = identity ? std::string(identity).substr(0, 127) : "ZEDA_API";
    if (zeda2_error_t status = zeda_double::enter_locked(s, "zeda2_initialize", error_text)) return status;
    if (s.initialized)
        return zeda_api_fail(error_text, ZEDA2_STATUS_API_ALREADY_INITIALIZED,
                             "%s() called when API already initialized.", "zeda2_initialize");
    s.initialized = true;
    if (error_text) *error_text = nullptr;
    return 0;
}

extern "C" zeda2_error_t zeda2_finalize(char **error_text) {
    State &s = zeda_double::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (zeda2_error_t status = zeda_double::check_state_locked(s, "zeda2_finalize", error_text)) return status;
    if (zeda2_error_t status = zeda_double::enter_locked(s, "zeda2_finalize", error_text)) return status;
    if (s.handles > 0)
        return zeda_api_fail(error_text, zeda_double::kHandlesStillAllocated,
                             "%s() failed: There are %u allocated ZEDA handles.", "finalise_internal", s.handles);
    s.initialized = false;
    if (error_text) *error_text = nullptr;
    return 0;
}

extern "C" const char *zeda2_get_version_string(void) {
    State &s = zeda_double::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.initialized) return "API uninitialized";
    std::snprintf(s.version, sizeof s.version, "%s: file-backed store double 1.0", s.identity.c_str());
    return s.version;
}
