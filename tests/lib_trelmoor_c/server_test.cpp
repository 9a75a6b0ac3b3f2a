// The server master in forked processes: NeedsSuper, an instance already running, group and
// user changes (the supplementary groups of root are gone after the drop), and the STOP
// command against a running master and against files that must not lead to a signal.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "tests/support/child_process.h"
#include "tests/lib_trelmoor_c/net_test_util.h"
#include "tests/lib_trelmoor_c/pid_holder.h"
#include "tests/lib_trelmoor_c/server_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

using kestran::test::read_file;
using kestran::test::TempDir;
using kestran::test::write_file;
using net_test::Error;
using server_test::Master;
using trelmoor_test::report;

namespace {

void quiet_handler(trm_server_t *, clientsv_t *, log_t *) {}

std::string code_and_entries(const Error &error) {
    std::string text = std::to_string(error.code());
    for (const std::string &entry : error.entries()) text += "\n" + entry;
    return text;
}

TEST(ServerStart, NeedsSuperRefusesAnOrdinaryUserBeforeTouchingFiles) {
    TempDir dir("master");
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string pid_path = dir / "master.pid";
    const auto result = trelmoor_test::run_in_child([&pid_path](int fd) {
        Master master;
        master.server->needs_super = 1;
        master.server->pid_file = pid_path.c_str();
        master.server->connection = quiet_handler;
        if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
        Error error = server_start(master.server);
        report(fd, code_and_entries(error));
        return 0;
    });
    ASSERT_TRUE(result.exited(0)) << result.output;
    EXPECT_EQ(result.output,
              "50016\nThe server configuration you specified requires superuser powers to operate effectively (see "
              "the NeedsSuper field). The current process does not have such powers and so the server will not be "
              "started.\nError starting the server.");
    EXPECT_FALSE(file_is_openable(pid_path.c_str())) << "no file is touched";
}

TEST(ServerStart, RefusesWhileAnotherProcessHoldsThePidFile) {
    TempDir dir("master");
    const std::string pid_path = dir / "master.pid";
    trelmoor_test::PidFileHolder holder(pid_path, "%pid%");
    Master master;
    master.server->pid_file = pid_path.c_str();
    master.server->connection = quiet_handler;
    Error error = server_start(master.server);
    EXPECT_EQ(code_and_entries(error),
              "50006\nThe server's PID file \"" + pid_path + "\" contains a PID value of " +
                  std::to_string(holder.pid()) +
                  " and a process with that PID exists. In addition, the PID file is locked.\n"
                  "Cannot start server as a server is already running! \nError starting the server.");
    EXPECT_TRUE(master.periodic_counts.empty());
}

struct ChangeCase {
    const char *group;
    const char *user;
    const char *directory;
    const char *expected;
};

// Refusals of the group, user and directory changes; nothing is changed, so they run here.
TEST(ServerStart, UnknownGroupUserAndDirectory) {
    const ChangeCase cases[] = {
        {"nosuchgroup", "*", ".",
         "50005\nThe group \"nosuchgroup\" does not exist.\nError changing master server process's GID.\n"
         "Error starting the server."},
        {"group(nosuchuser)", "*", ".",
         "50003\nThe username \"nosuchuser\" specified in \"group(nosuchuser)\" does not exist.\n"
         "Error changing master server process's GID.\nError starting the server."},
        {"*", "nosuchuser", ".",
         "50005\nThe user \"nosuchuser\" does not exist.\nError changing master server process's UID.\n"
         "Error starting the server."},
        {"*", "*", "/nonexistent/directory",
         "-1\nNo such file or directory\nError attempting to set the current directory to  "
         "\"/nonexistent/directory\" as specified in the server's configuration.\nError starting the server."},
    };
    for (const ChangeCase &c : cases) {
        Master master;
        master.server->connection = quiet_handler;
        rope_set_string(master.server->group, c.group);
        rope_set_string(master.server->user, c.user);
        rope_set_string(master.server->server_dir, c.directory);
        Error error = server_start(master.server);
        EXPECT_EQ(code_and_entries(error), c.expected) << c.group << " " << c.user;
    }
}

int g_report_fd = -1;

// Reports the identity the master runs under once it accepts, then stops it.
void report_identity(trm_server_t *server, uint64_t count) {
    if (count != 0) return;
    gid_t groups[64];
    const int n = getgroups(64, groups);
    std::string text = "uid " + std::to_string(getuid()) + " gid " + std::to_string(getgid()) + " groups";
    for (int i = 0; i < n; ++i) text += " " + std::to_string(groups[i]);
    report(g_report_fd, text + "\n");
    server_request_stop(server, false);
}

// A master started as root that changes to an ordinary user keeps none of root's
// supplementary groups: only the group it changed to.
TEST(ServerStart, PrivilegeDropLeavesNoSupplementaryGroupOfRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to start as root";
    for (const char *group : {"nogroup", "#65534", "group(nobody)"}) {
        const auto result = trelmoor_test::run_in_child([group](int fd) {
            const gid_t root_groups[] = {0, 4, 27};
            if (setgroups(3, root_groups) != 0) return 2;
            trm_thread_package_initialise();
            Master master;
            master.server->connection = quiet_handler;
            master.server->periodic = report_identity;
            rope_set_string(master.server->user, "nobody");
            rope_set_string(master.server->group, group);
            g_report_fd = fd;
            Error error = server_start(master.server);
            report(fd, "result " + std::to_string(error.code()) + "\n");
            return 0;
        });
        ASSERT_TRUE(result.exited(0)) << result.output;
        EXPECT_EQ(result.output, "uid 65534 gid 65534 groups 65534\nresult 0\n") << group;
    }
}

void waiting_handler(trm_server_t *, clientsv_t *connection, log_t *) {
    server_test::greet_and_wait(connection);
    report(g_report_fd, "client ended\n");
}

// A soft termination of the process ends the accept loop; the connected client gets the hard
// timeout as its deadline and gives up, and the master says why it stopped.
TEST(ServerStart, SoftTerminationEndsTheMasterAndItsClients) {
    const auto result = trelmoor_test::run_in_child([](int fd) {
        trm_thread_package_initialise();
        g_report_fd = fd;
        Master master;
        master.server->max_clients = 2;
        master.server->hard_timeout = 1;
        master.server->connection = waiting_handler;
        std::thread client_side([&master] {
            server_test::Client client(master.address.address(), master.wait_port());
            if (client.read_exactly(6) == "ready\n") ms_request_soft_terminate(SIGINT);
            client.read_to_end();
        });
        Error error = server_start(master.server);
        client_side.join();
        report(fd, "result " + std::to_string(error.code()) + "\n");
        report(fd, std::to_string(master.logged(LOG_LEVEL_NOTICE, "Received SOFT termination signal. Cancelling "
                                                                  "operations before shutting down ...")) +
                       std::to_string(master.logged(LOG_LEVEL_NOTICE, "Termination signal: Interrupt.")) +
                       std::to_string(master.logged(LOG_LEVEL_WARNING, "Terminating client.")) + "\n");
        return 0;
    });
    ASSERT_TRUE(result.exited(0)) << result.output;
    EXPECT_EQ(result.output, "client ended\nresult 0\n111\n");
}

// What the STOP command says for a PID file named by `variable` or found among the
// candidates, with the count of its fault lines appended as "errors <n>".
std::string stop_command_output(const char *variable, const char *const *candidates, char severity) {
    os_t *stream = os_create();
    rope_t *text = rope_create(nullptr);
    os_attach_rope(stream, text);
    uint32_t errors = 0;
    server_stop_command(stream, &errors, candidates, variable, nullptr, "Test", severity);
    os_flush(stream);
    std::string output = std::string(rope_get_data(text)) + "errors " + std::to_string(errors) + "\n";
    os_destroy(stream);
    rope_destroy(text);
    return output;
}

// The STOP command's report, run in a child of its own so that a master which is also a
// child of the test can be reaped while the command waits for it to go. The alarm ends a
// command that would wait for ever.
pid_t start_stop_command(const std::string &pid_path, int *read_fd) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(30);
        setenv("TRM_TEST_PID_FILE", pid_path.c_str(), 1);
        const char *const candidates[] = {"unused.pid", nullptr};
        report(fds[1], stop_command_output("TRM_TEST_PID_FILE", candidates, SERVER_STOP_SOFT));
        _exit(0);
    }
    close(fds[1]);
    *read_fd = fds[0];
    return pid;
}

std::string finish_stop_command(pid_t pid, int fd) {
    std::string output = trelmoor_test::read_until_closed(fd);
    close(fd);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the command ended by its alarm";
    return output;
}

// Once: the master calls its periodic function again each round it waits without a connection,
// and a loaded machine may give it a round before the stop command's signal arrives.
void report_ready(trm_server_t *, uint64_t) {
    static bool reported = false;
    if (!reported) report(g_report_fd, "ready\n");
    reported = true;
}

TEST(ServerStop, StopsAForkedMasterThroughItsPidFile) {
    TempDir dir("master");
    const std::string pid_path = dir / "master.pid";
    trelmoor_test::Child master_process([&pid_path](int fd) {
        trm_thread_package_initialise();
        ms_start_signal_handling();
        Master master;
        master.server->pid_file = pid_path.c_str();
        master.server->connection = quiet_handler;
        master.server->periodic = report_ready;
        g_report_fd = fd;
        Error error = server_start(master.server);
        report(fd, "ended " + std::to_string(error.code()) + "\n");
        return 0;
    });
    ASSERT_EQ(master_process.read_line(), "ready");
    int fd = -1;
    const pid_t command = start_stop_command(pid_path, &fd);
    const trelmoor_test::ChildResult ended = master_process.finish();
    EXPECT_TRUE(ended.exited(0));
    EXPECT_EQ(ended.output, "ended 0\n");
    EXPECT_EQ(finish_stop_command(command, fd),
              "Using PID file \"" + pid_path + "\".\nThe server will stop after cancelling any current operations...\n"
              "The Test server (PID=" + std::to_string(master_process.pid()) + ") was successfully stopped.\nerrors 0\n");
    EXPECT_FALSE(file_is_openable(pid_path.c_str())) << "the master deleted its PID file";
}

// A file naming a live process that holds no lock on it: the process is no master of that
// file, so it must not be signalled, and the file stays as it is.
TEST(ServerStop, UnlockedFileNamingALiveProcessSignalsNothing) {
    TempDir dir("master");
    const std::string pid_path = dir / "master.pid";
    trelmoor_test::Child bystander([](int fd) {
        report(fd, "ready\n");
        pause();
        return 0;
    });
    ASSERT_EQ(bystander.read_line(), "ready");
    std::string contents = std::to_string(bystander.pid());
    contents.resize(50, '\0');
    write_file(pid_path, contents);
    int fd = -1;
    const pid_t command = start_stop_command(pid_path, &fd);
    EXPECT_EQ(finish_stop_command(command, fd), "Using PID file \"" + pid_path +
                                                    "\".\nS: The server was not running (PID file is not locked).\n"
                                                    "errors 1\n");
    EXPECT_EQ(waitpid(bystander.pid(), nullptr, WNOHANG), 0) << "the bystander was signalled";
    EXPECT_EQ(read_file(pid_path), contents);
}

struct StopCase {
    const char *contents;   // nullptr: no file
    std::string expected_tail;
};

TEST(ServerStop, FilesThatNameNoMaster) {
    TempDir dir("master");
    const std::string path = dir / "master.pid";
    kestran::test::ScopedEnv variable("TRM_TEST_PID_FILE", path.c_str());
    const StopCase cases[] = {
        {"", "S: The server was not running (PID file is empty).\n"},
        {"abc\n", "S: An attempt was made to read the PID file \"" + path +
                      "\".\n   However, the PID file's first line did not consist of a decimal\n"
                      "   PID number. This suggests that the PID file is corrupted.\n"},
    };
    for (const StopCase &c : cases) {
        write_file(path, c.contents);
        const char *const candidates[] = {nullptr};
        EXPECT_EQ(stop_command_output("TRM_TEST_PID_FILE", candidates, SERVER_STOP_HARD),
                  "Using PID file \"" + path + "\".\n" + c.expected_tail + "errors 1\n");
    }
}

TEST(ServerStop, NoPidFileFound) {
    kestran::test::ScopedEnv unset("TRM_TEST_NO_SUCH_VARIABLE", nullptr);
    const char *const candidates[] = {"/nonexistent/trm-master.pid", nullptr};
    const std::string output = stop_command_output("TRM_TEST_NO_SUCH_VARIABLE", candidates, SERVER_STOP_SOFT);
    EXPECT_EQ(output.rfind("S: Could not find a PID file to identify the server process to stop.\n", 0), 0u) << output;
    EXPECT_NE(output.find("      The environment variable TRM_TEST_NO_SUCH_VARIABLE (not defined).\n"),
              std::string::npos);
    EXPECT_NE(output.find("      \"/nonexistent/trm-master.pid\"\n"), std::string::npos);
    EXPECT_NE(output.find("   The name of the Test PID file is determined by the PIDFile field\n"), std::string::npos);
    EXPECT_NE(output.find("errors 1\n"), std::string::npos);

    // A variable that names no file.
    kestran::test::ScopedEnv variable("TRM_TEST_NO_SUCH_VARIABLE", "/nonexistent/file.pid");
    EXPECT_EQ(stop_command_output("TRM_TEST_NO_SUCH_VARIABLE", candidates, SERVER_STOP_SOFT),
              "S: The environment variable TRM_TEST_NO_SUCH_VARIABLE was found\n"
              "   and translated to \"/nonexistent/file.pid\".\n"
              "   However, that file does not exist.\n   This suggests that the environment variable\n"
              "   does not point to the PID file.\nerrors 1\n");
}

}  // namespace
