// Runs the tool programs as child processes for the end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace upflow::tools::testing {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv (argv[0] looked up on PATH unless it holds a '/'), with standard
// input from `stdinPath` (or /dev/null) and `environment` entries
// ("NAME=value") added to or replacing the inherited ones.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& stdinPath = "",
                         const std::vector<std::string>& environment = {});

// The JSON objects of a JSON Lines text; a line that is not JSON fails the test.
std::vector<nlohmann::json> ParseJsonLines(const std::string& text);

// A fresh temporary folder, removed by the destructor; its name is `prefix`
// and six random characters.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "upflow-tools-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Path(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// `text` with every occurrence of `quoted` (a path the text names) taken out.
// A test that looks for a secret in a message looks in what remains: a random
// folder name may hold the secret's letters by chance, so the tests name their
// folders after the secret on purpose and look past the quoted path.
std::string WithoutQuoted(std::string text, const std::string& quoted);

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

bool HaveProgram(const std::string& name);
// True when this process may make private IPC namespaces (unshare --ipc).
bool CanUnshareIpc();
// A TCP port on 127.0.0.1 that nobody listens on now (the kernel's pick), or -1.
int FreeLoopbackPort();
// The bytes of a text of hexadecimal digit pairs ("ffd8" -> "\xff\xd8").
std::string FromHex(const std::string& hex);

}  // namespace upflow::tools::testing
