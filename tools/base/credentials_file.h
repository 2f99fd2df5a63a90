// Files that hold a secret (a broker's password, the web view's users). They
// are read only when no other user can read them: a secret that the group or
// everybody can read is no longer a secret, and refusing it at start tells
// the installer at once, with the command that mends it.
#pragma once

#include <string>

namespace upflow::tools {

// The whole content of `path`, which must be a regular file that grants
// nothing to group or others. `flag` names the option that gave the path; it
// starts every error message. Throws ToolError (kExitFailure) when the file
// cannot be read, is not a regular file, or is readable by others (the
// message then gives the chmod that fixes it). Links are followed: a
// credentials file kept under /etc/... as a link is common, and the mode
// checked is that of the file actually read.
std::string ReadOwnerOnlyFile(const std::string& path, const std::string& flag);

// A user name and password file read with ReadOwnerOnlyFile: lines
// 'username=NAME' and 'password=SECRET', blank lines and '#' comments. A line
// of another form is named by its number, never shown: it may hold the secret.
struct UserPassword {
    std::string username;
    std::string password;
};
UserPassword ReadUserPasswordFile(const std::string& path, const std::string& flag);

}  // namespace upflow::tools
