#include "scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

namespace dbs::scram {
namespace {

const EVP_MD* digest(Mechanism m) { return m == Mechanism::sha1 ? EVP_sha1() : EVP_sha256(); }
std::size_t digest_size(Mechanism m) { return m == Mechanism::sha1 ? 20 : 32; }

std::string hash(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), out, &n, md, nullptr))
        throw CommandError(1, "InternalError", "digest failed");
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string hmac(Mechanism m, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(digest(m), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n))
        throw CommandError(1, "InternalError", "HMAC failed");
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string to_hex(std::string_view raw) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Splits "a=1,b=2" into its attribute/value pairs; nullopt when a part is not "x=...".
std::optional<std::vector<std::pair<char, std::string_view>>> attributes(std::string_view s) {
    std::vector<std::pair<char, std::string_view>> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t comma = s.find(',', pos);
        std::string_view part =
            s.substr(pos, comma == std::string_view::npos ? s.npos : comma - pos);
        if (part.size() < 2 || part[1] != '=') return std::nullopt;
        out.emplace_back(part[0], part.substr(2));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

std::optional<std::string> decode_saslname(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '=') {
            std::string_view esc = s.substr(i + 1, 2);
            if (esc == "2C")
                out.push_back(',');
            else if (esc == "3D")
                out.push_back('=');
            else
                return std::nullopt;
            i += 2;
        } else if (s[i] == ',') {
            return std::nullopt;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool printable_nonce(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7e || c == ',') return false;
    return true;
}

}  // namespace

std::optional<Mechanism> mechanism_from_name(std::string_view name) {
    if (name == "SCRAM-SHA-1") return Mechanism::sha1;
    if (name == "SCRAM-SHA-256") return Mechanism::sha256;
    return std::nullopt;
}

const char* mechanism_name(Mechanism m) {
    return m == Mechanism::sha1 ? "SCRAM-SHA-1" : "SCRAM-SHA-256";
}

std::string base64_encode(std::string_view raw) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < raw.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(raw[i]) << 16 |
                     static_cast<unsigned char>(raw[i + 1]) << 8 |
                     static_cast<unsigned char>(raw[i + 2]);
        for (int k = 3; k >= 0; --k) out.push_back(alphabet[(v >> (6 * k)) & 63]);
    }
    std::size_t rest = raw.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<unsigned char>(raw[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int d = 0;
            if (k >= 4 - pad) {
                d = 0;
            } else {
                d = value(text[i + k]);
                if (d < 0) return std::nullopt;
            }
            v = v << 6 | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
    }
    return out;
}

std::optional<std::string> saslprep(std::string_view password) {
    for (unsigned char c : password)
        if (c < 0x20 || c > 0x7e) return std::nullopt;
    return std::string(password);
}

ScramKeys derive_keys(Mechanism m, std::string_view user, std::string_view password,
                      const std::string& salt, int iterations) {
    std::string secret;
    if (m == Mechanism::sha1) {
        std::string digest_input = std::string(user) + ":mongo:" + std::string(password);
        secret = to_hex(hash(EVP_md5(), digest_input));
    } else {
        std::optional<std::string> prepped = saslprep(password);
        if (!prepped)
            throw CommandError(2, "BadValue",
                               "SCRAM-SHA-256 passwords must be printable ASCII on this server");
        secret = *prepped;
    }
    std::string salted(digest_size(m), '\0');
    if (!PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), iterations, digest(m),
                           static_cast<int>(salted.size()),
                           reinterpret_cast<unsigned char*>(salted.data())))
        throw CommandError(1, "InternalError", "PBKDF2 failed");
    OPENSSL_cleanse(secret.data(), secret.size());
    ScramKeys keys;
    keys.iteration_count = iterations;
    keys.salt = salt;
    keys.stored_key = hash(digest(m), hmac(m, salted, "Client Key"));
    keys.server_key = hmac(m, salted, "Server Key");
    OPENSSL_cleanse(salted.data(), salted.size());
    return keys;
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw CommandError(1, "InternalError", "random number generator failed");
    return out;
}

ScramKeys make_keys(Mechanism m, std::string_view user, std::string_view password) {
    bool sha1 = m == Mechanism::sha1;
    return derive_keys(m, user, password, random_bytes(sha1 ? 16 : 28),
                       sha1 ? kSha1Iterations : kSha256Iterations);
}

ScramKeys decoy_keys(Mechanism m, std::string_view db, std::string_view user) {
    static const std::string secret = random_bytes(32);
    const bool sha1 = m == Mechanism::sha1;
    std::string id =
        std::string(mechanism_name(m)) + '\0' + std::string(db) + '\0' + std::string(user);
    ScramKeys keys;
    keys.iteration_count = sha1 ? kSha1Iterations : kSha256Iterations;
    // The same salt every time for the same name, as a real user's would be.
    keys.salt = hmac(Mechanism::sha256, secret, id).substr(0, sha1 ? 16 : 28);
    keys.stored_key = random_bytes(sha1 ? 20 : 32);
    keys.server_key = random_bytes(sha1 ? 20 : 32);
    return keys;
}

bool ServerConversation::parse_client_first(std::string_view message) {
    if (_step != 0) return false;
    // gs2-header: "n" or "y" (no channel binding), then an empty authzid.
    std::size_t c1 = message.find(',');
    if (c1 == std::string_view::npos) return false;
    std::size_t c2 = message.find(',', c1 + 1);
    if (c2 == std::string_view::npos) return false;
    std::string_view cb = message.substr(0, c1);
    std::string_view authzid = message.substr(c1 + 1, c2 - c1 - 1);
    if ((cb != "n" && cb != "y") || !authzid.empty()) return false;
    _gs2_header = std::string(message.substr(0, c2 + 1));
    _client_first_bare = std::string(message.substr(c2 + 1));
    auto attrs = attributes(_client_first_bare);
    if (!attrs || attrs->size() < 2 || (*attrs)[0].first != 'n' || (*attrs)[1].first != 'r')
        return false;
    for (std::size_t i = 2; i < attrs->size(); ++i)
        if ((*attrs)[i].first == 'm') return false;  // mandatory extension we do not know
    std::optional<std::string> user = decode_saslname((*attrs)[0].second);
    if (!user || user->empty() || !printable_nonce((*attrs)[1].second)) return false;
    _user = *user;
    _client_nonce = std::string((*attrs)[1].second);
    _step = 1;
    return true;
}

std::string ServerConversation::server_first(const ScramKeys& keys, std::string_view nonce_suffix) {
    _keys = keys;
    _nonce = _client_nonce +
             (nonce_suffix.empty() ? base64_encode(random_bytes(24)) : std::string(nonce_suffix));
    _server_first = "r=" + _nonce + ",s=" + base64_encode(keys.salt) +
                    ",i=" + std::to_string(keys.iteration_count);
    _step = 2;
    return _server_first;
}

std::optional<std::string> ServerConversation::verify_client_final(std::string_view message) {
    if (_step != 2) return std::nullopt;
    _step = 3;  // one attempt per conversation
    std::size_t p = message.rfind(",p=");
    if (p == std::string_view::npos) return std::nullopt;
    std::string_view without_proof = message.substr(0, p);
    std::optional<std::string> proof = base64_decode(message.substr(p + 3));
    auto attrs = attributes(without_proof);
    if (!proof || !attrs || attrs->size() < 2 || (*attrs)[0].first != 'c' ||
        (*attrs)[1].first != 'r')
        return std::nullopt;
    std::optional<std::string> binding = base64_decode((*attrs)[0].second);
    if (!binding || *binding != _gs2_header || (*attrs)[1].second != _nonce) return std::nullopt;
    std::size_t n = digest_size(_mech);
    if (proof->size() != n || _keys.stored_key.size() != n) return std::nullopt;

    std::string auth_message =
        _client_first_bare + "," + _server_first + "," + std::string(without_proof);
    std::string signature = hmac(_mech, _keys.stored_key, auth_message);
    std::string client_key(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        client_key[i] = static_cast<char>((*proof)[i] ^ signature[i]);
    std::string stored = hash(digest(_mech), client_key);
    if (CRYPTO_memcmp(stored.data(), _keys.stored_key.data(), n) != 0) return std::nullopt;
    return "v=" + base64_encode(hmac(_mech, _keys.server_key, auth_message));
}

}  // namespace dbs::scram
