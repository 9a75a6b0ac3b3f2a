// The workload checker: several db2vtool clients at once back up, rewrite, archive, restore,
// retrieve, delete and query a few images and logs through the shipped plug-in, while the
// appliance (a child) is stopped, killed and cut at random moments and started again; each
// answer is held to a model of what each name may hold (workload_model.h), and after each run
// everything is deleted and the pool, compacted, holds what a fresh one does
// (workload_runner.h). A run is a seed's plan (workload_plan.h).
//
// CI runs the seeds of kSeedGroups, each group as a test of its own (Seeds/Workload.*/<group>),
// those of the pool groups on a pool that fills. A failing run prints its seed, what it did, and
// the shortest plan found that still fails, with the variables that replay it (a mode asked for
// by hand runs as Workload.EveryAnswerFitsWhatEachNameMayHold, a test the program has only then:
// run it with --gtest_filter='Workload.*'):
//   KESTRAN_WORKLOAD_SEED=S          runs only seed S, and shows what each step did (the seed
//                                    says its plan's version: workload_plan.h);
//   KESTRAN_WORKLOAD_KEEP=3,5.0,5.e  with it, only these steps, operations and events of it;
//   KESTRAN_WORKLOAD_LEAVE_OUT=...   the seeds run (but a kept part) without these meetings
//                                    (failing,fewer,beside,stops,kills,drops: workload_plan.h);
//   KESTRAN_WORKLOAD_MINUTES=M       the long mode: the seeds of kPendingSeeds and of CI's groups, then
//                                    new seeds of the newest plan version drawn from the crash loops'
//                                    run seed (KESTRAN_CRASH_RUN_SEED), until M minutes have passed;
//   KESTRAN_WORKLOAD_SHRINK_MINUTES  how long a failure may be cut down (5 by default);
//   KESTRAN_WORKLOAD_DEBUG_MODEL=1   the log shows what the model allows each name after each step;
//   KESTRAN_WORKLOAD_POOL_MIB=M      the mode of a pool that fills: the seeds run (as above, the long
//                                    form with the pool groups' seeds first) with the appliance's pool
//                                    on a filesystem of M MiB of its own, which their backups fill; a
//                                    backup that does not fit fails and adds nothing, and everything
//                                    committed still restores. CI runs the pool groups so on 32 MiB.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/app/db2vtool/workload_plan.h"
#include "tests/app/db2vtool/workload_runner.h"
#include "tests/support/crash_loop.h"
#include "tests/support/sample_data.h"

namespace db2vtool::test {
namespace {

using namespace workload;
using Clock = std::chrono::steady_clock;

// A seed's plan without what `leave_out` names (workload_plan.h), or the part of it that `keep`
// names (as KESTRAN_WORKLOAD_LEAVE_OUT and KESTRAN_WORKLOAD_KEEP do).
struct Seeded {
    uint64_t seed;
    std::string leave_out;
    std::string keep;
};

// The seeds CI runs, in groups of a few minutes each on two busy cores: plans that together hold
// every kind of operation and event (2 to 6 clients; stops, kills and power cuts during and after
// steps, and while the appliance starts again; from plan version 2, clients killed during their
// operations, two deletes of one image, compaction beside the operations, and operations started
// while the appliance is down), and the regressions of faults this runner found, which are mended.
const std::vector<Seeded> kCoveragePlans = {
    {649015106, "", ""},
    {299567496, "", ""},
    {202668784, "", ""},
};

const std::vector<Seeded> kMoreCoveragePlans = {
    {902370133, "", ""},
    {727617124, "", ""},
    {238903045, "", ""},
};

const std::vector<Seeded> kRegressions = {
    // Two archives of one log at once both returned, and the log read as a mix of the two.
    {672236156, "", "10.0,10.3"},
    // A power cut during a rewrite of an image whose copy held no bytes left neither copy.
    {884491200, "", "3.1,12.0,12.e"},
    // A blocklet matched by hash and gone when referred to (a rewrite beside gave it back): the
    // client did not answer the request for it again, and the backup hung.
    {976753198, "", "0.0,0.1,0.4,0.e,1.2,1.3,2.0,2.4,5.0,5.1,5.2"},
    // A delete beside a rewrite of one log: the writer's map came back for the removed file, and
    // the pool kept its BLOB once everything was deleted.
    {26006377, "", "7,8"},
    // ... and its writer's store commit after a refused hold: the pool kept that BLOB too (the plan
    // as it was found, without those meetings).
    {13031677, "failing,fewer,beside,stops", ""},
    // A log of no bytes archived again while the appliance stops: the failed open took the
    // committed copy for a file it had made itself, and removed it.
    {921843409, "", "6.1,6.4,7.1,7.2,7.3,8.0,8.1,9.2,9.4,9.e"},
    // A reader keeps its copy: a delete beside a restore of one image froze the appliance.
    {750471910, "", "0.0,0.1,0.3,1.0,1.1,1.2,1.3,2.1,2.2,3.1,4.1,4.2"},
    // ... and a restore beside a rewrite ended short (here of no bytes) as success.
    {339241925, "", "2.0,2.1,4.0,4.2,4.3,4.4,5.1,5.3,5.4,6.0,6.1,6.2,6.3,6.e,7.0,7.3,10.0,10.1,10.2,10.3,10.e"},
    // A backup that failed at a file that changes while read left its first pieces restorable.
    {108075151, "", "0.1,0.2,3.0,3.1,3.2,4.1"},
    // ... and one that failed so while it wrote a stored image again: the image goes whole.
    {756718595, "", "13.2,15.1,15.2"},
    // An image backed up again with fewer pieces restored with the old pieces after the new.
    {44164352, "", "0.0,5.0"},
    // An archive again that failed (its file is missing) took the committed copy with its abort.
    {847155537, "", "0.0,7.0"},
    // A stop during a backup's menus waited for the client, which waited for a reply (found once
    // in a few dozen runs of these steps).
    {222990652, "", "0,1"},
};

const std::vector<Seeded> kLaterRegressions = {
    // Two archives of one log at once, one that returned and one that failed (its file changed
    // while read), then a power cut in the next step: the log retrieved as the copy before both
    // (found once in a 25-minute run; its kept part failed again within 70 replays).
    {427269868, "",
     "0.0,0.1,0.2,0.3,0.4,1.0,1.1,1.2,1.3,1.4,1.5,1.e,2.0,2.1,2.2,2.3,2.4,3.0,3.1,3.2,3.3,3.4,3.5,5.0,5.1,5.2,5.3,5.4,"
     "6.0,6.1,6.2,6.3,6.4,6.5,7.0,7.1,7.2,7.3,7.4,8.0,8.1,8.2,8.3,8.4,8.5,9.0,9.1,9.2,9.3,9.4,9.5,9.e,10.0,10.1,10.2,"
     "10.3,10.4,10.5,11.0,11.1,11.2,11.3,11.4,11.e,12.0,12.1,12.2,12.3,12.4,12.5,13.0,13.1,13.2,13.3,13.4,13.5"},
    // ... and the same meeting (its step 14) left the log gone, no power cut needed.
    {990456653, "", ""},
    // ... and two more plans that met it, found by a long run before the mend: a log retrieved as
    // a copy older than its last commit, and a committed log that no longer retrieved.
    {333346661, "", ""},
    {292159517, "", ""},
    // A restore beside a backup again of its image found the image, then opened its piece just
    // after the writer had cut it to no bytes, and restored it so with success. The moment is too
    // short to meet again by replaying (none in 960 replays of these steps before the mend):
    // Db2vtoolBeside.AReaderOpensTheLastCommittedCopyAtEveryStepOfAWriteAgain holds the two
    // processes there, and stands for it; these are the steps that met.
    {948239600, "", "8.2,9.1,9.2,9.4"},
    // The harness's: two clients of one step whose connections are each cut, at 115 and 323 ms;
    // the second failed at 179 ms as its connections ended with the first's. The runner numbered
    // its directories from the clients' threads at once without a lock, so both clients could
    // get one directory and one forwarding peer's configuration (found once in a two-hour run of
    // the long mode at load 50).
    {2452931045, "", "0.0,0.1"},
};

const std::vector<Seeded> kDeployments = {
    // Plan version 2: together a power cut, a stop and a kill while the appliance starts again,
    // operations started while it is down (also after a power cut), two deletes of one image,
    // compaction beside the operations, and clients killed during a backup, an archive, a
    // restore and a delete (a kill lands when its client is still at work).
    {1000011694, "", ""},
    {1000169747, "", ""},
    {1103526605, "", ""},
    // A db2vtool killed while it backed up an image again left a piece's marker, which hides the
    // image; a later backup of it with fewer pieces committed its piece, then its query of the
    // pieces above its count found nothing: it ended rc 1, and the old pieces above stayed to
    // come back at the next start. Found three times by long runs (the kept parts failed 3 of 3
    // before the mend); UnfinishedWriter.AShorterBackupAfterAKilledOneTakesThePiecesAboveItsCount
    // holds the same meeting without timing. Since the appliance finishes a dead writer's write
    // within its grace, the same plan met a delete of the pieces above the count that found a
    // marker the finish had just taken, failed on it and left its own marker hiding the image
    // (once in seven runs; a delete now takes an entry already gone as removed).
    {1836732925, "", ""},
    {1623152189, "", "1.0,1.1,2.1,2.3,3.3,4.0,4.2,4.4,4.e"},
    {1530802928, "",
     "0.0,0.1,0.2,0.e,1.0,1.1,1.2,1.e,2.0,2.1,2.2,2.e,3.1,3.2,3.3,3.e,4.0,4.1,4.2,4.3,4.e,5.0,5.1,5.2,6.0,6.1,6.2,7.0,"
     "7.1,7.2"},
    // The model's own: a killed db2vtool's backup again of an image whose second file changed
    // while read; its abort marked the image beside the piece committed before, the kill came
    // before db2vtool removed it, and the next start removed the image whole, which the model did
    // not allow (found by a long run; the kept part failed 1 of 3 replays before).
    {1893947619, "",
     "3.0,3.1,3.2,3.3,4.1,4.2,4.3,4.4,5.0,5.1,5.2,5.3,5.4,6.1,6.2,6.3,7.0,7.1,7.2,7.3,7.e,8.0,8.1,8.2,8.3,8.4,9.2,9.3,"
     "9.4"},
    // A cut while a cluster was rewritten left its body shorter than its durable header: lost data.
    {455698066, "",
     "0.0,0.1,0.e,1.0,1.1,1.2,2.0,3.1,6.0,7.0,9.1,10.0,10.1,12.0,12.2,13.1,13.2,15.1,16.0,16.2,17.0,17.e,18.0,18.1,"
     "18.e"},
    // ... and the same damage found by a long run, after a kill: a committed image no longer restored.
    {166405633, "",
     "1.0,1.1,4.0,4.1,4.2,5.0,5.1,5.2,6.0,6.1,7.0,7.1,7.2,8.0,8.1,8.2,8.e,9.0,9.1,10.0,10.1,11.0,11.1,11.2,11.e,13.0,"
     "13.1,14.0,14.1,14.2,14.e,15.0,15.1,16.0,16.1,16.e,17.0,17.1"},
    // ... and with compaction every second beside power cuts: an image backed up after the last
    // cut later failed to restore ("ZEDA retrieve returned 0 bytes, 989098 expected"; the store
    // found "a corrupt blocklet" in a cluster it had relinked at the start after the cut), found
    // once by a long run; three replays passed before the mend.
    {1790638790, "", ""},
};

const std::vector<Seeded> kMeetings = {
    // Plan version 3: together two backups of one image at once, a backup and a delete of one
    // image at once, a query killed, images of four and five pieces, a backup whose first file is
    // missing, and clients whose connections are cut while they are stopped, back within the
    // appliance's grace for a writer and after it.
    {2000000007, "", ""},
    {2000000005, "", ""},
    // The model's own: the appliance had finished a dead writer's image before the runner told the
    // model the grace had passed (a delete of nothing on the name kept it from telling), and a query
    // listed the image the marker had hidden.
    {2000000001, "", ""},
    // The model's own: after a delete and a backup of one image at once (the delete failed, the
    // backup returned four pieces), a query listed the image with two pieces, which the model did
    // not allow (found twice by a long run).
    {2363188240, "", ""},
    // The model's own: a killed writer's log, finished once its grace had passed between two
    // queries of one step, was missing from the first and listed by the second, which the model
    // took for answers that disagree (found by a long run; five replays passed after the mend).
    {2577527878, "", ""},
    // The model's own: a killed db2vtool's backup again with fewer pieces, killed once it was
    // removing the pieces above its count: the next start removed the image whole, as the README
    // says such a cut may, which the model did not allow (found by a long run).
    {2050558953, "", "2.0,2.3,4.0,4.3,4.e,5.0,5.1,5.2"},
    // The statistics ended at -1 BLOBs where a walk found none: a verify that ran while the check
    // after an unclean shutdown was still due (the index relink, once a stop cut the recovery
    // short) cleared its mark, so the next open trusted the statistics the kill had left older
    // than the pool and never recounted them.
    {1767442413, "", ""},
    // A backup again whose connections were cut while it opened its first piece failed, and the
    // plug-in's cleanup removed the marker of the piece it may have cut, which committed the cut:
    // after a power cut the image restored with an empty first piece (exit 0). Found by a long
    // run; its kept part failed 11 replays in 12 before the mend, none of 32 after.
    {2429850063, "", "0.0,0.1,1.1,3.2,3.e"},
    // A backup again beside the marker of a killed writer of an earlier one, in three ways: its
    // removal of the pieces above its count took a piece and then the dead writer's marker of it,
    // and between the two the appliance, finding a marker whose piece was gone, removed the image
    // whole; it counted its pieces before the appliance's next round had finished the dead
    // writer's marker; or it wrote a piece the dead writer had marked and not cut yet, whose
    // marker hid the image for the grace. Each time the backup found 0 pieces and failed (now the
    // last is kept out as busy). Failed about one replay in three; 16 of 16 passed after the mends.
    {2318973552, "", ""},
    // Two backups of one image at once (its step 2): one returned though the other's removal of
    // the image had taken a piece, and the image stayed listed short of its pieces (db2vtool's
    // count check took fewer pieces for a success); or both failed, the second's removal refused
    // beside the first's marker and left its own mark, which the next step's restore met (the
    // README allows it for the grace; the model did not). Found once by a long run; this part
    // failed 4 replays in 12, and 1 in 40, on a pool that fills.
    {2189047929, "", "0.0,0.3,0.4,0.5,1.1,1.2,1.3,1.4,1.5,2.0,2.1,2.2,2.3,2.4,2.5,3.0,3.1,3.2,3.3,3.4,3.e"},
    // A client the runner stopped early (its connections cut at 15 ms) ended by SIGHUP, in long
    // runs started from a shell that then exited: under load the stop came before the child had
    // left the runner's process group, and a stopped member of a group that whatever started
    // the runner no longer holds is hung up when the group is orphaned. Each child now has a
    // session of its own before the runner can stop it.
    {2641522374, "", "0.0,0.1,0.2,0.3,0.4,1.0,1.1,1.2,1.3,2.0,2.1,2.2,2.3,2.4,3.0,3.1,3.2,3.3"},
};

// Seeds of the mode of a pool that fills (KESTRAN_WORKLOAD_POOL_MIB=32), on what a full disk does
// to the appliance: that mode runs them first in its long form, and CI runs them with a pool
// of 32 MiB (kPoolMib). One a kind, found by the first long runs of that mode; all are mended:
const std::vector<Seeded> kPoolFills = {
    // A log archived again that failed for want of space, whose removal failed too ("unable to
    // remove ...: Input/output error"): the name kept the file cut to nothing, which retrieves as
    // 0 bytes with exit 0 (the committed copy before is lost).
    {1301767888, "", ""},
    // An image backup that failed for want of space, whose removal failed too: the image stays
    // listed, whole as far as a query tells.
    {1913793320, "", ""},
    // The store server ends the client's connection ("Remote server closed connection while
    // reading header") instead of answering that the pool is full.
    {1828072020, "", ""},
    // After a start on a full disk the pool does not open (its lock file cannot be written), so
    // nothing committed restores.
    {1497719282, "", ""},
};

const std::vector<Seeded> kMorePoolFills = {
    // The appliance ended by SIGABRT at a stop, on a full disk.
    {1394770804, "", ""},
    // A full disk ends a client's connection instead of answering that the pool is full: a store
    // connection ("Remote server closed connection while reading header"), and the management
    // request after it fails too ("Mapping error -730 to EIO"): a backup fails without naming the
    // full pool, its removal fails, and a restore beside fails with "Input/output error".
    {1341843642, "", ""},
    {727617124, "", ""},
};

const std::vector<Seeded> kLaterPoolFills = {
    // A committed image is no longer listed nor restored after a backup again of it failed on the
    // full disk (its first file changed while read).
    {1198717342, "",
     "9.0,9.1,9.2,9.3,10.0,10.1,10.2,10.3,11.0,11.1,11.2,11.3,12.1,12.2,13.0,13.1,13.2,13.3,14.0,14.1,14.2,14.3,15.0,"
     "15.1,15.2,16.0,16.2,17.0,17.1,17.2,17.e"},
    // A query on the full disk leaves out an image the model holds stored.
    {1280835042, "", "0.1,0.2,0.3,7.0,7.1,7.4,8.0,8.1,8.4,9.0,9.1,9.2,11.0,11.4"},
    {1944623547, "", ""},
    // The model's own: a db2vtool killed while it removed an image whose backup again had failed
    // on the full disk (it had said "Removing the image ...") left the image gone, which a
    // removal cut at any step may; the model had allowed only the image's copies (found by a
    // long run of this mode; fifteen replays of its kept part pass since). Once more the model's
    // own: a db2vtool killed after the full pool refused its second piece, whose abort marked the
    // image, and before it said "Removing the image ...", left the image gone at the next start;
    // the model had allowed that only of a piece that changes while read (one run of 24 of
    // CI's pool test under load; 55 replays of parts of it passed).
    {2961871125, "", ""},
    // A committed image (its middle piece empty) no longer listed after a backup again of it failed
    // on the full disk at its first piece: the abort that puts the piece's committed copy back
    // rewrote its maps, for which the appliance's own reserve had no blocks left (a store write
    // beside a draw had taken them), and the writer's marker stayed and hid the image.
    {2091248297, "", "0.0,0.1,0.2,0.3,1.0,1.1,1.2,1.3,2.0,2.1,2.2,2.3,3.0,3.1,3.2,4.0,4.1,4.2,4.3,5.0,5.1,5.2,5.3"},
    // After a power cut on the full disk the next start never served: the store's open, whose
    // steps found no room, ran them again with the whole reserve, and the steps' setting of the
    // reserve's size locked the reserve's mutex that the draw held (the appliance hung for good,
    // a stop included). The crash harness had filled the disk further (below); since its mend
    // these steps no longer reach that open, which the pool's own tests hold.
    {2240483956, "", "0.0,0.1,1.0,2.0,2.1,2.e,3.0,3.1,4.0,4.e"},
    // After power cuts on the full disk the pool's reserve was empty, its close could not write
    // its journal, and an open's recovery could not write a cluster header ("intended to write
    // 32768 bytes but wrote 24576 bytes to file ... cluster_headers/0000.dat"): the crash harness
    // kept a link to each file a durable removal or replacement took away, which held half the
    // pool's filesystem (a former reserve of 9 MiB, an old body of 6 MiB) for the rest of the run.
    {2536280428, "", ""},
    // A delete whose connections were cut and whose client came back after the grace failed with
    // "Stale file handle": the appliance had finished its delete (the image gone whole), and the
    // model allowed a cut-off delete no failure but one at its session's opening. The plug-in now
    // says the appliance finished the delete without it, which the model allows.
    {2014639047, "", "4.1,4.2,5.0,5.1,5.2,7.1,7.3"},
};

// The pool of CI's run of the pool groups, and of the issue that found them.
constexpr double kPoolMib = 32;

struct SeedGroup {
    const char *name;
    const std::vector<Seeded> *seeds;
    double pool_mib;   // on a pool of this many MiB that fills; 0: the appliance's own disk
};

const std::vector<SeedGroup> kSeedGroups = {
    {"CoveragePlans", &kCoveragePlans, 0},
    {"MoreCoveragePlans", &kMoreCoveragePlans, 0},
    {"Regressions", &kRegressions, 0},
    {"LaterRegressions", &kLaterRegressions, 0},
    {"Deployments", &kDeployments, 0},
    {"Meetings", &kMeetings, 0},
    {"PoolFills", &kPoolFills, kPoolMib},
    {"MorePoolFills", &kMorePoolFills, kPoolMib},
    {"LaterPoolFills", &kLaterPoolFills, kPoolMib},
};

// Seeds that fail on faults not mended yet: the long mode runs them; each moves to CI's groups when
// its mend has landed.
const std::vector<Seeded> kPendingSeeds = {
    // Pool mode (KESTRAN_WORKLOAD_POOL_MIB=32): after a power cut on the full disk, cluster 2's
    // body was shorter than its durable header said (5,488,801 bytes of 6,740,992; 84 blocklets
    // marked corrupt, none a committed read needed: every read of the run fitted the model), and
    // the final check could not open, walk and compact the pool, whose repair of that body found
    // no room ("Error writing file - intended to write 5489152 bytes but wrote 671744 bytes ...
    // 0001.tmp"). Found once by an hour's run of that mode; six replays of the whole seed passed.
    // Two ways the cluster queue let a durable header name more than the body file held are
    // mended since (a truncation that joined an in-place write cut the file before the shorter
    // body's header was durable; a header image of a body that a body written aside took the
    // place of went to the log): either fits, but neither is shown to be this run's.
    // Without a pool it failed otherwise, and that part is mended: see kSeeds.
    {2641522374, "", ""},
    // Pool mode: an image vanished once its writer, killed at 264 ms on the full disk, had
    // outlived its grace; probably the finish of a gone writer that found no room (its markers
    // left, its records forgotten), since mended, but its replays passed before the mend too.
    {2569631456, "", "0.0,6.0,6.1,6.e,7.1,9.e,10.0,10.1,11.0,11.1,15.0,15.e"},
    // Without a pool: a backup failed at 67 ms, the appliance up and nothing cut yet: its second
    // piece's store connection was closed by the server while the client read its greeting
    // ("Remote server closed connection while reading header"). Found once by a long run; 8 of 8
    // replays of the whole seed passed; not looked into yet.
    {2427503699, "", "0.0,0.1,0.e"},
};

std::string text_from_env(const char *name) {
    const char *text = std::getenv(name);
    return text != nullptr ? text : "";
}

double number_from_env(const char *name, double otherwise) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : otherwise;
}

// What the runs of one test share: running a seed, and the figures of all it ran.
class WorkloadRuns : public ::testing::Test {
protected:
    // Runs one seeded plan; a failure is cut down and reported with what replays it.
    bool run(const Seeded &seeded, bool show = false, double pool_mib = 0) {
        const Plan plan = seeded.keep.empty() ? leave_out(make_plan(seeded.seed), seeded.leave_out)
                                              : select(make_plan(seeded.seed), parse_selection(seeded.keep));
        const RunResult result = run_plan(plan, options(pool_mib));
        figures_.add(result.figures);
        ++runs_;
        std::cout << "seed " << seeded.seed << (seeded.keep.empty() ? "" : " (" + seeded.keep + ")")
                  << (seeded.keep.empty() && !seeded.leave_out.empty() ? " without " + seeded.leave_out : "")
                  << ": " << result.figures.steps << " steps, " << result.figures.ops << " operations, "
                  << result.figures.stops << " stops, " << result.figures.kills << " kills (" << result.figures.cuts
                  << " with a power cut), " << result.figures.client_kills << " clients killed, " << result.figures.drops
                  << " connections cut in "
                  << result.figures.seconds << " s"
                  << (result.failed() ? ": FAILED, " + result.failures.front().kind : "") << std::endl;
        if (show || result.failed()) std::cout << describe(plan) << result.log;
        if (!result.failed()) return true;
        // A part of a plan that was kept is already short: it is not cut down again.
        const double shrink_minutes = seeded.keep.empty() ? number_from_env("KESTRAN_WORKLOAD_SHRINK_MINUTES", 5) : 0;
        const Shrunk shrunk = shrink(plan, result,
                                     Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(60 * shrink_minutes)),
                                     options(pool_mib));
        const std::string keep = selection_text(shrunk.plan) == selection_text(make_plan(seeded.seed))
                                     ? ""
                                     : " KESTRAN_WORKLOAD_KEEP=" + selection_text(shrunk.plan);
        std::cout << "the shortest plan found that still fails (" << shrunk.runs << " runs"
                  << (shrunk.finished ? "" : ", cut short by the deadline") << "):\n"
                  << describe(shrunk.plan) << shrunk.result.log;
        const Failure &failure = shrunk.result.failures.front();
        ADD_FAILURE() << "seed " << seeded.seed << ": " << failure.kind << " (step " << failure.step << ")\n"
                      << failure.detail << "\nreplay: KESTRAN_WORKLOAD_SEED=" << seeded.seed << keep;
        failed_.push_back(std::to_string(seeded.seed) + keep + ": " + failure.kind);
        return false;
    }

    void print_figures(double budget_seconds) const {
        const double minutes = budget_seconds / 60;
        std::cout << runs_ << " runs, " << figures_.steps << " steps in " << budget_seconds << " s: per minute "
                  << figures_.ops / minutes << " operations, " << figures_.stops / minutes << " stops, "
                  << figures_.kills / minutes << " kills, " << figures_.cuts / minutes << " power cuts, "
                  << figures_.client_kills / minutes << " clients killed, " << figures_.drops / minutes
                  << " connections cut, " << figures_.queries / minutes
                  << " queries of the other client; longest stop " << figures_.longest_stop
                  << " s, longest operation " << figures_.longest_op << " s\n  operations:";
        for (const auto &[kind, n] : figures_.ops_by_kind) std::cout << " " << n << " " << kind << ";";
        std::cout << std::endl;
        for (const std::string &f : failed_) std::cout << "failed: seed " << f << std::endl;
    }

    // The pool's own small filesystem, when the mode asks for one (or the test, `pool_mib`).
    static RunOptions options(double pool_mib = 0) {
        RunOptions options;
        options.pool_filesystem_bytes =
            static_cast<uint64_t>(number_from_env("KESTRAN_WORKLOAD_POOL_MIB", pool_mib) * 1024 * 1024);
        return options;
    }

    RunFigures figures_;
    int runs_ = 0;
    std::vector<std::string> failed_;
};

// Each group of CI's seeds.
class Workload : public WorkloadRuns, public ::testing::WithParamInterface<SeedGroup> {};

TEST_P(Workload, EveryAnswerFitsWhatEachNameMayHold) {
    const auto began = Clock::now();
    for (const Seeded &seeded : *GetParam().seeds) run(seeded, false, GetParam().pool_mib);
    print_figures(std::chrono::duration<double>(Clock::now() - began).count());
}

// A mode asked for by hand: a seed replayed (and shown step by step), or the long mode.
class WorkloadByHand : public WorkloadRuns {
public:
    static bool asked() {
        return !text_from_env("KESTRAN_WORKLOAD_SEED").empty() || number_from_env("KESTRAN_WORKLOAD_MINUTES", 0) > 0;
    }

    void TestBody() override {
        const auto began = Clock::now();
        const std::string seed = text_from_env("KESTRAN_WORKLOAD_SEED");
        const std::string leave = text_from_env("KESTRAN_WORKLOAD_LEAVE_OUT");
        if (!seed.empty()) {
            run({std::strtoull(seed.c_str(), nullptr, 10), leave, text_from_env("KESTRAN_WORKLOAD_KEEP")}, true);
        } else {
            const double minutes = number_from_env("KESTRAN_WORKLOAD_MINUTES", 0);
            const auto until =
                began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(60 * minutes));
            if (options().pool_filesystem_bytes != 0)
                for (const SeedGroup &group : kSeedGroups)
                    if (group.pool_mib != 0)
                        for (const Seeded &seeded : *group.seeds) run(seeded);
            for (const Seeded &seeded : kPendingSeeds) run(seeded);
            for (const SeedGroup &group : kSeedGroups)
                if (group.pool_mib == 0)
                    for (const Seeded &seeded : *group.seeds) run(seeded);
            kestran::test::SampleRandom draw(kestran::test::crash::loop_mode().run_seed);
            std::cout << "new seeds drawn from run seed " << kestran::test::crash::loop_mode().run_seed << std::endl;
            while (Clock::now() < until) run({seed_of_version(kPlanVersion, draw.next()), leave, ""});
        }
        print_figures(std::chrono::duration<double>(Clock::now() - began).count());
    }
};

// The program has this test only when a mode is asked for by hand, so that neither it nor CI's
// groups ever stand aside: the list CTest reads is made without one.
[[maybe_unused]] const bool by_hand_registered = WorkloadByHand::asked() &&
    (::testing::RegisterTest("Workload", "EveryAnswerFitsWhatEachNameMayHold", nullptr, nullptr, __FILE__, __LINE__,
                             []() -> WorkloadRuns * { return new WorkloadByHand; }),
     true);

INSTANTIATE_TEST_SUITE_P(Seeds, Workload, ::testing::ValuesIn(kSeedGroups),
                         [](const ::testing::TestParamInfo<SeedGroup> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace db2vtool::test
