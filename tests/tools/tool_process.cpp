/*
 * Starts a program with its standard streams redirected, waits for it, and hands back its exit
 * status and both outputs as strings. Around that stand helpers for temporary folders, whole-file
 * reads and writes, JSON Lines and free ports. RunProcess collects the outputs through TempDir and
 * ReadFile, and the two probes of the machine are RunProcess calls in turn. A program that cannot
 * start, a line that is not JSON or a failed mkdtemp is a non-fatal gtest failure, so the caller
 * still gets a value back and runs on.
 */
#include "tool_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace upflow::tools::testing {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& stdinPath,
                         const std::vector<std::string>& environment) {
    // Both outputs go to files in this folder, not to pipes, so a child may write any amount while
    // this process just waits. argv must hold at least the program, since args[0] is what gets
    // started.
    TempDir scratch;
    const std::string outPath = scratch.Path("stdout"), errPath = scratch.Path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& mine : environment) {
            // The '=' is part of what is compared, so an entry for PATH= replaces the inherited
            // PATH= but leaves a longer name such as PATHX= alone.
            replaced = replaced || entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), environment.begin(), environment.end());
    // These vectors hold bare pointers into argv and env, so env must be complete before they are
    // filled: a later push_back could move its strings.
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
    ProcessResult result;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by SIGKILL (9) gives 137, the number a shell would report. The outputs are
    // read after the wait, when the child has written all it will.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

std::vector<nlohmann::json> ParseJsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        try {
            lines.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception& e) {
            ADD_FAILURE() << "not a JSON line: " << line.substr(0, 200);
        }
    }
    return lines;
}

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp writes the six characters over the X's in place, so it needs the string's own
    // buffer, and path_ is taken afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string WithoutQuoted(std::string text, const std::string& quoted) {
    // The search resumes where the text was cut, not at the start: taking "ab" out of "aabb"
    // leaves "ab". An empty `quoted` would match for ever, hence the check.
    for (size_t at = text.find(quoted); !quoted.empty() && at != std::string::npos; at = text.find(quoted, at)) {
        text.erase(at, quoted.size());
    }
    return text;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool HaveProgram(const std::string& name) {
    return RunProcess({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

bool CanUnshareIpc() { return RunProcess({"unshare", "--ipc", "true"}).status == 0; }

int FreeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is still zero here, which asks the kernel to choose; getsockname then writes the
    // choice back into address.
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(s);
    return bound ? ntohs(address.sin_port) : -1;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

}  // namespace upflow::tools::testing
