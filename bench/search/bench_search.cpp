// Search page benchmark; every figure is printed next to its goal or its baseline from the
// same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "../bench_server.h"
#include "../bench_util.h"
#include "core/config.h"
#include "engine.h"
#include "store/repository.h"
#include "ui/frame/search_frame.h"
#include "ui/widget/thumbnails.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"  // bson_t's alignment attribute

namespace fs = std::filesystem;
using bench::Clock;
using nlohmann::json;

namespace {

using bench::ms_since;
using bench::run;

// Has to be a multiple of 1000, because fill() saves whole batches, and of 50, because the scan
// expects exactly one talk in fifty to hold the keyword: 100000 / 50 = 2000 hits.
constexpr int kTopics = 100000;
constexpr int kLargeTopics = 1000000;  // the keyword search again, on an archive of years
constexpr int kInsertTopics = 100000;  // bulk inserts with and without the keyword index
constexpr int kRounds = 7;
// Picture ids run from 1 to this number. main() writes one thumbnail for each, and make_talk()
// wraps its ids into the same range, so no talk refers to a picture without a file.
constexpr int kImagePool = 300;
constexpr std::int64_t kGroup = 2;
// The parentheses are regular expression syntax, so the in-memory scan has to escape this text.
// None of the filler words contains it, which leaves the flagged talks as the only matches.
const char* const kKeyword = "KeyWord(1)";

// Sorts its own copy, so the caller's samples stay in the order they were taken. Needs at least
// one value. With an even count it takes the upper of the two middle values: for 14 samples, index
// 7, the eighth smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A talk shaped like the web app's, with three pictures whose thumbnails are on disk.
json make_talk(std::int64_t id, std::mt19937_64& rng, bool with_keyword) {
    // The array length is repeated as 12 in the draw below; a word added here is not picked until
    // that number changes too.
    static const char* words[] = {"星球", "读书",   "笔记", "market", "analysis", "今天",
                                  "分享", "growth", "投资", "方法",   "problem",  "思考"};
    std::string text;
    for (int i = 0; i < 40; ++i) text += std::string(words[rng() % 12]) + " ";
    if (with_keyword) text += kKeyword;
    json images = json::array();
    // Three consecutive ids, wrapped at the pool's size: id 1000000 gives pictures 1, 2 and 3, id
    // 1000001 gives 4, 5 and 6, and the cycle starts again after 100 talks.
    for (int i = 0; i < 3; ++i)
        images.push_back({{"image_id", 1 + (id * 3 + i) % kImagePool},
                          {"type", "jpg"},
                          {"thumbnail", {{"url", "https://images.example/t.jpg"}}},
                          {"large", {{"url", "https://images.example/l.jpg"}}}});
    char when[40];
    // Days stop at 28 so that every month gives a valid date.
    std::snprintf(when, sizeof when, "2024-%02d-%02dT%02d:%02d:%02d.000+0800", int(1 + rng() % 12),
                  int(1 + rng() % 28), int(rng() % 24), int(rng() % 60), int(rng() % 60));
    // A braced list of string-keyed pairs becomes a JSON object, so the list of comments is
    // wrapped in json::array to stay an array.
    return {{"topic_id", id},
            {"group", {{"group_id", kGroup}, {"name", "基准星球"}}},
            {"type", "talk"},
            {"talk",
             {{"owner", {{"user_id", int64_t(rng() % 500)}, {"name", "作者"}}},
              {"text", text},
              {"images", images}}},
            {"show_comments", json::array({{{"owner", {{"name", "评论者"}}}, {"text", "好"}}})},
            {"create_time", when}};
}

// Bulk inserts of `docs` straight into the storage engine (the talk collection's indexes, with or
// without the keyword index) in batches of 1000: topics per second, and the keyword index's and
// the documents' bytes on disk.
struct InsertRun {
    // Zero lets the first finished run win the comparison in bench_inserts(). The sizes start at
    // -1, which means not measured.
    double per_second = 0;
    double index_mib = -1, table_mib = -1;
};

// Adds up the pages SQLite assigns to one table through the dbstat virtual table. If the statement
// cannot be prepared, for example in a build without dbstat, the result stays -1. A name that owns
// no pages gives a NULL sum, which reads as 0.
double table_mib(sqlite3* db, const std::string& table) {
    sqlite3_stmt* st = nullptr;
    double mib = -1;
    if (sqlite3_prepare_v2(db, "SELECT sum(pgsize) FROM dbstat WHERE name=?", -1, &st, nullptr) ==
        SQLITE_OK) {
        // SQLITE_TRANSIENT makes SQLite take its own copy of the name, so the binding does not
        // depend on the string's lifetime.
        sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) mib = sqlite3_column_double(st, 0) / (1024.0 * 1024);
    }
    // Reached after a failed prepare too; finalizing a null statement does nothing.
    sqlite3_finalize(st);
    return mib;
}

// Builds a storage table's name from the id in the first row of `sql`: prefix "d" and id 7 give
// "d7". No row or a failed prepare gives an empty string, which the caller uses to tell that there
// is no keyword index.
std::string table_of(sqlite3* db, const char* sql, const char* prefix) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        out = prefix + std::to_string(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    return out;
}

// Loads `docs` into a new engine in `dir`, then opens the database file directly to measure it.
// The documents are only read and stay the caller's to destroy, which lets bench_inserts() reuse
// them for all four runs.
InsertRun engine_insert(const fs::path& dir, bool keyword, const std::vector<bson_t*>& docs) {
    InsertRun out;
    {
        // The engine lives in its own block, so it is closed and destroyed before the file is
        // opened a second time below.
        dbs::Engine engine(dir);
        auto run_json = [&](const std::string& text) {
            bson_error_t error;
            bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                             static_cast<ssize_t>(text.size()), &error);
            bson_t reply = BSON_INITIALIZER;
            engine.run_command("zsxq", *cmd, &reply);
            bson_destroy(&reply);
            bson_destroy(cmd);
        };
        // The indexes the program declares for talks.
        run_json(R"({"createIndexes": "talk", "indexes": [
            {"key": {"topic_id": 1}, "name": "topic_id_1", "unique": true},
            {"key": {"create_time": 1}, "name": "create_time_1"},
            {"key": {"talk.owner.user_id": 1}, "name": "talk.owner.user_id_1"},
            {"key": {"group.group_id": 1}, "name": "group.group_id_1"}]})");
        // Created before the first insert, so the timed batches carry the cost of keeping this
        // index up to date.
        if (keyword) {
            run_json(R"({"createIndexes": "talk", "indexes": [
                {"key": {"talk.text": "text"}, "name": "talk.text_text"}]})");
        }
        constexpr size_t kBatch = 1000;
        // All commands are built before the clock starts; otherwise copying the documents into
        // BSON would count as insert time.
        std::vector<bson_t*> cmds;
        for (size_t i = 0; i < docs.size(); i += kBatch) {
            bson_t* cmd = bson_new();
            BSON_APPEND_UTF8(cmd, "insert", "talk");
            BSON_APPEND_BOOL(cmd, "ordered", false);
            bson_t arr;
            BSON_APPEND_ARRAY_BEGIN(cmd, "documents", &arr);
            // The last batch may be short, hence the min. Array keys restart at "0" in each batch,
            // because BSON arrays are keyed by position: document 1500 is key "500" of the second
            // batch.
            for (size_t j = i; j < std::min(docs.size(), i + kBatch); ++j)
                BSON_APPEND_DOCUMENT(&arr, std::to_string(j - i).c_str(), docs[j]);
            // The parent command may not be appended to or used until the array opened on it is
            // ended.
            bson_append_array_end(cmd, &arr);
            cmds.push_back(cmd);
        }
        const auto t = Clock::now();
        for (bson_t* cmd : cmds) {
            bson_t reply = BSON_INITIALIZER;
            engine.run_command("zsxq", *cmd, &reply);
            bson_destroy(&reply);
        }
        // Milliseconds become seconds as a double, so the division is not an integer one: 100000
        // documents in 4000 ms are 25000 per second.
        out.per_second = docs.size() / (ms_since(t) / 1000);
        for (bson_t* cmd : cmds) bson_destroy(cmd);
        engine.close();
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir / "collections.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
        const std::string docs_table =
            table_of(db, "SELECT id FROM collections WHERE name='talk'", "d");
        const std::string ix_table =
            table_of(db, "SELECT id FROM indexes WHERE name='talk.text_text'", "x");
        // The table names are looked up by id in the engine's own catalogue tables. Without the
        // keyword index the second lookup is empty and index_mib keeps its -1.
        out.table_mib = table_mib(db, docs_table);
        if (!ix_table.empty()) out.index_mib = table_mib(db, ix_table);
    }
    // Closed outside the condition, since sqlite3_open_v2 can hand back a handle even when it
    // fails.
    sqlite3_close(db);
    return out;
}

// Bulk inserts with and without the keyword index: the same talks into fresh engines under
// `home`, each order once, best of the two; and the index's size.
void bench_inserts(const fs::path& home) {
    std::vector<bson_t*> docs;
    // A generator of its own with a fixed seed: the talks are the same whether this runs alone
    // through --inserts or after the search rounds.
    std::mt19937_64 insert_rng(23);
    for (int i = 0; i < kInsertTopics; ++i) {
        const std::string text = make_talk(5000000 + i, insert_rng, i % 50 == 0).dump();
        bson_error_t error;
        docs.push_back(bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                          static_cast<ssize_t>(text.size()), &error));
    }
    InsertRun without_index, with_index_run;
    for (int round = 0; round < 2; ++round) {
        // Round 0 runs with the index first, round 1 without it first, so neither variant profits
        // from always running second. The directories are insert-0k, insert-0p, insert-1p and
        // insert-1k.
        for (bool with_index : {round == 0, round != 0}) {
            const fs::path dir =
                home / ("insert-" + std::to_string(round) + (with_index ? "k" : "p"));
            InsertRun r = engine_insert(dir, with_index, docs);
            // Removed at once, so that the runs do not pile up on disk.
            fs::remove_all(dir);
            InsertRun& best = with_index ? with_index_run : without_index;
            // The whole run is kept, not just its speed, so the sizes printed below belong to the
            // run whose rate is printed.
            if (r.per_second > best.per_second) best = r;
        }
    }
    for (bson_t* d : docs) bson_destroy(d);
    std::printf("bulk insert of %d talks into the storage engine, batches of 1000, best of 2:\n",
                kInsertTopics);
    std::printf(
        "  without the keyword index %.0f talks/s, with it %.0f talks/s: %.0f%% (goal: at least "
        "70%%)\n",
        without_index.per_second, with_index_run.per_second,
        100 * with_index_run.per_second / without_index.per_second);
    std::printf("  keyword index %.1f MiB for %.1f MiB of talks (%.0f%%)\n",
                with_index_run.index_mib, with_index_run.table_mib,
                100 * with_index_run.index_mib / with_index_run.table_mib);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before QApplication is constructed, which is when Qt picks its platform plugin.
    // A value already set in the environment is respected.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The directory and everything in it are deleted when main returns, so the server must have
    // exited by then.
    QTemporaryDir home;
    // --inserts: only the bulk inserts and the index's size.
    if (argc > 1 && std::string(argv[1]) == "--inserts") {
        bench_inserts(fs::path(home.path().toStdString()));
        return 0;
    }
    ConfigOptions options;
    options.home_dir = home.path().toStdString();
    options.app_dir = fs::path(QB_APP_DIR);
    options.db_port = free_loopback_port();
    Config& c = new_config(options);
    const pid_t server = bench::start_bundled_server(c);
    if (server < 0) {
        std::fprintf(stderr, "provisioning failed\n");
        return 1;
    }
    int status = 0;
    // The client has to be up before the indexes are declared, and the indexes are there before
    // the fill, so saving pays for their upkeep.
    init_client();
    ensure_indexes();

    // Thumbnails as the downloads store them: JPEG, 300 × 225.
    for (int id = 1; id <= kImagePool; ++id) {
        // The directory is named after the picture id, the same number make_talk() puts into
        // image_id.
        const fs::path dir = c.images_dir() / std::to_string(id);
        fs::create_directories(dir);
        QImage picture(300, 225, QImage::Format_RGB32);
        picture.fill(QColor::fromHsv(id % 360, 120, 200));
        picture.save(QString::fromStdString((dir / "thumbnail.jpg").string()), "JPG", 85);
    }
    std::mt19937_64 rng(11);
    // Holds the text of each saved talk for the in-memory scan. Reserving the large size up front
    // avoids reallocating during the timed fills.
    std::vector<QString> texts;
    texts.reserve(kLargeTopics);
    // Talks through the program's own save, as a capture stores them.
    auto fill = [&](int from, int to) {
        const auto t = Clock::now();
        // Each pass makes a full 1000 talks, so both bounds have to be multiples of 1000. The rate
        // covers making the talks as well as saving them. The second call starts where the first
        // ended, so ids never repeat.
        for (int i = from; i < to; i += 1000) {
            std::vector<json> batch;
            for (int j = i; j < i + 1000; ++j) {
                batch.push_back(make_talk(1000000 + j, rng, j % 50 == 0));
                texts.push_back(QString::fromStdString(batch.back()["talk"]["text"]));
            }
            bulk_save_topics(batch);
        }
        return (to - from) / (ms_since(t) / 1000);
    };
    const double fill_rate = fill(0, kTopics);
    // The link's last part has to be the number in kGroup, since the talks are saved under that
    // group.
    add_planet_link(PlanetLink::create("基准星球", c.web_base_url() + "group/2"));

    QWidget window;
    window.resize(800, 600);
    auto* layout = new QVBoxLayout(&window);
    auto* page = new SearchFrame(&window);
    layout->addWidget(page);
    window.show();
    page->_refresh_btn->click();
    int shown = 0;
    QObject::connect(page, &SearchFrame::page_shown, [&shown] { ++shown; });

    // The page's own two requests, as it makes them for the first page.
    auto requests = [&](const std::string& keyword) {
        const auto t = Clock::now();
        // The checks only print to stderr; a wrong count or a short page does not stop the run.
        // to_vector() reads the results to the end, so fetching them is part of the time.
        if (count_talk(keyword, kGroup) <= 0) std::fprintf(stderr, "no count\n");
        if (search_talk(keyword, 0, 10, kGroup).to_vector().size() != 10)
            std::fprintf(stderr, "short page\n");
        return ms_since(t);
    };
    // "搜索" pressed on the page with cold thumbnails: click to cards, and the part of it from
    // the database's answer to the cards laid out.
    auto click = [&](const QString& keyword, SearchFrame::PageTiming& timing) {
        // Emptied before the clock starts: the decoding belongs to the measurement, the clearing
        // does not.
        thumbnails::clear();
        page->_keyword_entry->setText(keyword);
        // The counter is read before the click, so the loop below cannot miss a page shown while
        // the click is still being handled.
        const int before = shown;
        const auto t = Clock::now();
        page->_search_btn->click();
        while (shown == before) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        timing = page->last_page_timing();
        if (page->cards().size() != 10) std::fprintf(stderr, "page of %zu\n", page->cards().size());
        return ms_since(t);
    };
    // Unescaped, the parentheses would form a group and the pattern would look for "KeyWord1",
    // which no text contains. The search is given lower case, so the scan ignores case as well.
    const QRegularExpression re(QRegularExpression::escape(QString::fromLatin1(kKeyword)),
                                QRegularExpression::CaseInsensitiveOption);
    const QString lower_keyword = QString::fromLatin1(kKeyword).toLower();

    std::vector<double> plain, keyword, scan, click_plain, click_keyword;
    std::vector<double> plain_count, plain_page, key_count, key_page;
    // These get two samples a round, one per click, so 14 in all, while the other lists get seven.
    std::vector<double> total, thumbs, waiting, building;
    // Times the count and the page apart, in calls separate from requests(). The two medians
    // therefore need not add up to the combined figure.
    auto split = [&](const std::string& kw, std::vector<double>& counts,
                     std::vector<double>& pages) {
        auto t = Clock::now();
        count_talk(kw, kGroup);
        counts.push_back(ms_since(t));
        t = Clock::now();
        search_talk(kw, 0, 10, kGroup).to_vector();
        pages.push_back(ms_since(t));
    };
    auto keep = [&](const SearchFrame::PageTiming& t) {
        total.push_back(t.total);
        thumbs.push_back(t.thumbnails);
        waiting.push_back(t.waiting);
        building.push_back(t.building);
    };
    for (int r = 0; r < kRounds; ++r) {
        plain.push_back(requests(""));
        keyword.push_back(requests("keyword(1)"));
        const auto t = Clock::now();
        int hits = 0;
        // hasMatch() adds 0 or 1, so a text counts once however often it matches.
        for (const QString& text : texts) hits += re.match(text).hasMatch();
        scan.push_back(ms_since(t));
        if (hits != kTopics / 50) std::fprintf(stderr, "scan found %d\n", hits);
        split("", plain_count, plain_page);
        split("keyword(1)", key_count, key_page);
        SearchFrame::PageTiming timing;
        click_plain.push_back(click(QString(), timing));
        keep(timing);
        click_keyword.push_back(click(lower_keyword, timing));
        keep(timing);
    }
    std::printf("search page on %d talks in one group, median of %d rounds:\n", kTopics, kRounds);
    std::printf(
        "  no keyword: count + page of 10: %.1f ms (goal: under 50 ms); count %.1f ms, page "
        "%.1f ms\n",
        median(plain), median(plain_count), median(plain_page));
    // The ratio divides the two medians, database by scan: 20 ms against 50 ms would print 0.40x,
    // within the goal.
    std::printf(
        "  keyword:    count + page of 10: %.1f ms; in-memory scan of the same texts: %.1f ms; "
        "ratio %.2fx (goal: at most 0.5x); count %.1f ms, page %.1f ms\n",
        median(keyword), median(scan), median(keyword) / median(scan), median(key_count),
        median(key_page));
    std::printf(
        "  database answer to 10 cards laid out (30 thumbnails decoded cold): median %.1f ms, "
        "worst %.1f ms (goal: within 150 ms); thumbnails %.1f ms, waiting for the UI thread "
        "%.1f ms, building %.1f ms (medians)\n",
        median(total), *std::max_element(total.begin(), total.end()), median(thumbs),
        median(waiting), median(building));
    std::printf("  \"搜索\" to cards: no keyword %.1f ms, keyword %.1f ms\n", median(click_plain),
                median(click_keyword));

    std::printf("  filled through the program's save: %.0f talks/s\n", fill_rate);
    // Deleting the page also takes it out of its parent window, so the window does not delete it
    // again. click() uses this pointer and must not be called from here on.
    delete page;

    // The keyword search on an archive ten times larger, in the same server.
    const double large_fill_rate = fill(kTopics, kLargeTopics);
    std::vector<double> large_keyword, large_scan, large_count, large_page;
    // By now `texts` holds all million talks, so the scan covers the same archive as the database
    // and should find 1000000 / 50 = 20000.
    for (int r = 0; r < 3; ++r) {
        large_keyword.push_back(requests("keyword(1)"));
        const auto t = Clock::now();
        int hits = 0;
        for (const QString& text : texts) hits += re.match(text).hasMatch();
        large_scan.push_back(ms_since(t));
        if (hits != kLargeTopics / 50) std::fprintf(stderr, "scan found %d\n", hits);
        split("keyword(1)", large_count, large_page);
    }
    std::printf("search page on %d talks in one group, median of 3 rounds:\n", kLargeTopics);
    std::printf(
        "  keyword:    count + page of 10: %.1f ms (goal: under 100 ms); in-memory scan of the "
        "same texts: %.1f ms; ratio %.2fx; count %.1f ms, page %.1f ms\n",
        median(large_keyword), median(large_scan), median(large_keyword) / median(large_scan),
        median(large_count), median(large_page));
    std::printf("  filled through the program's save: %.0f talks/s\n", large_fill_rate);
    // The client is closed while the server still runs. Waiting for the server's exit keeps it
    // from competing with the insert runs that follow.
    close_client();
    kill(server, SIGTERM);
    waitpid(server, &status, 0);
    // clear() alone keeps the capacity; shrink_to_fit() asks for the memory back before the insert
    // runs build their documents.
    texts.clear();
    texts.shrink_to_fit();

    bench_inserts(fs::path(home.path().toStdString()));
    return 0;
}
