// The rules that decide whether a web view may start: loopback by default,
// anything else only with credentials and with TLS or an explicit plaintext
// flag; and the credentials file's lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "base/tool_error.h"
#include "tool_testing.h"
#include "web/http_options.h"

namespace upflow::tools::testing {
namespace {

TEST(HttpOptionsTest, NonLoopbackNeedsCredentialsAndTlsOrPlaintext) {
    TempDir dir;
    const std::string users = dir.Path("users");
    WriteFile(users, "# installers\nanna:s3cret:with:colons\n\nbob:pw\n");
    ASSERT_EQ(chmod(users.c_str(), 0600), 0);
    WriteFile(dir.Path("key.pem"), "a key\n");
    ASSERT_EQ(chmod(dir.Path("key.pem").c_str(), 0600), 0);
    struct Case {
        std::string listen;
        bool credentials, cert, plaintext;
        const char* refusal;  // nullptr: accepted
    } const kCases[] = {
        {"127.0.0.1:8080", false, false, false, nullptr},
        {"[::1]:0", false, false, false, nullptr},
        {"localhost:9000", false, false, false, nullptr},
        {"127.3.4.5:80", false, false, false, nullptr},
        {"0.0.0.0:8080", false, false, false, "give --http-credentials"},
        {"192.168.1.20:8080", false, false, true, "give --http-credentials"},
        {"[::]:8080", false, true, false, "give --http-credentials"},
        {"0.0.0.0:8080", true, false, false, "--http-allow-plaintext"},
        {"0.0.0.0:8080", true, false, true, nullptr},
        {"0.0.0.0:8080", true, true, false, nullptr},
        {"127.0.0.1", false, false, false, "is not ADDR:PORT"},
        {"127.0.0.1:65536", false, false, false, "is not a port number"},
        {"127.0.0.1:8x", false, false, false, "is not a port number"},
        {"::1:8080", false, false, false, "in brackets"},
        {"camera.local:8080", false, false, false, "is not an IP address"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.listen + (c.credentials ? " +credentials" : "") + (c.cert ? " +cert" : "") +
                     (c.plaintext ? " +plaintext" : ""));
        HttpOptions options;
        options.listen = c.listen;
        options.credentialsFile = c.credentials ? users : "";
        options.certFile = c.cert ? dir.Path("cert.pem") : "";
        options.keyFile = c.cert ? dir.Path("key.pem") : "";
        options.allowPlaintext = c.plaintext;
        try {
            const HttpConfig config = ResolveHttpOptions(options);
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
            if (c.credentials) {
                ASSERT_EQ(config.users.size(), 2u);
                EXPECT_EQ(config.users[0].name, "anna");
                EXPECT_EQ(config.users[0].password, "s3cret:with:colons");
            }
        } catch (const ToolError& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            EXPECT_EQ(e.status(), kExitUsage);
        }
    }
}

TEST(HttpOptionsTest, CredentialsFilesThatOthersCanReadOrThatNameNoUserAreRefused) {
    // The folder's name holds the password: the refusals quote the path, and
    // the password must not show anywhere else in them.
    TempDir dir("upflow-pw-");
    struct Case {
        const char* content;
        mode_t mode;
        const char* refusal;
    } const kCases[] = {
        {"anna:pw\n", 0644, "chmod"},
        {"anna:pw\n", 0640, "chmod"},
        {"# nobody\n\n", 0600, "names no user"},
        {"anna\n", 0600, "line 1 is not user:password"},
        {"anna:pw\n:pw\n", 0600, "line 2 is not user:password"},
        {"anna:\n", 0600, "line 1 is not user:password"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.content);
        const std::string path = dir.Path("users");
        WriteFile(path, c.content);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        HttpOptions options;
        options.listen = "127.0.0.1:0";
        options.credentialsFile = path;
        try {
            ResolveHttpOptions(options);
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            // A refused line is named by number, never shown: it may hold a password.
            EXPECT_EQ(WithoutQuoted(e.what(), path).find("pw"), std::string::npos) << e.what();
        }
    }
}

TEST(HttpOptionsTest, AKeyThatOthersCanReadIsRefused) {
    TempDir dir;
    struct Case {
        mode_t mode;
        const char* refusal;  // nullptr: accepted
    } const kCases[] = {
        {0600, nullptr},
        {0400, nullptr},
        {0644, "(mode 0644); make it private with: chmod 600"},
        {0640, "(mode 0640); make it private with: chmod 600"},
        {0604, "(mode 0604); make it private with: chmod 600"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mode);
        const std::string key = dir.Path("key.pem");
        WriteFile(key, "-----BEGIN PRIVATE KEY-----\n");
        ASSERT_EQ(chmod(key.c_str(), c.mode), 0);
        HttpOptions options;
        options.listen = "127.0.0.1:0";
        options.certFile = dir.Path("cert.pem");
        options.keyFile = key;
        try {
            const HttpConfig config = ResolveHttpOptions(options);
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
            EXPECT_EQ(config.keyFile, key);
        } catch (const ToolError& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("--http-key: ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

// Checks results only, not timing. The unequal pairs differ in the last byte, or one is a prefix
// of the other, tried in both orders so that neither length alone may bound the comparison.
TEST(HttpOptionsTest, ConstantTimeComparisonIsStillAComparison) {
    struct Case {
        // std::string rather than const char*, built with an explicit length in the last row: cut
        // at the NUL, both sides would be "a" and compare equal.
        std::string a, b;
        bool equal;
    } const kCases[] = {
        {"Basic YW5uYTpwdw==", "Basic YW5uYTpwdw==", true},
        {"", "", true},
        {"Basic YW5uYTpwdw==", "Basic YW5uYTpwdx==", false},
        {"Basic YW5uYTpwdw==", "Basic YW5uYTpwdw", false},
        {"Basic YW5uYTpwdw", "Basic YW5uYTpwdw==", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(EqualInConstantTime(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

}  // namespace
}  // namespace upflow::tools::testing
