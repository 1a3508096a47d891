// libFuzzer entry: bytes off the socket through framing, BSON checks, command dispatch and
// SCRAM, as one connection sees them. Built by scripts/fuzz-dbserver.sh, not by the build.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "scram.h"
#include "session.h"
#include "wire.h"

namespace {

class FuzzBackend : public dbs::Backend {
public:
    FuzzBackend() {
        dbs::UserRecord u;
        u.db = "zsxq";
        u.user = "zsxq";
        u.roles = {{"readWrite", "zsxq"}};
        u.sha1 =
            dbs::scram::derive_keys(dbs::scram::Mechanism::sha1, "zsxq", "pw", "salt1234", 4096);
        u.sha256 =
            dbs::scram::derive_keys(dbs::scram::Mechanism::sha256, "zsxq", "pw", "salt1234", 4096);
        _users.emplace("zsxq.zsxq", u);
    }
    void run_command(const std::string&, const bson_t& command, bson_t* reply,
                     const dbs::OpContext&) override {
        bson_iter_t it;
        int n = 0;
        if (bson_iter_init(&it, &command))
            while (bson_iter_next(&it)) ++n;
        BSON_APPEND_INT32(reply, "n", n);
    }
    std::optional<dbs::UserRecord> find_user(const std::string& db,
                                             const std::string& user) const override {
        auto it = _users.find(db + "." + user);
        if (it == _users.end()) return std::nullopt;
        return it->second;
    }
    void create_user(const dbs::UserRecord& u) override {
        if (_users.size() < 4) _users.emplace(u.db + "." + u.user, u);
    }
    bool has_any_user() const override { return !_users.empty(); }

private:
    std::map<std::string, dbs::UserRecord> _users;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzBackend* backend = new FuzzBackend();
    static dbs::ServerState* state = new dbs::ServerState(*backend, nullptr, true);
    // The parser alone, on the whole input.
    (void)dbs::wire::parse_message(data, size);

    // Then as a stream of messages on one connection, cut by their own length fields.
    dbs::Session session(*state, 1, true);
    while (size >= dbs::wire::kHeaderBytes) {
        auto h = dbs::wire::parse_header(data);
        if (!h) break;
        size_t len = static_cast<size_t>(h->length);
        if (len > size) len = size;
        auto out = session.handle_message(data, len);
        if (out.action == dbs::Session::Action::close) break;
        data += len;
        size -= len;
    }
    return 0;
}
