/*
 * Holds what the tool tests share besides starting processes: rendered scene frames, temporary
 * folders, file and JSON Lines helpers, and probes of the machine. SceneFrames renders frame by
 * frame and SceneClip joins its result, so a clip and its frames hold the same bytes. The probes
 * go through RunProcess and answer by the child's exit status.
 */
#include "tool_testing.h"

#include "scene/scene_generator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace upflow::tools::testing {

std::vector<nlohmann::json> ParseJsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        try {
            lines.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception& e) {
            // The bad line is reported and skipped, and the lines after it are still parsed. An
            // empty line counts as bad too.
            ADD_FAILURE() << "not a JSON line: " << line.substr(0, 200);
        }
    }
    return lines;
}

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code does not throw when a file cannot be removed; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string WithoutQuoted(std::string text, const std::string& quoted) {
    for (size_t at = text.find(quoted); !quoted.empty() && at != std::string::npos; at = text.find(quoted, at)) {
        text.erase(at, quoted.size());
    }
    return text;
}

std::vector<std::string> SceneFrames(const char* name, int32_t count) {
    scene::SceneSpec plan;
    scene::BuiltinScene(name, plan);
    std::vector<std::string> frames;
    for (int32_t i = 0; i < count; ++i) {
        // The buffer has its full size before RenderFrame gets the bare pointer, which carries no
        // length. Frames are numbered from 0, and a count of 0 gives an empty list.
        std::string frame(kFrameBytes, '\0');
        scene::RenderFrame(plan, i, reinterpret_cast<uint8_t*>(frame.data()));
        frames.push_back(frame);
    }
    return frames;
}

std::string SceneClip(const char* name, int32_t count) {
    std::string clip;
    for (const std::string& frame : SceneFrames(name, count)) {
        // Nothing stands between the frames: 36 of them make 36 * 130560 = 4700160 bytes.
        clip += frame;
    }
    return clip;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool HaveProgram(const std::string& name) {
    // The name is pasted into the shell line unquoted, so it must be a plain word.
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
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(s);
    return bound ? ntohs(address.sin_port) : -1;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    // Pairs are read from the left and an odd last digit is dropped: "0aff1" gives the two bytes
    // 10 and 255. A pair that does not begin like a number makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

}  // namespace upflow::tools::testing
