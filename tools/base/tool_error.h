// Errors of the tools. A ToolError carries a message meant for the user (it
// names the file, the value or the problem) and the process exit status.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace upflow::tools {

enum ExitStatus : int {
    kExitOk = 0,
    kExitFailure = 1,   // bad input, unreadable file, failed child process
    kExitUsage = 2,     // bad command line
    kExitTimeout = 3,   // no consumer took a frame in time
    kExitInterrupted = 130,
    // Whoever read standard output has gone (a closed pipe, `| head`): the
    // run ends without a word, with the status a shell shows for `cat`
    // ended by SIGPIPE.
    kExitOutputClosed = 141,
};

class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message, int status = kExitFailure)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The text of errno value `error` ("No such file or directory").
inline std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace upflow::tools
