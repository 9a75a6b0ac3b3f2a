// A small program for the preloaded crash harness's tests: replaces <directory>/target once per
// generation the careful way (write a temporary file, sync it, rename it over the target, sync
// the directory) and writes "committed <generation>" on standard output once each replacement is
// durable. Each generation's bytes say which generation they are, in every sector.
//   crash_rename_child <directory> <generations>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

namespace {

std::string crash_child_generation(unsigned generation) {
    std::string bytes;
    while (bytes.size() < 1500) {
        bytes += "generation " + std::to_string(generation) + " ";
    }
    return bytes;
}

int crash_child_fail(const char *what) {
    perror(what);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <directory> <generations>\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    const unsigned generations = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
    const std::string tmp = directory + "/target.tmp", target = directory + "/target";
    for (unsigned g = 1; g <= generations; ++g) {
        const std::string bytes = crash_child_generation(g);
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return crash_child_fail("open");
        // Two pieces in one gathered write, the rest plainly.
        struct iovec pieces[2] = {{const_cast<char *>(bytes.data()), 600}, {const_cast<char *>(bytes.data()) + 600, 300}};
        if (writev(fd, pieces, 2) != 900) return crash_child_fail("writev");
        if (write(fd, bytes.data() + 900, bytes.size() - 900) != static_cast<ssize_t>(bytes.size() - 900))
            return crash_child_fail("write");
        if (fsync(fd) != 0) return crash_child_fail("fsync");
        close(fd);
        if (rename(tmp.c_str(), target.c_str()) != 0) return crash_child_fail("rename");
        const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir < 0 || fsync(dir) != 0) return crash_child_fail("fsync directory");
        close(dir);
        const std::string line = "committed " + std::to_string(g) + "\n";
        if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
    }
    return 0;
}
