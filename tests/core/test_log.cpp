/*
 * Drives the logging module end to end and judges it mostly by the bytes left in the log files.
 * The fixture builds a temporary home and a config. Tests then open logging, write through named
 * loggers, close logging, and parse the files with the shared line pattern. The size limit and the
 * open log are process-wide state, so teardown closes logging and restores the default limit
 * before the next test. One collecting sink covers the path that bypasses the file.
 */
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as written, so the result can be compared with exact sizes and
// newlines. A missing file reads as an empty string.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The newline that ends the last record produces no extra empty entry, so the vector size equals
// the number of physical lines.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_all(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Groups are time, level and message. The level group keeps its padding: in "INFO   - x" it
// captures "INFO  ", because the last space belongs to the " - " separator.
const std::regex kLine(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) - (\S+ *) - (.*)$)");

// Keeps the plain text of every record it is given.
class CollectingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes the base class mutex, which spdlog also holds while it calls sink_it_, and returns a
    // copy so the caller can inspect it without the lock.
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records() {
        std::lock_guard lock(mutex_);
        return _records;
    }

protected:
    // Runs with mutex_ already held by base_sink, so locking it here would deadlock. The payload
    // is a view into memory that lasts for the call, hence the copy into a string.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        _records.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> _records;
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        _config =
            &_home.make_config({.app_dir = _home.path() / "app", .platform = Platform::Linux});
        _log = _config->log_file();
    }
    // Closes before touching the limit, so no open log is left when the next test starts with the
    // default.
    void TearDown() override {
        close_logging();
        set_log_size_limit_for_testing(default_log_size_limit);
    }

    TempHome _home;
    Config* _config = nullptr;
    // Path as resolved in SetUp. It does not follow a later workspace change, so a test that moves
    // the workspace must ask _config again.
    fs::path _log;
};

TEST_F(LogTest, LineFormatPerLevelAndDebugDropped) {
    setup_logging();
    auto logger = get_logger("format_test");
    logger->debug("d-line");
    logger->info("i-line {}", 1);
    logger->warn("w-line");
    logger->error("e-line");
    logger->critical("c-line 墨舟");
    close_logging();

    // Levels are padded to six characters but not cut: INFO gains two spaces, ERROR one, while
    // WARNING and CRITICAL keep their full seven and eight.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"INFO  ", "i-line 1"},
        {"WARNING", "w-line"},
        {"ERROR ", "e-line"},
        {"CRITICAL", "c-line 墨舟"},
    };
    auto lines = lines_of(_log);
    ASSERT_EQ(lines.size(), expected.size()) << read_all(_log);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
        EXPECT_EQ(m[2].str(), expected[i].first) << lines[i];
        EXPECT_EQ(m[3].str(), expected[i].second) << lines[i];
    }
    EXPECT_NE(lines[0].find(" - INFO   - "), std::string::npos);
    EXPECT_EQ(read_all(_log).find("d-line"), std::string::npos);
}

TEST_F(LogTest, DebugLineIsPaddedToSixWhenTheLevelAllowsIt) {
    // The root level is INFO, so a DEBUG line can only be seen through the formatter's own
    // output; check the padding rule at the one place it is applied.
    setup_logging();
    auto logger = get_logger("padding_test");
    logger->set_level(spdlog::level::debug);
    logger->debug("visible");
    // Puts the level back so this named logger does not stay at debug.
    logger->set_level(spdlog::level::info);
    close_logging();
    EXPECT_NE(read_all(_log).find(" - DEBUG  - visible\n"), std::string::npos) << read_all(_log);
}

// Each record is exactly 100 bytes: 23 (time) + 3 + 6 + 3 + 64 (text) + 1 (newline).
std::string record_text(int n) {
    std::string text = "record-" + std::to_string(n) + "-";
    // For n = 1 the prefix "record-1-" has 9 characters and 55 x's fill it up to 64. The fixed
    // length is what makes the file sizes in the rotation tests predictable.
    text.resize(64, 'x');
    return text;
}

// A line that does not parse becomes -1 instead of being skipped, so a damaged record makes the
// comparison fail.
std::vector<int> record_numbers(const fs::path& file) {
    std::vector<int> numbers;
    for (const std::string& line : lines_of(file)) {
        std::smatch m;
        if (!std::regex_match(line, m, kLine)) {
            numbers.push_back(-1);
            continue;
        }
        std::string text = m[3].str();
        // Skips the 7 characters of "record-"; stoi then stops at the next dash, so "3-xxx" gives
        // 3.
        numbers.push_back(std::stoi(text.substr(7)));
    }
    return numbers;
}

TEST_F(LogTest, RotatesBeforeARecordWouldReachTheLimit) {
    set_log_size_limit_for_testing(300);
    setup_logging();
    auto logger = get_logger("rotation_test");
    logger->info(record_text(1));
    logger->info(record_text(2));
    // Read while logging is still open, so each record must reach the file before the logging call
    // returns.
    EXPECT_EQ(fs::file_size(_log), 200u);
    logger->info(record_text(3));  // 200 + 100 would reach 300
    EXPECT_EQ(record_numbers(_log), std::vector<int>({3}));
    // The path is copied first because += changes its left side; it appends the suffix without a
    // separator, and _log stays as it was.
    EXPECT_EQ(record_numbers(fs::path(_log) += ".1"), std::vector<int>({1, 2}));
    EXPECT_FALSE(fs::exists(fs::path(_log) += ".2"));

    // Record 4 fits beside 3. Records 5, 7 and 9 each find 200 bytes and rotate, so pairs move
    // down to .1 and .2, and the pairs 1, 2 and 3, 4 fall off the end.
    for (int n = 4; n <= 9; ++n) logger->info(record_text(n));  // three more rotations
    EXPECT_EQ(record_numbers(_log), std::vector<int>({9}));
    EXPECT_EQ(record_numbers(fs::path(_log) += ".1"), std::vector<int>({7, 8}));
    EXPECT_EQ(record_numbers(fs::path(_log) += ".2"), std::vector<int>({5, 6}));
    EXPECT_FALSE(fs::exists(fs::path(_log) += ".3"));
    for (const auto& entry : fs::directory_iterator(_log.parent_path()))
        EXPECT_LT(fs::file_size(entry.path()), 300u) << entry.path();
}

TEST_F(LogTest, OpensForAppendingAndCountsExistingContent) {
    {
        std::ofstream old(_log, std::ios::binary);
        old << std::string(249, 'o') << '\n';
    }
    set_log_size_limit_for_testing(300);
    setup_logging();
    get_logger("rotation_test")->info(record_text(1));  // 250 + 100 reaches the limit
    EXPECT_EQ(record_numbers(_log), std::vector<int>({1}));
    EXPECT_EQ(read_all(fs::path(_log) += ".1"), std::string(249, 'o') + "\n");
    close_logging();
    // Reopening must neither truncate nor rotate: the file holds 100 bytes, and 200 is still under
    // the limit.
    setup_logging();
    get_logger("rotation_test")->info(record_text(2));
    EXPECT_EQ(record_numbers(_log), std::vector<int>({1, 2}));
}

TEST_F(LogTest, ExceptionTraceFollowsTheErrorLine) {
    setup_logging();
    auto logger = get_logger("trace_test");
    try {
        try {
            throw std::runtime_error("connection refused");
        } catch (...) {
            // Wraps the exception being handled inside the new one, giving the trace a cause to
            // walk to.
            std::throw_with_nested(DatabaseError("数据库启动超时: "));
        }
    } catch (...) {
        // Gets no exception argument, so it must be called inside the handler, where the current
        // exception can still be fetched.
        log_exception(*logger, "操作失败: 数据库启动超时: ");
    }
    logger->info("after");
    close_logging();
    auto lines = lines_of(_log);
    ASSERT_EQ(lines.size(), 4u) << read_all(_log);
    EXPECT_NE(lines[0].find(" - ERROR  - 操作失败: 数据库启动超时: "), std::string::npos);
    EXPECT_EQ(lines[1], "DatabaseError: 数据库启动超时: ");
    EXPECT_EQ(lines[2], "  caused by: std::runtime_error: connection refused");
    EXPECT_NE(lines[3].find(" - INFO   - after"), std::string::npos);

    // A null pointer describes as empty text, and a thrown value that is not a std::exception has
    // just its type name to show.
    EXPECT_EQ(describe_failure(nullptr), "");
    EXPECT_EQ(describe_failure(std::make_exception_ptr(42)), "int");
}

TEST_F(LogTest, CloseReleasesTheFileAndSetupReopensItAfterAMove) {
    close_logging();  // nothing attached: no effect
    setup_logging();
    auto logger = get_logger("relocation_test");
    logger->info("before the move");
    close_logging();
    close_logging();
    // The logger stays usable while closed, but this record must be missing from the file. The
    // same logger object writes again after the next set-up.
    logger->info("between close and set-up");

    fs::path old_root = _config->workspace();
    fs::path new_root = old_root.parent_path() / "moved-workspace";
    // The log must be closed here: Windows refuses to rename a directory that holds an open file.
    // The setting is updated afterwards so that set-up resolves the new path.
    fs::rename(old_root, new_root);
    _config->update_setting([&](Setting& s) { s.workspace = new_root; });
    setup_logging();
    logger->info("after the move");
    close_logging();

    EXPECT_FALSE(fs::exists(old_root));
    std::string text = read_all(_config->log_file());
    EXPECT_EQ(_config->log_file(), new_root / "log" / "app.log");
    EXPECT_NE(text.find("before the move"), std::string::npos);
    EXPECT_NE(text.find("after the move"), std::string::npos);
    EXPECT_EQ(text.find("between close"), std::string::npos);
    // Both records in one file, in this order, show that set-up appended to the moved log.
    EXPECT_LT(text.find("before the move"), text.find("after the move"));
}

TEST_F(LogTest, SpiderSinkGetsOnlySpiderRecordsAndSurvivesSetupAndClose) {
    auto view = std::make_shared<CollectingSink>();
    // Attached before the first set-up and left alone through close and reopen, so the sink's
    // lifetime is independent of the file's.
    attach_spider_sink(view);
    setup_logging();
    get_logger("spider")->info("spider info");
    get_logger("spider")->debug("spider debug");
    get_logger("repository")->info("repository info");
    close_logging();
    // Reaches the view but not the file, while the record after the detach does the reverse.
    get_logger("spider")->warn("spider while closed");
    setup_logging();
    get_logger("spider")->error("spider again");
    detach_spider_sink(view);
    get_logger("spider")->info("spider after detach");
    close_logging();

    auto records = view->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], std::make_pair(spdlog::level::info, std::string("spider info")));
    EXPECT_EQ(records[1], std::make_pair(spdlog::level::warn, std::string("spider while closed")));
    EXPECT_EQ(records[2], std::make_pair(spdlog::level::err, std::string("spider again")));

    std::string file = read_all(_log);
    EXPECT_NE(file.find("spider info"), std::string::npos);
    EXPECT_NE(file.find("repository info"), std::string::npos);
    EXPECT_NE(file.find("spider after detach"), std::string::npos);
    EXPECT_EQ(file.find("spider debug"), std::string::npos);
    EXPECT_EQ(file.find("spider while closed"), std::string::npos);
}

TEST_F(LogTest, ConfigWarningsBeforeSetupAreWrittenOnceWithTheirOwnTime) {
    close_logging();
    // A key of the wrong type: loading the file warns while no log file is open.
    fs::create_directories(_config->setting_dir());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load_setting reads it.
    std::ofstream(_config->setting_file()) << R"({"text_font_size": "big"})";
    _config->load_setting();
    // The kept warning must carry its own time, before the next record's: the clock moves
    // past the warning's millisecond first.
    const auto warned =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    while (std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) <=
           warned)
        std::this_thread::yield();
    setup_logging();
    get_logger("early")->info("later info");
    close_logging();
    // Warnings raised while logging is closed wait for the next set-up, and are written once.
    _config->load_setting();
    setup_logging();
    close_logging();
    // This extra set-up has nothing waiting. If the kept warning were not cleared once written, a
    // fourth line would appear.
    setup_logging();
    close_logging();

    auto lines = lines_of(_log);
    ASSERT_EQ(lines.size(), 3u) << read_all(_log);
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(lines[0], first, kLine));
    ASSERT_TRUE(std::regex_match(lines[1], second, kLine));
    EXPECT_EQ(first[2].str(), "WARNING");
    EXPECT_NE(first[3].str().find("\"text_font_size\""), std::string::npos) << lines[0];
    EXPECT_EQ(second[3].str(), "later info");
    // Comparing as text works because the timestamp has fixed width and runs from year down to
    // millisecond.
    EXPECT_LT(first[1].str(), second[1].str());
    EXPECT_NE(lines[2].find("\"text_font_size\""), std::string::npos) << lines[2];
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
    struct Run {
        std::uintmax_t limit;
        bool expect_all;
    };
    // The first run expects no record to be lost. In the second, 3200 records of nearly 100 bytes
    // far exceed three files of under 20000 bytes, so older ones are rotated away and just the
    // survivors are checked.
    for (const Run run : {Run{default_log_size_limit, true}, Run{20000, false}}) {
        SCOPED_TRACE(run.limit);
        // Clears the previous run's files, whose identical thread and record numbers would count
        // as duplicates. Removing a missing file is not an error.
        for (const char* name : {"app.log", "app.log.1", "app.log.2"})
            fs::remove(_log.parent_path() / name);
        set_log_size_limit_for_testing(run.limit);
        setup_logging();
        constexpr int kThreads = 8, kRecords = 400;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it. Eight threads share
            // three logger names, so the same name is used from several threads at once.
            threads.emplace_back([t] {
                auto logger = get_logger("worker" + std::to_string(t % 3));
                for (int i = 0; i < kRecords; ++i)
                    logger->info("thread {} record {} {}", t, i, std::string(40, 'a' + t));
            });
        }
        // All writers must finish before the close, or late records would be dropped and the count
        // would fall short.
        for (auto& th : threads) th.join();
        close_logging();

        std::set<std::pair<int, int>> seen;
        const std::regex text(R"(thread (\d+) record (\d+) ([a-z]{40}))");
        for (const char* name : {"app.log", "app.log.1", "app.log.2"}) {
            fs::path file = _log.parent_path() / name;
            if (!fs::exists(file)) continue;
            EXPECT_LT(fs::file_size(file), run.limit);
            for (const std::string& line : lines_of(file)) {
                std::smatch m, t;
                ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
                std::string message = m[3].str();
                ASSERT_TRUE(std::regex_match(message, t, text)) << line;
                int thread = std::stoi(t[1].str());
                // The filler letter is tied to the thread number, for example 40 c's for thread 2,
                // so text mixed from two threads is detected.
                EXPECT_EQ(t[3].str(), std::string(40, static_cast<char>('a' + thread)));
                // Insertion fails for a pair already seen, which exposes a record written twice,
                // within one file or across rotated ones.
                EXPECT_TRUE(seen.emplace(thread, std::stoi(t[2].str())).second) << line;
            }
        }
        if (run.expect_all) {
            EXPECT_EQ(seen.size(), size_t{kThreads * kRecords});
        } else
            EXPECT_GT(seen.size(), 0u);
    }
}

}  // namespace
