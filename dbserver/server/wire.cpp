#include "wire.h"

#include <array>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

namespace dbs::wire {
namespace {

int32_t read_i32(const uint8_t* p) {
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(v);
}

void put_i32(std::string& out, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

void put_i64(std::string& out, int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

void patch_length(std::string& out) {
    uint32_t u = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

// Length of a BSON document starting at p with `avail` bytes left; 0 when it cannot fit.
std::size_t doc_length(const uint8_t* p, std::size_t avail) {
    if (avail < 5) return 0;
    int32_t n = read_i32(p);
    if (n < 5 || static_cast<std::size_t>(n) > avail) return 0;
    return static_cast<std::size_t>(n);
}

enum class Check { ok, invalid, too_deep };

// The nesting is bounded first: libbson's validation, like every later walk, recurses.
Check check_bson(const uint8_t* p, std::size_t n) {
    int depth = bson_nesting(p, n, kMaxCommandDepth);
    if (depth < 0) return Check::invalid;
    if (depth > kMaxCommandDepth) return Check::too_deep;
    bson_t doc;
    if (!bson_init_static(&doc, p, n)) return Check::invalid;
    // Strings may hold NULs, as mongod allows; keys may not.
    bool ok = bson_validate(
        &doc,
        static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL),
        nullptr);
    return ok ? Check::ok : Check::invalid;
}

void set_error(Request& r, int code, const char* name, std::string message) {
    if (r.error_code != 0) return;
    r.error_code = code;
    r.error_name = name;
    r.error_message = std::move(message);
}

void set_bson_error(Request& r, Check c, const char* where) {
    if (c == Check::too_deep) {
        set_error(r, 15, "Overflow",
                  "BSON document nested deeper than " + std::to_string(kMaxCommandDepth) +
                      " levels in " + where);
    } else {
        set_error(r, 22, "InvalidBSON", std::string("invalid BSON in ") + where);
    }
}

std::string header_bytes(int32_t request_id, int32_t response_to, int32_t op) {
    std::string out;
    put_i32(out, 0);
    put_i32(out, request_id);
    put_i32(out, response_to);
    put_i32(out, op);
    return out;
}

// A legacy command may come wrapped as {$query: {...}, $readPreference: ...}.
BsonPtr unwrap_query(const bson_t& doc) {
    bson_iter_t it;
    if (bson_iter_init(&it, &doc) && bson_iter_next(&it) && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        std::string_view key = bson_iter_key(&it);
        if (key == "$query" || key == "query") {
            uint32_t len = 0;
            const uint8_t* data = nullptr;
            bson_iter_document(&it, &len, &data);
            return BsonPtr(bson_new_from_data(data, len));
        }
    }
    return BsonPtr(bson_copy(&doc));
}

std::optional<Request> parse_query(const Header& h, const uint8_t* body, std::size_t len) {
    Request r;
    r.header = h;
    r.legacy = true;
    if (len < 4) return std::nullopt;
    std::size_t pos = 4;  // flags
    const void* nul = std::memchr(body + pos, 0, len - pos);
    if (!nul) return std::nullopt;
    std::string ns(reinterpret_cast<const char*>(body + pos),
                   static_cast<const uint8_t*>(nul) - (body + pos));
    pos += ns.size() + 1;
    if (len - pos < 8) return std::nullopt;
    pos += 8;  // numberToSkip, numberToReturn
    std::size_t n = doc_length(body + pos, len - pos);
    if (n == 0) return std::nullopt;
    // An optional field selector may follow; it must at least be framed properly.
    if (pos + n < len && doc_length(body + pos + n, len - pos - n) != len - pos - n)
        return std::nullopt;

    if (Check c = check_bson(body + pos, n); c != Check::ok) {
        set_bson_error(r, c, "OP_QUERY command");
        return r;
    }
    bson_t doc;
    bson_init_static(&doc, body + pos, n);
    constexpr std::string_view suffix = ".$cmd";
    if (ns.size() <= suffix.size() ||
        ns.compare(ns.size() - suffix.size(), suffix.size(), suffix) != 0) {
        set_error(r, 5739101, "Location5739101",
                  "OP_QUERY is no longer supported. The client driver may require an upgrade.");
        return r;
    }
    r.db = ns.substr(0, ns.size() - suffix.size());
    r.command = unwrap_query(doc);
    if (!r.command) set_error(r, 22, "InvalidBSON", "invalid BSON in OP_QUERY command");
    return r;
}

std::optional<Request> parse_msg(const Header& h, const uint8_t* msg, std::size_t len) {
    Request r;
    r.header = h;
    std::size_t pos = kHeaderBytes;
    if (len - pos < 4) return std::nullopt;
    uint32_t flags = static_cast<uint32_t>(read_i32(msg + pos));
    pos += 4;
    constexpr uint32_t known = kChecksumPresent | kMoreToCome;
    if ((flags & 0xffffu & ~known) != 0) return std::nullopt;
    r.more_to_come = (flags & kMoreToCome) != 0;
    std::size_t end = len;
    if (flags & kChecksumPresent) {
        if (end - pos < 4) return std::nullopt;
        end -= 4;
        uint32_t want = static_cast<uint32_t>(read_i32(msg + end));
        if (crc32c(msg, end) != want) return std::nullopt;
    }

    const uint8_t* body = nullptr;
    std::size_t body_len = 0;
    struct Sequence {
        std::string id;
        std::vector<std::pair<const uint8_t*, std::size_t>> docs;
    };
    std::vector<Sequence> seqs;
    Check bad_bson = Check::ok;
    while (pos < end) {
        uint8_t kind = msg[pos++];
        if (kind == 0) {
            if (body) return std::nullopt;
            std::size_t n = doc_length(msg + pos, end - pos);
            if (n == 0) return std::nullopt;
            body = msg + pos;
            body_len = n;
            if (Check c = check_bson(body, n); c != Check::ok) bad_bson = c;
            pos += n;
        } else if (kind == 1) {
            if (end - pos < 4) return std::nullopt;
            int32_t size = read_i32(msg + pos);
            if (size < 5 || static_cast<std::size_t>(size) > end - pos) return std::nullopt;
            std::size_t sec_end = pos + static_cast<std::size_t>(size);
            std::size_t p = pos + 4;
            const void* nul = std::memchr(msg + p, 0, sec_end - p);
            if (!nul) return std::nullopt;
            Sequence seq;
            seq.id.assign(reinterpret_cast<const char*>(msg + p),
                          static_cast<const uint8_t*>(nul) - (msg + p));
            p += seq.id.size() + 1;
            while (p < sec_end) {
                std::size_t n = doc_length(msg + p, sec_end - p);
                if (n == 0) return std::nullopt;
                if (Check c = check_bson(msg + p, n); c != Check::ok) bad_bson = c;
                seq.docs.emplace_back(msg + p, n);
                p += n;
            }
            seqs.push_back(std::move(seq));
            pos = sec_end;
        } else {
            return std::nullopt;
        }
    }
    if (!body) return std::nullopt;
    if (bad_bson != Check::ok) {
        set_bson_error(r, bad_bson, "OP_MSG section");
        return r;
    }

    bson_t doc;
    bson_init_static(&doc, body, body_len);
    std::set<std::string> seen;
    for (const Sequence& s : seqs) {
        bson_iter_t it;
        if (s.id.empty() || s.id.find('\0') != std::string::npos || !seen.insert(s.id).second ||
            bson_iter_init_find(&it, &doc, s.id.c_str())) {
            set_error(r, 2, "BadValue", "Duplicate field name in OP_MSG: " + s.id);
            return r;
        }
    }
    r.command = BsonPtr(bson_copy(&doc));
    for (const Sequence& s : seqs) {
        bson_t arr;
        bson_append_array_begin(r.command.get(), s.id.c_str(), static_cast<int>(s.id.size()), &arr);
        uint32_t i = 0;
        for (auto [p, n] : s.docs) {
            char key_buf[16];
            const char* key = nullptr;
            std::size_t key_len = bson_uint32_to_string(i++, &key, key_buf, sizeof key_buf);
            bson_t d;
            bson_init_static(&d, p, n);
            bson_append_document(&arr, key, static_cast<int>(key_len), &d);
        }
        bson_append_array_end(r.command.get(), &arr);
    }

    bson_iter_t it;
    if (!bson_iter_init_find(&it, r.command.get(), "$db") || !BSON_ITER_HOLDS_UTF8(&it)) {
        set_error(r, 40571, "Location40571", "OP_MSG requests require a $db argument");
        return r;
    }
    r.db = bson_iter_utf8(&it, nullptr);
    return r;
}

std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[i] = c;
    }
    return t;
}

}  // namespace

uint32_t crc32c(const uint8_t* data, std::size_t len) {
    static const std::array<uint32_t, 256> table = make_crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < len; ++i) c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::optional<Header> parse_header(const uint8_t* p) {
    Header h;
    h.length = read_i32(p);
    h.request_id = read_i32(p + 4);
    h.response_to = read_i32(p + 8);
    h.op_code = read_i32(p + 12);
    if (h.length < static_cast<int32_t>(kHeaderBytes) + 5 || h.length > kMaxMessageBytes)
        return std::nullopt;
    return h;
}

std::optional<Request> parse_message(const uint8_t* msg, std::size_t len) {
    if (len < kHeaderBytes) return std::nullopt;
    std::optional<Header> h = parse_header(msg);
    if (!h || static_cast<std::size_t>(h->length) != len) return std::nullopt;
    switch (h->op_code) {
        case kOpQuery:
            return parse_query(*h, msg + kHeaderBytes, len - kHeaderBytes);
        case kOpMsg:
            return parse_msg(*h, msg, len);
        default:
            return std::nullopt;
    }
}

std::string build_msg_reply(int32_t request_id, int32_t response_to, const bson_t& doc) {
    std::string out = header_bytes(request_id, response_to, kOpMsg);
    put_i32(out, 0);  // flagBits
    out.push_back('\0');
    out.append(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
    patch_length(out);
    return out;
}

std::string build_legacy_reply(int32_t request_id, int32_t response_to, const bson_t& doc) {
    std::string out = header_bytes(request_id, response_to, kOpReply);
    put_i32(out, 8);  // AwaitCapable
    put_i64(out, 0);  // cursorID
    put_i32(out, 0);  // startingFrom
    put_i32(out, 1);  // numberReturned
    out.append(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
    patch_length(out);
    return out;
}

}  // namespace dbs::wire
