// Who may ask the device what: HTTP Digest (MD5 and SHA-256, qop=auth, nonces
// that carry their own time and a keyed check, so that they expire without a
// table of issued ones) and the WS-Security user token with a password digest
// (Created within five minutes of the device's clock, each Nonce accepted
// once). Both compare in constant time and never see a password on the wire.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "onvif/soap_message.h"
#include "web/http_options.h"

namespace upflow::tools::onvif {

enum class Verdict {
    kAbsent,  // no credentials of this kind in the request
    kGood,
    kBad,     // wrong user, password, realm, uri or form
    kStale,   // a Digest nonce that has expired (the client may retry with a fresh one)
    kReplay,  // a nonce (and count) or user token seen before
};

// Digest nonces live this long; the user token's Created may differ from the
// device's clock by this much either way.
inline constexpr double kNonceLifetimeSeconds = 300.0;
inline constexpr double kCreatedToleranceSeconds = 300.0;
// Remembered user-token nonces and Digest nonce counts: the oldest is
// forgotten beyond this. A token older than the tolerance is refused by its
// Created anyway, so only a flood of fresh requests can push one out.
inline constexpr size_t kReplayMemory = 4096;

class Authenticator {
public:
    explicit Authenticator(std::vector<HttpUser> users, std::string realm = "upflow");

    bool required() const { return !users_.empty(); }

    // The WWW-Authenticate values of a 401: SHA-256 first, then MD5.
    std::vector<std::string> Challenges(bool stale, double now);
    // The Authorization header of a request for `method` `target`.
    Verdict CheckDigest(const std::string& authorization, const std::string& method, const std::string& target,
                        double now);
    Verdict CheckToken(const UsernameToken& token, double now);

    // A nonce as the Digest challenge sends it (for the tests: one issued at `when`).
    std::string MakeNonce(double when);

private:
    bool NonceIsOurs(const std::string& nonce, double& issued) const;
    bool Remember(const std::string& key);

    std::vector<HttpUser> users_;
    std::string realm_;
    unsigned char key_[32];
    std::mutex mutex_;  // guards what follows
    std::unordered_map<std::string, uint64_t> nonceCounts_;
    std::deque<std::string> nonceOrder_;
    std::unordered_set<std::string> seenTokens_;
    std::deque<std::string> tokenOrder_;
};

// Hashes and codings the checks use, for them and their tests.
std::string HexDigest(const std::string& algorithm, const std::string& data);  // "MD5", "SHA-256"
// The response of a Digest answer with qop=auth.
struct DigestInput {
    std::string algorithm, username, realm, password, method, uri, nonce, nc, cnonce;
};
std::string DigestResponse(const DigestInput& in);
std::string Base64Encode(const std::string& bytes);
// nullopt when `text` is not base64.
std::optional<std::string> Base64Decode(const std::string& text);
std::string Sha1(const std::string& data);  // raw 20 bytes
std::string RandomBytes(size_t count);

}  // namespace upflow::tools::onvif
