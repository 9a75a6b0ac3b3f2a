// tests/app/db2vtool/pool_references.h: the references an appliance in this process owes its
// store, and those its pool counts: after every change each tag's count in the pool is the
// holds of the share's files, no more (a leak) and no less (a reference given back twice).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_session_handle.h"
#include "lib_trelmoor_c/errstack.h"
#include "tests/support/running_appliance.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/file_store.h"

namespace db2vtool::test {

// Every tag the share's files hold, with its holds summed over the files.
inline std::map<std::string, uint64_t> share_holds(kestran::test::RunningAppliance &appliance) {
    std::map<std::string, uint64_t> all;
    for (const std::string &file : appliance.files())
        for (const auto &[tag, n] : appliance.app().files().holds_of(appliance.host_path(file))) all[tag] += n;
    return all;
}

// The pool's reference count of each tag (hexadecimal text), read through a session on the
// served pool.
inline std::map<std::string, uint64_t> pool_counts(kestran::test::RunningAppliance &appliance,
                                                   const std::map<std::string, uint64_t> &tags) {
    std::map<std::string, uint64_t> out;
    errstack_t *error = appliance.app().store().with_pool_session([&](dun_session_handle_t *session) {
        for (const auto &[text, n] : tags) {
            std::vector<uint8_t> bytes(text.size() / 2);
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
            bool found = false;
            uint64_t references = 0;
            uint64_t length = 0;
            uint32_t flags = 0;
            if (errstack_t *e = dun_query_blob(dun_session_handle_get_transaction(session), nullptr, bytes.data(),
                                               &found, &references, &length, &flags)) {
                return e;
            }
            out[text] = found ? references : 0;
        }
        return static_cast<errstack_t *>(nullptr);
    });
    EXPECT_EQ(error, nullptr);
    if (error != nullptr) es_destroy(error);
    return out;
}

}  // namespace db2vtool::test
