#pragma once

#include <bson/bson.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bsonutil.h"

namespace dbs {

// One owned BSON value.
class Val {
public:
    Val() = default;
    explicit Val(const bson_value_t& v);
    bson_value_t get() const;
    size_t size() const { return _holder.size(); }  // bytes held

private:
    Doc _holder;  // { "": value }
};

// A document that updates and pipeline stages can change in place.
struct MNode {
    enum Kind { Scalar, Object, Array } kind = Object;
    Val scalar;
    std::vector<std::pair<std::string, MNode>> kids;

    // Defined where MNode is complete: clang cannot otherwise size the pair inside `kids`.
    MNode();
    ~MNode();
    MNode(const MNode&);
    MNode(MNode&&) noexcept;
    MNode& operator=(const MNode&);
    MNode& operator=(MNode&&) noexcept;

    static MNode from_doc(const bson_t* doc);
    static MNode from_value(const bson_value_t& v);
    Doc to_doc() const;
    void append_to(bson_t* out, const char* key, int key_len) const;

    MNode* find(std::string_view name);
    // Sets a dotted path, creating objects on the way. Throws PathNotViable.
    void set_path(const std::vector<std::string_view>& parts, MNode value);
    void unset_path(const std::vector<std::string_view>& parts);
    MNode* get_path(const std::vector<std::string_view>& parts);
};

// Sort specification { field: 1 | -1, ... }.
struct SortSpec {
    std::vector<std::pair<std::string, int>> keys;
    bool empty() const { return keys.empty(); }
    static SortSpec parse(const bson_value_t& v);
};
// A byte string whose memcmp order is the document's order under `spec` (arrays sort by their
// smallest element ascending and their largest descending; missing sorts as null).
std::string sort_key(const bson_t* doc, const SortSpec& spec);

// A dotted path's value as a view into `root`, without a copy, when the walk crosses no array.
enum class PathLookup { Found, Missing, General };
PathLookup find_path_view(const bson_t* root, std::string_view dotted, bson_value_t* out);

// Value of an aggregation expression ("$a.b", literals, objects and arrays of those, $literal,
// $dateToString);
// nullopt when it evaluates to missing.
std::optional<Val> eval_expr(const bson_value_t& expr, const bson_t* root);

// find projections and $project.
class Projection {
public:
    Projection() = default;
    Projection(const bson_t* spec, bool aggregation);
    bool empty() const { return _empty; }
    Doc apply(const bson_t* doc) const;

private:
    struct PNode {
        std::vector<std::pair<std::string, PNode>> kids;
        bool leaf = false;
        bool computed = false;
        bson_value_t expr{};
        PNode();
        ~PNode();
        PNode(const PNode&);
        PNode(PNode&&) noexcept;
        PNode& operator=(const PNode&);
        PNode& operator=(PNode&&) noexcept;
        PNode* child(const std::string& name, bool create);
    };
    void apply_incl(const PNode& n, const bson_t* in, bson_t* out, const bson_t* root,
                    bool top) const;
    void apply_excl(const PNode& n, const bson_t* in, bson_t* out) const;
    void map_array(const PNode& n, const bson_value_t& arr, bson_t* out, const bson_t* root,
                   bool incl) const;

    Doc _spec;
    bool _empty = true;
    bool _inclusion = true;
    bool _exclude_id = false;
    PNode _root;
};

// Applies an update document (`$set`, `$unset`, `$inc`, `$setOnInsert` on insert) or a
// replacement. Keeps `_id`. Throws CommandError for invalid updates.
Doc apply_update(const bson_t* original, const bson_t* update, bool inserting);
bool is_operator_update(const bson_t* update);

// The document an upsert starts from: the equality conditions of the query.
MNode upsert_seed(const bson_t* query);

}  // namespace dbs
