// libFuzzer entry: fuzzed commands (find, aggregate, update and their neighbours) run through
// the real engine on a throw-away database, a few documents of every kind in it. Built by
// scripts/fuzz-dbserver.sh, not by the build.
//
// Input: up to four commands, each one byte that picks the command, then a BSON document of
// its arguments; the collection is always "c".
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "engine.h"

namespace {

constexpr std::array<const char*, 10> kCommands = {
    "find",   "aggregate", "update",        "count",   "distinct",
    "delete", "insert",    "createIndexes", "getMore", "killCursors"};

// Documents with arrays, nesting, strings for regular expressions and mixed number types.
constexpr const char* kSeed = R"({"insert": "c", "documents": [
    {"_id": 1, "k": 1, "s": "aaaa", "a": [1, 2, {"x": "y"}], "d": {"e": {"f": 1.5}}},
    {"_id": 2, "k": {"$numberLong": "2"}, "s": "Bb\u4e2d", "a": [], "t": true, "n": null},
    {"_id": 3, "k": 3.5, "s": "", "a": [[1], {"x": 2}], "g": "grp", "o": {"$oid": "0123456789abcdef01234567"}},
    {"_id": "four", "s": "aaaaaaaaaaaaaaaaaaab", "a": ["aa", "b"], "g": "grp", "dt": {"$date": 0}}]})";

struct Bson {
    bson_t* b;
    explicit Bson(bson_t* p) : b(p) {}
    ~Bson() {
        if (b) bson_destroy(b);
    }
};

dbs::Engine& engine() {
    static dbs::Engine* e = [] {
        char tmpl[] = "/tmp/dbs-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        static std::string dir = tmpl;
        std::atexit([] { std::filesystem::remove_all(dir); });
        dbs::EngineOptions o;
        o.durable = false;  // nobody needs this data after a crash
        o.blocking_stage_bytes = 8 * 1024 * 1024;
        return new dbs::Engine(dir, o);
    }();
    return *e;
}

void run(const bson_t& cmd) {
    dbs::OpContext op;
    op.connection = 1;
    // A slow pattern or a large sort is not a finding; a hang within the limit would be.
    op.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bson_t reply = BSON_INITIALIZER;
    try {
        engine().run_command("fz", cmd, &reply, op);
    } catch (const dbs::CommandError&) {
    }
    bson_destroy(&reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The same start for every input: the collection as seeded, no indexes, no cursors.
    Bson drop(BCON_NEW("drop", "c"));
    run(*drop.b);
    bson_error_t err;
    Bson seed(bson_new_from_json(reinterpret_cast<const uint8_t*>(kSeed), -1, &err));
    if (!seed.b) std::abort();
    run(*seed.b);

    for (int n = 0; n < 4 && size >= 6; ++n) {
        const char* name = kCommands[data[0] % kCommands.size()];
        ++data;
        --size;
        uint32_t len = 0;
        std::memcpy(&len, data, 4);
        len = BSON_UINT32_FROM_LE(len);
        if (len < 5 || len > size) break;
        bson_t args;
        if (bson_init_static(&args, data, len)) {
            // {<name>: "c", ...arguments except their own <name>}
            Bson cmd(bson_new());
            if (std::strcmp(name, "getMore") == 0) {
                bson_iter_t it;
                int64_t id = bson_iter_init_find(&it, &args, "id") && BSON_ITER_HOLDS_INT64(&it)
                                 ? bson_iter_int64(&it)
                                 : 0;
                BSON_APPEND_INT64(cmd.b, name, id);
            } else {
                BSON_APPEND_UTF8(cmd.b, name, "c");
            }
            bson_iter_t it;
            if (bson_iter_init(&it, &args)) {
                while (bson_iter_next(&it)) {
                    if (std::strcmp(bson_iter_key(&it), name) == 0) continue;
                    bson_append_iter(cmd.b, nullptr, 0, &it);
                }
            }
            run(*cmd.b);
        }
        data += len;
        size -= len;
    }
    return 0;
}
