// tests/dunmere/lib/pool_cut_util.h: power cuts in a piece of engine work on a closed pool. The
// work runs in a child on a copy of the pool, armed with tests/support/crash_harness.h: once to
// count its file calls, then once per cut of a crash loop (tests/support/crash_loop.h): a sample
// of the calls and always the last one, or every call.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/pool/dun_pool.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"
#include "tests/support/tempdir.h"

namespace pool_cut {

namespace crash = kestran::test::crash;

// The work on the opened pool; its error fails the child.
using Work = std::function<errstack_t *(dun_dunmere_t *pool, log_t *log)>;

// In a child: opens the pool at `directory`, arms the plan, works and closes the pool. 0 when
// all of it worked.
inline int work_under(const std::string &directory, const crash::Plan &plan, const Work &work) {
    dunmere_test::CapturedLog own;
    dun_dunmere_t *opened = nullptr;
    if (errstack_t *error = dun_pool_open((directory + "/").c_str(), own.get(), &opened, nullptr)) {
        es_destroy(error);
        return 2;
    }
    crash::arm(plan);
    errstack_t *worked = work(opened, own.get());
    errstack_t *closed = dun_dunmere_close(opened, true, own.get());
    dun_dunmere_destroy(opened);
    const int code = worked != nullptr || closed != nullptr ? 4 : 0;
    for (errstack_t *e : {worked, closed})
        if (e != nullptr) es_destroy(e);
    return code;
}

// The work done whole on a copy of the template at `directory`, in a child: its counted file
// calls (0 when it failed; the test has failed then). The copy stays for the caller to look at.
inline uint64_t count_calls(const std::string &template_dir, const std::string &directory, const Work &work) {
    std::filesystem::copy(template_dir, directory, std::filesystem::copy_options::recursive);
    const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
        const int code = work_under(directory, {directory, 0, crash::Action::kill, 0}, work);
        trelmoor_test::report(fd, std::to_string(crash::calls()));
        return code;
    });
    kestran::test::remove_tree(directory + ".undo");
    EXPECT_TRUE(counted.exited(0)) << counted.output;
    return counted.exited(0) ? std::stoull(counted.output) : 0;
}

// The cuts of a loop over the work's calls: `sample` of them and the last one, or every call
// when the loop runs exhaustively.
inline std::vector<crash::Cut> cuts(crash::Loop &loop, uint64_t calls, uint64_t sample) {
    std::vector<crash::Cut> all = loop.cuts(calls - 1, sample);
    for (const crash::Cut &last : loop.cuts(calls, calls, 1)) all.push_back(last);
    return all;
}

// The work on a fresh copy of the template at `directory`, in a child that the harness kills at
// the cut's call.
inline trelmoor_test::ChildResult cut_at(const std::string &template_dir, const std::string &directory,
                                         const crash::Cut &cut, const Work &work) {
    std::filesystem::copy(template_dir, directory, std::filesystem::copy_options::recursive);
    trelmoor_test::Child worker(
        [&](int) { return work_under(directory, {directory, cut.at, crash::Action::kill, cut.seed}, work); });
    trelmoor_test::ChildResult ended = worker.finish();
    kestran::test::remove_tree(directory + ".undo");
    return ended;
}

// The child died at the cut or finished the work.
inline bool cut_ended(const trelmoor_test::ChildResult &ended) { return ended.signalled(SIGKILL) || ended.exited(0); }

// Every cut of the loop: the work cut short on a fresh copy of the template below `cuts_dir`,
// then `check` on the copy (in the loop's child for checks), which goes afterwards.
inline void run_cuts(crash::Loop &loop, const std::string &template_dir, const std::string &cuts_dir, uint64_t calls,
                     uint64_t sample, const Work &work, const std::function<void(const std::string &cut_dir)> &check) {
    for (const crash::Cut &cut : cuts(loop, calls, sample)) {
        const std::string cut_dir = cuts_dir + "/k" + std::to_string(cut.at) + "-" + std::to_string(cut.seed);
        const trelmoor_test::ChildResult ended = cut_at(template_dir, cut_dir, cut, work);
        loop.check(cut, [&] {
            ASSERT_TRUE(cut_ended(ended)) << ended.output;
            check(cut_dir);
        });
        kestran::test::remove_tree(cut_dir);
    }
}

}  // namespace pool_cut
