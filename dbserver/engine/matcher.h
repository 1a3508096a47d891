#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bsonutil.h"

namespace dbs {

// Backtracking steps one match may take.
constexpr uint32_t kRegexMatchLimit = 1'000'000;

// A compiled PCRE2 pattern in UTF mode.
class Regex {
public:
    Regex(std::string_view pattern, std::string_view options);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    // Throws CommandError 51156 when the match gives up before an answer.
    bool matches(const char* subject, size_t len) const;
    const std::string& pattern() const { return _pattern; }
    const std::string& options() const { return _options; }

private:
    std::string _pattern, _options;
    void* _code = nullptr;     // pcre2_code*
    void* _mdata = nullptr;    // pcre2_match_data*
    void* _context = nullptr;  // pcre2_match_context*
};

enum class OpKind { Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Exists, Regex, Not, Size, All, ElemMatch };

struct Node;

struct Op {
    explicit Op(OpKind k) : kind(k) {}
    Op(OpKind k, const bson_value_t& v) : kind(k), value(v) {}
    OpKind kind;
    bson_value_t value{};                         // Eq..Lte, Exists, Size
    std::vector<bson_value_t> list;               // In, Nin, All
    std::vector<std::shared_ptr<Regex>> regexes;  // In, Nin, All, Regex
    std::vector<Op> sub;                          // Not, ElemMatch on values
    std::shared_ptr<Node> elem_filter;            // ElemMatch on documents
};

struct Node {
    enum Kind { And, Or, Nor, Field, True } kind = And;
    std::vector<Node> children;
    std::string path;
    std::vector<std::string_view> parts;  // views into `path`
    std::vector<Op> ops;
    Node() = default;
    Node(const Node& o) : kind(o.kind), children(o.children), path(o.path), ops(o.ops) {
        parts = split_path(path);
    }
    Node& operator=(const Node&) = delete;
};

// A query filter compiled once; matching is read-only. The filter's bytes are kept inside, so the
// caller's document may go away.
class Matcher {
public:
    // Throws CommandError (BadValue and friends) for filters mongod would refuse.
    explicit Matcher(const bson_t* filter);
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    bool matches(const bson_t* doc) const;
    // As matches(), leaving out the top-level conditions whose flag is set.
    bool matches_except(const bson_t* doc, const std::vector<bool>& skip) const;

    // The top-level conjunction, for the query planner.
    const std::vector<Node>& conjuncts() const { return _root.children; }
    bool empty() const { return _root.children.empty(); }

private:
    Doc _filter;
    Node _root;
};

bool node_matches(const Node& n, const bson_t* doc);

}  // namespace dbs
