#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine.h"

namespace dbs::scram {

enum class Mechanism { sha1, sha256 };

std::optional<Mechanism> mechanism_from_name(std::string_view name);
const char* mechanism_name(Mechanism m);

constexpr int kSha1Iterations = 10000;
constexpr int kSha256Iterations = 15000;

std::string base64_encode(std::string_view raw);
// Strict: rejects characters outside the alphabet and bad padding.
std::optional<std::string> base64_decode(std::string_view text);

// SASLprep for the passwords this server accepts: printable ASCII passes unchanged; anything
// else (control characters, non-ASCII) is refused, since a partial mapping would derive keys
// that a client's full SASLprep does not reproduce.
std::optional<std::string> saslprep(std::string_view password);

// Salted keys as a client would derive them from the password.
ScramKeys derive_keys(Mechanism m, std::string_view user, std::string_view password,
                      const std::string& salt, int iterations);
// Same, with a fresh random salt and the default iteration count. Throws CommandError.
ScramKeys make_keys(Mechanism m, std::string_view user, std::string_view password);

std::string random_bytes(std::size_t n);

// Keys for a user that does not exist: the login then fails where a wrong password would,
// with a salt and iteration count that look like a real user's.
ScramKeys decoy_keys(Mechanism m, std::string_view db, std::string_view user);

// One server-side SCRAM conversation.
class ServerConversation {
public:
    explicit ServerConversation(Mechanism m) : _mech(m) {}

    // Parses client-first; on success user() holds the (decoded) user name.
    bool parse_client_first(std::string_view message);
    const std::string& user() const { return _user; }
    // The server-first message for these keys; the nonce suffix is random unless given.
    std::string server_first(const ScramKeys& keys, std::string_view nonce_suffix = {});
    // Checks client-final; returns the server-final message ("v=...") or nullopt.
    std::optional<std::string> verify_client_final(std::string_view message);

private:
    Mechanism _mech;
    std::string _gs2_header;
    std::string _user;
    std::string _client_nonce;
    std::string _client_first_bare;
    std::string _server_first;
    std::string _nonce;
    ScramKeys _keys;
    int _step = 0;
};

}  // namespace dbs::scram
