// Export page benchmark.
//   qb_bench_exportpage [topics=2000]
// Seeds one group of `topics` talks spread over 2023 (Chinese text of 200 to 2,000 characters,
// a third of them with 1 to 3 JPEG pictures) into the bundled database server, then exports
// the whole year through the page's worker by month and by day, each in a fresh process: wall
// and CPU time and peak resident memory. The baseline is one merge of the whole year read in one
// query and held in memory at once, which is what the step-by-step merges avoid.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/utils.h"
#include "dbserver_fixture.h"
#include "export/export.h"
#include "jobs/export_jobs.h"
#include "store/repository.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts this process only. The database server is a separate process, so its share of the work
// does not appear in the CPU figures.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in MB ("VmHWM", "VmRSS").
double status_mb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The colon is added so that only the full field name matches. The value is in kB: "VmHWM:
        // 204800 kB" gives 200. A missing field gives -1.
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
    }
    return -1;
}

// Fixed three-byte form, so c must lie in U+0800 to U+FFFF; the ideographs and the full stop used
// here do.
void append_utf8(std::string& out, char32_t c) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
}

std::string chinese_text(std::mt19937& rng, int characters) {
    std::uniform_int_distribution<int> ch(0x4E00, 0x4E00 + 3000);
    std::string text;
    for (int i = 0; i < characters; ++i) {
        append_utf8(text, static_cast<char32_t>(ch(rng)));
        // Full stops and line breaks come on top of the requested count and use no random numbers.
        // For 200 characters there are 8 full stops and 1 line break, 209 in all.
        if (i % 23 == 22) append_utf8(text, 0x3002);
        if (i % 180 == 179) text += "\n";
    }
    return text;
}

QImage photo(std::mt19937& rng, int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, QColor::fromHsv(static_cast<int>(rng() % 360), 120, 230));
    g.setColorAt(1, QColor::fromHsv(static_cast<int>(rng() % 360), 200, 90));
    p.fillRect(image.rect(), g);
    for (int i = 0; i < 40; ++i) {
        p.setBrush(QColor::fromHsv(static_cast<int>(rng() % 360), 150, 200, 120));
        p.setPen(Qt::NoPen);
        p.drawEllipse(static_cast<int>(rng() % w), static_cast<int>(rng() % h), w / 4, h / 4);
    }
    // Ends painting before the image is handed back, so that no painter is still active on it.
    p.end();
    return image;
}

struct Seeded {
    std::size_t pictures = 0;
};

// Fills the store through the current configuration and client, so both must be set up first. It
// also expects a fresh home: linking a picture that already exists would throw.
Seeded seed(std::int64_t group, int topics, const fs::path& pool_dir) {
    // A fixed seed, so runs with the same topic count store the same texts, times and pictures.
    std::mt19937 rng(7);
    static const int sizes[][2] = {{1080, 1440}, {1280, 960}, {800, 600}, {1080, 720}};
    std::vector<fs::path> pool;
    fs::create_directories(pool_dir);
    for (int i = 0; i < 8; ++i) {
        const fs::path file = pool_dir / ("p" + std::to_string(i) + ".jpg");
        photo(rng, sizes[i % 4][0], sizes[i % 4][1])
            .save(QString::fromStdString(file.string()), "JPEG", 85);
        pool.push_back(file);
    }
    const QDateTime year = QDateTime(QDate(2023, 1, 1), QTime(0, 0), CST());
    const qint64 span = year.secsTo(QDateTime(QDate(2024, 1, 1), QTime(0, 0), CST()));
    // The upper end is span - 1 because the distribution includes both ends; span itself would be
    // the first second of 2024, outside the exported year.
    std::uniform_int_distribution<qint64> when(0, span - 1);
    std::uniform_int_distribution<int> length(200, 2000);
    Seeded seeded;
    std::vector<json> batch;
    for (int i = 0; i < topics; ++i) {
        json images = json::array();
        if (i % 3 == 0) {
            // The bound is drawn anew at each check. The first check passes for any draw and k = 3
            // passes for none, which gives 1 to 3 pictures.
            for (int k = 0; k < 1 + int(rng() % 3); ++k) {
                Image image;
                // Ten ids per topic and k at most 2 keep the ids unique: i = 3 and k = 1 give
                // 800000031.
                image.image_id = 800000000LL + i * 10LL + k;
                image.type = "jpg";
                fs::create_directories(image.large_file().parent_path());
                fs::create_hard_link(pool[rng() % pool.size()], image.large_file());
                images.push_back({{"image_id", image.image_id},
                                  {"type", "jpg"},
                                  {"large", {{"url", "https://images.invalid/l.jpg"}}}});
                ++seeded.pictures;
            }
        }
        // Times are random while topic ids rise with i, so the order of insertion is not the order
        // of time. The zone of year carries over to at, which the literal +0800 in the format
        // below depends on.
        const QDateTime at = year.addSecs(when(rng));
        batch.push_back(
            {{"topic_id", 5500000000000LL + i},
             {"group", {{"group_id", group}, {"name", "基准星球"}}},
             {"type", "talk"},
             {"talk",
              {{"owner", {{"user_id", 1000 + i % 50}, {"name", "作者" + std::to_string(i % 50)}}},
               {"text", chinese_text(rng, length(rng))},
               {"images", images}}},
             {"create_time",
              at.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'+0800'")).toStdString()}});
        // Saving in groups of 200 bounds the JSON held in memory. 450 topics go out as 200, 200
        // and then 50 after the loop; with 2,000 the rest is empty and the last call is skipped.
        if (batch.size() == 200) {
            bulk_save_topics(batch);
            batch.clear();
        }
    }
    if (!batch.empty()) bulk_save_topics(batch);
    return seeded;
}

// Times are in seconds. The numbers stay 0 when a run fails, and last then holds the reason
// instead of the run's closing message.
struct Figures {
    double wall = 0;
    double cpu = 0;
    double peak_mb = 0;
    std::string last;
};

const QDateTime kFirst = QDateTime(QDate(2023, 1, 1), QTime(0, 0), CST());
// The last whole second of 2023, which is also the latest time seed() can draw, so the range spans
// every seeded talk.
const QDateTime kLast = QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59), CST());
constexpr std::int64_t kGroup = 51122;

// One run in this process: "month", "day" or "whole" (the baseline).
std::string run_mode(const std::string& mode, const fs::path& out) {
    std::shared_ptr<TopicSource> source = archive_source();
    // The baseline collects all talks of the year in one vector before writing, so its memory
    // grows with the number of topics.
    if (mode == "whole") {
        std::vector<Talk> talks;
        RecordStream<Talk> stream =
            source->talks(kGroup, false, {time_filter(kFirst, kLast)}, Sorting::Ascending);
        while (auto t = stream()) talks.push_back(std::move(*t));
        convergent_export_talks(
            DocumentSet::merged(DocumentKind::Column, out, "2023", "2023", "2023"), talks);
        return std::to_string(talks.size()) + " talks in one document set";
    }
    ExportJob job;
    job.batch_dir = new_batch_dir(out);
    job.start = kFirst;
    job.end = kLast;
    job.group_id = kGroup;
    job.mode = mode == "month" ? MergeOptions::ByMonth : MergeOptions::ByDay;
    // Counted last, since the job passed in must already carry its group, range and mode.
    job.count = count_topics(job);
    ProgressQueue queue;
    std::atomic<bool> running{true};
    run_export(job, *source, queue, running);
    // The export has returned by now, so the queue is simply emptied and the last message kept as
    // the summary of the run.
    std::string last;
    while (auto m = queue.get_nowait()) last = m->second;
    return last;
}

// The child: connects to the parent's server, runs one mode, prints its figures.
int child(const std::string& mode, const fs::path& home, int port, const fs::path& out) {
    ConfigOptions options;
    // The parent's home and port, so the child reads the talks and pictures that the parent
    // seeded. The client is opened after the configuration that holds the port.
    options.home_dir = home;
    options.app_dir = QB_APP_DIR;
    options.db_port = port;
    new_config(options);
    init_client();
    // Both readings start after the connection is made, so setup is left out of the times. The
    // peak memory has no such starting point and covers the whole process.
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    const std::string last = run_mode(mode, out);
    // One line that measure() splits at blanks: three numbers, then the message, which may contain
    // blanks itself and so has to come last.
    std::printf("%.3f %.3f %.3f %s\n", seconds_since(start), cpu_seconds() - cpu,
                status_mb("VmHWM"), last.c_str());
    close_client();
    return 0;
}

// Each run in a fresh process, so that its peak memory is its own.
Figures measure(const std::string& self, const std::string& mode, const fs::path& home, int port,
                const fs::path& out) {
    QProcess p;
    // The child's errors go straight to our standard error, which keeps its standard output free
    // for the line of figures.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Five arguments make the argc of 6 that main() tests for, in the order in which it passes
    // them to child().
    p.start(QString::fromStdString(self),
            {QStringLiteral("--child"), QString::fromStdString(mode),
             QString::fromStdString(home.string()), QString::number(port),
             QString::fromStdString(out.string())});
    p.waitForFinished(-1);
    Figures f;
    const QString line = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    const QStringList parts = line.split(QLatin1Char(' '));
    // Fewer than four parts means the line is incomplete. A run without a closing message counts
    // as failed too, since trimming leaves just three numbers.
    if (p.exitCode() != 0 || parts.size() < 4) {
        f.last = "failed: " + line.toStdString();
        return f;
    }
    f.wall = parts[0].toDouble();
    f.cpu = parts[1].toDouble();
    f.peak_mb = parts[2].toDouble();
    // Joins the message again: in "12.500 9.250 180.000 800 talks in one document set" everything
    // from "800" on is the message.
    f.last = parts.mid(3).join(QLatin1Char(' ')).toStdString();
    return f;
}

void print(const char* name, int topics, const Figures& f) {
    std::printf("%-28s %6.1f s wall %6.1f s CPU %6.1f topics/CPU-s  peak RSS %6.1f MB  | %s\n",
                name, f.wall, f.cpu, topics / f.cpu, f.peak_mb, f.last.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The child leaves here, before any server is provisioned or started: it uses the one its
    // parent runs.
    if (argc == 6 && std::string(argv[1]) == "--child") {
        return child(argv[2], argv[3], std::stoi(argv[4]), argv[5]);
    }
    const int topics = argc > 1 ? std::stoi(argv[1]) : 2000;

    if (const std::string why = BundledDbServer::unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "no database server: %s\n", why.c_str());
        return 1;
    }
    QTemporaryDir tmp;
    const fs::path work(tmp.path().toStdString());
    ConfigOptions options;
    options.home_dir = work / "home";
    options.app_dir = QB_APP_DIR;
    // The port is chosen at run time, then handed to the server through c and to each child as an
    // argument.
    options.db_port = free_loopback_port();
    Config& c = new_config(options);
    // The database directory has to be provisioned before the server is started on it. An empty
    // reason means success, here and in the checks around it.
    if (const std::string why = BundledDbServer::provision(c.db_dir()); !why.empty()) {
        std::fprintf(stderr, "provisioning failed: %s\n", why.c_str());
        return 1;
    }
    // Declared after tmp and so destroyed before it: the server object is gone by the time the
    // temporary directory with its data is removed.
    BundledDbServer server;
    if (const std::string why = server.start(c.db_dir(), c.db_log_file(), c.db_port);
        !why.empty()) {
        std::fprintf(stderr, "server failed: %s\n", why.c_str());
        return 1;
    }
    // Needs the running server. The indexes are created before seeding, so the talks are stored
    // into an indexed database.
    init_client();
    ensure_indexes();

    const auto start = Clock::now();
    const Seeded seeded = seed(kGroup, topics, work / "pool");
    std::printf("seeded %d talks over 2023 with %zu pictures in %.1f s\n", topics, seeded.pictures,
                seconds_since(start));

    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    // The runs follow one another and read the same seeded data, so they do not compete for the
    // machine. The seeding time is reported apart and is in none of them.
    const Figures whole = measure(self, "whole", options.home_dir, c.db_port, work / "whole");
    const Figures by_month = measure(self, "month", options.home_dir, c.db_port, work / "export");
    const Figures by_day = measure(self, "day", options.home_dir, c.db_port, work / "export");
    print("whole year at once (base)", topics, whole);
    print("by month", topics, by_month);
    print("by day", topics, by_day);
    // Each figure is divided by that of the baseline, so 0.25 for memory means a quarter of its
    // peak.
    std::printf("peak RSS over base: by month %.2f, by day %.2f; CPU over base: %.2f, %.2f\n",
                by_month.peak_mb / whole.peak_mb, by_day.peak_mb / whole.peak_mb,
                by_month.cpu / whole.cpu, by_day.cpu / whole.cpu);
    // Closed explicitly while the server is still up, as the server object is destroyed when
    // main() returns.
    close_client();
    return 0;
}
