// The tar archive (POSIX ustar) a page's export is sent as, written as a
// stream: a 512-byte header before each file, the file padded to a multiple
// of 512 bytes, and two empty blocks at the end. Only what an export holds
// is written: regular files with names of at most 100 bytes (a folder part
// of up to 155 more), sizes below 8 GB. A library for this would bring
// compression libraries into the camera's package for a few dozen lines.
#pragma once

#include <cstdint>
#include <string>

namespace upflow::tools {

// True when `name` fits a ustar header ("history/ID.jpg").
bool FitsTarHeader(const std::string& name);
// The header of the file `name` of `size` bytes, changed at `modified`
// (seconds since 1970), readable by all. Throws ToolError for a name that
// does not fit.
std::string TarHeader(const std::string& name, uint64_t size, int64_t modified);
// The zero bytes after a file of `size` bytes.
std::string TarPadding(uint64_t size);
// The end of the archive.
std::string TarEnd();

}  // namespace upflow::tools
