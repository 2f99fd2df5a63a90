/*
 * Registers a server's command-line options with CLI11, then turns the parsed values into an
 * HttpConfig or throws. AddHttpOptions() ties the options to an HttpOptions, the program parses
 * its command line, and ResolveHttpOptions() then reads that same struct. Command-line mistakes
 * are refused before a key or credentials file is read, and ParseCredentials() turns the text of
 * the latter into users. EqualInConstantTime() stands apart and shares no state with the rest.
 */
#include "web/http_options.h"

#include <arpa/inet.h>

#include <algorithm>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/address_rules.h"
#include "base/credentials_file.h"
#include "base/tool_error.h"

namespace upflow::tools {

// CLI11 keeps references to the fields of `options` and writes them while parsing, so `options`
// must outlive the parse. `flag` is needed only during this call.
void AddHttpOptions(CLI::App& app, HttpOptions& options, const HttpListenFlag& flag) {
    options.listenFlag = flag.name;
    const std::string rules =
        "(port 0: any free port, announced on standard error). Any address but loopback needs "
        "--http-credentials, and --http-cert/--http-key or --http-allow-plaintext";
    const std::string with = flag.alone ? flag.name : flag.enabledBy;
    if (flag.alone) {
        // `listen` stays untouched here, so it is still empty after the parse if the flag is
        // absent. expected(0, 1) lets the flag stand without a value.
        app.add_option(flag.name, options.listen,
                       "Serve " + flag.serves + " on ADDR:PORT, " + flag.address + " when given alone " + rules)
            ->type_name("ADDR:PORT")
            ->expected(0, 1)
            ->default_str(flag.address);
    } else {
        // Set before capture_default_str(), which reads the variable at that moment. `listen` is
        // thus non-empty even when the flag is absent, and cannot tell whether a server was asked
        // for.
        options.listen = flag.address;
        app.add_option(flag.name, options.listen, "Address of " + flag.serves + " " + rules)
            ->type_name("ADDR:PORT")
            ->capture_default_str();
    }
    app.add_option("--http-credentials", options.credentialsFile,
                   "With " + with + ": file of user:password lines (HTTP Basic); it must be readable by its "
                   "owner only")
        ->type_name("FILE");
    app.add_option("--http-cert", options.certFile, "With " + with + ": TLS certificate (PEM), with --http-key")
        ->type_name("FILE");
    app.add_option("--http-key", options.keyFile,
                   "With " + with + ": TLS private key (PEM) for --http-cert; it must be readable by its owner only")
        ->type_name("FILE");
    app.add_flag("--http-allow-plaintext", options.allowPlaintext,
                 "With " + with + ": serve a non-loopback address without TLS (passwords and pictures cross "
                 "the network in the clear)");
    // Without this option `fps` keeps its initial 5.0, which passes the range check in
    // ResolveHttpOptions().
    if (flag.pictureRate) {
        app.add_option("--http-fps", options.fps, "Pictures per second sent to each viewer (0.1..30)")
            ->type_name("FPS")
            ->capture_default_str();
    }
}

bool EqualInConstantTime(const std::string& a, const std::string& b) {
    // Every byte of the longer string is looked at whatever the contents.
    const size_t length = std::max(a.size(), b.size());
    // Unequal lengths must count by themselves: the shorter string is padded with zeros below, so
    // "ab" and "ab" plus a zero byte would otherwise compare equal.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differing bits pile up and are never cleared: 'a' against 'c' leaves 2, whatever
        // follows. There is no early exit, which would reveal the position of the first mismatch.
        difference |= unsigned(x ^ y);
    }
    return difference == 0;
}

std::vector<HttpUser> ParseCredentials(const std::string& text, const std::string& flag) {
    std::vector<HttpUser> users;
    size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // Without a final newline this goes one past the size, which also ends the loop.
        start = end + 1;
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the file.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The first colon splits, so a password may contain colons but a user name may not:
        // "ann:a:b" gives "ann" and "a:b". Spaces are kept as part of either.
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
            // The line itself is not repeated: it may hold a password.
            throw ToolError(fmt::format("{}: line {} is not user:password (both non-empty)", flag, lineNumber));
        }
        users.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    // An empty list means no authentication in HttpConfig, so a file of nothing but comments must
    // not yield one.
    if (users.empty()) {
        throw ToolError(fmt::format("{}: the file names no user:password", flag));
    }
    return users;
}

HttpConfig ResolveHttpOptions(const HttpOptions& options) {
    const std::string& flag = options.listenFlag;
    HttpConfig config;
    const std::string& listen = options.listen;
    // The last colon splits, since an IPv6 address has its own: "[::1]:8080" gives "[::1]" and
    // "8080".
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw ToolError(fmt::format("{}: \"{}\" is not ADDR:PORT", flag, listen), kExitUsage);
    }
    config.host = listen.substr(0, colon);
    if (config.host.size() >= 2 && config.host.front() == '[' && config.host.back() == ']') {
        // Without brackets, "::1:8080" would split into "::1" and "8080" although the whole could
        // be an address, so it is refused.
        config.host = config.host.substr(1, config.host.size() - 2);
    } else if (config.host.find(':') != std::string::npos) {
        throw ToolError(fmt::format("{}: \"{}\": write an IPv6 address in brackets, [::1]:8080", flag, listen),
                        kExitUsage);
    }
    const std::string port = listen.substr(colon + 1);
    // The order matters: std::stoi runs only on one to five digits, at most 99999, so it neither
    // throws nor overflows.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
        throw ToolError(fmt::format("{}: \"{}\" is not a port number (0..65535)", flag, port), kExitUsage);
    }
    config.port = std::stoi(port);
    in_addr v4{};
    in6_addr v6{};
    // "localhost" is the one name accepted; inet_pton reads numeric addresses and looks nothing
    // up.
    if (config.host != "localhost" && inet_pton(AF_INET, config.host.c_str(), &v4) != 1 &&
        inet_pton(AF_INET6, config.host.c_str(), &v6) != 1) {
        throw ToolError(fmt::format("{}: \"{}\" is not an IP address", flag, config.host), kExitUsage);
    }
    config.loopback = IsLoopbackHost(config.host);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(options.fps >= 0.1 && options.fps <= 30.0)) {
        throw ToolError("--http-fps: must lie between 0.1 and 30", kExitUsage);
    }
    config.fps = options.fps;
    if (options.certFile.empty() != options.keyFile.empty()) {
        throw ToolError("--http-cert and --http-key: give both or neither", kExitUsage);
    }
    config.certFile = options.certFile;
    config.keyFile = options.keyFile;
    if (!config.loopback) {
        if (options.credentialsFile.empty()) {
            throw ToolError(fmt::format("{}: {} is reachable from other machines; give --http-credentials "
                                        "FILE (user:password lines), or listen on 127.0.0.1",
                                        flag, config.host),
                            kExitUsage);
        }
        // Testing the certificate alone is enough, as the key is known to be given or missing with
        // it.
        if (config.certFile.empty() && !options.allowPlaintext) {
            throw ToolError(fmt::format("{}: {} is reachable from other machines; give --http-cert and "
                                        "--http-key, or --http-allow-plaintext to send passwords in the clear",
                                        flag, config.host),
                            kExitUsage);
        }
    }
    if (!config.keyFile.empty()) {
        // The contents are dropped: the call is made for its checks, and the config carries only
        // the path.
        ReadOwnerOnlyFile(config.keyFile, "--http-key");  // a private key is a secret, as the MQTT key
    }
    // Also done on loopback, where credentials are optional but take effect once given.
    if (!options.credentialsFile.empty()) {
        config.users = ParseCredentials(ReadOwnerOnlyFile(options.credentialsFile, "--http-credentials"),
                                        "--http-credentials");
    }
    return config;
}

}  // namespace upflow::tools
