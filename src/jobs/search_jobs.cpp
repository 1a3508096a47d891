/*
 * Turns a SearchQuery into repository calls, choosing the question or the talk search by its type;
 * keyword and group go to both, the owner filter only to the talk calls. A page is read whole into
 * memory, while the export walks its results one topic at a time. The caller supplies the export's
 * count, which serves only the fraction and the texts, and follows the run through the progress
 * queue and the running flag.
 */
#include "jobs/search_jobs.h"

#include <fmt/format.h>

#include "core/config.h"
#include "core/log.h"
#include "export/export.h"
#include "export/writer_common.h"
#include "store/repository.h"

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("search_jobs"); }

}  // namespace

std::int64_t count_matches(const SearchQuery& query) {
    if (query.type == TopicType::QA) return count_qa(query.keyword, query.group_id);
    return count_talk(query.keyword, query.group_id, query.only_owner);
}

MatchPage fetch_matches(const SearchQuery& query, std::int64_t skip, std::int64_t limit) {
    MatchPage page;
    if (query.type == TopicType::QA)
        page.qas = search_qa(query.keyword, skip, limit, query.group_id).to_vector();
    else
        page.talks =
            search_talk(query.keyword, skip, limit, query.group_id, query.only_owner).to_vector();
    return page;
}

void export_matches(const SearchQuery& query, std::int64_t count, const fs::path& folder,
                    SearchExportProgress& progress, std::atomic<bool>& running) {
    // Cleared however the walk ends, after its last message is queued.
    struct Finish {
        std::atomic<bool>& flag;
        ~Finish() { flag.store(false); }
    } finish{running};
    std::int64_t done = 0;
    const auto fraction = [&] {
        // A count of 0 would divide by zero; otherwise 3 topics done of 12 give 0.25.
        return count > 0 ? static_cast<double>(done) / static_cast<double>(count) : 0.0;
    };
    const ExportFormats formats = config().setting().export_formats;
    progress.put({0.0, fmt::format("正在导出{}个帖子，请稍候...", count)});
    try {
        sweep_dead_runs_leftovers(folder.parent_path());
        auto step = [&](auto&& write) {
            // Only the write is guarded here, so a failed topic still reaches ++done below. An
            // exception from results.next() is raised outside this lambda and ends the export in
            // the outer catch.
            try {
                write();
            } catch (...) {
                log_exception(*logger(), "导出帖子失败");
            }
            ++done;
            progress.put({fraction(), fmt::format("导出进度: {}/{}", done, count)});
        };
        if (query.type == TopicType::QA) {
            auto results = search_qa(query.keyword, 0, 0, query.group_id);
            while (auto qa = results.next()) step([&] { export_qa(folder, *qa, formats); });
        } else {
            auto results = search_talk(query.keyword, 0, 0, query.group_id, query.only_owner);
            while (auto talk = results.next()) step([&] { export_talk(folder, *talk, formats); });
        }
        progress.put({1.0, fmt::format("导出完成, 总帖数{}", count)});
    } catch (const std::exception& e) {
        log_exception(*logger(), "批量导出失败");
        progress.put({fraction(), std::string("导出失败: ") + e.what()});
    } catch (...) {
        log_exception(*logger(), "批量导出失败");
        progress.put({fraction(), "导出失败: 未知错误"});
    }
}
