// Loads the plug-in by path and binds its seven vendor functions by name.
#include "app/db2vtool/plugin_library.h"

#include <stdexcept>

#include <dlfcn.h>

namespace db2vtool {

namespace {

template <typename Fn>
bool bind(void *handle, const char *name, Fn &out) {
    out = reinterpret_cast<Fn>(dlsym(handle, name));
    return out != nullptr;
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string &path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_LAZY);
    if (!handle_) {
        const char *why = dlerror();
        throw std::runtime_error("Unabled to link shared library at " + path + ": " + (why ? why : ""));
    }
    // All seven, in this order; a plug-in that lacks any of them is not used at all.
    const bool all = bind(handle_, "db2VendorQueryApiVersion", query_api_version_) &&
                     bind(handle_, "sqluvint", sqluvint_) && bind(handle_, "sqluvget", sqluvget_) &&
                     bind(handle_, "sqluvput", sqluvput_) && bind(handle_, "sqluvend", sqluvend_) &&
                     bind(handle_, "sqluvdel", sqluvdel_) &&
                     bind(handle_, "db2VendorGetNextObj", get_next_obj_);
    if (!all) {
        dlclose(handle_);
        handle_ = nullptr;
        throw std::runtime_error("Unable to link required functions from shared library at " + path);
    }
}

PluginLibrary::~PluginLibrary() {
    if (handle_) dlclose(handle_);
}

}  // namespace db2vtool
