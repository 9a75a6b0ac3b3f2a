// The dumpers on a local dump context: only the metrics write text; every other dumper takes
// its arguments and succeeds without writing. (The Dump transaction's checks of the arguments
// are tested with the store server.)
#include "dunmere/lib/dun_dump.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dunmere/lib/dun_dump_context.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/diagnost.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/metrics_environment.h"

namespace {

using dunmere_test::CapturedLog;
using dunmere_test::CapturedStream;
using dunmere_test::Error;

TEST(Dumpers, OnlyTheMetricsWriteText) {
    CapturedStream output;
    dg_tuple_t diagnostics{};
    CapturedLog log;
    dun_dump_context_t *context = dun_dump_context_create_local(output.get(), &diagnostics, log.get());
    // Tags are passed as bytes with a length, here 16, and not as C strings.
    const std::string tag(16, 'T');
    // The element size is fixed here, and the append takes the address of a value of that size.
    // The one-element list is used by both the BLOBList and the ClusterTable entries.
    array_t *clusters = array_create(sizeof(uint32_t));
    const uint32_t cluster = 7;
    array_append(clusters, &cluster);
    using Dumper = std::function<errstack_t *()>;
    // Each entry pairs a type name, used only in failure messages, with a call that is not made
    // until the loop below. The lambdas capture by reference, so the context, the tag and the list
    // must outlive that loop. The argument after the context is null throughout, so these dumpers
    // have to succeed without that object.
    const std::vector<std::pair<const char *, Dumper>> empty = {
        {"Tag", [&] { return dun_dump_tag(context, nullptr, tag.data(), tag.size(), true, true); }},
        {"BLOB", [&] { return dun_dump_blob(context, nullptr); }},
        {"All-Blocklets", [&] { return dun_dump_all_blocklets(context, nullptr, true, true, 2); }},
        {"BLOBList", [&] { return dun_dump_blob_list(context, nullptr, clusters); }},
        {"BLOB-Tree-Stats", [&] { return dun_dump_blob_tree_stats(context, nullptr); }},
        {"BLOB-Tree-Free-List", [&] { return dun_dump_blob_tree_free_list(context, nullptr); }},
        {"BLOB-Tree", [&] { return dun_dump_blob_tree(context, nullptr, true); }},
        {"Blocklet", [&] { return dun_dump_blocklet(context, nullptr, tag.data(), tag.size(), 7, true, true); }},
        {"Cluster", [&] { return dun_dump_cluster(context, nullptr, 7, true, true); }},
        {"ClusterStats", [&] { return dun_dump_cluster_stats(context, nullptr, true); }},
        {"ClusterCache", [&] { return dun_dump_cluster_cache(context, nullptr); }},
        {"ClusterCacheIndex", [&] { return dun_dump_cluster_cache_index(context, nullptr); }},
        {"ClusterQueue", [&] { return dun_dump_cluster_queue(context, nullptr); }},
        {"ClusterTable", [&] { return dun_dump_cluster_table(context, nullptr, true, clusters); }},
        {"ClusterHeaderLog", [&] { return dun_dump_cluster_header_log(context, nullptr); }},
        {"ClusterHeaderIndex", [&] { return dun_dump_cluster_header_index(context, nullptr); }},
        {"Cycle", [&] { return dun_dump_cycle(context, nullptr, 3, true, true); }},
        {"Find-Blocklet", [&] { return dun_dump_find_blocklet(context, nullptr, "00ff"); }},
        {"Index-Tree", [&] { return dun_dump_index_tree(context, nullptr, true, true, 1); }},
        {"RetrieveQueue", [&] { return dun_dump_retrieve_queue(context, nullptr); }},
        {"WorkQueue", [&] { return dun_dump_work_queue(context, nullptr); }},
        {"BLOB check", [&] { return dun_dump_blob_check(nullptr); }},
    };
    // The stream is never emptied between dumpers. The first one to write is therefore the first
    // type named in a failure, and the types after it fail as well because its text is still
    // there.
    for (const auto &[type, dump] : empty) {
        Error error(dump());
        EXPECT_FALSE(error) << type << ": " << error.text();
        EXPECT_EQ(output.text(), "") << type;
    }
    // Has to come last: its text stays in the shared stream and would fail the empty-output check
    // of any dumper run after it. It also shows that the stream does capture what a dumper writes
    // through this context.
    Error metrics(dun_dump_metrics(context, false));
    EXPECT_FALSE(metrics) << metrics.text();
    EXPECT_NE(output.text(), "");
    // The list belongs to the test and is released only after the last lambda that uses it has
    // run.
    array_destroy(clusters);
    dun_dump_context_destroy(context);
}

}  // namespace
