#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/models.h"
#include "core/safe_queue.h"
#include "core/schemas.h"
#include "store/repository.h"

// The export page's work apart from its widgets: month input, time ranges, counts, and the four
// export modes that its worker thread runs.

// A month typed as "YYYY-M" or "YYYY-MM" (surrounding blanks ignored): its first day, or
// nothing when the text is no such month.
std::optional<QDate> parse_month(const QString& text);

// 00:00:00 CST on the day.
QDateTime cst_day_start(const QDate& day);

// The archive's filter for topics created from `first` to `last_second`, both CST clock values
// that are whole seconds and both inclusive. Stored times carry milliseconds, so the whole of
// the last second belongs to the range; the instants are given to the archive in UTC.
ExtraCondition time_filter(const QDateTime& first, const QDateTime& last_second);

// What one export covers; fixed before its worker starts.
struct ExportJob {
    std::filesystem::path batch_dir;
    QDateTime start;            // 00:00:00 CST on the first day of the first month
    QDateTime end;              // 23:59:59 CST on the last day of the last month
    std::int64_t group_id = 0;  // 0: every group
    bool only_owner = false;    // talks only
    TopicType type = TopicType::TALK;
    MergeOptions mode = MergeOptions::NoMerge;
    std::int64_t count = 0;  // topics counted before the export
    ExportFormats formats;   // the documents each unit writes
};

// The number of topics an export of the job covers, with the filters of its mode and type.
std::int64_t count_topics(const ExportJob& job);

// Creates "{now}-批量导出" in the export folder (now in local time) with missing parents and
// returns it. A folder of that name that already exists belongs to an export started in the
// same second: "{now}-批量导出 (2)" and so on are tried instead, so no two exports share one.
std::filesystem::path new_batch_dir(const std::filesystem::path& export_dir);

// A stream of records from one query; nothing at its end. Throws when the query fails.
template <class Record>
using RecordStream = std::function<std::optional<Record>()>;

// Where the workers read topics: the archive, or a test's stand-in. Used from the worker.
class TopicSource {
public:
    virtual ~TopicSource() = default;
    virtual RecordStream<Talk> talks(std::int64_t group_id, bool only_owner,
                                     const ExtraConditions& extra, Sorting sorting) = 0;
    virtual RecordStream<Qa> qas(std::int64_t group_id, const ExtraConditions& extra,
                                 Sorting sorting) = 0;
    virtual std::vector<std::string> columns(std::int64_t group_id) = 0;
};

// The repository's searches, with no keyword, from the first match and without limit.
std::shared_ptr<TopicSource> archive_source();

// The one safe-name function of the file store for a name from the web app.
std::string safe_single_name(std::string_view name);

// Folder and file names for the columns of one batch: each a single safe name, short enough
// for the writers' files and their temporary names, and no two the same, also where the file
// system ignores letter case.
class ColumnNames {
public:
    static constexpr std::size_t kMaxBytes = 200;

    std::string take(const std::string& column);

private:
    std::set<QString> _used;  // case-folded
};

using ProgressMessage = std::pair<double, std::string>;
using ProgressQueue = SafeQueue<ProgressMessage>;

// Runs the job's mode to its end on the calling thread. Each unit (one topic, or one merged
// document set) that fails is logged and counted, and the export goes on; a query that fails
// ends it with "导出失败: {reason}". The last message is queued before `running` is cleared.
void run_export(const ExportJob& job, TopicSource& source, ProgressQueue& queue,
                std::atomic<bool>& running);
