// What the tools' tests share beside the process harness of every suite
// (testing/program_run.h): folders, files, JSON Lines, free ports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/program_run.h"

namespace upflow::tools::testing {

using upflow::testing::ProcessResult;
using upflow::testing::RunProcess;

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

// The first `count` frames of a built-in scene, one string of 130,560 grey
// bytes each; SceneClip() is them back to back, as a raw clip.
std::vector<std::string> SceneFrames(const char* name, int32_t count);
std::string SceneClip(const char* name, int32_t count);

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
