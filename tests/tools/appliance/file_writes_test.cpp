// The appliance's record of who writes a file: every event of the write protocol in every state
// of the record, the answer the file store gets and the state the record is left in.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/appliance/file_writes.h"

namespace {

using appliance::Client;
using appliance::FileWrites;

const std::string F = "/share/T/001";
const std::string M = "/share/T/.001.11-0000000b.partial";    // client 1's marker of F
const std::string M2 = "/share/T/.001.22-00000016.partial";   // client 2's
const Client c1 = 1, c2 = 2;
constexpr uint64_t h1 = 0x10, h2 = 0x20, h3 = 0x30;

std::string answer_of(FileWrites::MarkerUnlink what) {
    switch (what) {
    case FileWrites::MarkerUnlink::other: return "other";
    case FileWrites::MarkerUnlink::refused: return "refused";
    case FileWrites::MarkerUnlink::commit: return "commit";
    case FileWrites::MarkerUnlink::forget: return "forget";
    }
    return "?";
}

// An unlink of a marker as the file store makes it: asked, then done unless refused.
std::string unlink_marker(FileWrites &w, const std::string &marker, const Client &client) {
    const FileWrites::MarkerUnlink what = w.marker_unlink(marker, client);
    if (what != FileWrites::MarkerUnlink::refused) w.marker_unlinked(marker, client);
    return answer_of(what);
}

// Brings the record of F into a state, as the plug-in's writer (client 1) does: its marker, its
// write open, its cut to length 0, its close; orphaned is cut and then client 1 gone.
void bring(FileWrites &w, const std::string &state) {
    if (state == "none") return;
    if (state == "written") {
        w.opened(F, h1, c1);
        return;
    }
    w.marker_made(M, c1);
    w.opened(F, h1, c1);
    if (state == "marked") return;
    w.cut(F, c1);
    if (state == "closed") w.closed(F, h1);
    if (state == "orphaned") w.gone(1);
}

std::string state_of(const FileWrites &w) {
    const FileWrites::Record *r = w.record(F);
    return r == nullptr ? "none" : FileWrites::state_name(r->state);
}

struct Event {
    const char *name;
    std::function<std::string(FileWrites &)> run;   // the answer the file store gets
};

const std::vector<Event> &events() {
    static const std::vector<Event> all = {
        {"write open by client 2",
         [](FileWrites &w) {
             if (w.busy(F, c2)) return std::string("busy");
             w.opened(F, h2, c2);
             return std::string("-");
         }},
        {"write open by client 2, client 1's handle closed",
         [](FileWrites &w) {
             w.closed(F, h1);
             if (w.busy(F, c2)) return std::string("busy");
             w.opened(F, h2, c2);
             return std::string("-");
         }},
        {"write open by client 1",
         [](FileWrites &w) {
             if (w.busy(F, c1)) return std::string("busy");
             w.opened(F, h3, c1);
             return std::string("-");
         }},
        {"marker made by client 2", [](FileWrites &w) { w.marker_made(M2, c2); return std::string("-"); }},
        {"cut by client 2",
         [](FileWrites &w) {
             if (!w.marked(F)) return std::string("plain");
             w.cut(F, c2);
             return std::string("-");
         }},
        {"close of client 1's handle", [](FileWrites &w) { w.closed(F, h1); return std::string("-"); }},
        {"client 1 unlinks its marker", [](FileWrites &w) { return unlink_marker(w, M, c1); }},
        {"client 1 unlinks its marker beside client 2's",
         [](FileWrites &w) {
             w.marker_made(M2, c2);
             return unlink_marker(w, M, c1);
         }},
        {"client 2 unlinks client 1's marker", [](FileWrites &w) { return unlink_marker(w, M, c2); }},
        {"client 2 unlinks client 1's marker beside its own",
         [](FileWrites &w) {
             w.marker_made(M2, c2);
             return unlink_marker(w, M, c2);
         }},
        {"client 2 unlinks its own marker beside client 1's",
         [](FileWrites &w) {
             w.marker_made(M2, c2);
             return unlink_marker(w, M2, c2);
         }},
        {"client 1 unlinks the name",
         [](FileWrites &w) {
             const bool abort = w.aborts(F, c1);
             w.name_unlinked(F);
             return std::string(abort ? "abort" : "removal");
         }},
        {"client 2 unlinks the name",
         [](FileWrites &w) {
             const bool abort = w.aborts(F, c2);
             w.name_unlinked(F);
             return std::string(abort ? "abort" : "removal");
         }},
        {"client 1 unlinks the name after its abort",
         [](FileWrites &w) {
             if (w.aborts(F, c1)) w.name_unlinked(F, true, c1);
             if (w.repeats_abort(F, c1)) return std::string("again");
             const bool abort = w.aborts(F, c1);
             w.name_unlinked(F, abort, c1);
             return std::string(abort ? "abort" : "removal");
         }},
        {"client 1 is away", [](FileWrites &w) { w.away(1); return std::string(w.busy(F, c2) ? "busy" : "-"); }},
        {"client 1 is away, its handle closed",
         [](FileWrites &w) {
             w.closed(F, h1);
             w.away(1);
             return std::string(w.busy(F, c2) ? "busy" : "-");
         }},
        {"client 1 is away and back",
         [](FileWrites &w) {
             w.away(1);
             w.back(1);
             return std::string(w.aborts(F, c1) ? "aborts" : "-");
         }},
        {"client 1 is gone", [](FileWrites &w) { w.gone(1); return std::string(w.busy(F, c2) ? "busy" : "-"); }},
        {"client 2 unlinks client 1's marker beside its own, client 1 away",
         [](FileWrites &w) {
             w.away(1);
             w.marker_made(M2, c2);
             return unlink_marker(w, M, c2);
         }},
    };
    return all;
}

// The answer and the state left, per state: none, written, marked, cut, closed, orphaned.
struct Row {
    const char *event;
    std::vector<std::pair<const char *, const char *>> outcomes;
};

const Row kTable[] = {
    // Another client is kept out while client 1 writes, and by its rewrite past its close; not
    // once client 1's connection ended.
    {"write open by client 2",
     {{"-", "written"}, {"busy", "written"}, {"busy", "marked"}, {"busy", "cut"}, {"busy", "closed"}, {"-", "orphaned"}}},
    // A marked writer keeps others out from its marker on, before it opens the file (or after
    // it closed it) too.
    {"write open by client 2, client 1's handle closed",
     {{"-", "written"}, {"-", "written"}, {"busy", "marked"}, {"busy", "closed"}, {"busy", "closed"}, {"-", "orphaned"}}},
    // The rewriting client takes its rewrite up again.
    {"write open by client 1",
     {{"-", "written"}, {"-", "written"}, {"-", "marked"}, {"-", "cut"}, {"-", "cut"}, {"-", "orphaned"}}},
    {"marker made by client 2",
     {{"-", "marked"}, {"-", "marked"}, {"-", "marked"}, {"-", "cut"}, {"-", "closed"}, {"-", "orphaned"}}},
    // A cut is a rewrite only where a marker names the file; its state is the cutting client's
    // standing (client 2 holds no handle).
    {"cut by client 2",
     {{"plain", "none"}, {"plain", "written"}, {"-", "closed"}, {"-", "closed"}, {"-", "closed"}, {"-", "closed"}}},
    {"close of client 1's handle",
     {{"-", "none"}, {"-", "none"}, {"-", "marked"}, {"-", "closed"}, {"-", "closed"}, {"-", "orphaned"}}},
    // The last marker's unlink commits whatever rewrite there is.
    {"client 1 unlinks its marker",
     {{"other", "none"}, {"other", "written"}, {"commit", "written"}, {"commit", "written"}, {"commit", "none"},
      {"commit", "written"}}},
    // The rewriting client's own marker commits its rewrite though another marker stays; without
    // a rewrite of its own it is one marker less.
    {"client 1 unlinks its marker beside client 2's",
     {{"other", "marked"}, {"other", "marked"}, {"forget", "marked"}, {"commit", "marked"}, {"commit", "marked"},
      {"forget", "orphaned"}}},
    {"client 2 unlinks client 1's marker",
     {{"other", "none"}, {"other", "written"}, {"commit", "written"}, {"commit", "written"}, {"commit", "none"},
      {"commit", "written"}}},
    // A writer's commit never takes the marker of another writer still at work.
    {"client 2 unlinks client 1's marker beside its own",
     {{"other", "marked"}, {"other", "marked"}, {"refused", "marked"}, {"refused", "cut"}, {"refused", "closed"},
      {"forget", "orphaned"}}},
    {"client 2 unlinks its own marker beside client 1's",
     {{"commit", "none"}, {"commit", "written"}, {"forget", "marked"}, {"forget", "cut"}, {"forget", "closed"},
      {"forget", "orphaned"}}},
    // The rewriting client's unlink of the name is its abort while it is at work; any other
    // unlink of the name removes it. Either ends the rewrite.
    {"client 1 unlinks the name",
     {{"removal", "none"}, {"removal", "written"}, {"removal", "marked"}, {"abort", "marked"}, {"abort", "marked"},
      {"removal", "marked"}}},
    {"client 2 unlinks the name",
     {{"removal", "none"}, {"removal", "written"}, {"removal", "marked"}, {"removal", "marked"},
      {"removal", "marked"}, {"removal", "marked"}}},
    // The abort sent again, its answer lost with the writer's connection, finds the rewrite ended
    // by its own abort while the writer's marker stays: nothing more is done.
    {"client 1 unlinks the name after its abort",
     {{"removal", "none"}, {"removal", "written"}, {"removal", "marked"}, {"again", "marked"}, {"again", "marked"},
      {"removal", "marked"}}},
    // A writer away keeps others out and its rewrite its own; back, it aborts as before; gone, it
    // keeps nothing.
    {"client 1 is away",
     {{"-", "none"}, {"busy", "written"}, {"busy", "marked"}, {"busy", "cut"}, {"busy", "closed"}, {"-", "orphaned"}}},
    // As its connection's end leaves it: its marker keeps others out though it had not cut the
    // file yet, for it may come back and go on.
    {"client 1 is away, its handle closed",
     {{"-", "none"}, {"-", "none"}, {"busy", "marked"}, {"busy", "closed"}, {"busy", "closed"}, {"-", "orphaned"}}},
    {"client 1 is away and back",
     {{"-", "none"}, {"-", "written"}, {"-", "marked"}, {"aborts", "cut"}, {"aborts", "closed"}, {"-", "orphaned"}}},
    {"client 1 is gone",
     {{"-", "none"}, {"-", "written"}, {"-", "marked"}, {"-", "orphaned"}, {"-", "orphaned"}, {"-", "orphaned"}}},
    // Away, it keeps its marker from another writer's commit only for a rewrite of its own.
    {"client 2 unlinks client 1's marker beside its own, client 1 away",
     {{"other", "marked"}, {"other", "marked"}, {"forget", "marked"}, {"refused", "cut"}, {"refused", "closed"},
      {"forget", "orphaned"}}},
};

TEST(FileWrites, EveryEventInEveryStateGetsItsAnswerAndLeavesItsState) {
    const char *states[] = {"none", "written", "marked", "cut", "closed", "orphaned"};
    ASSERT_EQ(std::size(kTable), events().size());
    for (size_t e = 0; e < events().size(); ++e) {
        const Event &event = events()[e];
        ASSERT_STREQ(kTable[e].event, event.name);
        ASSERT_EQ(kTable[e].outcomes.size(), std::size(states));
        for (size_t s = 0; s < std::size(states); ++s) {
            SCOPED_TRACE(std::string(event.name) + " in state " + states[s]);
            FileWrites w;
            bring(w, states[s]);
            ASSERT_EQ(state_of(w), states[s]);
            EXPECT_EQ(event.run(w), kTable[e].outcomes[s].first);
            EXPECT_EQ(state_of(w), kTable[e].outcomes[s].second);
            if (const FileWrites::Record *r = w.record(F)) EXPECT_EQ(FileWrites::disagreement(*r), "");
        }
    }
}

// A marker of an image that names no piece (a removal of some of its pieces, or an abort beside
// them) keeps every other client from writing a piece of that image while its maker is at work:
// the image is going whole, and the piece with it.
TEST(FileWrites, AnImagesOwnMarkerKeepsOthersFromItsPieces) {
    const std::string image_marker = "/share/T/.image.11-0000000b.partial";
    ASSERT_EQ(FileWrites::marked_file(image_marker), "/share/T/image");
    FileWrites w;
    w.marker_made(image_marker, c1);
    EXPECT_TRUE(w.busy(F, c2));
    EXPECT_TRUE(w.busy("/share/T/002", c2));
    EXPECT_FALSE(w.busy(F, c1)) << "its own maker";
    EXPECT_FALSE(w.busy("/share/U/001", c2)) << "another image";
    EXPECT_FALSE(w.busy("/share/T/.001.22-00000016.partial", c2)) << "a marker (a delete's)";
    w.away(1);
    EXPECT_TRUE(w.busy(F, c2)) << "within the grace";
    w.gone(1);
    EXPECT_FALSE(w.busy(F, c2));
}

// The image's record lives while a marker of it does, gone by the marker's unlink or the finish of
// a writer that died; its makers' standing follows theirs, so a start after it finds nothing.
TEST(FileWrites, AnImagesRecordGoesWithItsLastMarker) {
    const std::string first = "/share/T/.image.11-0000000b.partial";
    const std::string second = "/share/T/.image.22-00000016.partial";
    FileWrites w;
    w.marker_made(first, c1);
    w.marker_made(second, c2);
    ASSERT_NE(w.image("/share/T"), nullptr);
    EXPECT_EQ(w.image("/share/T")->markers.size(), 2u);
    EXPECT_EQ(unlink_marker(w, second, c2), "forget");
    w.marker_unlinked(second, c2);
    EXPECT_EQ(w.image("/share/T")->markers.size(), 1u);
    EXPECT_TRUE(w.busy(F, c2));
    w.away(1);
    EXPECT_EQ(w.image("/share/T")->markers.at(first).standing, FileWrites::Standing::away);
    EXPECT_FALSE(w.busy_while_present(F, c2)) << "held only by a writer away";
    w.gone(1);
    w.finished("/share/T/image");
    EXPECT_EQ(w.image("/share/T"), nullptr);
    EXPECT_EQ(w.record("/share/T/image"), nullptr);
    w.started();

    w.marker_made(first, c1);
    w.marker_unlinked(first, c1);
    EXPECT_EQ(w.image("/share/T"), nullptr) << "its last marker's unlink";
    w.started();
}

// A caller that names no client is no party at work: its handle keeps nobody out and its cut is
// nobody's rewrite, but it is kept out by a client at work. A start finds no record of a run.
TEST(FileWrites, ACallerNamingNoClientIsNoPartyAtWork) {
    FileWrites w;
    w.marker_made(M, {});
    w.opened(F, h1, {});
    EXPECT_FALSE(w.busy(F, c2));
    w.cut(F, {});
    EXPECT_EQ(state_of(w), "orphaned");
    EXPECT_FALSE(w.aborts(F, {}));
    w.opened(F, h2, c2);
    EXPECT_TRUE(w.busy(F, {}));
    EXPECT_EQ(unlink_marker(w, M, {}), "commit");
    w.closed(F, h1);
    w.closed(F, h2);
    EXPECT_EQ(state_of(w), "none");
    w.started();
}

// The check each event makes: a record whose fields do not fit its state says why.
TEST(FileWrites, ARecordWhoseFieldsDoNotFitItsStateSaysWhy) {
    using State = FileWrites::State;
    FileWrites::Record r;
    r.writers[h1] = FileWrites::Party{c1};
    EXPECT_EQ(FileWrites::disagreement(r), "");
    r.state = State::marked;
    EXPECT_EQ(FileWrites::disagreement(r), "is marked but no marker names it");
    r.markers[M] = FileWrites::Party{c1};
    r.rewriter = FileWrites::Party{c1};
    r.state = State::closed;
    EXPECT_EQ(FileWrites::disagreement(r), "is closed but its rewriter's standing makes it cut");
    r.rewriter->standing = FileWrites::Standing::away;
    EXPECT_EQ(FileWrites::disagreement(r), "is closed but its rewriter's standing makes it cut");
    r.rewriter->standing = FileWrites::Standing::gone;
    EXPECT_EQ(FileWrites::disagreement(r), "is closed but its rewriter's standing makes it orphaned");
    r.rewriter = FileWrites::Party{{}, FileWrites::Standing::gone};
    r.state = State::orphaned;
    EXPECT_EQ(FileWrites::disagreement(r), "has a rewriter that names no client and yet is not present");
}

}  // namespace
