// A child program (ffmpeg) started from an argument vector, never through a
// shell, with one end of a pipe as its standard input or output.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

namespace upflow::tools {

class ChildProcess {
public:
    enum class Pipe { kReadItsOutput, kWriteItsInput };

    // Starts argv[0] (looked up on PATH). Throws ToolError when the program
    // cannot be found or started. The child gets its own process group, so a
    // Ctrl-C at the terminal reaches only this process, which then closes the
    // pipe in order (an encoder gets to finish its file).
    // A child that we read from gets /dev/null as its input unless `keepStdin`,
    // or `childInput` when that is a descriptor (a pipe we fill ourselves).
    // `childError`, when a descriptor, becomes its standard error (a pipe we
    // read, where its messages can be cleaned before anyone sees them).
    ChildProcess(const std::vector<std::string>& argv, Pipe pipe, bool keepStdin = false,
                 int childInput = -1, int childError = -1);
    // A child we read from and did not Finish is ended (SIGKILL to its
    // process group) before it is waited for: a decoder stuck on its own input
    // would otherwise keep us, and be left behind. A child we write to is
    // let finish, as Finish does.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int fd() const { return fd_; }
    const std::string& program() const { return program_; }

    // Writes all bytes to the child's input; throws ToolError if it has gone.
    void WriteAll(std::span<const uint8_t> bytes);
    // Closes our end of the pipe and waits for the child. Returns its exit
    // status, or 128 + signal number when a signal ended it.
    int Finish();
    // "exit status N" for messages, saying so when 127 means the program
    // could not be run at all.
    static std::string StatusText(int status);

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reading_ = false;
    std::string program_;
};

}  // namespace upflow::tools
