/*
 * Supplies export tests with a seeded archive, a way to build and run a job, and readers for what
 * the run leaves behind. A test seeds topics, builds a job with job(), which counts its topics at
 * once, and passes it to run(), which executes run_export on the calling thread and returns the
 * drained progress messages. The written folder is then compared through tree() and titles_in(),
 * the messages through labels_of() and progress_labels(). FailingSource and GatedSource wrap the
 * archive source to break or hold back its queries.
 */
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/utils.h"
#include "jobs/export_jobs.h"
#include "store/repository.h"
#include "store_fixture.h"

// The export runs against the bundled database: the helpers and the fixture that the jobs'
// tests and the export page's tests share.

namespace export_archive_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Going through char8_t makes the path read the bytes as UTF-8; a plain char string would be read
// in the platform's own narrow encoding.
inline fs::path u8path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}
inline std::string u8text(const fs::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

inline std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened yields an empty string, so titles_in() reports no titles for it
    // instead of throwing.
    ss << in.rdbuf();
    return ss.str();
}

// Every folder and file below `dir`, as relative UTF-8 paths.
inline std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    // The iterator would throw on a folder that does not exist; here it compares equal to an empty
    // one.
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        out.insert(u8text(fs::relative(entry.path(), dir)));
    }
    return out;
}

// The entries a merged or single document set named `name` adds to a batch folder.
inline void add_set(std::set<std::string>& out, const std::string& name, bool assets = false,
                    const std::vector<std::string>& extensions = {".md", ".docx", ".pdf"}) {
    // The folder is an entry of its own because tree() lists directories too: with the default
    // extensions one set adds four entries.
    out.insert(name);
    for (const std::string& ext : extensions) out.insert(name + "/" + name + ext);
    if (assets) out.insert(name + "/assets");
}

// The article titles of a Markdown file, in order.
inline std::vector<std::string> titles_in(const fs::path& markdown) {
    std::vector<std::string> titles;
    std::istringstream in(read_file(markdown));
    for (std::string line; std::getline(in, line);) {
        // Matches at position 0 only, so a deeper heading such as "## x" is not taken for a title.
        if (line.rfind("# ", 0) == 0) titles.push_back(line.substr(2));
    }
    return titles;
}

inline std::vector<std::string> labels_of(const std::vector<ProgressMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.second);
    return out;
}

// "导出进度: {d}/{count}" for each figure, then the final message.
inline std::vector<std::string> progress_labels(const std::vector<int>& done, int count) {
    std::vector<std::string> out;
    for (int d : done)
        out.push_back("导出进度: " + std::to_string(d) + "/" + std::to_string(count));
    out.push_back("导出完成, 总贴数" + std::to_string(count) + "个");
    return out;
}

inline std::vector<int> repeat(int times, int value) { return std::vector<int>(times, value); }
// Lookup by argument type searches std for a vector, not this namespace, so a test needs the using
// directive to reach this operator. For example, repeat(9, 0) + repeat(19, 2) gives 28 figures,
// one per day of a 28-day February.
inline std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A topic source that fails on purpose: the `fail_at`-th query of a kind throws, or a stream
// throws after `records_before_failure` records.
class FailingSource : public TopicSource {
public:
    int fail_at = 0;                  // 1-based number of the failing query; 0: none
    int records_before_failure = -1;  // -1: streams do not fail

    RecordStream<Talk> talks(std::int64_t group_id, bool only_owner, const ExtraConditions& extra,
                             Sorting sorting) override {
        check_call();
        return wrap(_inner->talks(group_id, only_owner, extra, sorting));
    }
    RecordStream<Qa> qas(std::int64_t group_id, const ExtraConditions& extra,
                         Sorting sorting) override {
        check_call();
        return wrap(_inner->qas(group_id, extra, sorting));
    }
    std::vector<std::string> columns(std::int64_t group_id) override {
        check_call();
        return _inner->columns(group_id);
    }

private:
    void check_call() {
        // One counter serves talks, qas and columns together, and it is raised before the
        // comparison, so the first call is number 1 and a fail_at of 0 matches no call.
        if (++_calls == fail_at) throw std::runtime_error("数据库连接中断");
    }
    template <class R>
    RecordStream<R> wrap(RecordStream<R> stream) {
        if (records_before_failure < 0) return stream;
        // Held by shared pointer so that copies of the returned stream draw on one budget.
        auto left = std::make_shared<int>(records_before_failure);
        return [stream, left]() -> std::optional<R> {
            // The value is tested before it is lowered: with 1, the first pull passes a record on
            // and the second throws. The failure thus comes while reading, after the query itself
            // has succeeded.
            if ((*left)-- == 0) throw std::runtime_error("游标失效");
            return stream();
        };
    }

    std::shared_ptr<TopicSource> _inner = archive_source();
    int _calls = 0;
};

// The archive, but every query waits until the test opens the gate.
class GatedSource : public TopicSource {
public:
    GatedSource() : _gate(_open.get_future().share()) {}
    ~GatedSource() override { open(); }
    void open() {
        // Both a test and the destructor may call open(), and a second set_value() would throw, so
        // the exchange lets only the first call through.
        if (!_opened.exchange(true)) _open.set_value();
    }

    RecordStream<Talk> talks(std::int64_t group_id, bool only_owner, const ExtraConditions& extra,
                             Sorting sorting) override {
        _gate.wait();
        return _inner->talks(group_id, only_owner, extra, sorting);
    }
    RecordStream<Qa> qas(std::int64_t group_id, const ExtraConditions& extra,
                         Sorting sorting) override {
        _gate.wait();
        return _inner->qas(group_id, extra, sorting);
    }
    std::vector<std::string> columns(std::int64_t group_id) override {
        _gate.wait();
        return _inner->columns(group_id);
    }

private:
    std::promise<void> _open;
    // Declared after _open because the constructor takes the future from it. It is shared so that
    // it can be waited on again by later queries.
    std::shared_future<void> _gate;
    std::atomic<bool> _opened{false};
    std::shared_ptr<TopicSource> _inner = archive_source();
};

// The bundled database and an application directory with the writers' font and pictures.
class ExportArchiveTest : public StoreTest {
protected:
    static void SetUpTestSuite() {
        StoreTest::SetUpTestSuite();
        if (!_skip_reason.empty()) return;
        // The port is read from the current configuration while the argument is built, so the new
        // one keeps it; the client is set up only afterwards.
        _home->make_config({.app_dir = fs::path(QB_APP_DIR), .db_port = config().db_port});
        init_client();
        if (!fs::exists(config().resource_dir() / "font" / "SimSun.ttf"))
            _skip_reason = "build the qb_resources target first";
    }

    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(_tmp.isValid());
    }

    fs::path batch_dir(const std::string& name = "batch") const {
        return fs::path(_tmp.path().toStdString()) / name;
    }

    static json talk(std::int64_t group, const std::string& time,
                     const std::vector<std::string>& columns = {}, std::int64_t owner = 0) {
        // The time is also put into the text, which lets a test recognise one talk inside a
        // written document. An owner of 0 or an empty column list leaves the built topic as it is.
        json t = talk_topic(new_topic_id(), group, "正文 " + time, time);
        if (owner) t["talk"]["owner"]["user_id"] = owner;
        if (!columns.empty()) {
            t["columns"] = json::array();
            for (const std::string& c : columns) t["columns"].push_back({{"name", c}});
        }
        return t;
    }
    static json qa(std::int64_t group, const std::string& time) {
        return qa_topic(new_topic_id(), group, "问题 " + time, "回答", time);
    }
    static void seed(std::vector<json> topics) { bulk_save_topics(topics); }

    // A job over the months [from, to] as the page makes it, counted.
    ExportJob job(std::int64_t group, const char* from, const char* to, MergeOptions mode,
                  TopicType type, bool only_owner = false) const {
        ExportJob j;
        j.batch_dir = batch_dir();
        // The month must parse, as the result is dereferenced unchecked.
        j.start = cst_day_start(*parse_month(QString::fromLatin1(from)));
        j.end = end_of_month(cst_day_start(*parse_month(QString::fromLatin1(to))));
        j.group_id = group;
        j.only_owner = only_owner;
        j.mode = mode;
        j.type = type;
        // Counted last because it reads the fields set above, and at once, so the topics must be
        // seeded before the job is built.
        j.count = count_topics(j);
        return j;
    }

    static std::vector<ProgressMessage> run(const ExportJob& j, TopicSource& source) {
        fs::create_directories(j.batch_dir);
        ProgressQueue queue;
        std::atomic<bool> running{true};
        run_export(j, source, queue, running);
        EXPECT_FALSE(running.load());
        // The export has returned by now, so one drain collects the messages in the order they
        // were queued.
        std::vector<ProgressMessage> out;
        while (auto m = queue.get_nowait()) out.push_back(*m);
        return out;
    }
    static std::vector<ProgressMessage> run(const ExportJob& j) {
        // The temporary pointer lives until the full expression ends, so the source outlasts the
        // run.
        return run(j, *archive_source());
    }

    // Googletest builds a new fixture object for every test, so batch folders are not shared
    // between tests and go when the fixture does.
    QTemporaryDir _tmp;
};

}  // namespace export_archive_test
