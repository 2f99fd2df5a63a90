// The command line of a program that serves pages (upflow-watch --http, the
// tuning studio): where to listen, who may look, and whether the connection
// is encrypted. Every such program registers the same options with the same
// messages, and the same rules decide whether a configuration is safe to run.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace upflow::tools {

struct HttpOptions {
    std::string listenFlag = "--http";  // the option that gave `listen`, named by every message
    std::string listen;           // ADDR:PORT, [V6ADDR]:PORT; empty: no server
    std::string credentialsFile;  // lines user:password
    std::string certFile;
    std::string keyFile;
    bool allowPlaintext = false;
    double fps = 5.0;  // pictures per second sent to each viewer
};

// How a program's server is asked for on its command line.
struct HttpListenFlag {
    std::string name;     // "--http", "--studio-listen"
    std::string serves;   // what is served, for the help: "the live view"
    std::string address;  // the address when the flag is given alone, or its default
    // True: the flag alone starts the server at `address` (upflow-watch
    // --http); false: the flag takes its value, `address` is its default,
    // and `enabledBy` starts the server (upflow-replay --studio).
    bool alone = true;
    std::string enabledBy;
    bool pictureRate = false;  // also --http-fps, for a server that streams pictures
};

// Adds the listening flag, --http-credentials, --http-cert, --http-key,
// --http-allow-plaintext and, with `flag.pictureRate`, --http-fps: the same
// options with the same texts for every program that serves pages. Every
// message of ResolveHttpOptions() then names `flag.name`.
void AddHttpOptions(CLI::App& app, HttpOptions& options, const HttpListenFlag& flag);

struct HttpUser {
    std::string name;
    std::string password;
};

struct HttpConfig {
    std::string host;  // without brackets
    int port = 0;      // 0: the system chooses; the chosen port is announced
    bool loopback = true;
    std::vector<HttpUser> users;  // empty: no authentication (loopback only)
    std::string certFile, keyFile;  // both empty: plain HTTP
    double fps = 5.0;
};

// Checks the options and reads the credentials. A server that listens on
// anything but loopback needs credentials, and TLS or --http-allow-plaintext.
// The TLS key, like the credentials, must grant nothing to group or others.
// Throws ToolError (kExitUsage for a bad command line, kExitFailure for an
// unreadable file) with a message that names the option.
HttpConfig ResolveHttpOptions(const HttpOptions& options);

// "user:password" lines; blank lines and lines starting with '#' are skipped.
// Throws ToolError naming `flag` and the line for a line without a user or a
// colon.
std::vector<HttpUser> ParseCredentials(const std::string& text, const std::string& flag);

// Compares two secrets in time that depends only on their lengths, so that
// how long a refusal takes tells nothing about how much of a guess was right.
bool EqualInConstantTime(const std::string& a, const std::string& b);

}  // namespace upflow::tools
