// The store library's layers (dunmere/lib/LAYERS.md): every file of the folder belongs to a
// module of the list, every module listed has a file, and no include climbs from a module to a
// higher layer or leaves the library for another folder of the project than the foundation.
// The checker runs on small folders that plant each fault, then on the library itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tempdir.h"

namespace dunmere_test {
namespace {

namespace fs = std::filesystem;

// Layer rules are checked as plain text: a fenced list becomes a lookup table, and the folder's
// file names and quoted include lines are held against it. check_folder calls read_table itself
// and starts from the problems found there, so faults of the list and of the files come back in
// one vector, empty when all agrees. Neither function asserts anything, which lets the
// parameterized cases plant faults in a temporary folder and compare the reported lines. The last
// test runs the same code on the source tree.
constexpr char kFolder[] = "dunmere/lib/";

// The list at the end of the table: a line per layer, lowest first, and below it the layer's
// modules, indented, each with the endings of its further files in parentheses.
struct LayerTable {
    std::vector<std::string> layers;
    std::map<std::string, size_t> layer_of;        // module -> index in `layers`
    std::map<std::string, std::string> module_of;  // file name without its extension -> module
    std::vector<std::string> problems;
};

// Faults in the list don't stop the reading: each adds a line to `problems` and the next word is
// tried. Only a missing or unclosed list returns at once, with an empty table.
LayerTable read_table(const std::string &text) {
    LayerTable table;
    // The newline belongs to the searched text, so prose that merely mentions a fence doesn't
    // start the list. The 10 used below is the length of this opening line.
    const size_t open = text.find("```layers\n");
    // Without an opening fence the search must be skipped: npos + 10 wraps round to 9, and some
    // unrelated fence could then be taken for the end.
    const size_t close = open == std::string::npos ? open : text.find("```", open + 10);
    if (close == std::string::npos) {
        table.problems.push_back("the table has no ```layers list");
        return table;
    }
    std::istringstream lines(text.substr(open + 10, close - open - 10));
    // The whole word has to match: "dun_low(private)" gives "dun_low" and "private", while a plain
    // "dun_high" leaves the second group empty. Endings are separated by commas without spaces,
    // because the line is split at whitespace first.
    const std::regex entry(R"(([a-z0-9_]+)(?:\(([a-z0-9_,]+)\))?)");
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(' ') == std::string::npos) continue;
        if (line[0] != ' ') {
            table.layers.push_back(line);
            continue;
        }
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            std::smatch parts;
            // A module listed before the first layer has nothing to belong to; refusing it also
            // keeps `layers.size() - 1` below from wrapping.
            if (table.layers.empty() || !std::regex_match(word, parts, entry)) {
                table.problems.push_back("the list cannot place \"" + word + "\"");
                continue;
            }
            const std::string module = parts[1];
            // emplace keeps the first entry, so a module listed twice stays in the layer where it
            // first stood.
            if (!table.layer_of.emplace(module, table.layers.size() - 1).second) {
                table.problems.push_back(module + ": listed twice");
            }
            // The module's own name counts as a file name too. With "dun_low(private)" both
            // "dun_low" and "dun_low_private" lead to "dun_low".
            table.module_of[module] = module;
            std::istringstream endings(parts[2]);
            std::string ending;
            while (std::getline(endings, ending, ',')) table.module_of[module + "_" + ending] = module;
        }
    }
    return table;
}

std::string stem_of(const std::string &file) { return file.substr(0, file.rfind('.')); }

// Every problem of the folder against the table, each naming the file (and the line).
std::vector<std::string> check_folder(const fs::path &folder, const std::string &table_text) {
    LayerTable table = read_table(table_text);
    std::vector<std::string> problems = table.problems;
    std::vector<std::string> files;
    for (const auto &item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (item.path().extension() == ".h" || item.path().extension() == ".cpp") files.push_back(name);
    }
    // Directory iteration has no set order; sorting keeps the reports in a fixed order, which the
    // tests rely on when they compare them by index.
    std::sort(files.begin(), files.end());
    std::map<std::string, bool> seen;
    // Only quoted includes match, so system headers in angle brackets are passed over. The
    // backslash before the last quote keeps the raw string from ending there; to the regex it is
    // still a plain quote.
    const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    for (const std::string &file : files) {
        const auto owner = table.module_of.find(stem_of(file));
        // A file without a module has no layer to compare with, so it gets this one report and its
        // includes aren't read.
        if (owner == table.module_of.end()) {
            problems.push_back(file + ": belongs to no module of the layer table");
            continue;
        }
        const std::string &module = owner->second;
        seen[module] = true;
        // `at` finds every owner, since read_table enters a module in `layer_of` before it maps
        // any file name to it.
        const size_t layer = table.layer_of.at(module);
        std::ifstream in(folder / file);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch match;
            if (line.find("include") == std::string::npos || !std::regex_search(line, match, include)) continue;
            const std::string target = match[1];
            const std::string where = file + ":" + std::to_string(number) + ": ";
            // rfind from position 0 tests for a prefix. Targets outside the library have no layer:
            // the foundation's are accepted, others reported.
            if (target.rfind(kFolder, 0) != 0) {
                if (target.rfind("lib_trelmoor_c/", 0) != 0) {
                    problems.push_back(where + "includes \"" + target + "\", outside the library and the foundation");
                }
                continue;
            }
            // sizeof counts the terminating zero, hence the minus one: 12 characters go, and
            // "dunmere/lib/dun_low.h" becomes "dun_low.h".
            const std::string header = target.substr(sizeof kFolder - 1);
            // The header is looked up in the table, not on disk, so including a listed file that
            // doesn't exist is no fault here.
            const auto reached = table.module_of.find(stem_of(header));
            if (reached == table.module_of.end()) {
                problems.push_back(where + "includes " + header + ", which belongs to no module of the layer table");
                continue;
            }
            const size_t above = table.layer_of.at(reached->second);
            // Modules of one layer may include each other, even in a circle; only a greater index
            // is a climb, such as layer 0 including layer 1.
            if (above > layer) {
                problems.push_back(where + module + " (" + table.layers[layer] + ") includes " + header + " of " +
                                   reached->second + " (" + table.layers[above] + "), a higher layer");
            }
        }
    }
    for (const auto &[module, layer] : table.layer_of) {
        if (!seen.count(module)) problems.push_back(module + ": listed, but no file of the folder belongs to it");
    }
    return problems;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

// A small folder of three layers.
constexpr char kSmallTable[] = R"(Some prose that mentions `dun_low` and ```code```.

```layers
low
  dun_low(private)
high
  dun_high dun_peer
```
)";

// `name` becomes part of the test's name, so it has to be unique and made of letters and digits.
// `problems` stands in the order of the reports.
struct FolderCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;   // name, contents
    std::vector<std::string> problems;                        // each expected in one reported line
};

class LayerChecker : public ::testing::TestWithParam<FolderCase> {};

TEST_P(LayerChecker, ReportsEachFaultWithItsFileAndLine) {
    const FolderCase &c = GetParam();
    kestran::test::TempDir folder("layers");
    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // the folder is checked.
    for (const auto &[name, contents] : c.files) std::ofstream(folder / name) << contents;
    const std::vector<std::string> problems = check_folder(folder.path(), kSmallTable);
    // Equal sizes must be asserted first, as the loop indexes both vectors.
    ASSERT_EQ(problems.size(), c.problems.size()) << joined(problems);
    for (size_t i = 0; i < problems.size(); ++i) EXPECT_NE(problems[i].find(c.problems[i]), std::string::npos) << problems[i];
}

const std::pair<std::string, std::string> kLow{"dun_low.h", "#pragma once\n#include <stdint.h>\n"};
const std::pair<std::string, std::string> kLowSource{"dun_low.cpp", "#include \"dunmere/lib/dun_low.h\"\n"};
const std::pair<std::string, std::string> kHigh{
    "dun_high.cpp", "#include \"dunmere/lib/dun_low.h\"\n#include \"dunmere/lib/dun_peer.h\"\n"
                    "#include \"lib_trelmoor_c/array.h\"\n"};
// Together with kHigh this makes a circle inside the layer "high", which the clean case expects to
// pass.
const std::pair<std::string, std::string> kPeer{"dun_peer.h", "#include \"dunmere/lib/dun_high.h\"\n"};

INSTANTIATE_TEST_SUITE_P(
    Table, LayerChecker,
    ::testing::Values(
        FolderCase{"Clean", {kLow, kLowSource, kHigh, kPeer}, {}},
        FolderCase{"PlantedClimb",
                   {kLow, {"dun_low.cpp", "#include \"dunmere/lib/dun_low.h\"\n\n#include \"dunmere/lib/dun_high.h\"\n"},
                    kHigh, kPeer},
                   {"dun_low.cpp:3: dun_low (low) includes dun_high.h of dun_high (high), a higher layer"}},
        FolderCase{"ClimbFromAFurtherFileOfTheModule",
                   {kLow, kLowSource, {"dun_low_private.h", "#include \"dunmere/lib/dun_peer.h\"\n"}, kHigh, kPeer},
                   {"dun_low_private.h:1: dun_low (low) includes dun_peer.h of dun_peer (high)"}},
        FolderCase{"FileOfNoModule", {kLow, kLowSource, kHigh, kPeer, {"dun_lower.cpp", ""}},
                   {"dun_lower.cpp: belongs to no module"}},
        FolderCase{"IncludeOfAFileOfNoModule",
                   {kLow, kLowSource, kHigh, {"dun_peer.h", "#include \"dunmere/lib/dun_gone.h\"\n"}},
                   {"dun_peer.h:1: includes dun_gone.h, which belongs to no module"}},
        FolderCase{"ModuleWithoutAFile", {kLow, kLowSource, kHigh}, {"dun_peer: listed, but no file"}},
        FolderCase{"IncludeOfAnotherFolder",
                   {kLow, {"dun_low.cpp", "#include \"dunmere/api/zeda2.h\"\n"}, kHigh, kPeer},
                   {"dun_low.cpp:1: includes \"dunmere/api/zeda2.h\", outside the library"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LayerTable, RefusesAListItCannotRead) {
    const std::vector<std::string> none = read_table("no list here").problems;
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], "the table has no ```layers list");
    // Three problems come from two lines: the repeated "dun_a", then "dun_b(x" and "y)", because
    // the space splits the entry into two words.
    const std::vector<std::string> twice = read_table("```layers\nlow\n  dun_a dun_a\n  dun_b(x y)\n```").problems;
    ASSERT_EQ(twice.size(), 3u) << joined(twice);
    EXPECT_EQ(twice[0], "dun_a: listed twice");
    EXPECT_EQ(twice[1], "the list cannot place \"dun_b(x\"");
}

TEST(StoreLibraryLayers, NoModuleIncludesAHigherLayer) {
    const fs::path folder = fs::path(KESTRAN_SOURCE_DIR) / kFolder;
    std::ifstream in(folder / "LAYERS.md");
    ASSERT_TRUE(in) << folder / "LAYERS.md";
    std::stringstream text;
    text << in.rdbuf();
    const LayerTable table = read_table(text.str());
    // The layers and their order are pinned here as well, so a change to the list in LAYERS.md
    // needs the same change in this test.
    EXPECT_EQ(table.layers, (std::vector<std::string>{"base", "storage", "blobs", "engine", "operations", "checks",
                                                      "network"}));
    const std::vector<std::string> problems = check_folder(folder, text.str());
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

}  // namespace
}  // namespace dunmere_test
