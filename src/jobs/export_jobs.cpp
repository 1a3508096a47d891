#include "jobs/export_jobs.h"

#include <QRegularExpression>
#include <QTime>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "core/utils.h"
#include "export/export.h"
#include "export/writer_common.h"
#include "files/storage.h"

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("export_frame"); }

class ArchiveSource : public TopicSource {
public:
    RecordStream<Talk> talks(std::int64_t group_id, bool only_owner, const ExtraConditions& extra,
                             Sorting sorting) override {
        auto results = std::make_shared<SearchResults<Talk>>(
            search_talk("", 0, 0, group_id, only_owner, extra, sorting));
        return [results] { return results->next(); };
    }
    RecordStream<Qa> qas(std::int64_t group_id, const ExtraConditions& extra,
                         Sorting sorting) override {
        auto results =
            std::make_shared<SearchResults<Qa>>(search_qa("", 0, 0, group_id, extra, sorting));
        return [results] { return results->next(); };
    }
    std::vector<std::string> columns(std::int64_t group_id) override {
        return list_columns(group_id);
    }
};

// The longest prefix of `text` within `max_bytes` that does not split a UTF-8 sequence.
std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// One export in progress: the job, where it reads and reports, and the tally of its units.
class ExportRun {
public:
    ExportRun(const ExportJob& job, TopicSource& source, ProgressQueue& queue)
        : job(job), source(source), _queue(queue) {}

    const ExportJob& job;
    TopicSource& source;

    // One unit of `topics` topics: counted as exported when `write` returns, as failed when it
    // throws, and the export goes on either way.
    template <class F>
    void unit(std::size_t topics, const std::string& what, F&& write) {
        const auto n = static_cast<std::int64_t>(topics);
        try {
            write();
            _exported += n;
        } catch (...) {
            log_exception(*logger(), "导出失败: " + what);
            _failed += n;
        }
    }

    // A unit and its progress message, from any thread: the tally and the message change
    // together, so the messages count up as they do on one thread.
    template <class F>
    void unit_and_report(std::size_t topics, const std::string& what, F&& write) {
        bool ok = true;
        try {
            write();
        } catch (...) {
            log_exception(*logger(), "导出失败: " + what);
            ok = false;
        }
        std::lock_guard lock(_tally_mutex);
        (ok ? _exported : _failed) += static_cast<std::int64_t>(topics);
        report();
    }

    double fraction() const {
        const std::int64_t done = _exported + _failed;
        if (job.count <= 0) return done > 0 ? 1.0 : 0.0;
        return static_cast<double>(done) / static_cast<double>(job.count);
    }
    void report() {
        _queue.put({fraction(), fmt::format("导出进度: {}/{}", _exported + _failed, job.count)});
    }
    void finish() { _queue.put({1.0, fmt::format("导出完成, 总贴数{}个", job.count)}); }
    void abort(const std::string& reason) { _queue.put({fraction(), "导出失败: " + reason}); }

private:
    ProgressQueue& _queue;
    std::mutex _tally_mutex;
    std::int64_t _exported = 0;
    std::int64_t _failed = 0;
};

template <class Record>
std::vector<Record> drain(RecordStream<Record> stream) {
    std::vector<Record> records;
    while (auto r = stream()) records.push_back(std::move(*r));
    return records;
}

// The step's topics in ascending creation time, exported as one merged document set named
// `name`. Only the writing is the unit: a failing query ends the export.
void export_step(ExportRun& run, const QDateTime& first, const QDateTime& last, DocumentKind kind,
                 const std::string& name) {
    const ExportJob& job = run.job;
    const ExtraConditions extra{time_filter(first, last)};
    const DocumentSet set = DocumentSet::merged(kind, job.batch_dir, name, name, name);
    if (job.type == TopicType::QA) {
        const std::vector<Qa> qas = drain(run.source.qas(job.group_id, extra, Sorting::Ascending));
        if (!qas.empty()) {
            run.unit(qas.size(), name, [&] { convergent_export_qas(set, qas, job.formats); });
        }
    } else {
        const std::vector<Talk> talks =
            drain(run.source.talks(job.group_id, job.only_owner, extra, Sorting::Ascending));
        if (!talks.empty()) {
            run.unit(talks.size(), name, [&] { convergent_export_talks(set, talks, job.formats); });
        }
    }
    run.report();
}

void export_by_month_merge(ExportRun& run) {
    QDateTime first = run.job.start;
    QDateTime last = end_of_month(first);
    while (last <= run.job.end) {
        export_step(run, first, last, DocumentKind::Month, format_datetime_4(first.toUTC()));
        first = start_of_next_month(first);
        last = end_of_month(first);
    }
}

void export_by_day_merge(ExportRun& run) {
    QDateTime first = run.job.start;
    QDateTime last = first.addDays(1).addSecs(-1);
    while (last <= run.job.end) {
        export_step(run, first, last, DocumentKind::Day, format_datetime_3(first.toUTC()));
        first = first.addDays(1);
        last = first.addDays(1).addSecs(-1);
    }
}

// Topics of one stream written on two threads. Topics of one title (created in the same second)
// share their folder and files, so they are written one after another in stream order, the
// later one replacing the earlier one's files as on one thread. Only a few topics are read
// ahead. A stream that fails ends the export once the topics already read are written.
template <class Record, class Write>
void export_each(ExportRun& run, RecordStream<Record> stream, Write write) {
    struct Pending {
        Record record;
        std::string title;
    };
    const unsigned writers = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
    constexpr std::size_t kReadAhead = 4;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Pending> pending;
    std::set<std::string> in_flight;
    bool input_done = false;

    const auto writer_loop = [&] {
        std::unique_lock lock(mutex);
        while (true) {
            auto next = pending.end();
            changed.wait(lock, [&] {
                next = std::find_if(pending.begin(), pending.end(),
                                    [&](const Pending& p) { return !in_flight.contains(p.title); });
                return next != pending.end() || (input_done && pending.empty());
            });
            if (next == pending.end()) return;
            Pending item = std::move(*next);
            pending.erase(next);
            in_flight.insert(item.title);
            changed.notify_all();
            lock.unlock();
            run.unit_and_report(1, std::to_string(item.record.topic_id),
                                [&] { write(item.record); });
            lock.lock();
            in_flight.erase(item.title);
            changed.notify_all();
        }
    };

    std::vector<std::thread> threads;
    std::exception_ptr failure;
    try {
        for (unsigned i = 0; i < writers; ++i) threads.emplace_back(writer_loop);
        while (std::optional<Record> record = stream()) {
            std::string title = format_datetime_2(record->create_time);
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return pending.size() < kReadAhead; });
            pending.push_back({std::move(*record), std::move(title)});
            changed.notify_all();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex);
        input_done = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

// One query for the whole range, newest first, taken one topic at a time.
void export_by_no_merge(ExportRun& run) {
    const ExportJob& job = run.job;
    const ExtraConditions extra{time_filter(job.start, job.end)};
    if (job.type == TopicType::QA) {
        export_each<Qa>(run, run.source.qas(job.group_id, extra, Sorting::Descending),
                        [&](const Qa& qa) { export_qa(job.batch_dir, qa, job.formats); });
    } else {
        export_each<Talk>(
            run, run.source.talks(job.group_id, job.only_owner, extra, Sorting::Descending),
            [&](const Talk& talk) { export_talk(job.batch_dir, talk, job.formats); });
    }
}

void export_by_column_merge(ExportRun& run) {
    const ExportJob& job = run.job;
    ColumnNames names;
    for (const std::string& column : run.source.columns(job.group_id)) {
        const ExtraConditions extra{time_filter(job.start, job.end),
                                    ExtraCondition::in_column(column)};
        const std::vector<Talk> talks =
            drain(run.source.talks(job.group_id, job.only_owner, extra, Sorting::Descending));
        if (talks.empty()) continue;
        const std::string name = names.take(column);
        // The names on disk are safe and apart; inside the documents the column keeps its own.
        const DocumentSet set =
            DocumentSet::merged(DocumentKind::Column, job.batch_dir, name, name, column);
        run.unit(talks.size(), column, [&] { convergent_export_talks(set, talks, job.formats); });
        run.report();
    }
}

}  // namespace

std::optional<QDate> parse_month(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{4})-(0?[1-9]|1[0-2])$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch()) return std::nullopt;
    const QDate day(match.captured(1).toInt(), match.captured(2).toInt(), 1);
    // The year 0000 has no calendar date.
    if (!day.isValid()) return std::nullopt;
    return day;
}

QDateTime cst_day_start(const QDate& day) { return QDateTime(day, QTime(0, 0), CST()); }

ExtraCondition time_filter(const QDateTime& first, const QDateTime& last_second) {
    return ExtraCondition::created_between(first.toUTC(), last_second.addMSecs(999).toUTC());
}

std::int64_t count_topics(const ExportJob& job) {
    ExtraConditions extra{time_filter(job.start, job.end)};
    if (job.type == TopicType::QA) return count_qa("", job.group_id, extra);
    if (job.mode == MergeOptions::ByColumn) extra.push_back(ExtraCondition::in_some_column());
    return count_talk("", job.group_id, job.only_owner, extra);
}

fs::path new_batch_dir(const fs::path& export_dir) {
    fs::create_directories(export_dir);
    const std::string base = current_datetime_str_2() + "-批量导出";
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? base : fmt::format("{} ({})", base, n);
        const fs::path dir = export_dir / utf8_to_path(name);
        // Throws when the folder cannot be made; false when it is there already.
        if (fs::create_directory(dir)) return dir;
    }
}

std::shared_ptr<TopicSource> archive_source() { return std::make_shared<ArchiveSource>(); }

std::string safe_single_name(std::string_view name) { return safe_file_name(name); }

std::string ColumnNames::take(const std::string& column) {
    const std::string base = safe_single_name(column);
    for (int n = 1;; ++n) {
        const std::string suffix = n == 1 ? std::string() : fmt::format(" ({})", n);
        // Cutting may leave what the safe-name rules remove at a name's end.
        const std::string name =
            safe_single_name(utf8_prefix(base, kMaxBytes - suffix.size()) + suffix);
        if (_used.insert(QString::fromStdString(name).toCaseFolded()).second) return name;
    }
}

void run_export(const ExportJob& job, TopicSource& source, ProgressQueue& queue,
                std::atomic<bool>& running) {
    ExportRun run(job, source, queue);
    try {
        sweep_dead_runs_leftovers(job.batch_dir.parent_path());
        switch (job.mode) {
            case MergeOptions::ByColumn:
                export_by_column_merge(run);
                break;
            case MergeOptions::ByMonth:
                export_by_month_merge(run);
                break;
            case MergeOptions::ByDay:
                export_by_day_merge(run);
                break;
            case MergeOptions::NoMerge:
                export_by_no_merge(run);
                break;
        }
        run.finish();
    } catch (const std::exception& e) {
        log_exception(*logger(), "导出中断");
        run.abort(e.what());
    } catch (...) {
        log_exception(*logger(), "导出中断");
        run.abort("未知错误");
    }
    running.store(false);
}
