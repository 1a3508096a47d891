#include "store/repository.h"

#include <mongoc/mongoc.h>

#include <fmt/format.h>

#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "core/config.h"
#include "core/log.h"
#include "core/utils.h"
#include "store/bson_convert.h"
#include "store/client.h"

using nlohmann::json;
using namespace store_internal;

namespace {

// ---- filters ----

void append_regex_contains(bson_t* doc, const char* field, const std::string& keyword) {
    const std::string pattern = escape_pattern(keyword);
    BSON_APPEND_REGEX(doc, field, pattern.c_str(), "i");
}

// Appends the extra conditions; a later one on the same field replaces an earlier one.
void append_extra(bson_t* filter, const ExtraConditions& extra) {
    std::vector<const ExtraCondition*> effective;
    for (const auto& c : extra) {
        bool replaced = false;
        for (auto& e : effective)
            if (e->field() == c.field()) {
                e = &c;
                replaced = true;
            }
        if (!replaced) effective.push_back(&c);
    }
    for (const ExtraCondition* c : effective) {
        switch (c->kind) {
            case ExtraCondition::Kind::CreatedBetween: {
                bson_t range;
                BSON_APPEND_DOCUMENT_BEGIN(filter, "create_time", &range);
                BSON_APPEND_DATE_TIME(&range, "$gte", with_zone(c->from).toMSecsSinceEpoch());
                BSON_APPEND_DATE_TIME(&range, "$lte", with_zone(c->to).toMSecsSinceEpoch());
                bson_append_document_end(filter, &range);
                break;
            }
            case ExtraCondition::Kind::InSomeColumn: {
                bson_t exists;
                BSON_APPEND_DOCUMENT_BEGIN(filter, "columns.name", &exists);
                BSON_APPEND_BOOL(&exists, "$exists", true);
                bson_append_document_end(filter, &exists);
                break;
            }
            case ExtraCondition::Kind::InColumn:
                bson_append_utf8(filter, "columns.name", -1, c->column.data(),
                                 static_cast<int>(c->column.size()));
                break;
        }
    }
}

void talk_filter(bson_t* filter, const std::string& keyword, std::int64_t group_id, bool only_owner,
                 const ExtraConditions& extra) {
    if (keyword_has_text(keyword)) append_regex_contains(filter, "talk.text", keyword);
    if (group_id != 0) BSON_APPEND_INT64(filter, "group.group_id", group_id);
    if (only_owner) {
        const auto owners = list_owner_id();
        bson_t in, list;
        BSON_APPEND_DOCUMENT_BEGIN(filter, "talk.owner.user_id", &in);
        BSON_APPEND_ARRAY_BEGIN(&in, "$in", &list);
        for (std::size_t i = 0; i < owners.size(); ++i)
            BSON_APPEND_INT64(&list, std::to_string(i).c_str(), owners[i]);
        bson_append_array_end(&in, &list);
        bson_append_document_end(filter, &in);
    }
    append_extra(filter, extra);
}

void qa_filter(bson_t* filter, const std::string& keyword, std::int64_t group_id,
               const ExtraConditions& extra) {
    if (keyword_has_text(keyword)) {
        bson_t any, first, second;
        BSON_APPEND_ARRAY_BEGIN(filter, "$or", &any);
        BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &first);
        append_regex_contains(&first, "question.text", keyword);
        bson_append_document_end(&any, &first);
        BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &second);
        append_regex_contains(&second, "answer.text", keyword);
        bson_append_document_end(&any, &second);
        bson_append_array_end(filter, &any);
    }
    if (group_id != 0) BSON_APPEND_INT64(filter, "group.group_id", group_id);
    append_extra(filter, extra);
}

}  // namespace

// ---- extra conditions ----

ExtraCondition ExtraCondition::created_between(const QDateTime& from, const QDateTime& to) {
    return ExtraCondition{Kind::CreatedBetween, from, to, {}};
}
ExtraCondition ExtraCondition::in_some_column() {
    return ExtraCondition{Kind::InSomeColumn, {}, {}, {}};
}
ExtraCondition ExtraCondition::in_column(const std::string& name) {
    return ExtraCondition{Kind::InColumn, {}, {}, name};
}
std::string ExtraCondition::field() const {
    return kind == Kind::CreatedBetween ? "create_time" : "columns.name";
}

// White space of any script counts as blank: Chinese input methods type the full-width
// U+3000.
bool keyword_has_text(const std::string& keyword) {
    const QString text = QString::fromUtf8(keyword.data(), static_cast<qsizetype>(keyword.size()));
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return !c.isSpace(); });
}

std::string escape_pattern(const std::string& keyword) {
    std::string out;
    out.reserve(keyword.size() * 2);
    for (const char ch : keyword) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0) {
            out += "\\x00";
        } else if (c >= 0x80 || std::isalnum(c)) {
            out += ch;  // letters, digits and UTF-8 bytes never have a pattern meaning
        } else {
            out += '\\';
            out += ch;
        }
    }
    return out;
}

// ---- indexes ----

namespace {

// Runs one createIndexes command; false with `error` set when the server refuses it.
bool create_indexes(mongoc_client_t* client, const char* collection, const bson_t* command,
                    bson_error_t* error) {
    CollectionHandle coll(
        mongoc_client_get_collection(client, config().db_name.c_str(), collection));
    Bson reply;
    return mongoc_collection_write_command_with_opts(coll.get, command, nullptr, &reply, error);
}

// The keyword search's texts as a text index: the bundled server keeps it as a character
// n-gram index that answers the search's $regex; a MongoDB deployment builds a text index the
// $regex does not use, so it answers as before. Searching works without it, so a deployment that
// refuses it (another text index already there) costs a warning, not the start.
void ensure_keyword_indexes_on(mongoc_client_t* client) {
    struct Collection {
        const char* name;
        std::vector<const char*> fields;
    };
    const std::array<Collection, 2> collections{{
        {"talk", {"talk.text"}},
        {"qa", {"question.text", "answer.text"}},
    }};
    for (const auto& c : collections) {
        Bson command;
        BSON_APPEND_UTF8(&command, "createIndexes", c.name);
        bson_t list, index, key;
        BSON_APPEND_ARRAY_BEGIN(&command, "indexes", &list);
        BSON_APPEND_DOCUMENT_BEGIN(&list, "0", &index);
        BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
        std::string name;
        for (const char* field : c.fields) {
            BSON_APPEND_UTF8(&key, field, "text");
            name += (name.empty() ? "" : "_") + std::string(field) + "_text";
        }
        bson_append_document_end(&index, &key);
        BSON_APPEND_UTF8(&index, "name", name.c_str());
        // No stemming, and no field of a topic read as the language of its text.
        BSON_APPEND_UTF8(&index, "default_language", "none");
        BSON_APPEND_UTF8(&index, "language_override", "quillbrook_text_language");
        bson_append_document_end(&list, &index);
        bson_append_array_end(&command, &list);
        bson_error_t error;
        if (!create_indexes(client, c.name, &command, &error)) {
            if (!server_refused(error)) raise(error);
            logger()->warn("关键词索引未建立（{}）：{}", c.name, error.message);
        }
    }
}
}  // namespace

void store_internal::ensure_indexes_on(mongoc_client_t* client,
                                       const std::function<void()>& before_keyword_indexes) {
    struct Index {
        const char* key;
        bool unique;
    };
    struct Collection {
        const char* name;
        std::vector<Index> indexes;
    };
    const std::array<Collection, 5> collections{{
        {"qa", {{"topic_id", true}, {"create_time", false}, {"group.group_id", false}}},
        {"talk",
         {{"topic_id", true},
          {"create_time", false},
          {"talk.owner.user_id", false},
          {"group.group_id", false}}},
        {"account", {{"user_id", true}, {"owner", false}}},
        {"setting", {{"key", true}}},
        {"links", {{"name", true}, {"link", true}}},
    }};
    for (const auto& c : collections) {
        Bson command;
        BSON_APPEND_UTF8(&command, "createIndexes", c.name);
        bson_t list;
        BSON_APPEND_ARRAY_BEGIN(&command, "indexes", &list);
        for (std::size_t i = 0; i < c.indexes.size(); ++i) {
            bson_t index, key;
            BSON_APPEND_DOCUMENT_BEGIN(&list, std::to_string(i).c_str(), &index);
            BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
            BSON_APPEND_INT32(&key, c.indexes[i].key, 1);
            bson_append_document_end(&index, &key);
            const std::string name = std::string(c.indexes[i].key) + "_1";
            BSON_APPEND_UTF8(&index, "name", name.c_str());
            if (c.indexes[i].unique) BSON_APPEND_BOOL(&index, "unique", true);
            bson_append_document_end(&list, &index);
        }
        bson_append_array_end(&command, &list);
        bson_error_t error;
        if (!create_indexes(client, c.name, &command, &error)) raise(error);
    }
    if (before_keyword_indexes) before_keyword_indexes();
    ensure_keyword_indexes_on(client);
}

void ensure_indexes(const std::function<void()>& before_keyword_indexes) {
    retrying_once([&] {
        Lease lease;
        ensure_indexes_on(lease.client(), before_keyword_indexes);
    });
}

// ---- topics ----

namespace {

void transform_one(json& topic) {
    if (!topic.is_object()) return;
    for (const char* field : {"modify_time", "stick_time", "create_time"}) {
        auto it = topic.find(field);
        if (it == topic.end() || is_json_date(*it)) continue;  // already converted
        std::optional<std::int64_t> instant;
        if (it->is_string()) instant = parse_iso_datetime_ms(it->get_ref<const std::string&>());
        if (!instant)
            throw std::invalid_argument(
                fmt::format("无法解析时间字段 {}: {}", field, it->dump().substr(0, 80)));
        *it = json_date_ms(*instant);
    }
}

// One attempt at the unordered insert: (total, duplicated).
std::pair<std::int64_t, std::int64_t> insert_topics(const char* collection,
                                                    const bson_t** documents, std::size_t n,
                                                    const bson_t* opts) {
    Lease lease;
    CollectionHandle coll(lease.collection(collection));
    Bson reply;
    bson_error_t error;
    const bool ok = mongoc_collection_insert_many(coll.get, documents, n, opts, &reply, &error);
    const auto total = static_cast<std::int64_t>(n);
    if (ok) return {total, 0};

    std::int64_t duplicated = 0;
    bool other_failure = false;
    std::string first_other;
    bson_iter_t it, errors;
    if (bson_iter_init_find(&it, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &errors)) {
        while (bson_iter_next(&errors)) {
            bson_iter_t entry;
            std::int32_t code = 0;
            std::string message;
            if (BSON_ITER_HOLDS_DOCUMENT(&errors) && bson_iter_recurse(&errors, &entry)) {
                while (bson_iter_next(&entry)) {
                    if (std::strcmp(bson_iter_key(&entry), "code") == 0)
                        code = static_cast<std::int32_t>(bson_iter_as_int64(&entry));
                    else if (std::strcmp(bson_iter_key(&entry), "errmsg") == 0 &&
                             BSON_ITER_HOLDS_UTF8(&entry))
                        message = bson_iter_utf8(&entry, nullptr);
                }
            }
            if (code == kDuplicateKey)
                ++duplicated;
            else if (!other_failure) {
                other_failure = true;
                first_other = message;
                error.code = static_cast<std::uint32_t>(code);
            }
        }
    } else {
        other_failure = true;  // no per-document errors: the whole insert failed
    }
    bson_iter_t wce;
    if (bson_iter_init_find(&wce, &reply, "writeConcernErrors") && BSON_ITER_HOLDS_ARRAY(&wce)) {
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_array(&wce, &len, &data);
        if (len > 5) other_failure = true;  // a non-empty array
    }
    if (other_failure) {
        if (!first_other.empty())
            throw MongoError(first_other, MONGOC_ERROR_SERVER, error.code, true);
        raise(error);
    }
    return {total, duplicated};
}

// The stored copies of the given topic ids in one collection, by topic id.
std::map<json, json> stored_copies(const char* collection, const json& ids) {
    const BsonPtr filter(to_bson(json{{"topic_id", {{"$in", ids}}}}));
    return retrying_once([&] {
        std::map<json, json> found;
        auto stream = find(collection, filter.get(), 0, 0, nullptr, 0);
        while (auto doc = stream.next()) {
            auto id = doc->find("topic_id");
            if (id == doc->end()) continue;
            json key = *id;
            found[std::move(key)] = std::move(*doc);
        }
        return found;
    });
}

// Replaces stored topics by their merged copies, one unordered batch.
void replace_topics(const char* collection, const std::vector<json>& documents) {
    if (documents.empty()) return;
    retrying_once([&] {
        Lease lease;
        CollectionHandle coll(lease.collection(collection));
        Bson bulk_opts, op_opts, reply;
        BSON_APPEND_BOOL(&bulk_opts, "ordered", false);
        // Web app data may hold "$" or "." in keys; they go in as they are.
        BSON_APPEND_BOOL(&op_opts, "validate", false);
        mongoc_bulk_operation_t* bulk =
            mongoc_collection_create_bulk_operation_with_opts(coll.get, &bulk_opts);
        bson_error_t error;
        bool ok = true;
        try {
            for (const json& d : documents) {
                const BsonPtr filter(to_bson(json{{"topic_id", d.at("topic_id")}}));
                const BsonPtr doc(to_bson(d));
                // The bulk keeps its own copies.
                ok = mongoc_bulk_operation_replace_one_with_opts(bulk, filter.get(), doc.get(),
                                                                 &op_opts, &error);
                if (!ok) break;
            }
        } catch (...) {
            mongoc_bulk_operation_destroy(bulk);
            throw;
        }
        if (ok) ok = mongoc_bulk_operation_execute(bulk, &reply, &error) != 0;
        mongoc_bulk_operation_destroy(bulk);
        if (!ok) raise(error);
    });
}

// Saves the given topics of one collection: new ones in one unordered insert, stored ones
// merged with their stored copies and replaced where that changed them.
SavedTopics save_into(const char* collection, const std::vector<json*>& topics) {
    for (json* t : topics) transform_one(*t);
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();

    json ids = json::array();
    for (json* t : topics) {
        auto id = t->find("topic_id");
        if (id != t->end() && !id->is_null()) ids.push_back(*id);
    }
    std::map<json, json> stored =
        ids.empty() ? std::map<json, json>{} : stored_copies(collection, ids);

    SavedTopics result;
    result.total = static_cast<std::int64_t>(topics.size());
    std::vector<const json*> fresh;
    std::map<json, json> replaced;  // by topic id: a later copy in the batch merges with it
    for (json* t : topics) {
        auto id = t->find("topic_id");
        auto known = id == t->end() ? stored.end() : stored.find(*id);
        if (known == stored.end()) {
            fresh.push_back(t);
            continue;
        }
        ++result.duplicated;
        json merged = merge_topic_copies(known->second, *t);
        // Compared as it would be read back.
        const BsonPtr as_stored(to_bson(merged));
        merged = to_json(as_stored.get());
        const TopicChange change = topic_change(known->second, merged);
        if (change == TopicChange::None) continue;
        if (change == TopicChange::Content) ++result.updated;
        merged[kLastUpdateTime] = json_date_ms(now);
        known->second = merged;
        merged.erase("_id");
        replaced[*id] = std::move(merged);
    }

    if (!fresh.empty()) {
        // A plain array: bson_t's alignment attribute rules out std::vector<bson_t*>.
        struct Documents {
            explicit Documents(std::size_t n)
                : items(static_cast<const bson_t**>(bson_malloc0(n * sizeof(bson_t*)))) {}
            ~Documents() {
                for (std::size_t i = 0; i < size; ++i) bson_destroy(const_cast<bson_t*>(items[i]));
                bson_free(items);
            }
            const bson_t** items;
            std::size_t size = 0;
        } docs(fresh.size());
        for (const json* t : fresh) {
            json doc = *t;
            if (doc.is_object()) {
                doc[kFirstCaptureTime] = json_date_ms(now);
                doc[kLastUpdateTime] = json_date_ms(now);
            }
            docs.items[docs.size++] = to_bson(doc);
        }

        Bson opts;
        BSON_APPEND_BOOL(&opts, "ordered", false);
        // Web app data may hold "$" or "." in keys; the driver must pass them as they are.
        BSON_APPEND_BOOL(&opts, "validate", false);

        // Safe to send again: a document the first attempt stored is only a duplicate now.
        result.duplicated += retrying_once([&] {
                                 return insert_topics(collection, docs.items, docs.size, &opts);
                             }).second;
    }

    std::vector<json> replacements;
    replacements.reserve(replaced.size());
    for (auto& [id, doc] : replaced) replacements.push_back(std::move(doc));
    replace_topics(collection, replacements);
    return result;
}

template <class Batch>
SavedTopics save_batch(Batch& topics) {
    std::vector<json*> questions, talks;
    for (json& t : topics) {
        if (!t.is_object()) continue;
        auto type = t.find("type");
        if (type == t.end() || !type->is_string()) continue;
        if (*type == "q&a")
            questions.push_back(&t);
        else if (*type == "talk")
            talks.push_back(&t);
    }
    SavedTopics result;
    for (auto [name, list] : {std::pair{"qa", &questions}, std::pair{"talk", &talks}}) {
        if (list->empty()) continue;
        const SavedTopics saved = save_into(name, *list);
        result.total += saved.total;
        result.duplicated += saved.duplicated;
        result.updated += saved.updated;
    }
    return result;
}

// ---- merging two copies of a topic ----

bool empty_value(const json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           ((v.is_array() || v.is_object()) && v.empty());
}

// What tells two entries of a list apart: an id of theirs, else (for comments) the author and
// the time, else the whole entry.
json entry_key(const json& entry) {
    if (!entry.is_object()) return entry;
    for (const char* id :
         {"comment_id", "image_id", "file_id", "column_id", "user_id", "topic_id", "hashtag_id"}) {
        auto it = entry.find(id);
        if (it != entry.end() && !it->is_null()) return json{{id, *it}};
    }
    auto time = entry.find("create_time");
    auto owner = entry.find("owner");
    if (time != entry.end() && owner != entry.end()) {
        return json{{"create_time", *time}, {"owner", *owner}};
    }
    return entry;
}

json merge_value(const json& stored, const json& newer);

json merge_object(const json& stored, const json& newer) {
    json out = stored;
    for (auto it = newer.begin(); it != newer.end(); ++it) {
        auto at = out.find(it.key());
        if (at == out.end())
            out[it.key()] = *it;
        else
            *at = merge_value(*at, *it);
    }
    return out;
}

// The newer list's entries (each merged with its stored version), then the stored entries that
// the newer list no longer holds.
json merge_list(const json& stored, const json& newer) {
    std::map<json, std::size_t> stored_at;
    for (std::size_t i = 0; i < stored.size(); ++i) stored_at.emplace(entry_key(stored[i]), i);
    std::vector<bool> taken(stored.size(), false);
    json out = json::array();
    for (const json& entry : newer) {
        auto it = stored_at.find(entry_key(entry));
        if (it != stored_at.end() && !taken[it->second]) {
            taken[it->second] = true;
            out.push_back(merge_value(stored[it->second], entry));
        } else {
            out.push_back(entry);
        }
    }
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (!taken[i]) out.push_back(stored[i]);
    return out;
}

json merge_value(const json& stored, const json& newer) {
    if (empty_value(newer)) return empty_value(stored) ? newer : stored;
    if (stored.is_object() && newer.is_object()) return merge_object(stored, newer);
    if (stored.is_array() && newer.is_array()) return merge_list(stored, newer);
    if (stored.is_string() && newer.is_string()) {
        const auto& old_text = stored.get_ref<const std::string&>();
        const auto& new_text = newer.get_ref<const std::string&>();
        // A text cut short says less than the stored one.
        if (new_text.size() < old_text.size() && old_text.starts_with(new_text)) return stored;
    }
    return newer;
}

// Comments in time order where every one has a time; otherwise as merged.
void order_comments(json& comments) {
    if (!comments.is_array()) return;
    std::vector<std::pair<std::int64_t, json>> timed;
    for (const json& c : comments) {
        const json& time = c.is_object() && c.contains("create_time") ? c["create_time"] : json();
        const auto instant = date_from_json(time);
        if (!instant) return;
        timed.emplace_back(instant->toMSecsSinceEpoch(), c);
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    json out = json::array();
    for (auto& [t, c] : timed) out.push_back(std::move(c));
    comments = std::move(out);
}

const std::array<const char*, 7> kActivityFields{"likes_count",   "rewards_count", "comments_count",
                                                 "reading_count", "readers_count", "latest_likes",
                                                 "user_specific"};

json without(json doc, std::initializer_list<const char*> keys) {
    if (!doc.is_object()) return doc;
    for (const char* k : keys) doc.erase(k);
    return doc;
}

}  // namespace

json merge_topic_copies(const json& stored, const json& newer) {
    if (!stored.is_object() || !newer.is_object()) return empty_value(newer) ? stored : newer;
    json merged = merge_object(stored, without(newer, {"_id", kFirstCaptureTime, kLastUpdateTime}));
    auto answered = stored.find("answered");
    if (answered != stored.end() && *answered == json(true)) merged["answered"] = true;
    auto comments = merged.find("show_comments");
    if (comments != merged.end()) order_comments(*comments);
    return merged;
}

TopicChange topic_change(const json& stored, const json& merged) {
    const json before = without(stored, {"_id", kLastUpdateTime});
    const json after = without(merged, {"_id", kLastUpdateTime});
    if (before == after) return TopicChange::None;
    json before_content = before, after_content = after;
    for (const char* k : kActivityFields) {
        before_content.erase(k);
        after_content.erase(k);
    }
    return before_content == after_content ? TopicChange::Activity : TopicChange::Content;
}

json& RecordTransformer::transform_time_field(json& topics) {
    if (topics.is_array())
        for (json& t : topics) transform_one(t);
    else
        transform_one(topics);
    return topics;
}

std::vector<json>& RecordTransformer::transform_time_field(std::vector<json>& topics) {
    for (json& t : topics) transform_one(t);
    return topics;
}

SavedTopics save_topics(json& topics) {
    if (!topics.is_array()) throw std::invalid_argument("topics must be a list");
    return save_batch(topics);
}

SavedTopics save_topics(std::vector<json>& topics) { return save_batch(topics); }

std::pair<std::int64_t, std::int64_t> bulk_save_topics(json& topics) {
    const SavedTopics saved = save_topics(topics);
    return {saved.total, saved.duplicated};
}

std::pair<std::int64_t, std::int64_t> bulk_save_topics(std::vector<json>& topics) {
    const SavedTopics saved = save_topics(topics);
    return {saved.total, saved.duplicated};
}

std::optional<json> find_topic(const std::string& type, std::int64_t topic_id) {
    const char* collection = type == "q&a" ? "qa" : type == "talk" ? "talk" : nullptr;
    if (!collection) return std::nullopt;
    Bson filter;
    BSON_APPEND_INT64(&filter, "topic_id", topic_id);
    return retrying_once([&] { return find(collection, &filter, 0, 1, nullptr, 0).next(); });
}

// ---- accounts ----

bool account_exist(std::int64_t user_id) {
    Bson filter;
    BSON_APPEND_INT64(&filter, "user_id", user_id);
    return count("account", &filter) > 0;
}

void save_account(const Account& account) {
    Bson filter, opts, reply;
    BSON_APPEND_INT64(&filter, "user_id", account.user_id);
    BSON_APPEND_BOOL(&opts, "upsert", true);
    const BsonPtr doc(to_bson(account.to_document()));
    retrying_once([&] {
        Lease lease;
        CollectionHandle coll(lease.collection("account"));
        bson_reinit(&reply);
        bson_error_t error;
        if (!mongoc_collection_replace_one(coll.get, &filter, doc.get(), &opts, &reply, &error))
            raise(error);
    });
}

// A group's feed read to its end once is kept as an entry of the key/value collection.
static std::string history_key(std::int64_t group_id) {
    return "history_complete." + std::to_string(group_id);
}

bool group_history_complete(std::int64_t group_id) {
    Bson filter;
    BSON_APPEND_UTF8(&filter, "key", history_key(group_id).c_str());
    return count("setting", &filter) > 0;
}

void mark_group_history_complete(std::int64_t group_id) {
    const std::string key = history_key(group_id);
    Bson filter, opts, reply, doc;
    BSON_APPEND_UTF8(&filter, "key", key.c_str());
    BSON_APPEND_BOOL(&opts, "upsert", true);
    BSON_APPEND_UTF8(&doc, "key", key.c_str());
    BSON_APPEND_BOOL(&doc, "value", true);
    retrying_once([&] {
        Lease lease;
        CollectionHandle coll(lease.collection("setting"));
        bson_reinit(&reply);
        bson_error_t error;
        if (!mongoc_collection_replace_one(coll.get, &filter, &doc, &opts, &reply, &error))
            raise(error);
    });
}

std::vector<std::int64_t> list_owner_id() {
    Bson filter, projection;
    BSON_APPEND_BOOL(&filter, "owner", true);
    BSON_APPEND_INT32(&projection, "user_id", 1);
    BSON_APPEND_INT32(&projection, "_id", 0);
    auto stream = find("account", &filter, 0, 0, nullptr, 0, &projection);
    std::vector<std::int64_t> ids;
    while (auto doc = stream.next()) {
        auto it = doc->find("user_id");
        if (it != doc->end() && it->is_number_integer()) ids.push_back(it->get<std::int64_t>());
    }
    return ids;
}

// ---- links ----

std::vector<PlanetLink> list_planet_links() {
    Bson filter;
    auto stream = find("links", &filter, 0, 0, "last_used", -1);
    std::vector<PlanetLink> links;
    while (auto doc = stream.next()) links.push_back(PlanetLink::from_document(*doc));
    return links;
}

void add_planet_link(const PlanetLink& link) {
    const BsonPtr doc(to_bson(link.to_document()));
    int attempt = 0;
    const bool stored = retrying_once([&] {
        ++attempt;
        Lease lease;
        CollectionHandle coll(lease.collection("links"));
        Bson reply;
        bson_error_t error;
        if (mongoc_collection_insert_one(coll.get, doc.get(), nullptr, &reply, &error)) return true;
        if (error.code != kDuplicateKey) raise(error);
        if (attempt == 1) return false;
        // The attempt whose reply was lost may have stored this very link: that is no duplicate.
        const std::int64_t same = mongoc_collection_count_documents(coll.get, doc.get(), nullptr,
                                                                    nullptr, nullptr, &error);
        if (same < 0) raise(error);
        return same > 0;
    });
    if (!stored)
        throw std::invalid_argument(fmt::format("星球 {} 的名称或链接已经存在", link.name));
}

void update_planet_link_time(const std::string& name) {
    Bson filter, update, reply;
    BSON_APPEND_UTF8(&filter, "name", name.c_str());
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(&update, "$set", &set);
    BSON_APPEND_DATE_TIME(&set, "last_used", QDateTime::currentMSecsSinceEpoch());
    bson_append_document_end(&update, &set);
    retrying_once([&] {
        Lease lease;
        CollectionHandle coll(lease.collection("links"));
        bson_error_t error;
        bson_reinit(&reply);
        if (!mongoc_collection_update_one(coll.get, &filter, &update, nullptr, &reply, &error))
            raise(error);
    });
}

void delete_planet_link(const std::string& name) {
    Bson filter, reply;
    BSON_APPEND_UTF8(&filter, "name", name.c_str());
    retrying_once([&] {
        Lease lease;
        CollectionHandle coll(lease.collection("links"));
        bson_error_t error;
        bson_reinit(&reply);
        if (!mongoc_collection_delete_one(coll.get, &filter, nullptr, &reply, &error)) raise(error);
    });
}

// ---- searches ----

SearchResults<Talk> search_talk(const std::string& keyword, std::int64_t skip, std::int64_t limit,
                                std::int64_t group_id, bool only_owner,
                                const ExtraConditions& extra, Sorting sorting) {
    Bson filter;
    talk_filter(&filter, keyword, group_id, only_owner, extra);
    return SearchResults<Talk>(
        find("talk", &filter, skip, limit, "create_time", static_cast<int>(sorting)));
}

std::int64_t count_talk(const std::string& keyword, std::int64_t group_id, bool only_owner,
                        const ExtraConditions& extra) {
    Bson filter;
    talk_filter(&filter, keyword, group_id, only_owner, extra);
    return count("talk", &filter);
}

SearchResults<Qa> search_qa(const std::string& keyword, std::int64_t skip, std::int64_t limit,
                            std::int64_t group_id, const ExtraConditions& extra, Sorting sorting) {
    Bson filter;
    qa_filter(&filter, keyword, group_id, extra);
    return SearchResults<Qa>(
        find("qa", &filter, skip, limit, "create_time", static_cast<int>(sorting)));
}

std::int64_t count_qa(const std::string& keyword, std::int64_t group_id,
                      const ExtraConditions& extra) {
    Bson filter;
    qa_filter(&filter, keyword, group_id, extra);
    return count("qa", &filter);
}

std::vector<std::string> list_columns(std::int64_t group_id) {
    const json pipeline = json::array({
        {{"$match", {{"group.group_id", group_id}}}},
        {{"$unwind", "$columns"}},
        {{"$group",
          {{"_id", "$group.group_id"}, {"column_names", {{"$addToSet", "$columns.name"}}}}}},
        {{"$project", {{"_id", 0}, {"group_id", "$_id"}, {"column_names", 1}}}},
    });
    const BsonPtr command(to_bson(json{{"pipeline", pipeline}}));
    return retrying_once([&] {
        Lease lease;
        CollectionHandle coll(lease.collection("talk"));
        mongoc_cursor_t* cursor = mongoc_collection_aggregate(coll.get, MONGOC_QUERY_NONE,
                                                              command.get(), nullptr, nullptr);
        std::vector<std::string> names;
        const bson_t* doc = nullptr;
        bool first = true;
        while (mongoc_cursor_next(cursor, &doc)) {
            if (!first) continue;  // drain the cursor; only the first group counts
            first = false;
            const json result = to_json(doc);
            auto it = result.find("column_names");
            if (it != result.end() && it->is_array())
                for (const auto& name : *it)
                    if (name.is_string()) names.push_back(name.get<std::string>());
        }
        bson_error_t error;
        const bool failed = mongoc_cursor_error(cursor, &error);
        mongoc_cursor_destroy(cursor);
        if (failed) raise(error);
        return names;
    });
}

// ---- statistics ----

namespace {

// The documents an aggregation yields, whole. Only for pipelines whose result is small or
// projected: everything is held in memory.
std::vector<json> aggregate_all(const char* collection, const json& pipeline) {
    const BsonPtr command(to_bson(json{{"pipeline", pipeline}}));
    return retrying_once([&] {
        Lease lease;
        CollectionHandle coll(lease.collection(collection));
        mongoc_cursor_t* cursor = mongoc_collection_aggregate(coll.get, MONGOC_QUERY_NONE,
                                                              command.get(), nullptr, nullptr);
        std::vector<json> out;
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor, &doc)) out.push_back(to_json(doc));
        bson_error_t error;
        const bool failed = mongoc_cursor_error(cursor, &error);
        mongoc_cursor_destroy(cursor);
        if (failed) raise(error);
        return out;
    });
}

json group_match(std::int64_t group_id) {
    if (group_id == 0) return {{"$match", json::object()}};
    return {{"$match", {{"group.group_id", group_id}}}};
}

// CST has had no daylight saving since 1991, long before the web app's first topic.
json cst_month(const char* field) {
    return {{"$dateToString",
             {{"date", std::string("$") + field}, {"format", "%Y-%m"}, {"timezone", "+08:00"}}}};
}

std::int64_t int_at(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return 0;
}

bool bool_at(const json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// The time an ObjectId was made, from its first four bytes.
std::optional<QDateTime> oid_time(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("$oid");
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().size() < 8)
        return std::nullopt;
    bool ok = false;
    const auto seconds =
        QString::fromStdString(it->get<std::string>().substr(0, 8)).toLongLong(&ok, 16);
    if (!ok) return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

void widen(std::optional<QDateTime>& bound, const std::optional<QDateTime>& value, bool later) {
    if (!value) return;
    if (!bound || (later ? *value > *bound : *value < *bound)) bound = value;
}

// Cells by CST month and flags; the span and the newest save come with them.
std::vector<TopicCell> month_cells(const char* collection, std::int64_t group_id,
                                   TopicTally& tally) {
    const bool questions = std::strcmp(collection, "qa") == 0;
    json key = {{"m", cst_month("create_time")}, {"d", "$digested"}};
    if (questions) key["a"] = "$answered";
    const json pipeline = json::array({
        group_match(group_id),
        {{"$group",
          {{"_id", key},
           {"n", {{"$sum", 1}}},
           {"c", {{"$sum", "$comments_count"}}},
           {"first", {{"$min", "$create_time"}}},
           {"last", {{"$max", "$create_time"}}},
           {"saved", {{"$max", "$_id"}}}}}},
    });
    std::vector<TopicCell> cells;
    for (const json& doc : aggregate_all(collection, pipeline)) {
        TopicCell cell;
        const json id = doc.value("_id", json::object());
        if (id.is_object()) {
            auto m = id.find("m");
            if (m != id.end() && m->is_string()) cell.month = m->get<std::string>();
            cell.digested = bool_at(id, "d");
            cell.answered = bool_at(id, "a");
        }
        cell.topics = int_at(doc, "n");
        cell.comments = int_at(doc, "c");
        if (auto it = doc.find("first"); it != doc.end())
            widen(tally.first_topic, date_from_json(*it), false);
        if (auto it = doc.find("last"); it != doc.end())
            widen(tally.last_topic, date_from_json(*it), true);
        if (auto it = doc.find("saved"); it != doc.end())
            widen(tally.last_saved, oid_time(*it), true);
        cells.push_back(std::move(cell));
    }
    return cells;
}

// Cells by member: a talk's author, an answered question's answerer.
std::vector<TopicCell> member_cells(const char* collection, std::int64_t group_id,
                                    const char* member_path) {
    const bool questions = std::strcmp(collection, "qa") == 0;
    json match = group_match(group_id);
    if (questions) match["$match"]["answered"] = true;
    const json pipeline = json::array({
        match,
        {{"$group",
          {{"_id", std::string("$") + member_path + ".user_id"},
           {"n", {{"$sum", 1}}},
           {"name", {{"$first", std::string("$") + member_path + ".name"}}}}}},
    });
    std::vector<TopicCell> cells;
    for (const json& doc : aggregate_all(collection, pipeline)) {
        TopicCell cell;
        cell.member_id = int_at(doc, "_id");
        if (cell.member_id == 0) continue;
        cell.answered = questions;
        if (auto name = doc.find("name"); name != doc.end() && name->is_string())
            cell.member_name = name->get<std::string>();
        cell.topics = int_at(doc, "n");
        cells.push_back(std::move(cell));
    }
    return cells;
}

}  // namespace

TopicTally tally_topics(std::int64_t group_id) {
    // The server answers two connections at once: the talks' months, the heaviest grouping,
    // on a second one while this thread asks for the rest.
    auto talk_months = std::async(std::launch::async, [group_id] {
        TopicTally part;
        part.talks = month_cells("talk", group_id, part);
        return part;
    });
    TopicTally tally;  // a failure here still waits for the other connection (the future's end)
    tally.questions = month_cells("qa", group_id, tally);
    tally.authors = member_cells("talk", group_id, "talk.owner");
    tally.answerers = member_cells("qa", group_id, "answer.owner");
    TopicTally part = talk_months.get();
    tally.talks = std::move(part.talks);
    widen(tally.first_topic, part.first_topic, false);
    widen(tally.last_topic, part.last_topic, true);
    widen(tally.last_saved, part.last_saved, true);
    return tally;
}

std::vector<Image> list_topic_images(std::int64_t group_id) {
    // Projected first: an unwind copies the document it unwinds. Lists of pictures nest one
    // level deeper under comments; an image object unwinds as itself.
    // Most topics show no picture: only those with a list that has an element go on, and each
    // collection is asked only for the lists its topics have.
    auto pipeline = [group_id](std::initializer_list<const char*> lists) {
        json match = group_match(group_id);
        json any = json::array(), project = json::array();
        for (const char* list : lists) {
            any.push_back({{std::string(list) + ".0", {{"$exists", true}}}});
            project.push_back(std::string("$") + list);
        }
        match["$match"]["$or"] = std::move(any);
        return json::array({
            match,
            {{"$project", {{"_id", 0}, {"p", std::move(project)}}}},
            {{"$unwind", "$p"}},
            {{"$unwind", "$p"}},
            {{"$unwind", "$p"}},
            {{"$group",
              {{"_id", "$p.image_id"},
               {"type", {{"$first", "$p.type"}}},
               {"t", {{"$max", "$p.thumbnail.url"}}},
               {"l", {{"$max", "$p.large.url"}}},
               {"o", {{"$max", "$p.original.url"}}}}}},
        });
    };
    const std::pair<const char*, json> asks[] = {
        {"talk", pipeline({"talk.images", "show_comments.images"})},
        {"qa", pipeline({"question.images", "answer.images", "show_comments.images"})},
    };
    std::vector<Image> images;
    std::set<std::int64_t> seen;
    for (const auto& [collection, asked] : asks) {
        for (const json& doc : aggregate_all(collection, asked)) {
            json object = {{"image_id", doc.value("_id", json())},
                           {"type", doc.value("type", json())}};
            for (const auto& [from, size] :
                 {std::pair{"t", "thumbnail"}, std::pair{"l", "large"}, std::pair{"o", "original"}})
                if (auto it = doc.find(from); it != doc.end() && it->is_string())
                    object[size] = {{"url", *it}};
            Image image = Image::from_dict(object);
            if (image.image_id == 0 || !seen.insert(image.image_id).second) continue;
            images.push_back(std::move(image));
        }
    }
    return images;
}

std::vector<AttachmentRef> list_topic_files(std::int64_t group_id) {
    json match = group_match(group_id);
    match["$match"]["talk.files.0"] = {{"$exists", true}};
    const json pipeline = json::array({
        match,
        {{"$project",
          {{"_id", 0},
           {"g", "$group.group_id"},
           {"t", "$topic_id"},
           {"c", "$create_time"},
           {"f", "$talk.files.name"}}}},
        {{"$unwind", "$f"}},
    });
    std::vector<AttachmentRef> files;
    for (const json& doc : aggregate_all("talk", pipeline)) {
        auto name = doc.find("f");
        if (name == doc.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
            continue;
        AttachmentRef ref;
        ref.group_id = int_at(doc, "g");
        ref.topic_id = int_at(doc, "t");
        ref.name = name->get<std::string>();
        if (auto c = doc.find("c"); c != doc.end()) ref.create_time = date_from_json(*c);
        files.push_back(std::move(ref));
    }
    return files;
}

std::vector<QuestionMember> list_question_members(std::int64_t group_id) {
    const json pipeline = json::array({
        group_match(group_id),
        {{"$project",
          {{"_id", 0},
           {"p", json::array({{{"w", "$question.owner"}, {"a", {{"$literal", false}}}},
                              {{"w", "$question.questionee"}, {"a", {{"$literal", true}}}}})}}}},
        {{"$unwind", "$p"}},
        {{"$group",
          {{"_id", "$p.w.user_id"},
           {"member", {{"$first", "$p.w"}}},
           {"asked", {{"$max", "$p.a"}}}}}},
    });
    std::vector<QuestionMember> members;
    for (const json& doc : aggregate_all("qa", pipeline)) {
        auto member = doc.find("member");
        if (member == doc.end() || !member->is_object()) continue;
        if (json_text(*member, "avatar_url").empty()) continue;
        auto id = member->find("user_id");
        if (id == member->end() || !id->is_number_integer()) continue;
        members.push_back({*member, bool_at(doc, "asked")});
    }
    return members;
}

std::vector<std::int64_t> list_account_ids() {
    Bson filter, projection;
    BSON_APPEND_INT32(&projection, "user_id", 1);
    BSON_APPEND_INT32(&projection, "_id", 0);
    auto stream = find("account", &filter, 0, 0, nullptr, 0, &projection);
    std::vector<std::int64_t> ids;
    while (auto doc = stream.next()) {
        auto it = doc->find("user_id");
        if (it != doc->end() && it->is_number_integer()) ids.push_back(it->get<std::int64_t>());
    }
    return ids;
}
