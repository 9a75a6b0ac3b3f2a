// tests/fuzz/fuzz_files.h: what the harnesses of the on-disk structures share: a directory of
// the process's own (in memory when /dev/shm is there, removed at the end), files kept as
// templates and written back with damage, and the damage itself.
//
// Damage, from the fuzz input after a harness's own control byte: a list of edits of three
// bytes each, a big-endian u16 position (taken modulo the file's size) and a byte XORed into
// the byte there. A control bit of the harness may also cut the file to a length: then the
// two bytes before the edits give it (modulo the size).
#pragma once
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/tempdir.h"

namespace kestran_fuzz {

// The library as the harnesses of the files need it, with the syslog lines of damage found
// dropped (a harness reports nothing but crashes).
inline void start_files() {
    start_library();
    file_initialise();
    low_syslog_set_sink([](const char *, int, const char *) {});
}

// Removed with everything in it when the run ends: libFuzzer and the replay driver both end by
// exit. (A run that stops at a crash ends without it, and leaves the directory.)
inline const std::string &work_directory() {
    static const kestran::test::TempDir directory = [] {
        struct stat st;
        const kestran::test::ScopedEnv in_memory("TMPDIR", stat("/dev/shm", &st) == 0 ? "/dev/shm" : getenv("TMPDIR"));
        return kestran::test::TempDir("kestran-fuzz");
    }();
    return directory.path();
}

inline std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_whole(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) abort();
}

// The template with the input's damage: `cut` takes two bytes for the new length first.
inline std::string damaged(const std::string &file, const uint8_t *data, size_t size, bool cut) {
    std::string bytes = file;
    if (bytes.empty()) return bytes;
    size_t at = 0;
    if (cut && size >= 2) {
        bytes.resize((size_t{data[0]} << 8 | data[1]) % bytes.size());
        at = 2;
    }
    for (; !bytes.empty() && at + 3 <= size; at += 3) {
        const size_t position = (size_t{data[at]} << 8 | data[at + 1]) % bytes.size();
        bytes[position] = static_cast<char>(bytes[position] ^ data[at + 2]);
    }
    return bytes;
}

inline void drop(errstack_t *error) {
    if (error != nullptr) es_destroy(error);
}

[[noreturn]] inline void template_failed(errstack_t *error) {
    fprintf(stderr, "the template could not be made\n");
    es_print(error);
    abort();
}

}  // namespace kestran_fuzz
