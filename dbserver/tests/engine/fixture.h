#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"  // bson_t's alignment attribute

namespace dbs::test {

struct BsonDel {
    void operator()(bson_t* b) const { bson_destroy(b); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonDel>;

// Extended JSON (relaxed or canonical) to BSON; fails the test on bad JSON.
inline BsonPtr J(const std::string& json) {
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &err);
    EXPECT_NE(b, nullptr) << err.message << " in " << json;
    return BsonPtr(b ? b : bson_new());
}

inline std::string to_json(const bson_t* b) {
    size_t len = 0;
    char* s = bson_as_relaxed_extended_json(b, &len);
    std::string out(s ? s : "", len);
    bson_free(s);
    return out;
}

// A reply and the error it carried, if any.
struct Reply {
    BsonPtr doc{bson_new()};
    int code = 0;
    std::string code_name, errmsg;

    bool ok() const { return code == 0; }
    bson_iter_t at(const char* dotted) const {
        bson_iter_t it, found;
        bson_iter_init(&it, doc.get());
        if (!bson_iter_find_descendant(&it, dotted, &found)) {
            ADD_FAILURE() << "no " << dotted << " in " << to_json(doc.get());
            bson_iter_init(&found, doc.get());
        }
        return found;
    }
    bool has(const char* dotted) const {
        bson_iter_t it, found;
        bson_iter_init(&it, doc.get());
        return bson_iter_find_descendant(&it, dotted, &found);
    }
    int64_t num(const char* dotted) const {
        bson_iter_t it = at(dotted);
        return bson_iter_as_int64(&it);
    }
    std::string str(const char* dotted) const {
        bson_iter_t it = at(dotted);
        return BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "";
    }
    // A sub-document or array as JSON.
    std::string json(const char* dotted) const {
        bson_iter_t it = at(dotted);
        const uint8_t* data = nullptr;
        uint32_t len = 0;
        if (BSON_ITER_HOLDS_ARRAY(&it)) {
            bson_iter_array(&it, &len, &data);
        } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
            bson_iter_document(&it, &len, &data);
        } else {
            return "";
        }
        bson_t sub;
        bson_init_static(&sub, data, len);
        if (!BSON_ITER_HOLDS_ARRAY(&it)) return to_json(&sub);
        // Elements one by one: [ a, b ]
        std::string out = "[ ";
        bson_iter_t e;
        bson_iter_init(&e, &sub);
        bool first = true;
        while (bson_iter_next(&e)) {
            bson_t one = BSON_INITIALIZER;
            bson_append_value(&one, "v", 1, bson_iter_value(&e));
            std::string j = to_json(&one);  // { "v" : X }
            bson_destroy(&one);
            out += (first ? "" : ", ") + j.substr(8, j.size() - 10);
            first = false;
        }
        return out + " ]";
    }
    // Documents of an array field.
    std::vector<BsonPtr> docs(const char* dotted) const {
        std::vector<BsonPtr> out;
        bson_iter_t it = at(dotted), sub;
        if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &sub)) return out;
        while (bson_iter_next(&sub)) {
            const uint8_t* data;
            uint32_t len;
            bson_iter_document(&sub, &len, &data);
            out.emplace_back(bson_new_from_data(data, len));
        }
        return out;
    }
};

inline int64_t field_int(const bson_t* d, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, d, key)) return -999;
    return bson_iter_as_int64(&it);
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dbs-engine-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        engine = std::make_unique<Engine>(dir);
    }
    void TearDown() override {
        engine.reset();
        std::filesystem::remove_all(dir);
    }
    void reopen(EngineOptions options = {}) {
        engine->close();
        engine.reset();
        engine = std::make_unique<Engine>(dir, options);
    }

    Reply run(const bson_t* cmd, const std::string& db = "zsxq", uint64_t client = 0) {
        Reply r;
        try {
            engine->run_command(db, *cmd, r.doc.get(), client);
        } catch (const CommandError& e) {
            r.code = e.code;
            r.code_name = e.code_name;
            r.errmsg = e.what();
        }
        return r;
    }
    Reply run(const std::string& json, const std::string& db = "zsxq", uint64_t client = 0) {
        return run(J(json).get(), db, client);
    }
    Reply ok(const std::string& json) {
        Reply r = run(json);
        EXPECT_TRUE(r.ok()) << json << " -> " << r.code << " " << r.errmsg;
        return r;
    }
    Reply get_more(int64_t id, const char* coll) {
        BsonPtr cmd(bson_new());
        BSON_APPEND_INT64(cmd.get(), "getMore", id);
        BSON_APPEND_UTF8(cmd.get(), "collection", coll);
        return run(cmd.get());
    }
    // Values of `key` of the found documents, in order.
    std::vector<int64_t> find_ints(const std::string& find_json, const char* key = "k") {
        Reply r = ok(find_json);
        std::vector<int64_t> out;
        for (auto& d : r.docs("cursor.firstBatch")) out.push_back(field_int(d.get(), key));
        return out;
    }

    std::filesystem::path dir;
    std::unique_ptr<Engine> engine;
};

}  // namespace dbs::test
