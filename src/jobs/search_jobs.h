#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"
#include "core/safe_queue.h"
#include "core/schemas.h"

// The search page's work apart from its widgets: what a search asks, its count, one page of
// matches, and the batch export of every match. Each runs on a worker the page starts.

struct SearchQuery {
    std::string keyword;  // trimmed; empty means no text condition
    TopicType type = TopicType::TALK;
    std::int64_t group_id = 0;  // 0: every group
    bool all_groups = false;    // "全部星球" chosen: each card names its group
    bool only_owner = false;    // talks only
};

std::int64_t count_matches(const SearchQuery& query);

// The matches from `skip` on, newest first, `limit` of them; of the query's type only.
struct MatchPage {
    std::vector<Talk> talks;
    std::vector<Qa> qas;
};
MatchPage fetch_matches(const SearchQuery& query, std::int64_t skip, std::int64_t limit);

// (fraction done, text) for the progress window.
using SearchExportProgress = SafeQueue<std::pair<double, std::string>>;

// Writes every match, one document set each, into `folder`, in the formats the settings
// choose, reporting "导出进度: {done}/{count}" after each topic. A topic that fails is logged
// and counted, and the export goes on; a failing query ends it with "导出失败: {reason}".
// The last message is "导出完成, 总帖数{count}" on success. `running` is cleared however the
// export ends, after its last message is queued.
void export_matches(const SearchQuery& query, std::int64_t count,
                    const std::filesystem::path& folder, SearchExportProgress& progress,
                    std::atomic<bool>& running);
