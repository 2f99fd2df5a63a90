// The resident program itself, each run in an IPC namespace of its own so the
// production key of this machine is never touched.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exchange/exchange_segment.h"
#include "testing/private_exchange.h"

namespace upflow {
namespace {

// upflowd is built beside the test programs.
std::string UpflowdPath() {
    if (const char* dir = std::getenv("UPFLOW_BIN_DIR")) {
        return std::string(dir) + "/upflowd";
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "upflowd";
}

struct UpflowdRun {
    bool started = false;
    int status = -1;  // exit status, or -1 when it was still running and killed
    std::string out;
    std::string err;
};

// Starts upflowd in a new IPC namespace; `smallSegmentFirst` puts a segment
// too small for the exchange under its key before it starts.
UpflowdRun RunUpflowd(bool smallSegmentFirst, int runMilliseconds) {
    UpflowdRun run;
    int outPipe[2];
    int errPipe[2];
    int readyPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(readyPipe) != 0) {
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        char verdict = 'n';
        if (unshare(CLONE_NEWIPC) == 0) {
            verdict = 'y';
            if (smallSegmentFirst && shmget(kExchangeKey, 4096, IPC_CREAT | 0600) == -1) {
                verdict = 'n';
            }
        }
        (void)!write(readyPipe[1], &verdict, 1);
        if (verdict != 'y') {
            _exit(100);
        }
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        const std::string path = UpflowdPath();
        execl(path.c_str(), "upflowd", static_cast<char*>(nullptr));
        _exit(101);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    close(readyPipe[1]);
    char verdict = 'n';
    (void)!read(readyPipe[0], &verdict, 1);
    close(readyPipe[0]);
    run.started = verdict == 'y';

    int status = 0;
    const bool exited = testing::WaitFor(
        [&] { return waitpid(pid, &status, WNOHANG) == pid; },
        std::chrono::milliseconds(runMilliseconds));
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(outPipe[0], buffer, sizeof buffer)) > 0) {
        run.out.append(buffer, static_cast<size_t>(n));
    }
    while ((n = read(errPipe[0], buffer, sizeof buffer)) > 0) {
        run.err.append(buffer, static_cast<size_t>(n));
    }
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
}

TEST(Upflowd, AttachesAndSaysSoInExactlyOneLine) {
    const UpflowdRun run = RunUpflowd(false, 700);
    if (!run.started) {
        GTEST_SKIP() << "needs a new IPC namespace (root)";
    }
    EXPECT_EQ(run.status, -1) << "upflowd must keep running; stderr: " << run.err;
    EXPECT_EQ(run.out, "shm success!\n");
    EXPECT_EQ(run.err, "");
}

TEST(Upflowd, SmallerSegmentUnderTheKeyIsAFailure) {
    const UpflowdRun run = RunUpflowd(true, 5000);
    if (!run.started) {
        GTEST_SKIP() << "needs a new IPC namespace (root)";
    }
    EXPECT_NE(run.status, -1) << "upflowd must end";
    EXPECT_NE(run.status, 0) << "a failed attach is not a success";
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("shmget: ") + std::strerror(EINVAL) + "\n");
}

}  // namespace
}  // namespace upflow
