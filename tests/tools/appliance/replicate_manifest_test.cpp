// The replica manifest: only committed files go in (a directory a writer still marks is left
// out whole), a manifest read back names the same files, maps and sizes, one that is cut short
// or names a path leaving the share is refused, and an adopted map is not adopted again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/file_store.h"
#include "tools/appliance/replicate.h"

namespace {

using appliance::FileStore;
using appliance::ManifestFile;
using kestran::test::TempDir;

// Two different tags, so that the holds can be counted per tag: a file written with the first one
// twice must show two holds of it and one of the second.
constexpr const char *kTagA = "00112233445566778899AABBCCDDEEFF";
constexpr const char *kTagB = "FFEEDDCCBBAA99887766554433221100";

// A file of the share written as the appliance writes one: holds, then extents.
void replica_test_write(FileStore &files, const std::string &host_path, const std::vector<std::string> &tags) {
    std::filesystem::create_directories(std::filesystem::path(host_path).parent_path());
    uint64_t handle = 0;
    ASSERT_EQ(files.open(host_path, MI_OPEN_WRITE | MI_OPEN_CREATE, 0600, handle), 0);
    // Each tag covers the next 1000 bytes, so the tags A, B, A give extents at 0, 1000 and 2000, a
    // size of 3000, and two holds of A. An empty list skips the loop and leaves a file without
    // holds or extents.
    uint64_t offset = 0;
    for (const std::string &tag : tags) {
        // The hold comes before the extent that refers to it, in keeping with the manifest's rule
        // that an extent may name only a tag its file holds.
        ASSERT_EQ(files.hold(handle, tag), 0);
        ASSERT_EQ(files.report(handle, offset, tag, 0, 1000), 0);
        offset += 1000;
    }
    ASSERT_EQ(files.close(handle), 0);
}

TEST(ReplicaManifest, CommittedFilesRoundTripAndAreAdoptedOnce) {
    TempDir source("replica-source");
    const std::string share = source / "share";
    FileStore files(share, source.path());
    replica_test_write(files, share + "/db/image1/001", {kTagA, kTagB, kTagA});
    replica_test_write(files, share + "/db/logs/C0000000_S0000001.LOG", {kTagB});
    // The file has one extent of 1000 bytes, so the cut at 1500 lengthens it. The last 500 bytes
    // belong to no tag and must come back as an extent with an empty tag, offset 1000 and length
    // 500.
    ASSERT_EQ(files.truncate(share + "/db/logs/C0000000_S0000001.LOG", 1500), 0);   // a hole from 1000
    // An image still being written: its marker hides every piece of the directory.
    replica_test_write(files, share + "/db/image2/001", {kTagA});
    replica_test_write(files, share + "/db/image2/002", {kTagB});
    // The marker's name carries 002, yet 001 beside it must be left out too: only two files are
    // expected below.
    replica_test_write(files, share + "/db/image2/.002.77-0badc0de.partial", {});

    const std::vector<ManifestFile> committed = appliance::collect_committed_files(share, files);
    ASSERT_EQ(committed.size(), 2u);
    EXPECT_EQ(committed[0].path, "db/image1/001");
    EXPECT_EQ(committed[0].size, 3000u);
    // Holds are counted per tag while extents are kept one by one, so the tag used at 0 and at
    // 2000 is a single entry with count 2 beside three extents.
    EXPECT_EQ(committed[0].held.at(kTagA), 2u);
    EXPECT_EQ(committed[0].extents.size(), 3u);
    EXPECT_EQ(committed[1].path, "db/logs/C0000000_S0000001.LOG");
    ASSERT_EQ(committed[1].extents.size(), 2u);
    EXPECT_EQ(committed[1].extents[1].tag, "") << "the hole goes with the file";

    std::vector<ManifestFile> read;
    std::string problem;
    const std::string text = appliance::manifest_text(committed);
    ASSERT_TRUE(appliance::parse_manifest(text, read, problem)) << problem;
    ASSERT_EQ(read.size(), committed.size());
    EXPECT_EQ(read[0].held, committed[0].held);
    EXPECT_EQ(read[0].extents.size(), 3u);
    EXPECT_EQ(read[0].extents[2].offset, 2000u);
    ASSERT_EQ(read[1].extents.size(), 2u);
    EXPECT_EQ(read[1].extents[1].tag, "");
    EXPECT_EQ(read[1].extents[1].offset, 1000u);
    EXPECT_EQ(read[1].extents[1].length, 500u);

    // The copy: the file made with its size and map, the second adoption refused.
    TempDir target("replica-target");
    const std::string target_share = target / "share";
    std::filesystem::create_directories(target_share);
    FileStore copies(target_share, target.path());
    const std::string copy = target_share + "/" + read[0].path;
    // Adoption gets only what was parsed from the text, so the checks that follow cover the
    // manifest's whole way from one store to the other.
    ASSERT_EQ(copies.adopt(copy, read[0].size, read[0].held, read[0].extents), 0);
    EXPECT_EQ(std::filesystem::file_size(copy), 3000u);
    EXPECT_EQ(copies.holds_of(copy), committed[0].held);
    EXPECT_EQ(copies.extents_of(copy).size(), 3u);
    EXPECT_EQ(copies.adopt(copy, read[0].size, read[0].held, read[0].extents), MI_STS_EEXIST);
    // The refused call must leave the holds alone: a count of 4 here would mean they had been
    // added a second time.
    EXPECT_EQ(copies.holds_of(copy).at(kTagA), 2u);
    const std::string log = target_share + "/" + read[1].path;
    ASSERT_EQ(copies.adopt(log, read[1].size, read[1].held, read[1].extents), 0);
    EXPECT_EQ(copies.extents_of(log).size(), 2u) << "the copy keeps the hole";
    EXPECT_TRUE(copies.unservable_files().empty()) << "the copies read whole";
}

TEST(ReplicaManifest, BadManifestsAreRefused) {
    const std::string head = "kestran-replica-manifest 1\n";
    const std::string hold = std::string("hold ") + kTagA + "\n";
    struct Case {
        const char *what;
        std::string text;
    };
    // Each case but the one without a header starts with the valid first line, so that the refusal
    // comes from the fault it is named for. The one cut short lacks only the closing "end", and
    // "%2E%2E" is ".." once unescaped, so paths have to be checked in their decoded form.
    const Case cases[] = {
        {"cut short", head + "file 10 a/b\n" + hold},
        {"no header", "file 10 a/b\nend\n"},
        {"parent component", head + "file 10 a/../../etc/x\nend\n"},
        {"escaped parent", head + "file 10 a/%2E%2E/x\nend\n"},
        {"absolute", head + "file 10 /etc/passwd\nend\n"},
        {"NUL", head + "file 10 a%00b\nend\n"},
        {"extent of a tag not held", head + "file 10 a\n" + hold + "extent 0 10 " + kTagB + " 0\nend\n"},
        {"hold before any file", head + hold + "end\n"},
        {"text after the end", head + "end\nfile 1 a\n"},
        {"empty hole", head + "file 10 a\nhole 0 0\nend\n"},
    };
    for (const Case &c : cases) {
        std::vector<ManifestFile> files;
        // Fresh for each case, so that a message left by an earlier refusal can't satisfy the
        // check below.
        std::string problem;
        EXPECT_FALSE(appliance::parse_manifest(c.text, files, problem)) << c.what;
        EXPECT_FALSE(problem.empty()) << c.what;
    }
}

}  // namespace
