// tests/lib/db2/plugin_driver.h: the Db2-like driver's pieces - a built plug-in loaded as
// Db2 loads it, with the seven vendor functions bound by name, the input that opens a
// session, and rows of calls with the answers they must get.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>

#include "inc/db2/db2_vendor_api.h"
#include "tests/lib/db2/db2_info_record.h"
#include "tests/lib/db2/plugin_home.h"

namespace kestran::test {

// The seven functions, bound in the order db2vtool binds them.
struct Plugin {
    void *handle = nullptr;
    db2VendorQueryApiVersion_fn query_api_version = nullptr;
    sqluvint_fn sqluvint = nullptr;
    sqluvget_fn sqluvget = nullptr;
    sqluvput_fn sqluvput = nullptr;
    sqluvend_fn sqluvend = nullptr;
    sqluvdel_fn sqluvdel = nullptr;
    db2VendorGetNextObj_fn get_next_obj = nullptr;

    explicit Plugin(const char *path) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        query_api_version = bind<db2VendorQueryApiVersion_fn>("db2VendorQueryApiVersion");
        sqluvint = bind<sqluvint_fn>("sqluvint");
        sqluvget = bind<sqluvget_fn>("sqluvget");
        sqluvput = bind<sqluvput_fn>("sqluvput");
        sqluvend = bind<sqluvend_fn>("sqluvend");
        sqluvdel = bind<sqluvdel_fn>("sqluvdel");
        get_next_obj = bind<db2VendorGetNextObj_fn>("db2VendorGetNextObj");
    }
    ~Plugin() {
        if (handle) dlclose(handle);
    }
    template <typename F>
    F bind(const char *name) {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    bool complete() const {
        return handle && query_api_version && sqluvint && sqluvget && sqluvput && sqluvend &&
               sqluvdel && get_next_obj;
    }
};

// One row: a call and the answer it must get.
struct Row {
    const char *what;
    std::function<int(Return_code *)> call;
    int result;
    int32_t reason;   // unused when the row passes no Return_code
    bool has_return_code = true;
    // The description: empty, but for a call that fails before a log exists to say why.
    const char *description = "";
};

// The input of sqluvint and sqluvdel for a session record; `options` must outlive the call.
inline Init_input session_input(Db2InfoRecord &record, const std::string &options) {
    Init_input in{};
    in.DB2_session = record.get();
    in.options = const_cast<char *>(options.data());
    in.size_options = static_cast<unsigned short>(options.size());
    return in;
}

inline void expect_row(const Row &row) {
    Return_code rc;
    std::memset(&rc, 0xEE, sizeof rc);
    int result = row.call(row.has_return_code ? &rc : nullptr);
    EXPECT_EQ(result, row.result) << row.what;
    if (!row.has_return_code) return;
    EXPECT_EQ(rc.return_code, row.reason) << row.what;
    const size_t n = std::strlen(row.description);
    EXPECT_EQ(std::string(rc.description, n), row.description) << row.what;
    for (size_t i = n; i < sizeof rc.description; ++i) EXPECT_EQ(rc.description[i], 0) << row.what << ": description ends";
}

}  // namespace kestran::test
