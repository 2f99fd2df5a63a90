/*
 * Checks whether a request comes from a known user, by HTTP Digest or by a WS-Security user token,
 * and supplies the hashes and codings for it. Challenges sends out nonces from MakeNonce; the
 * client's answer comes back to CheckDigest, which has NonceIsOurs verify the nonce with key_ and
 * compares the response with one computed from users_. CheckToken judges a token that needs no
 * earlier challenge. Both test the credentials first, then the age, then the replay tables, so
 * only a proven and timely request takes mutex_ and is recorded.
 */
#include "onvif/request_authentication.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

namespace upflow::tools::onvif {

namespace {

std::string Hex(const unsigned char* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string Digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) {
        throw std::runtime_error("hash failed");
    }
    return std::string(reinterpret_cast<char*>(out), size);
}

// The parameters of "Digest a=b, c="d", ...".
std::map<std::string, std::string> DigestParameters(const std::string& header) {
    // The caller has cut off the scheme word already. The name of a name=value pair is lowered so
    // that lookups such as "nc" work for any spelling; values keep their case, and a repeated name
    // keeps its last value.
    std::map<std::string, std::string> out;
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) {
            ++i;
        }
    };
    while (i < header.size()) {
        skipSpace();
        const size_t nameStart = i;
        while (i < header.size() && header[i] != '=' && header[i] != ',' && header[i] != ' ') {
            ++i;
        }
        std::string name = header.substr(nameStart, i - nameStart);
        if (i >= header.size() || header[i] != '=') {
            // skipSpace has passed all separators, so an empty name here means the end of the
            // header. A bare word without "=" is kept with an empty value.
            if (name.empty()) {
                break;
            }
            out[name] = "";
            continue;
        }
        ++i;
        std::string value;
        // Within quotes, commas and spaces belong to the value and a backslash takes the next
        // character literally: "x\"y, z" yields x"y, z. Without a closing quote the value runs to
        // the end and i lands one past size(), which the i < size() tests allow for.
        if (i < header.size() && header[i] == '"') {
            ++i;
            while (i < header.size() && header[i] != '"') {
                if (header[i] == '\\' && i + 1 < header.size()) {
                    ++i;
                }
                value += header[i++];
            }
            ++i;
        } else {
            while (i < header.size() && header[i] != ',' && header[i] != ' ') {
                value += header[i++];
            }
        }
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        out[name] = value;
    }
    return out;
}

}  // namespace

// Every name but "SHA-256" selects MD5, so a caller must refuse unknown algorithms first, as
// CheckDigest does.
std::string HexDigest(const std::string& algorithm, const std::string& data) {
    const std::string raw = Digest(algorithm == "SHA-256" ? EVP_sha256() : EVP_md5(), data);
    return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// The two inner hashes enter the outer one as lower-case hex text, not as raw bytes. "auth" is
// fixed here because CheckDigest admits no other qop.
std::string DigestResponse(const DigestInput& in) {
    const std::string ha1 = HexDigest(in.algorithm, in.username + ":" + in.realm + ":" + in.password);
    const std::string ha2 = HexDigest(in.algorithm, in.method + ":" + in.uri);
    return HexDigest(in.algorithm, ha1 + ":" + in.nonce + ":" + in.nc + ":" + in.cnonce + ":auth:" + ha2);
}

std::string Sha1(const std::string& data) { return Digest(EVP_sha1(), data); }

std::string Base64Encode(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 20 bytes need 4 * 7 + 1 = 29, and the resize below leaves 28.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
    // EVP_DecodeBlock works on groups of four and tolerates surrounding white space, so length and
    // alphabet are tested before it is called.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) {
        return std::nullopt;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool padding = c == '=' && i + 2 >= text.size();
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || padding)) {
            return std::nullopt;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // For 28 characters ending in one "=", n is 21 and the result has 20 bytes. The text has at
    // least four characters, so n is at least 3 and the two decrements cannot wrap.
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding's bytes too.
    if (text.back() == '=') {
        --size;
    }
    if (text.size() >= 2 && text[text.size() - 2] == '=') {
        --size;
    }
    out.resize(size);
    return out;
}

std::string RandomBytes(size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return out;
}

Authenticator::Authenticator(std::vector<HttpUser> users, std::string realm)
    : users_(std::move(users)), realm_(std::move(realm)) {
    // The key is new for each Authenticator and is not stored elsewhere here, so nonces issued
    // before a restart no longer verify.
    const std::string key = RandomBytes(sizeof key_);
    std::memcpy(key_, key.data(), sizeof key_);
}

std::string Authenticator::MakeNonce(double when) {
    // time (8 bytes) + random (8) + HMAC of both (16): checked and dated
    // without remembering it.
    unsigned char raw[32];
    // Converting a negative double to an unsigned type is undefined, hence the clamp. The fraction
    // is dropped, so a nonce may look up to a second older than it is.
    const uint64_t seconds = static_cast<uint64_t>(std::max(0.0, when));
    for (int i = 0; i < 8; ++i) {
        raw[i] = static_cast<unsigned char>(seconds >> (56 - 8 * i));
    }
    const std::string random = RandomBytes(8);
    std::memcpy(raw + 8, random.data(), 8);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    // The HMAC covers the time and the random bytes, and the first 16 of its 32 bytes are kept.
    // NonceIsOurs repeats this layout byte for byte; change both together.
    HMAC(EVP_sha256(), key_, sizeof key_, raw, 16, mac, &macSize);
    std::memcpy(raw + 16, mac, 16);
    return Hex(raw, sizeof raw);
}

bool Authenticator::NonceIsOurs(const std::string& nonce, double& issued) const {
    if (nonce.size() != 64) {
        return false;
    }
    unsigned char raw[32];
    for (size_t i = 0; i < 32; ++i) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            // Upper-case hex is refused although it would decode to the same bytes: nonceCounts_
            // is keyed by the text, so a nonce must have a single spelling.
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(nonce[2 * i]), lo = nibble(nonce[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        raw[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    HMAC(EVP_sha256(), key_, sizeof key_, raw, 16, mac, &macSize);
    if (!EqualInConstantTime(std::string(reinterpret_cast<char*>(mac), 16),
                             std::string(reinterpret_cast<char*>(raw + 16), 16))) {
        return false;
    }
    // The time is read out only after the HMAC has matched, most significant byte first as
    // MakeNonce wrote it. On every false return `issued` is left as it was.
    uint64_t seconds = 0;
    for (int i = 0; i < 8; ++i) {
        seconds = (seconds << 8) | raw[i];
    }
    issued = static_cast<double>(seconds);
    return true;
}

std::vector<std::string> Authenticator::Challenges(bool stale, double now) {
    std::vector<std::string> out;
    // Each algorithm gets a challenge with its own nonce; the client answers one of them.
    for (const char* algorithm : {"SHA-256", "MD5"}) {
        out.push_back(fmt::format("Digest realm=\"{}\", qop=\"auth\", algorithm={}, nonce=\"{}\"{}", realm_, algorithm,
                                  MakeNonce(now), stale ? ", stale=true" : ""));
    }
    return out;
}

// Does not lock by itself, as mutex_ is not recursive and CheckToken already holds it. seenTokens_
// answers the lookup and tokenOrder_ keeps the order of arrival, so both must gain and lose the
// same keys.
bool Authenticator::Remember(const std::string& key) {
    // With the lock held. False when `key` was seen.
    if (!seenTokens_.insert(key).second) {
        return false;
    }
    tokenOrder_.push_back(key);
    while (tokenOrder_.size() > kReplayMemory) {
        seenTokens_.erase(tokenOrder_.front());
        tokenOrder_.pop_front();
    }
    return true;
}

Verdict Authenticator::CheckDigest(const std::string& authorization, const std::string& method,
                                   const std::string& target, double now) {
    if (authorization.empty()) {
        return Verdict::kAbsent;
    }
    if (authorization.size() > 2048 || authorization.compare(0, 7, "Digest ") != 0) {
        return Verdict::kBad;
    }
    std::map<std::string, std::string> p = DigestParameters(authorization.substr(7));
    // A client that names no algorithm means MD5, the default of HTTP Digest.
    const std::string algorithm = p.count("algorithm") ? p["algorithm"] : "MD5";
    // operator[] gives an empty string for a missing parameter, so an absent qop, uri or nc fails
    // these comparisons like a wrong one.
    if ((algorithm != "MD5" && algorithm != "SHA-256") || p["qop"] != "auth" || p["realm"] != realm_ ||
        p["uri"] != target || p["nc"].size() != 8 || p["cnonce"].empty() ||
        p["nc"].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return Verdict::kBad;
    }
    // The reference stays valid although later p[...] lookups may insert, since std::map does not
    // move its elements.
    const std::string& nonce = p["nonce"];
    double issued = 0.0;
    if (!NonceIsOurs(nonce, issued)) {
        return Verdict::kBad;
    }
    const HttpUser* user = nullptr;
    for (const HttpUser& u : users_) {
        if (u.name == p["username"]) {
            user = &u;
        }
    }
    bool match = false;
    {
        // Every answer costs the same hashing whether the user exists or not.
        const std::string password = user ? user->password : std::string(16, '\0');
        const std::string expected =
            DigestResponse({algorithm, p["username"], realm_, password, method, target, nonce, p["nc"], p["cnonce"]});
        // An unknown user is hashed with a fixed filler that a client could hash as well, so
        // equality counts only when the user was found.
        match = EqualInConstantTime(expected, p["response"]) && user != nullptr;
    }
    if (!match) {
        return Verdict::kBad;
    }
    // Tested after the match, so that only a client with the right password is told to retry. With
    // now = 1000, nonces issued from 700 to 1005 pass; 699 and 1006 are stale.
    if (now - issued > kNonceLifetimeSeconds || issued - now > 5.0) {
        return Verdict::kStale;
    }
    // Eight hex digits were checked above, so stoull can neither throw nor overflow.
    const uint64_t count = std::stoull(p["nc"], nullptr, 16);
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = nonceCounts_.emplace(nonce, count);
    if (!fresh) {
        // The count must rise with each use of a nonce, though gaps are allowed: after 00000001
        // and 00000003, 00000002 is a replay.
        if (count <= it->second) {
            return Verdict::kReplay;
        }
        it->second = count;
    } else {
        nonceOrder_.push_back(nonce);
        while (nonceOrder_.size() > kReplayMemory) {
            nonceCounts_.erase(nonceOrder_.front());
            nonceOrder_.pop_front();
        }
    }
    return Verdict::kGood;
}

Verdict Authenticator::CheckToken(const UsernameToken& token, double now) {
    if (token.passwordType != kPasswordDigestType) {
        return Verdict::kBad;  // a password in the clear is not accepted
    }
    const std::optional<std::string> nonce = Base64Decode(token.nonce);
    const std::optional<double> created = ParseDateTime(token.created);
    // An empty or malformed field ends here as kBad, before any hashing; the nonce is measured in
    // decoded bytes.
    if (!nonce || nonce->size() < 8 || !created) {
        return Verdict::kBad;
    }
    const HttpUser* user = nullptr;
    for (const HttpUser& u : users_) {
        if (u.name == token.username) {
            user = &u;
        }
    }
    const std::string password = user ? user->password : std::string(16, '\0');
    // The hash takes the decoded nonce but the Created text exactly as sent. Formatting the parsed
    // time anew could change its spelling and break the match.
    const std::string expected = Base64Encode(Sha1(*nonce + token.created + password));
    if (!EqualInConstantTime(expected, token.password) || user == nullptr) {
        return Verdict::kBad;
    }
    if (std::fabs(now - *created) > kCreatedToleranceSeconds) {
        return Verdict::kStale;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The key uses the decoded nonce and the user name, so two users may send the same nonce.
    // Stale tokens have returned already and take no room in the table.
    if (!Remember(token.username + '\n' + *nonce)) {
        return Verdict::kReplay;
    }
    return Verdict::kGood;
}

}  // namespace upflow::tools::onvif
