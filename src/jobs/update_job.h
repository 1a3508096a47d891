#pragma once

#include <QDateTime>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models.h"

class Spider;

// The update of saved groups without the window: each group captured until it has caught up
// with the archive, one line each, and the record of the last automatic run that the settings
// page shows. Runs on one thread and touches no widget.

struct UpdateRequest {
    std::int64_t group_id = 0;  // 0: every saved group link, in the link bar's order
    int max_minutes = 60;       // the time limit of each group
    bool scheduled = false;     // the daily automatic run: recorded for the settings page

    bool operator==(const UpdateRequest&) const = default;
};
// As handed from a command to the running window: "<group id> <max minutes> <0|1>". The text
// is short: a request line stays within what the window reads at once.
std::string update_request_text(const UpdateRequest& request);
// Throws std::invalid_argument.
UpdateRequest update_request_from_text(const std::string& text);

// What one group's update brought.
struct GroupUpdate {
    std::int64_t group_id = 0;
    std::string name;  // the saved link's name
    std::int64_t added = 0;
    std::int64_t updated = 0;
    double seconds = 0;
    bool login_expired = false;
    std::string failure;  // why it failed; empty when it was updated

    bool ok() const { return failure.empty() && !login_expired; }
    bool operator==(const GroupUpdate&) const = default;
};

struct UpdateRun {
    QDateTime started;  // UTC
    QDateTime finished;
    bool scheduled = false;
    std::vector<GroupUpdate> groups;
    std::string failure;  // the run's own failure (no saved group, the archive unreachable)
    bool cancelled = false;

    bool login_expired() const;
    std::int64_t added() const;
    std::int64_t updated() const;
    // Groups that brought a new or changed topic.
    int groups_with_news() const;
    // 0 when every group was updated, 2 when the login has expired, 1 for any other failure.
    int exit_code() const;
};

// How long one group may take, and the flag that ends the run early.
struct UpdateLimits {
    std::chrono::minutes per_group{60};
    const std::atomic<bool>* cancel = nullptr;
};

// One group's capture, as the update runs it; a failure may also be thrown.
using GroupCapture = std::function<GroupUpdate(const PlanetLink&, const UpdateLimits&)>;

// Captures the group with the user's kept login in `engine`, without the window, until it has
// caught up with the archive or the time limit is reached, and says what it brought. The
// capture of an unattended session lives here.
GroupUpdate capture_group_for_update(Spider& engine, const PlanetLink& link,
                                     const UpdateLimits& limits);

// Updates the groups the request names, one after another, on the calling thread. Each
// group's line goes to `say` as soon as the group is done (the run's own failure is only in
// the result); an expired login ends the run (no other group could be read either), and so
// does `cancel`.
UpdateRun run_update(const UpdateRequest& request, const GroupCapture& capture,
                     const std::function<void(const std::string&)>& say,
                     const std::atomic<bool>& cancel);

// "星球名: 新增N条, 更新M条, 用时…", or the group's failure.
std::string group_update_line(const GroupUpdate& group);
// "用时12秒", "用时3分05秒", "用时1小时02分".
std::string duration_text(double seconds);
// What the run brought, for the settings page and the last line of a command:
// "3个星球新增25条, 更新4条", or why it failed.
std::string update_run_summary(const UpdateRun& run);

// The record of the last automatic run, beside the settings file.
std::filesystem::path update_record_file();
nlohmann::json update_run_json(const UpdateRun& run);
// Throws std::invalid_argument for a record it cannot read.
UpdateRun update_run_from_json(const nlohmann::json& object);
// Replaces the record whole. Throws std::runtime_error (Chinese text).
void write_update_record(const UpdateRun& run);
// The last automatic run; nothing when there is none or its record cannot be read.
std::optional<UpdateRun> read_update_record();
