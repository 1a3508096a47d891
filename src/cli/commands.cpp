/*
 * Runs the commands that work without the window: export, search, stats, groups and update. Each
 * takes its settings from the parsed command line, gets the archive through an ArchiveAccess, does
 * its work and returns the process's exit status. Results go to the terminal through out, remarks
 * and progress through say and progress. Export, stats and update work on a second thread under
 * run_beside, while the main thread keeps its event loop turning and does the writing. A stop
 * request is a shared flag that the work looks at, and the exit status then comes from
 * context.stop.
 */
#include "cli/commands.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "capture/spider.h"
#include "cli/archive_access.h"
#include "cli/terminal.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/safe_queue.h"
#include "core/utils.h"
#include "desktop/notifier.h"
#include "jobs/export_jobs.h"
#include "jobs/search_jobs.h"
#include "jobs/stats_worker.h"
#include "store/repository.h"
#include "ui/instance_link.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("cli"); }

// The longest a finished update waits for a click on its notification.
constexpr std::chrono::minutes kNoticeWait{30};
// Matches fetched from the archive at a time.
constexpr std::int64_t kSearchPage = 100;

// Runs `work` on a thread of its own; meanwhile this thread answers other runs of the
// program and calls `tick` every 100 ms, and once more at the end. Rethrows what work threw.
void run_beside(const std::function<void()>& work, const std::function<void()>& tick) {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        done.store(true);
    });
    QEventLoop loop;
    QTimer timer;
    timer.setInterval(100);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        tick();
        if (done.load()) loop.quit();
    });
    timer.start();
    loop.exec();
    thread.join();
    tick();
    if (failure) std::rethrow_exception(failure);
}

// An archive of this run's own or one borrowed: anything else ends the command here.
std::optional<int> enter(ArchiveAccess& access, CommandContext& context) {
    const ArchiveAccess::Result result = access.acquire(std::nullopt, std::nullopt);
    if (result == ArchiveAccess::Result::Stopped) return context.stop.exit_status();
    if (context.env.on_archive_ready) context.env.on_archive_ready();
    return std::nullopt;
}

// The moment in the CST() zone to the whole second, in ISO form, as the JSON outputs give it.
std::string cst_text(const QDateTime& instant) {
    return instant.toTimeZone(CST()).toString(Qt::ISODate).toStdString();
}

// A topic's text on one line, cut at `limit` characters.
std::string one_line(const std::string& text, int limit) {
    QString flat = QString::fromStdString(format_topic_text(std::string_view(text)))
                       .replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "))
                       .trimmed();
    if (flat.size() > limit) flat = flat.left(limit) + QStringLiteral("…");
    return flat.toStdString();
}

std::string group_name(const TopicBase& topic) { return json_text(topic.group, "name"); }

std::string qa_link(const Qa& qa) {
    return config().topic_url() + "/" + std::to_string(qa.topic_id);
}

// Counts the units that an export reports as failed in the log.
class FailedUnits : public spdlog::sinks::base_sink<std::mutex> {
public:
    // base_sink calls sink_it_ with mutex_ already held, so the counter is changed under the lock
    // there and has to take it itself here.
    std::int64_t count() {
        std::lock_guard lock(mutex_);
        return _count;
    }

protected:
    // The match is on the raw message, before a pattern adds time or level. It depends on the
    // exact wording of the failure line in the export's log: change that text and the failures go
    // uncounted.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level >= spdlog::level::err &&
            std::string_view(msg.payload.data(), msg.payload.size()).starts_with("导出失败: "))
            ++_count;
    }
    void flush_() override {}

private:
    std::int64_t _count = 0;
};

// The archive's topics, or an end when the command is asked to stop: the export then ends
// after the unit it is writing.
class StoppableSource : public TopicSource {
public:
    StoppableSource(std::shared_ptr<TopicSource> inner, const std::atomic<bool>& stop)
        : _inner(std::move(inner)), _stop(stop) {}

    RecordStream<Talk> talks(std::int64_t group_id, bool only_owner, const ExtraConditions& extra,
                             Sorting sorting) override {
        check();
        return wrap(_inner->talks(group_id, only_owner, extra, sorting));
    }
    RecordStream<Qa> qas(std::int64_t group_id, const ExtraConditions& extra,
                         Sorting sorting) override {
        check();
        return wrap(_inner->qas(group_id, extra, sorting));
    }
    std::vector<std::string> columns(std::int64_t group_id) override {
        check();
        return _inner->columns(group_id);
    }

private:
    // Throwing is the way out because the reader of a stream pulls records one by one and passes
    // no flag of its own.
    void check() const {
        if (_stop.load()) throw std::runtime_error("导出已中断");
    }
    template <class R>
    RecordStream<R> wrap(RecordStream<R> stream) {
        // The flag is looked at before each record, so a stop takes effect within a long stream
        // too. The returned function keeps a pointer to this object, which therefore has to
        // outlive the streams it gave out.
        return [this, stream]() {
            check();
            return stream();
        };
    }

    std::shared_ptr<TopicSource> _inner;
    const std::atomic<bool>& _stop;
};

// The first of the group's topics of the type, if any.
std::optional<QDateTime> first_topic_time(const ExportJob& job) {
    if (job.type == TopicType::QA) {
        auto results = search_qa("", 0, 1, job.group_id, {}, Sorting::Ascending);
        if (auto qa = results.next()) return qa->create_time;
    } else {
        auto results = search_talk("", 0, 1, job.group_id, job.only_owner, {}, Sorting::Ascending);
        if (auto talk = results.next()) return talk->create_time;
    }
    return std::nullopt;
}

// An export's folder while it is written: hidden, named after the process that writes it.
constexpr char kStagingPrefix[] = ".quillbrook-export-";

// The folders that exports of runs which were killed left half written in `out`.
void remove_stale_exports(const fs::path& out) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(out, ec)) {
        const std::string name = path_to_utf8(entry.path().filename());
        if (!name.starts_with(kStagingPrefix)) continue;
        const std::string rest = name.substr(std::strlen(kStagingPrefix));
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // `end` may be the end of the text, where a std::string holds a null character, so reading
        // it is defined. Numbers of 0 and below are left out because kill takes them for process
        // groups.
        if (error != std::errc() || end == rest.data() || *end != '-' || pid <= 0) continue;
        // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH says that it
        // does not; a refusal such as EPERM means that it runs under another user, so the folder
        // stays.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
        logger()->info("已删除被中断的导出留下的 {}", path_to_utf8(entry.path()));
    }
}

// The month is taken from the date in CST(), as an instant close to a month's end can fall in a
// different month there than in UTC.
QDateTime month_start(const QDateTime& instant) {
    const QDate day = instant.toTimeZone(CST()).date();
    return cst_day_start(QDate(day.year(), day.month(), 1));
}

}  // namespace

// A month is tried first, then a day. With `end` set the bound is the last second of the span:
// 2024-02-29 gives the start of 2024-03-01 less one second, 2024-02-29 23:59:59. The second field
// of the result tells whether a month was given, which export needs for merging by month.
DateBound parse_date_bound(const std::string& command, const std::string& option,
                           const std::string& text, bool end) {
    static const QRegularExpression day_pattern(
        QStringLiteral("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})$"));
    const QString trimmed = QString::fromStdString(text).trimmed();
    if (const std::optional<QDate> month = parse_month(trimmed)) {
        const QDateTime first = cst_day_start(*month);
        return {end ? end_of_month(first) : first, true};
    }
    const QRegularExpressionMatch m = day_pattern.match(trimmed);
    const QDate day =
        m.hasMatch() ? QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt())
                     : QDate();
    // Catches text of another shape as well as dates that do not exist: 2024-02-30 fits the
    // pattern but makes an invalid QDate.
    if (!day.isValid())
        throw UsageError(command,
                         option + " 须为月份 YYYY-MM 或日期 YYYY-MM-DD, 而不是 \"" + text + "\"");
    const QDateTime start = cst_day_start(day);
    return {end ? start.addDays(1).addSecs(-1) : start, false};
}

// Names are trimmed and compared in lower case, so "PDF, md" works. An empty piece is refused like
// an unknown name, which includes the one after a trailing comma. Naming a format twice changes
// nothing.
ExportFormats parse_formats(const std::string& command, const std::string& text) {
    ExportFormats formats{false, false, false, false};
    for (const QString& piece : QString::fromStdString(text).split(QLatin1Char(','))) {
        const std::string name = piece.trimmed().toLower().toStdString();
        if (name == "md" || name == "markdown") {
            formats.markdown = true;
        } else if (name == "docx") {
            formats.docx = true;
        } else if (name == "pdf") {
            formats.pdf = true;
        } else if (name == "epub") {
            formats.epub = true;
        } else {
            throw UsageError(
                command, "--format 中的格式须为 md, docx, pdf, epub 之一, 而不是 \"" + name + "\"");
        }
    }
    if (!formats.any()) throw UsageError(command, "--format 至少要有一种格式");
    // This choice has no option on the command line, so the saved setting fills it in.
    formats.markdown_link_addresses = config().setting().export_formats.markdown_link_addresses;
    return formats;
}

// Tries base, then "base (2)", "base (3)" and so on until a name is free. RENAME_NOREPLACE makes
// the test and the move one step: a plain rename could replace an empty folder of that name, and
// testing first would leave a gap for another export to take it. Errors other than EEXIST are
// thrown, as a different name would not help.
fs::path move_into_place(const fs::path& folder, const fs::path& parent, const std::string& base) {
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? base : fmt::format("{} ({})", base, n);
        const fs::path target = parent / utf8_to_path(name);
        if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno != EEXIST)
            throw fs::filesystem_error("无法移动导出文件夹", folder, target,
                                       std::error_code(errno, std::generic_category()));
    }
}

int run_export_command(CommandContext& context) {
    const ParsedCommand& p = context.parsed;
    Terminal& t = context.terminal;
    // Everything the command line says is checked before the archive is opened.
    ExportJob job;
    job.group_id = group_id_value(p);
    job.type = p.value("--type", "talk") == "qa" ? TopicType::QA : TopicType::TALK;
    job.only_owner = p.has("--only-owner");
    const std::string merge = p.value("--merge", "none");
    job.mode = merge == "month"    ? MergeOptions::ByMonth
               : merge == "day"    ? MergeOptions::ByDay
               : merge == "column" ? MergeOptions::ByColumn
                                   : MergeOptions::NoMerge;
    // Formats named on the command line replace the saved ones as a whole; they are not added to
    // them.
    job.formats = p.has("--format") ? parse_formats(p.command, p.value("--format"))
                                    : config().setting().export_formats;
    std::optional<DateBound> from, to;
    if (p.has("--from")) from = parse_date_bound(p.command, "--from", p.value("--from"), false);
    if (p.has("--to")) to = parse_date_bound(p.command, "--to", p.value("--to"), true);
    if (job.mode == MergeOptions::ByMonth && ((from && !from->month) || (to && !to->month)))
        throw UsageError(p.command, "按月合并时 --from 和 --to 须为月份 (YYYY-MM)");
    if (job.mode == MergeOptions::ByColumn && job.type != TopicType::TALK)
        throw UsageError(p.command, "只有话题类型帖子才存在专栏");
    // The end is already the last second of its day or month, so the same day for both bounds
    // passes: 00:00:00 against 23:59:59.
    if (from && to && from->instant > to->instant)
        throw UsageError(p.command, "起始日期不能晚于结束日期");
    const fs::path out = fs::absolute(utf8_to_path(p.value("--out")));
    if (fs::exists(out) && !fs::is_directory(out))
        throw UsageError(p.command, "--out 须为目录: " + path_to_utf8(out));

    ArchiveAccess access("export", t, context.stop.flag());
    if (std::optional<int> status = enter(access, context)) return *status;

    // Without --from the export starts with the month of the group's oldest matching topic, not on
    // the day itself, so the bound suits merging by month too. With no topic at all the current
    // month serves, and the count below then decides.
    if (from) {
        job.start = from->instant;
    } else {
        const std::optional<QDateTime> first = first_topic_time(job);
        job.start = first ? month_start(*first) : month_start(QDateTime::currentDateTimeUtc());
    }
    job.end = to ? to->instant : end_of_month(month_start(QDateTime::currentDateTimeUtc()));
    // The check of the arguments saw only bounds that were both given. Here one may have been
    // filled in, as when --to lies before the month of the oldest topic.
    if (job.start > job.end) {
        t.say("没有找到任何帖子");
        return 0;
    }
    if (job.mode == MergeOptions::ByColumn && list_columns(job.group_id).empty()) {
        t.say("该星球不存在专栏");
        return 1;
    }
    // Counted before anything is created, so an export with no topics does not even make the
    // output folder.
    job.count = count_topics(job);
    if (job.count == 0) {
        t.say("没有找到任何帖子");
        return 0;
    }

    // Written aside and moved into place whole: an export cut short leaves nothing in `out`.
    fs::create_directories(out);
    // Needs the folder to exist, hence after create_directories.
    remove_stale_exports(out);
    const std::string name = current_datetime_str_2() + "-批量导出";
    std::string staging_text =
        path_to_utf8(out / fmt::format("{}{}-XXXXXX", kStagingPrefix, ::getpid()));
    // mkdtemp makes the folder and writes its final name over the six X in this buffer, so the
    // path may be read only afterwards. Being inside `out`, the folder can later be renamed into
    // place without copying.
    if (!::mkdtemp(staging_text.data()))
        throw fs::filesystem_error("无法创建导出文件夹", out,
                                   std::error_code(errno, std::generic_category()));
    const fs::path staging = utf8_to_path(staging_text);
    // Removes the half-written folder on every way out of the function, exceptions included, until
    // `dir` is cleared. Errors are swallowed because a destructor must not throw.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            if (!dir.empty()) fs::remove_all(dir, ignored);
        }
    } cleanup{staging};
    job.batch_dir = staging;

    const std::string range =
        format_datetime_3(job.start.toUTC()) + " 至 " + format_datetime_3(job.end.toUTC());
    t.say(fmt::format("共有{}个帖子导出 ({})", job.count, range));
    logger()->info("命令行导出星球 {} 的 {} 个帖子 ({})", job.group_id, job.count, range);

    auto failed = std::make_shared<FailedUnits>();
    const auto export_logger = get_logger("export_frame");
    // The list of sinks has no lock of its own, so the counter is added before the worker starts
    // and taken off after it has been joined.
    export_logger->sinks().push_back(failed);
    // The logger is shared and outlives this command. Left in place, the counter would go on
    // receiving lines after the export.
    struct Detach {
        std::shared_ptr<spdlog::logger> logger;
        spdlog::sink_ptr sink;
        ~Detach() { std::erase(logger->sinks(), sink); }
    } detach{export_logger, failed};

    StoppableSource source(archive_source(), context.stop.flag());
    ProgressQueue queue;
    // Stays true for the whole export: a stop is passed on through StoppableSource, not through
    // this flag.
    std::atomic<bool> running{true};
    ProgressMessage last{0.0, ""};
    run_beside([&] { run_export(job, source, queue, running); },
               [&] {
                   while (std::optional<ProgressMessage> m = queue.get_nowait()) last = *m;
                   if (!last.second.empty()) t.progress(last.second);
               });
    t.end_progress();
    // Asked before the outcome is read, because a stop makes the source throw and must not be
    // reported as a failed export. A stop that comes just as the export ends discards it as well.
    if (context.stop.stopped()) {
        t.say("导出已中断, 未留下任何文件");
        return context.stop.exit_status();
    }
    if (last.second.starts_with("导出失败")) {
        t.say(last.second);
        return 1;
    }
    const fs::path done = move_into_place(staging, out, name);
    // The folder now belongs to the user under its new name, so the cleanup has nothing left to
    // do.
    cleanup.dir.clear();
    t.say(last.second);
    // The folder's path is the only thing written through out; everything else goes through say.
    t.out(path_to_utf8(done) + "\n");
    logger()->info("导出完成: {}", path_to_utf8(done));
    // Single failed units do not undo the export: the folder stays in place, but the exit status
    // is 1.
    if (const std::int64_t n = failed->count(); n > 0) {
        t.say(fmt::format("其中{}份导出失败, 详见日志 {}", n, path_to_utf8(config().log_file())));
        return 1;
    }
    return 0;
}

int run_search_command(CommandContext& context) {
    const ParsedCommand& p = context.parsed;
    Terminal& t = context.terminal;
    SearchQuery query;
    // parse_arguments refuses a search without its KEYWORD, so the optional holds a value here, if
    // perhaps an empty one.
    query.keyword = QString::fromStdString(*p.positional).trimmed().toStdString();
    query.type = p.value("--type", "talk") == "qa" ? TopicType::QA : TopicType::TALK;
    query.group_id = group_id_value(p);
    query.all_groups = query.group_id == 0;
    query.only_owner = p.has("--only-owner");
    // 0 stands for no limit. It cannot come from the user, since positive_value refuses it.
    const std::int64_t limit = p.has("--limit") ? positive_value(p, "--limit", 0) : 0;
    const bool as_json = p.has("--json");

    ArchiveAccess access("search", t, context.stop.flag());
    if (std::optional<int> status = enter(access, context)) return *status;

    const std::int64_t count = count_matches(query);
    // The JSON object is written in pieces as the pages arrive: this head, then the topics, then
    // the closing brackets after the loop. The topics are therefore never held in memory all at
    // once.
    if (as_json)
        t.out(fmt::format("{{\"count\": {}, \"topics\": [", count));
    else
        t.say(fmt::format("总帖数: {}", count));
    std::int64_t shown = 0;
    // Uses `shown` to choose between a comma and a plain line break, so it has to be called before
    // the counter is raised. In dump, -1 puts each topic on one line, and `replace` substitutes
    // invalid UTF-8 where the default would throw in the middle of the output.
    const auto show_talk = [&](const Talk& talk) {
        if (as_json) {
            const json item{{"topic_id", talk.topic_id},
                            {"group_id", talk.group_id()},
                            {"group_name", group_name(talk)},
                            {"type", "talk"},
                            {"create_time", cst_text(talk.create_time)},
                            {"author", talk.owner_name()},
                            {"text", format_topic_text(std::string_view(talk.text()))},
                            {"columns", talk.column_names()},
                            {"digested", talk.digested},
                            {"likes_count", talk.likes_count},
                            {"comments_count", talk.comments_count},
                            {"link", talk.topic_link()}};
            t.out((shown > 0 ? ",\n" : "\n") +
                  item.dump(-1, ' ', false, json::error_handler_t::replace));
        } else {
            t.out(fmt::format("{}  {}  {}\n  {}\n  {}\n\n", talk.ctime_cst(), group_name(talk),
                              talk.owner_name(), one_line(talk.text(), 200), talk.topic_link()));
        }
    };
    // The JSON names the type q&a, although the option's value is qa.
    const auto show_qa = [&](const Qa& qa) {
        if (as_json) {
            const json item{{"topic_id", qa.topic_id},
                            {"group_id", qa.group_id()},
                            {"group_name", group_name(qa)},
                            {"type", "q&a"},
                            {"create_time", cst_text(qa.create_time)},
                            {"questioner", qa.questioner_name()},
                            {"question", format_topic_text(std::string_view(qa.question_text()))},
                            {"answerer", qa.answer_owner_name()},
                            {"answer", format_topic_text(std::string_view(qa.answer_text()))},
                            {"answered", qa.answered},
                            {"digested", qa.digested},
                            {"likes_count", qa.likes_count},
                            {"comments_count", qa.comments_count},
                            {"link", qa_link(qa)}};
            t.out((shown > 0 ? ",\n" : "\n") +
                  item.dump(-1, ' ', false, json::error_handler_t::replace));
        } else {
            t.out(fmt::format("{}  {}  {} 问 {}\n  问: {}\n  答: {}\n  {}\n\n", qa.ctime_cst(),
                              group_name(qa), qa.questioner_name(), qa.questionee_name(),
                              one_line(qa.question_text(), 200), one_line(qa.answer_text(), 200),
                              qa_link(qa)));
        }
    };
    // Page by page, as the search page fetches them, newest first.
    for (std::int64_t skip = 0;; skip += kSearchPage) {
        if (context.stop.stopped()) return context.stop.exit_status();
        // A reader that has closed the output ends the search, as there is nobody left to fetch
        // further pages for.
        if (t.output_closed() || (limit > 0 && shown >= limit)) break;
        // With a limit of 250 the pages ask for 100, 100 and 50, and the check above then ends the
        // loop.
        const std::int64_t want = limit > 0 ? std::min(kSearchPage, limit - shown) : kSearchPage;
        const MatchPage page = fetch_matches(query, skip, want);
        for (const Talk& talk : page.talks) {
            show_talk(talk);
            ++shown;
        }
        for (const Qa& qa : page.qas) {
            show_qa(qa);
            ++shown;
        }
        // A page shorter than asked for is the last one. When exactly 100 topics match and no
        // limit is set, the first page is full and an empty second one ends the loop.
        if (static_cast<std::int64_t>(page.talks.size() + page.qas.size()) < want) break;
    }
    // With no topics the closing bracket follows the opening one directly, giving an empty array.
    if (as_json) t.out(shown > 0 ? "\n]}\n" : "]}\n");
    logger()->info("命令行搜索 \"{}\": {} 个帖子", query.keyword, count);
    return 0;
}

namespace {

// Steps of 1024: 1000 gives "1000 B", 1536 gives "1.5 KB". Gigabytes get a second decimal.
std::string bytes_text(std::int64_t bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (b < 1024.0 * 1024) return fmt::format("{:.1f} KB", b / 1024);
    if (b < 1024.0 * 1024 * 1024) return fmt::format("{:.1f} MB", b / 1024 / 1024);
    return fmt::format("{:.2f} GB", b / 1024 / 1024 / 1024);
}

std::string count_text(const FileCount& c) {
    return fmt::format("{} (已存 {}, 缺失 {})", c.referenced, c.on_disk, c.missing());
}

std::string date_text(const std::optional<QDateTime>& dt) {
    return dt ? format_datetime(*dt) : "—";
}

json count_json(const FileCount& c) {
    return {{"referenced", c.referenced}, {"on_disk", c.on_disk}, {"missing", c.missing()}};
}

// A missing time becomes null, so the key is there in every JSON output.
json optional_time(const std::optional<QDateTime>& dt) {
    return dt ? json(cst_text(*dt)) : json(nullptr);
}

// The name of the first saved link with this ID, or the ID itself when no saved link has it. It
// reads the saved links, so it is called once the archive is available.
std::string link_name(std::int64_t group_id) {
    if (group_id == 0) return "全部星球";
    for (const PlanetLink& link : list_planet_links())
        if (link.group_id() == std::to_string(group_id)) return link.name;
    return std::to_string(group_id);
}

}  // namespace

int run_stats_command(CommandContext& context) {
    const ParsedCommand& p = context.parsed;
    Terminal& t = context.terminal;
    const std::int64_t group_id = group_id_value(p);

    ArchiveAccess access("stats", t, context.stop.flag());
    if (std::optional<int> status = enter(access, context)) return *status;

    GroupStats s;
    // `s` is written by the worker and read only after run_beside has joined it. The computation
    // gets no stop flag, so a stop shows its effect only when the statistics are complete, and
    // they are then dropped.
    run_beside([&] { s = compute_group_stats(group_id); }, [&] { t.progress("正在统计..."); });
    t.end_progress();
    if (context.stop.stopped()) return context.stop.exit_status();
    const std::string name = link_name(group_id);

    if (p.has("--json")) {
        json months = json::array();
        for (const MonthBar& m : s.months)
            months.push_back({{"month", m.month}, {"talks", m.talks}, {"questions", m.questions}});
        json members = json::array();
        for (const MemberBar& m : s.members)
            members.push_back({{"user_id", m.user_id},
                               {"name", m.name},
                               {"talks", m.talks},
                               {"answers", m.answers}});
        // The size of the database is null where it is not measured; the text output says in words
        // that the database is external.
        const json out{
            {"group_id", group_id},
            {"group_name", name},
            {"topics", s.topics()},
            {"talks", s.talks},
            {"questions", s.questions},
            {"answered", s.answered},
            {"unanswered", s.unanswered()},
            {"digests", s.digests},
            {"comments", s.comments},
            {"first_topic", optional_time(s.first_topic)},
            {"last_topic", optional_time(s.last_topic)},
            {"last_saved", optional_time(s.last_saved)},
            {"pictures", count_json(s.all_pictures())},
            {"thumbnails", count_json(s.pictures[0])},
            {"large_pictures", count_json(s.pictures[1])},
            {"original_pictures", count_json(s.pictures[2])},
            {"member_pictures", count_json(s.member_pictures)},
            {"attachments", count_json(s.attachments)},
            {"files_bytes", s.files_bytes},
            {"database_bytes", s.database_bytes ? json(*s.database_bytes) : json(nullptr)},
            {"gap_months", s.gap_months()},
            {"months", months},
            {"members", members}};
        t.out(out.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
        return 0;
    }

    std::string text = fmt::format("星球: {}\n", name);
    const auto row = [&text](const std::string& label, const std::string& value) {
        text += label + ": " + value + "\n";
    };
    row("帖子", std::to_string(s.topics()));
    row("话题", std::to_string(s.talks));
    row("问答", std::to_string(s.questions));
    row("已回答", std::to_string(s.answered));
    row("未回答", std::to_string(s.unanswered()));
    row("精华", std::to_string(s.digests));
    row("评论", std::to_string(s.comments));
    row("最早帖子", date_text(s.first_topic));
    row("最新帖子", date_text(s.last_topic));
    row("最近抓取", date_text(s.last_saved));
    row("图片", count_text(s.all_pictures()));
    row("  缩略图", count_text(s.pictures[0]));
    row("  大图", count_text(s.pictures[1]));
    row("  原图", count_text(s.pictures[2]));
    row("成员头像", count_text(s.member_pictures));
    row("附件", count_text(s.attachments));
    row("文件占用", bytes_text(s.files_bytes));
    row("数据库占用", s.database_bytes ? bytes_text(*s.database_bytes) : "外部数据库, 未统计");
    const std::vector<std::string> gaps = s.gap_months();
    // Asked before the gaps: without any month the list of gaps could be empty too, and the next
    // branch would claim that every month has topics.
    if (s.months.empty()) {
        text += "这个星球还没有帖子\n";
    } else if (gaps.empty()) {
        text += "存档期间每个月都有帖子\n";
    } else {
        std::string months;
        for (const std::string& m : gaps) months += (months.empty() ? "" : ", ") + m;
        text += "没有帖子的月份 (可能漏抓): " + months + "\n";
    }
    if (!s.months.empty()) {
        text += "\n每月帖子数:\n";
        for (const MonthBar& m : s.months)
            text += fmt::format("  {}  话题 {}  问答 {}\n", m.month, m.talks, m.questions);
    }
    if (!s.members.empty()) {
        text += "\n最活跃的十位成员:\n";
        for (const MemberBar& m : s.members)
            text += fmt::format("  {} ({})  发表话题 {}  回答问题 {}\n",
                                m.name.empty() ? "(无名)" : m.name, m.user_id, m.talks, m.answers);
    }
    t.out(text);
    return 0;
}

int run_groups_command(CommandContext& context) {
    Terminal& t = context.terminal;
    ArchiveAccess access("groups", t, context.stop.flag());
    if (std::optional<int> status = enter(access, context)) return *status;
    const std::vector<PlanetLink> links = list_planet_links();
    if (context.parsed.has("--json")) {
        json out = json::array();
        // std::stoll throws on empty text, so a link without a group ID is listed with 0.
        for (const PlanetLink& l : links)
            out.push_back({{"group_id", std::stoll(l.group_id().empty() ? "0" : l.group_id())},
                           {"name", l.name},
                           {"link", l.link},
                           {"last_used", cst_text(l.last_used)}});
        t.out(out.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
        return 0;
    }
    // Said as a remark, so the output itself stays empty and the command still succeeds.
    if (links.empty()) t.say("还没有保存的星球链接");
    // One link to a line, its fields separated by tabs: ID, name, link.
    for (const PlanetLink& l : links) t.out(l.group_id() + "\t" + l.name + "\t" + l.link + "\n");
    return 0;
}

namespace {

// What a finished update tells the desktop. A scheduled run stays a while for a click on its
// notice, which opens the window on the newest topics.
void notify_update(CommandContext& context, const UpdateRun& run) {
    if (!config().setting().notifications) return;
    Notice notice;
    if (run.login_expired())
        notice = login_expired_notice();
    else if (run.groups_with_news() > 0)
        notice = update_notice(run.groups_with_news(), run.added(), run.updated());
    else
        return;
    notice.clickable = run.scheduled;
    DesktopNotifier notifier;
    QEventLoop loop;
    uint shown = 0;
    bool answered = false;
    bool clicked = false;
    bool closed = false;
    // Heard from the start: a click may come as soon as the notice is up.
    QObject::connect(&notifier, &DesktopNotifier::clicked, &loop, [&] {
        clicked = true;
        loop.quit();
    });
    QObject::connect(&notifier, &DesktopNotifier::closed, &loop, [&] {
        closed = true;
        loop.quit();
    });
    QObject::connect(&context.stop, &StopSignals::stop_asked, &loop, &QEventLoop::quit);
    notifier.send(notice, [&](uint id) {
        shown = id;
        answered = true;
        loop.quit();
    });
    // The answer may come while send is still running. A quit before exec has no effect, so
    // entering the loop then would wait for an answer that has already been given.
    if (!answered) loop.exec();
    // 0 counts as no notice shown. An update started by hand ends here too, as its notice cannot
    // be clicked.
    if (shown == 0 || !notice.clickable) return;
    // The click or the closing may already have come during the first round; waiting again would
    // then miss it.
    if (!clicked && !closed && !context.stop.stopped()) {
        QTimer::singleShot(kNoticeWait, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!clicked) return;
    const std::string page = run.login_expired() ? "download" : "search";
    InstanceLink link = InstanceLink::connect_to(config().setting_dir());
    // A window that is already open is asked to show the page. Unless it confirms with kShown, the
    // code below opens one itself.
    if (link.connected() && link.send("show-page " + page) &&
        link.read_line(5000) == std::string(instance_line::kShown))
        return;
    if (context.env.open_window) {
        context.env.open_window(page);
        return;
    }
    // Started detached, so that the window goes on after this process ends.
    QProcess::startDetached(QCoreApplication::applicationFilePath(),
                            {QStringLiteral("--page"), QString::fromStdString(page)});
}

// A record that cannot be written is logged and said but not thrown, so it does not change the
// exit status of the update.
void record_scheduled(const UpdateRun& run, Terminal& t) {
    if (!run.scheduled) return;
    try {
        write_update_record(run);
    } catch (const std::exception& e) {
        logger()->error("{}", e.what());
        t.say(e.what());
    }
}

}  // namespace

int run_update_command(CommandContext& context) {
    const ParsedCommand& p = context.parsed;
    Terminal& t = context.terminal;
    UpdateRequest request;
    request.group_id = group_id_value(p);
    // The default is what a fresh UpdateRequest holds, so the number is not repeated here.
    request.max_minutes = positive_value(p, "--max-minutes", request.max_minutes);
    request.scheduled = p.has("--scheduled");

    // Filled in before the archive is asked for, so that a failure on the way already has its
    // start time and the scheduled mark to record.
    UpdateRun run;
    run.scheduled = request.scheduled;
    run.started = QDateTime::currentDateTimeUtc();
    // A run that never reached the groups is recorded too, with why.
    const auto fail = [&](const std::string& why) {
        run.failure = why;
        run.finished = QDateTime::currentDateTimeUtc();
        record_scheduled(run, t);
        t.say(update_run_summary(run));
        return 1;
    };
    ArchiveAccess access("update", t, context.stop.flag());
    ArchiveAccess::Result result;
    try {
        // The minutes allowed for each group also limit the wait for the archive.
        result = access.acquire(request, std::chrono::minutes(request.max_minutes));
    } catch (const std::exception& e) {
        log_exception(*logger(), "更新失败");
        return fail(e.what());
    }
    // After Own or Borrowed the update runs here. The other results end the command in the switch,
    // so the code below it can count on an archive.
    switch (result) {
        case ArchiveAccess::Result::Stopped:
            return context.stop.exit_status();
        case ArchiveAccess::Result::TimedOut:
            return fail("等待了" + std::to_string(request.max_minutes) + "分钟仍无法开始");
        case ArchiveAccess::Result::HandedOver: {
            // The window records and notifies what it ran.
            const int status = access.relay_handed_over_update();
            // A negative status is not the window's: it ends the command with the status of a
            // stop.
            return status < 0 ? context.stop.exit_status() : status;
        }
        case ArchiveAccess::Result::Own:
        case ArchiveAccess::Result::Borrowed:
            break;
    }
    // From here on another update waits for this one.
    access.set_updating(true);
    if (context.env.on_archive_ready) context.env.on_archive_ready();

    std::shared_ptr<Spider> engine;
    // A capture supplied by the environment replaces the real one, and no Spider is made then.
    // Otherwise one Spider serves all groups of the run, kept alive by the shared pointer inside
    // the function.
    GroupCapture capture = context.env.update_capture;
    if (!capture) {
        engine = std::make_shared<Spider>();
        capture = [engine](const PlanetLink& link, const UpdateLimits& limits) {
            return capture_group_for_update(*engine, link, limits);
        };
    }
    // The worker only queues its lines and the main thread writes them, so the terminal is used
    // from one thread. The last tick of run_beside writes what is left before the summary follows.
    SafeQueue<std::string> lines;
    try {
        run_beside(
            [&] {
                // Assigned only when run_update returns. If it throws, `run` still holds the start
                // time and the scheduled mark, and fail adds the reason.
                run = run_update(
                    request, capture, [&lines](const std::string& line) { lines.put(line); },
                    context.stop.flag());
            },
            [&] {
                while (std::optional<std::string> line = lines.get_nowait()) t.out(*line + "\n");
            });
    } catch (const std::exception& e) {
        log_exception(*logger(), "更新失败");
        return fail(e.what());
    }
    access.set_updating(false);
    // The archive goes before the wait for a click: a window may open meanwhile.
    access.release();
    record_scheduled(run, t);
    t.out(update_run_summary(run) + "\n");
    // A run that was cut short has been recorded and summed up by now, but sends no notice. A stop
    // that came after the groups were done leaves the run's own exit code in force.
    if (run.cancelled && context.stop.stopped()) return context.stop.exit_status();
    notify_update(context, run);
    return run.exit_code();
}
