// db2vtool: back up, restore, list and delete Db2 images and logs through the plug-in.
#include <csignal>

#include "app/db2vtool/actions.h"

int main(int argc, char **argv) {
    // A restore past the file size limit (ulimit -f) fails its write with EFBIG and says so,
    // instead of the process ending by the signal without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    return db2vtool::run(argc, argv);
}
