#include "input/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "run/tool_error.h"

extern char** environ;

namespace upflow::tools {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Pipe pipe, bool keepStdin) {
    if (argv.empty()) {
        throw ToolError("internal error: empty argument vector");
    }
    program_ = argv[0];
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw ToolError("cannot create a pipe for " + program_ + ": " + ErrnoText(errno));
    }
    const bool reading = pipe == Pipe::kReadItsOutput;
    const int childEnd = reading ? ends[1] : ends[0];
    const int ourEnd = reading ? ends[0] : ends[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto 0 or 1 clears close-on-exec for that descriptor only; every
    // other pipe end is closed in the child by O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, childEnd, reading ? STDOUT_FILENO : STDIN_FILENO);
    if (reading && !keepStdin) {
        // A decoder must not take our standard input.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // we ignore SIGPIPE; the child should not inherit that
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const int error = posix_spawnp(&pid_, program_.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(childEnd);
    if (error != 0) {
        ::close(ourEnd);
        pid_ = -1;
        if (error == ENOENT) {
            throw ToolError(program_ + " was not found on PATH; install it (apt-get install " +
                            program_ + ")");
        }
        throw ToolError("cannot start " + program_ + ": " + ErrnoText(error));
    }
    fd_ = ourEnd;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        Finish();
    }
}

void ChildProcess::WriteAll(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ToolError(program_ + " stopped taking input: " + ErrnoText(errno));
        }
        done += static_cast<size_t>(n);
    }
}

int ChildProcess::Finish() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (pid_ <= 0) {
        return 0;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            return 127;
        }
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

}  // namespace upflow::tools
