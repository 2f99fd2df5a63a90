// How the tests start the project's own programs (upflowd, the tools): the way
// CTest starts the test programs, through the emulator when the build is for
// another architecture (armhf under qemu-arm). The launcher comes from the
// build; there is no fallback to the build machine's own programs.
#pragma once

#include <string>
#include <vector>

namespace upflow::testing {

// The command words that run `program` of this build: the launcher's words
// (none for a native build), then `program`.
std::vector<std::string> TargetCommand(const std::string& program);

// The launcher alone, words joined by spaces, for shell scripts in tests; empty
// for a native build.
std::string TargetLauncherForShell();

}  // namespace upflow::testing
