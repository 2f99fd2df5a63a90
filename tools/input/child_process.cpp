#include "input/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/tool_error.h"

extern char** environ;

namespace upflow::tools {

namespace {

// Where execvp would find `name`; empty when it is on no PATH folder. Looked
// up here rather than left to posix_spawnp: where posix_spawn is carried out
// as fork and exec (qemu-user runs the armhf tools so), a missing program
// shows up only as the child's exit status 127, not as an error of the call.
std::string FindOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/bin:/usr/bin";  // glibc's default
    size_t begin = 0;
    while (begin <= folders.size()) {
        size_t end = folders.find(':', begin);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string folder = end > begin ? folders.substr(begin, end - begin) : ".";
        const std::string candidate = folder + "/" + name;
        struct stat info;
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        begin = end + 1;
    }
    return {};
}

}  // namespace

std::string ChildProcess::StatusText(int status) {
    std::string text = "exit status " + std::to_string(status);
    if (status == 127) {
        text += ": it could not be run";  // the exec in the child failed
    }
    return text;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Pipe pipe, bool keepStdin,
                           int childInput, int childError) {
    if (argv.empty()) {
        throw ToolError("internal error: empty argument vector");
    }
    program_ = argv[0];
    const std::string path = FindOnPath(program_);
    if (path.empty()) {
        // Most cameras' firmware has no ffmpeg and no package manager: the
        // message says what works without it.
        throw ToolError(program_ + " was not found on PATH; install it (apt-get install " + program_ +
                        ", or on a camera any " + program_ + " built for it, on PATH)" +
                        (program_ == "ffmpeg" || program_ == "ffprobe"
                             ? "; raw, Y4M and PGM files, standard input and --scene need none"
                             : ""));
    }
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
    reading_ = reading;
    if (reading && childInput >= 0) {
        posix_spawn_file_actions_adddup2(&actions, childInput, STDIN_FILENO);
    } else if (reading && !keepStdin) {
        // A decoder must not take our standard input.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (childError >= 0) {
        posix_spawn_file_actions_adddup2(&actions, childError, STDERR_FILENO);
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
    const int error = posix_spawn(&pid_, path.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(childEnd);
    if (error != 0) {
        ::close(ourEnd);
        pid_ = -1;
        throw ToolError("cannot start " + program_ + ": " + ErrnoText(error));
    }
    fd_ = ourEnd;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        if (reading_) {
            // A decoder has no output to finish, and one that waits on its
            // own input would not end on SIGTERM (ffmpeg ends gracefully,
            // after its next read). Its own process group (see the
            // constructor) holds it and whatever it started.
            ::kill(-pid_, SIGKILL);
        }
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
