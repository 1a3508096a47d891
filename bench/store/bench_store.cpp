// Repository benchmark; every figure is printed next to its baseline from the same run.
#include <arpa/inet.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bench_server.h"
#include "../bench_util.h"
#include "core/config.h"
#include "store/repository.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"  // bson_t's alignment attribute

namespace fs = std::filesystem;
using bench::Clock;
using nlohmann::json;

namespace {

using bench::ms_since;
using bench::run;

// A topic shaped like the web app's: owner, text with inline markup, images, comments.
json make_talk(std::int64_t id, std::int64_t group, std::mt19937_64& rng, const char* extra) {
    // The array has twelve entries, which the modulus 12 below relies on. Chinese and English
    // words are mixed, so the texts hold multi-byte characters as well as ASCII.
    static const char* words[] = {"星球", "读书",   "笔记", "market", "analysis", "今天",
                                  "分享", "growth", "投资", "方法",   "problem",  "思考"};
    std::string text;
    // Each word is followed by a space, so `extra` stands apart from the random words, between the
    // last of them and the hashtag markup.
    for (int i = 0; i < 40; ++i) text += std::string(words[rng() % 12]) + " ";
    text += extra;
    text += " <e type=\"hashtag\" hid=\"1\" title=\"%23%E8%AF%BB%E4%B9%A6%23\" />";
    json images = json::array();
    // The bound is drawn again on each pass: the first image is added in two cases of three, a
    // second in one of three, and a third cannot occur. The ids `id * 3 + i` therefore stay
    // distinct between topics.
    for (int i = 0; i < int(rng() % 3); ++i)
        images.push_back({{"image_id", 1000000 + id * 3 + i},
                          {"type", "jpg"},
                          {"thumbnail", {{"url", "https://images.example/t.jpg"}, {"width", 300}}},
                          {"large", {{"url", "https://images.example/l.jpg"}, {"width", 1080}}}});
    char when[40];
    // Days stop at 28 so that the date exists in all months, February included. The formatted text
    // is 28 characters long and fits the buffer.
    std::snprintf(when, sizeof when, "2024-%02d-%02dT%02d:%02d:%02d.000+0800", int(1 + rng() % 12),
                  int(1 + rng() % 28), int(rng() % 24), int(rng() % 60), int(rng() % 60));
    // Both comments carry the topic's own time, and `id * 10 + i` keeps their ids distinct: topic
    // 7 gets 70 and 71.
    json comments = json::array();
    for (int i = 0; i < 2; ++i)
        comments.push_back({{"comment_id", id * 10 + i},
                            {"create_time", when},
                            {"owner", {{"user_id", 77 + i}, {"name", "评论者"}}},
                            {"text", "很好的分享"}});
    return {{"topic_id", id},
            {"group", {{"group_id", group}, {"name", "基准星球"}, {"type", "pay"}}},
            {"type", "talk"},
            {"talk",
             {{"owner", {{"user_id", int64_t(rng() % 500)}, {"name", "作者"}, {"avatar_url", "x"}}},
              {"text", text},
              {"images", images}}},
            {"latest_likes", json::array()},
            {"show_comments", comments},
            {"likes_count", int(rng() % 100)},
            {"rewards_count", 0},
            {"comments_count", 2},
            {"reading_count", int(rng() % 1000)},
            {"readers_count", int(rng() % 800)},
            {"digested", false},
            {"sticky", false},
            {"create_time", when},
            {"modify_time", when},
            {"user_specific", {{"liked", false}, {"subscribed", false}}}};
}

// Takes the vector by value, so sorting leaves the caller's order alone. With the seven samples
// used here it returns v[3]; an even count would give the upper of the two middle values, and an
// empty vector is not allowed.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// Starts a private server, times bulk inserts against the bare driver, then times the search page
// against an in-process scan. Failed batches and short pages are only reported on stderr; a server
// that does not start is what ends the run early.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The configuration lives in a temporary directory and on a free port, so the run keeps apart
    // from a normal installation. The directory goes when `home` is destroyed, after the server
    // has been waited for.
    QTemporaryDir home;
    ConfigOptions options;
    options.home_dir = home.path().toStdString();
    options.db_port = free_loopback_port();
    Config& c = new_config(options);
    const pid_t server = bench::start_bundled_server(c);
    if (server < 0) {
        std::fprintf(stderr, "provisioning failed\n");
        return 1;
    }
    int status = 0;
    init_client();
    ensure_indexes();

    // The fixed seed makes the generated topics repeat from run to run, so figures can be
    // compared.
    std::mt19937_64 rng(7);
    constexpr int kInsert = 20000, kBatch = 20;
    std::vector<json> topics;
    for (int i = 0; i < kInsert; ++i) topics.push_back(make_talk(i + 1, 1, rng, ""));

    // Baseline: the same documents, already BSON with their dates, inserted by the driver alone
    // with the repository's insert options into a collection with the same indexes.
    std::vector<bson_t*> prepared;
    {
        // Works on a copy because the repository side must be given the topics in their original
        // form, with the times still text.
        std::vector<json> copy = topics;
        RecordTransformer::transform_time_field(copy);
        for (auto& t : copy) {
            // Dates go through the driver as dates: convert the json date values by hand.
            bson_t* b = bson_new();
            for (auto it = t.begin(); it != t.end(); ++it) {
                if (is_json_date(*it)) {
                    BSON_APPEND_DATE_TIME(b, it.key().c_str(),
                                          date_from_json(*it)->toMSecsSinceEpoch());
                } else {
                    // A bare JSON value is wrapped as {"v": value} so that it can be parsed as a
                    // document; the iterator then finds "v" and appends it under the real key. The
                    // append copies the bytes, so `one` can be freed straight after.
                    const std::string text = json{{"v", *it}}.dump();
                    bson_error_t e;
                    bson_t* one = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                                     text.size(), &e);
                    bson_iter_t i;
                    bson_iter_init_find(&i, one, "v");
                    bson_append_iter(b, it.key().c_str(), -1, &i);
                    bson_destroy(one);
                }
            }
            prepared.push_back(b);
        }
    }
    mongoc_uri_t* uri = mongoc_uri_new(c.db_uri().c_str());
    mongoc_client_t* raw = mongoc_client_new_from_uri(uri);
    mongoc_database_t* db = mongoc_client_get_database(raw, c.db_name.c_str());
    // Runs a command written as JSON. The driver sets up `reply` even when the command fails, so
    // it is destroyed on both paths. `quiet` is for drops, where a collection that does not exist
    // yet is expected.
    auto command = [&](const json& cmd, bool quiet = false) {
        const std::string text = cmd.dump();
        bson_error_t e;
        bson_t* b =
            bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &e);
        bson_t reply;
        if (!mongoc_database_command_simple(db, b, nullptr, &reply, &e) && !quiet)
            std::fprintf(stderr, "%s: %s\n", text.c_str(), e.message);
        bson_destroy(&reply);
        bson_destroy(b);
    };
    // Empty "talk" (the repository's) and "talk_baseline", both with the talk indexes.
    auto fresh_collections = [&] {
        // Only topic_id is unique. Dropping before creating also lets each round insert the same
        // ids again without duplicates.
        json indexes = json::array();
        for (const char* key : {"topic_id", "create_time", "talk.owner.user_id", "group.group_id"})
            indexes.push_back({{"key", {{key, 1}}},
                               {"name", std::string(key) + "_1"},
                               {"unique", std::string(key) == "topic_id"}});
        for (const char* name : {"talk", "talk_baseline"}) {
            command({{"drop", name}}, true);
            command({{"createIndexes", name}, {"indexes", indexes}});
        }
    };
    mongoc_collection_t* baseline =
        mongoc_client_get_collection(raw, c.db_name.c_str(), "talk_baseline");
    // Matches the repository's options: unordered, and without the driver's validation of each
    // document.
    bson_t* insert_opts = BCON_NEW("ordered", BCON_BOOL(false), "validate", BCON_BOOL(false));
    // Batches interleaved, the first of each pair alternating, so that both collections grow
    // alike and load from elsewhere falls on both.
    constexpr int kRounds = 3;
    for (int round = 1; round <= kRounds; ++round) {
        fresh_collections();
        double raw_ms = 0, repo_ms = 0;
        for (int i = 0; i < kInsert; i += kBatch) {
            for (int side = 0; side < 2; ++side) {
                // Batch 0 gives true for side 0, so the repository goes first. Batch 1 gives false
                // for side 0 and true for side 1, so the baseline goes first. Either way each side
                // runs once per batch.
                const bool repo_side = (side == 0) == ((i / kBatch) % 2 == 0);
                if (repo_side) {
                    // The batch is copied before the clock starts, so the copy does not count
                    // against the repository.
                    std::vector<json> batch(topics.begin() + i, topics.begin() + i + kBatch);
                    const auto t = Clock::now();
                    const auto [total, dup] = bulk_save_topics(batch);
                    repo_ms += ms_since(t);
                    if (total != kBatch || dup != 0)
                        std::fprintf(stderr, "repository batch failed\n");
                } else {
                    const auto t = Clock::now();
                    bson_error_t e;
                    // The driver wants an array of document pointers, and `&prepared[i]` is a run
                    // of kBatch of them. kInsert is a multiple of kBatch, so the last run ends
                    // exactly at the end of the vector.
                    if (!mongoc_collection_insert_many(baseline,
                                                       const_cast<const bson_t**>(&prepared[i]),
                                                       kBatch, insert_opts, nullptr, &e))
                        std::fprintf(stderr, "baseline batch failed: %s\n", e.message);
                    raw_ms += ms_since(t);
                }
            }
        }
        std::printf("round %d: %d topics in batches of %d, interleaved:\n", round, kInsert, kBatch);
        std::printf("  bulk_save_topics:     %.0f topics/s (%.0f ms)\n", kInsert * 1000.0 / repo_ms,
                    repo_ms);
        std::printf("  driver-only insert:   %.0f topics/s (%.0f ms)\n", kInsert * 1000.0 / raw_ms,
                    raw_ms);
        // 1200 ms against 1000 ms prints as +20.0%.
        std::printf("  repository overhead: %+.1f%% (goal: under 25%%)\n",
                    (repo_ms / raw_ms - 1.0) * 100.0);
    }
    bson_destroy(insert_opts);
    mongoc_collection_destroy(baseline);
    for (bson_t* b : prepared) bson_destroy(b);
    // Dropping a collection drops its indexes too, so ensure_indexes has to run again before the
    // search part fills "talk".
    command({{"drop", "talk_baseline"}});
    command({{"drop", "talk"}});
    ensure_indexes();

    // Search page: 100,000 talks in one group, 1 in 50 holding the keyword.
    constexpr int kSearch = 100000;
    const std::int64_t group = 2;
    std::vector<QString> texts;
    for (int i = 0; i < kSearch; i += 1000) {
        std::vector<json> batch;
        for (int j = i; j < i + 1000; ++j) {
            // The stored word differs in case from the searched "keyword(1)" and holds
            // parentheses, so a hit needs a case-insensitive search that takes them literally. One
            // in 50 of 100,000 gives 2,000 hits.
            batch.push_back(make_talk(1000000 + j, group, rng, j % 50 == 0 ? "KeyWord(1)" : ""));
            // Kept as QString so that the scan below measures matching alone, without conversion.
            texts.push_back(QString::fromStdString(batch.back()["talk"]["text"]));
        }
        bulk_save_topics(batch);
    }
    // The page as the search page asks it, and its two requests alone.
    auto page = [&](const std::string& keyword, bool with_count, bool with_find) {
        const auto t = Clock::now();
        if (with_count && count_talk(keyword, group) <= 0) std::fprintf(stderr, "no count\n");
        if (with_find && search_talk(keyword, 0, 10, group).to_vector().size() != 10)
            std::fprintf(stderr, "short page\n");
        return ms_since(t);
    };
    std::vector<double> plain, keyword, scan, plain_count, plain_find, key_count, key_find;
    // Without the escape, "(1)" would be a capture group and the pattern would look for
    // "keyword1".
    const QRegularExpression re(QRegularExpression::escape(QStringLiteral("keyword(1)")),
                                QRegularExpression::CaseInsensitiveOption);
    // All the measurements are taken once per round, so a slow spell on the machine touches them
    // alike and the median discards it.
    for (int r = 0; r < 7; ++r) {
        plain.push_back(page("", true, true));
        keyword.push_back(page("keyword(1)", true, true));
        plain_count.push_back(page("", true, false));
        plain_find.push_back(page("", false, true));
        key_count.push_back(page("keyword(1)", true, false));
        key_find.push_back(page("keyword(1)", false, true));
        const auto t = Clock::now();
        int hits = 0;
        for (const auto& text : texts) hits += re.match(text).hasMatch();
        scan.push_back(ms_since(t));
        if (hits != kSearch / 50) std::fprintf(stderr, "scan found %d\n", hits);
    }
    std::printf("search page on %d talks (count + page of 10), median of 7:\n", kSearch);
    std::printf("  no keyword: %.1f ms (goal: under 50 ms); count %.1f ms, page %.1f ms\n",
                median(plain), median(plain_count), median(plain_find));
    std::printf(
        "  keyword:    %.1f ms; in-process scan of the same texts: %.1f ms; ratio %.2fx "
        "(goal: under 3x); count %.1f ms, page %.1f ms\n",
        median(keyword), median(scan), median(keyword) / median(scan), median(key_count),
        median(key_find));

    // Handles are released before what they came from: the database, then its client. The server
    // is stopped last, once no client is connected, and waitpid reaps it.
    mongoc_database_destroy(db);
    mongoc_client_destroy(raw);
    mongoc_uri_destroy(uri);
    close_client();
    kill(server, SIGTERM);
    waitpid(server, &status, 0);
    return 0;
}
