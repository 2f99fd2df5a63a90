/*
 * Loads a small secret file into memory and picks a user name and password out of it.
 * ReadUserPasswordFile first takes the whole text from ReadOwnerOnlyFile, so the type, mode and
 * size checks are over before a line is parsed. A failed check or a malformed line ends in a
 * ToolError that starts with the caller's flag, and no partial result is returned.
 */
#include "base/credentials_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "base/tool_error.h"

namespace upflow::tools {

std::string ReadOwnerOnlyFile(const std::string& path, const std::string& flag) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw ToolError(flag + ": cannot read '" + path + "': " + ErrnoText(errno));
    }
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The checks are made on the descriptor that is read, so nothing can be
    // swapped in between the check and the read.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw ToolError(flag + ": cannot read '" + path + "': " + ErrnoText(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw ToolError(flag + ": '" + path + "' is not a regular file");
    }
    // 077 covers read, write and execute for group and others: 0640 leaves 040 and is refused,
    // 0600 and 0400 leave 0 and pass.
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw ToolError(flag + ": '" + path + "' can be read or written by other users (mode " + mode +
                        "); make it private with: chmod 600 '" + path + "'");
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ToolError(flag + ": cannot read '" + path + "': " + ErrnoText(errno));
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
        // Tested after each append, so exactly 1048576 bytes still pass and the string outgrows
        // the limit by at most one buffer.
        if (content.size() > (1u << 20)) {
            throw ToolError(flag + ": '" + path + "' is larger than 1 MiB, not a credentials file");
        }
    }
    return content;
}

UserPassword ReadUserPasswordFile(const std::string& path, const std::string& flag) {
    UserPassword credentials;
    std::istringstream file(ReadOwnerOnlyFile(path, flag));
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Both prefixes are 9 characters long and must start the line; the rest is kept as it is,
        // so 'password=a=b' gives 'a=b'. A repeated key overwrites the earlier value, a missing
        // one leaves its field empty.
        if (line.rfind("username=", 0) == 0) {
            credentials.username = line.substr(9);
        } else if (line.rfind("password=", 0) == 0) {
            credentials.password = line.substr(9);
        } else {
            throw ToolError(flag + ": '" + path + "' line " + std::to_string(number) +
                            " is neither username=... nor password=...");
        }
    }
    return credentials;
}

}  // namespace upflow::tools
