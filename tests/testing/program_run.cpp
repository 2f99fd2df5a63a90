/*
 * Starts child processes for tests, with their output captured in files of a fresh temporary
 * directory, and gives access to the shared segment by its key. A successful start sets the
 * process id; the exit status is stored once the child has been reaped. Waiting, polling,
 * signalling and destruction all consult these two, because a child can be reaped only once and
 * its id may be reused afterwards. The captured files last only as long as the object.
 */
#include "testing/program_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "exchange/exchange_segment.h"
#include "testing/private_exchange.h"

extern char** environ;

namespace upflow::testing {

// Call this before looking up the segment: shmget resolves a key in the namespace current at that
// moment.
bool EnterPrivateIpcNamespace() { return unshare(CLONE_NEWIPC) == 0; }

std::string ProgramPath(const std::string& name) {
    if (const char* dir = std::getenv("UPFLOW_BIN_DIR")) {
        return std::string(dir) + "/" + name;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    // With "/b/t/suite" this keeps "/b/t/" and appends the name. If readlink failed, path is
    // empty, rfind gives npos, npos + 1 wraps to 0, and the bare name is left.
    return path.substr(0, path.rfind('/') + 1) + name;
}

namespace {

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ProgramRun::ProgramRun(const std::vector<std::string>& argv, const std::string& stdinPath,
                       const std::vector<std::string>& environment) {
    std::string pattern = (std::filesystem::temp_directory_path() / "upflow-run-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real directory name. On this
    // early return pid_ stays -1 and dir_ empty, which leaves the destructor nothing to do.
    if (argv.empty() || mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    dir_ = pattern;
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The inherited environment, less what `environment` replaces, then it.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& mine : environment) {
            // The '=' is part of the comparison, so "AB=2" is not replaced by "A=1": "AB=" differs
            // from "A=".
            replaced = replaced || entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), environment.begin(), environment.end());
    // These arrays borrow the strings' storage, so argv and env must stay unchanged until the
    // spawn call returns.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
}

ProgramRun::~ProgramRun() {
    if (pid_ > 0 && !status_) {
        // SIGKILL cannot be caught, so the blocking wait ends; the directory goes only after the
        // child has.
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::optional<int> ProgramRun::WaitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || status_) {
        return status_;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs. After a timeout status_ stays empty and
    // the call can be repeated.
    if (WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
}

int ProgramRun::Wait() {
    if (pid_ > 0 && !status_) {
        int status = 0;
        while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
        }
        // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_.value_or(-1);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& stdinPath,
                         const std::vector<std::string>& environment) {
    ProgramRun run(argv, stdinPath, environment);
    ProcessResult result;
    if (!run.started()) {
        ADD_FAILURE() << "cannot start " << (argv.empty() ? std::string("nothing") : argv[0]);
        return result;
    }
    // Waiting comes first so that both files are complete when read.
    result.status = run.Wait();
    result.out = run.Out();
    result.err = run.Err();
    return result;
}

// This also reaps a child that has ended; its status is kept for a later Wait.
bool ProgramRun::Running() { return pid_ > 0 && !WaitExit(std::chrono::milliseconds(0)); }

void ProgramRun::Signal(int signal) {
    if (pid_ > 0 && !status_) {
        kill(pid_, signal);
    }
}

std::string ProgramRun::Out() const { return ReadWhole(dir_ + "/stdout"); }
std::string ProgramRun::Err() const { return ReadWhole(dir_ + "/stderr"); }

FrameExchange* CreateExchange() {
    // Without IPC_EXCL, an existing segment is opened with its contents kept.
    const int id = shmget(kExchangeKey, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | 0600);
    return id == -1 ? nullptr : MapFrameExchange(id);
}

FrameExchange* WaitForExchange(std::chrono::milliseconds timeout) {
    int id = -1;
    // Size 0 without IPC_CREAT finds an existing segment and never creates one.
    if (!WaitFor([&] { return (id = shmget(kExchangeKey, 0, 0)) != -1; }, timeout)) {
        return nullptr;
    }
    void* address = shmat(id, nullptr, 0);
    return address == reinterpret_cast<void*>(-1) ? nullptr : static_cast<FrameExchange*>(address);
}

}  // namespace upflow::testing
