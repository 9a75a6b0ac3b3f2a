// tests/fuzz/replay_main.cpp: runs a fuzz harness's body over its seed corpus, for builds
// without libFuzzer. Arguments are files or directories of files; a crash, an assertion or a
// sanitizer report fails the run as it would fail the fuzzer.
//
// Without options each seed is fed once. With -runs=N the driver then goes on until N inputs
// have been fed, each a seed changed by a few random edits (bit flips, bytes overwritten,
// inserted or erased, runs repeated, seeds spliced, the input cut short). There is no coverage
// guidance: this is a short, repeatable (-seed=S) shake of the paths next to the seeds.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

using Bytes = std::vector<uint8_t>;

void collect(const std::string &path, std::vector<std::string> *files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") collect(path + "/" + name, files);
    }
    closedir(dir);
}

// A fresh allocation of exactly the input's size, as libFuzzer hands it over.
void feed(const Bytes &bytes) {
    Bytes exact(bytes);
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

constexpr size_t kMaxLength = 4096;   // libFuzzer's default bound for grown inputs

void mutate(Bytes &b, const std::vector<Bytes> &seeds, std::mt19937_64 &random) {
    auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); };
    static const uint8_t kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
    const int edits = 1 + static_cast<int>(below(4));
    for (int i = 0; i < edits; ++i) {
        switch (below(b.empty() ? 2 : 8)) {
        case 0:   // insert a byte
            if (b.size() < kMaxLength) b.insert(b.begin() + below(b.size() + 1), static_cast<uint8_t>(random()));
            break;
        case 1: {   // splice in the tail of another seed
            const Bytes &other = seeds[below(seeds.size())];
            if (other.empty()) break;
            const size_t from = below(other.size());
            b.resize(below(b.size() + 1));
            b.insert(b.end(), other.begin() + from, other.end());
            if (b.size() > kMaxLength) b.resize(kMaxLength);
            break;
        }
        case 2: b[below(b.size())] ^= static_cast<uint8_t>(1u << below(8)); break;
        case 3: b[below(b.size())] = static_cast<uint8_t>(random()); break;
        case 4: b[below(b.size())] = kInteresting[below(sizeof kInteresting)]; break;
        case 5: b.erase(b.begin() + below(b.size())); break;
        case 6: b.resize(below(b.size())); break;
        case 7: {   // repeat a short run in place
            const size_t at = below(b.size());
            const size_t n = std::min<size_t>(1 + below(16), b.size() - at);
            if (b.size() + n <= kMaxLength) {
                const Bytes run(b.begin() + at, b.begin() + at + n);
                b.insert(b.begin() + at, run.begin(), run.end());
            }
            break;
        }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    unsigned long runs = 0;
    unsigned long seed = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "-runs=", 6) == 0) {
            runs = strtoul(argv[i] + 6, nullptr, 10);
        } else if (strncmp(argv[i], "-seed=", 6) == 0) {
            seed = strtoul(argv[i] + 6, nullptr, 10);
        } else {
            collect(argv[i], &files);
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        fprintf(stderr, "replay: no seeds\n");
        return 1;
    }
    std::vector<Bytes> seeds;
    for (const std::string &file : files) {
        std::ifstream in(file, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        feed(seeds.back());
    }
    std::mt19937_64 random(seed);
    for (unsigned long n = seeds.size(); n < runs; ++n) {
        Bytes input = seeds[random() % seeds.size()];
        mutate(input, seeds, random);
        feed(input);
    }
    printf("replay: %zu seeds, %lu inputs\n", seeds.size(), std::max<unsigned long>(runs, seeds.size()));
    return 0;
}
