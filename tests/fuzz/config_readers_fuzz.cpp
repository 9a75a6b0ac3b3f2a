// Fuzzes the plug-in's two readers of the configuration file and the vendor options text:
// db2::Options (the options text, then the file for what the text left empty) and the
// transport's reader (pgnconfig), which reads the same file in 126-character pieces. Whatever
// the bytes, reading gives settings and error texts, never a crash or an exception.
//
// Input: two bytes of little-endian length n, n bytes of options text, then the file.
// Every "@" of the options text (which would name another file to read) becomes "#"; the
// text always starts with "@" and the file's name.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "inc/common/pgnconfig.h"
#include "inc/db2/db2_options.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("HOME", "/nonexistent-kestran-fuzz-home", 1);   // the per-user directory is never there
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t n = std::min<size_t>(data[0] | data[1] << 8, size - 2);
    std::string text(reinterpret_cast<const char *>(data + 2), n);
    std::replace(text.begin(), text.end(), '@', '#');

    const int file = memfd_create("kestran-fuzz-config", MFD_CLOEXEC);
    if (file < 0) abort();
    const uint8_t *contents = data + 2 + n;
    for (size_t left = size - 2 - n; left > 0;) {
        ssize_t put = write(file, contents, left);
        if (put <= 0) abort();
        contents += put;
        left -= static_cast<size_t>(put);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(file);

    const std::string options = "@" + path + "," + text;
    {
        db2::Options o(options.data(), static_cast<uint16_t>(std::min<size_t>(options.size(), UINT16_MAX)));
        for (; !o.errors.empty(); o.errors.pop()) {
            if (o.errors.front().empty()) abort();
        }
    }

    read_config_file(nullptr, path.c_str());
    (void)pgnconfig_get();
    close(file);
    return 0;
}
