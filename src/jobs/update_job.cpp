/*
 * Runs the updates of saved groups in sequence through a capture function handed in by the caller,
 * and collects their outcomes in one UpdateRun. Totals, exit code and summary are computed from
 * that run's groups on demand, so they hold no state that could drift from it. The same run goes
 * to JSON and back for the record file; run_update itself does not write it, so its caller has to
 * pass the finished run to write_update_record. Request text has its own pair of functions, whose
 * field order must stay the same.
 */
#include "jobs/update_job.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/secret_file.h"
#include "core/utils.h"
#include "store/repository.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("update"); }

// Qt::ISODate writes whole seconds, so a run read back from its record may differ from the
// original by a fraction of a second. An invalid instant is written as an empty string.
std::string time_text(const QDateTime& instant) {
    return instant.isValid() ? instant.toTimeZone(CST()).toString(Qt::ISODate).toStdString()
                             : std::string();
}

// An absent key, a non-string value and unparsable text all give an invalid QDateTime, leaving the
// caller to decide whether the time is required.
QDateTime time_from(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return parse_iso_datetime(it->get<std::string>()).value_or(QDateTime());
}

// Only an absent key yields the fallback; a present value of the wrong type, null included,
// throws. The JSON library's exception is turned into std::invalid_argument so that
// update_run_from_json reports bad fields the same way as its own checks.
template <class T>
T value_or(const json& object, const char* key, T fallback) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        throw std::invalid_argument(std::string("记录中的 \"") + key + "\" 类型错误");
    }
}

// An id that is not a number, or is out of range, becomes 0. Such a link can never match a request
// for one group, because run_update filters by id only when the requested id is not 0.
std::int64_t group_id_of(const PlanetLink& link) {
    try {
        return std::stoll(link.group_id());
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

std::string update_request_text(const UpdateRequest& request) {
    return fmt::format("{} {} {}", request.group_id, request.max_minutes,
                       request.scheduled ? 1 : 0);
}

UpdateRequest update_request_from_text(const std::string& text) {
    std::istringstream in(text);
    UpdateRequest request;
    int scheduled = 0;
    std::string rest;
    // Each number must parse and nothing may follow the third: "5 60 1" passes, "5 60 1 x" and "5
    // 0 1" throw. The flag is read as an int so that a value such as 2 is rejected here.
    if (!(in >> request.group_id >> request.max_minutes >> scheduled) || (in >> rest) ||
        request.group_id < 0 || request.max_minutes < 1 || (scheduled != 0 && scheduled != 1))
        throw std::invalid_argument("更新请求无效: " + text);
    request.scheduled = scheduled == 1;
    return request;
}

bool UpdateRun::login_expired() const {
    for (const GroupUpdate& g : groups)
        if (g.login_expired) return true;
    return false;
}

std::int64_t UpdateRun::added() const {
    std::int64_t n = 0;
    for (const GroupUpdate& g : groups) n += g.added;
    return n;
}

std::int64_t UpdateRun::updated() const {
    std::int64_t n = 0;
    for (const GroupUpdate& g : groups) n += g.updated;
    return n;
}

int UpdateRun::groups_with_news() const {
    int n = 0;
    for (const GroupUpdate& g : groups)
        if (g.added > 0 || g.updated > 0) ++n;
    return n;
}

// Login expiry is tested first because such a group also fails ok() and would otherwise give 1. A
// run without groups, or one cancelled after only successes, still gives 1.
int UpdateRun::exit_code() const {
    if (login_expired()) return 2;
    if (!failure.empty() || cancelled || groups.empty()) return 1;
    for (const GroupUpdate& g : groups)
        if (!g.ok()) return 1;
    return 0;
}

// Rounding comes before the split into units, so 59.6 becomes 60 and reads "用时1分00秒", never 60
// seconds. From an hour on the seconds are dropped: 3725 gives 1 hour and 125 / 60 = 2 minutes.
// Negative input counts as 0.
std::string duration_text(double seconds) {
    const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    if (total < 60) return fmt::format("用时{}秒", total);
    if (total < 3600) return fmt::format("用时{}分{:02}秒", total / 60, total % 60);
    return fmt::format("用时{}小时{:02}分", total / 3600, total % 3600 / 60);
}

std::string group_update_line(const GroupUpdate& group) {
    if (group.login_expired) return group.name + ": 登录已失效, 请打开墨舟登录一次";
    if (!group.failure.empty()) return group.name + ": 更新失败: " + group.failure;
    return fmt::format("{}: 新增{}条, 更新{}条, {}", group.name, group.added, group.updated,
                       duration_text(group.seconds));
}

// The leading number counts groups with changes, not groups visited: three groups of which one
// brought 5 new topics read "1个星球新增5条, 更新0条".
std::string update_run_summary(const UpdateRun& run) {
    if (run.login_expired()) return "登录已失效, 请打开墨舟登录一次";
    if (!run.failure.empty()) return "更新失败: " + run.failure;
    std::string text = fmt::format("{}个星球新增{}条, 更新{}条", run.groups_with_news(),
                                   run.added(), run.updated());
    int failed = 0;
    for (const GroupUpdate& g : run.groups)
        if (!g.ok()) ++failed;
    if (failed > 0) text += fmt::format(", {}个星球更新失败", failed);
    if (run.cancelled) text += ", 更新被中断";
    return text;
}

UpdateRun run_update(const UpdateRequest& request, const GroupCapture& capture,
                     const std::function<void(const std::string&)>& say,
                     const std::atomic<bool>& cancel) {
    UpdateRun run;
    run.scheduled = request.scheduled;
    run.started = QDateTime::currentDateTimeUtc();
    // Every return goes through here, so early failures also get an end time and a log line.
    const auto finish = [&run] {
        run.finished = QDateTime::currentDateTimeUtc();
        logger()->info("更新结束: {}", update_run_summary(run));
        return run;
    };

    std::vector<PlanetLink> links;
    try {
        links = list_planet_links();
    } catch (const std::exception& e) {
        log_exception(*logger(), "读取星球链接失败");
        run.failure = std::string("无法读取保存的星球链接: ") + e.what();
        return finish();
    }
    if (request.group_id != 0) {
        std::erase_if(links,
                      [&](const PlanetLink& l) { return group_id_of(l) != request.group_id; });
        if (links.empty())
            run.failure = fmt::format("没有保存 ID 为 {} 的星球链接", request.group_id);
    } else if (links.empty()) {
        run.failure = "还没有保存的星球链接, 请先在墨舟的下载页面新增星球";
    }
    if (!run.failure.empty()) {
        logger()->warn("{}", run.failure);
        return finish();
    }

    // Holds a pointer to the caller's flag, letting a capture notice cancellation in the middle of
    // a group.
    const UpdateLimits limits{std::chrono::minutes(request.max_minutes), &cancel};
    logger()->info("开始更新{}个星球{}", links.size(), request.scheduled ? " (每天自动更新)" : "");
    for (const PlanetLink& link : links) {
        // Groups not yet started when the flag is raised get no entry in run.groups.
        if (cancel.load()) {
            run.cancelled = true;
            break;
        }
        const auto began = std::chrono::steady_clock::now();
        GroupUpdate group;
        // A throwing capture leaves `group` at its defaults, so its counts stay 0 and the loop
        // goes on to the next link.
        try {
            group = capture(link, limits);
        } catch (const std::exception& e) {
            log_exception(*logger(), "更新星球 " + link.name + " 失败");
            group.failure = e.what();
        } catch (...) {
            log_exception(*logger(), "更新星球 " + link.name + " 失败");
            group.failure = "未知错误";
        }
        // Set after the capture, so the link's id and name replace whatever it returned and also
        // label a group whose capture threw.
        group.group_id = group_id_of(link);
        group.name = link.name;
        // A positive duration reported by the capture is kept; otherwise the time measured here is
        // used.
        if (group.seconds <= 0)
            group.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const std::string line = group_update_line(group);
        if (group.ok())
            logger()->info("{}", line);
        else
            logger()->warn("{}", line);
        say(line);
        run.groups.push_back(std::move(group));
        // `group` has been moved from, so the flag is read from the stored element.
        if (run.groups.back().login_expired) break;
    }
    // Catches a flag raised during the last group, which the check at the loop's top never sees.
    // An expired login takes precedence as the reason for the end.
    if (cancel.load() && !run.login_expired()) run.cancelled = true;
    return finish();
}

fs::path update_record_file() { return config().setting_dir() / "last_update.json"; }

// exit_code, added, updated and summary are derived values: update_run_from_json ignores them and
// the run computes them again from its groups.
json update_run_json(const UpdateRun& run) {
    json groups = json::array();
    for (const GroupUpdate& g : run.groups) {
        groups.push_back({{"group_id", g.group_id},
                          {"name", g.name},
                          {"added", g.added},
                          {"updated", g.updated},
                          {"seconds", g.seconds},
                          {"login_expired", g.login_expired},
                          {"failure", g.failure}});
    }
    return {{"started", time_text(run.started)},
            {"finished", time_text(run.finished)},
            {"scheduled", run.scheduled},
            {"exit_code", run.exit_code()},
            {"added", run.added()},
            {"updated", run.updated()},
            {"summary", update_run_summary(run)},
            {"failure", run.failure},
            {"cancelled", run.cancelled},
            {"groups", groups}};
}

UpdateRun update_run_from_json(const json& object) {
    if (!object.is_object()) throw std::invalid_argument("记录不是 JSON 对象");
    UpdateRun run;
    run.started = time_from(object, "started");
    run.finished = time_from(object, "finished");
    // The start time is the one required field; a missing "finished" just stays invalid, and
    // absent groups leave the list empty.
    if (!run.started.isValid()) throw std::invalid_argument("记录中没有开始时间");
    run.scheduled = value_or<bool>(object, "scheduled", false);
    run.failure = value_or<std::string>(object, "failure", "");
    run.cancelled = value_or<bool>(object, "cancelled", false);
    const auto groups = object.find("groups");
    if (groups != object.end()) {
        if (!groups->is_array()) throw std::invalid_argument("记录中的 \"groups\" 类型错误");
        for (const json& g : *groups) {
            if (!g.is_object()) throw std::invalid_argument("记录中的星球不是 JSON 对象");
            GroupUpdate group;
            group.group_id = value_or<std::int64_t>(g, "group_id", 0);
            group.name = value_or<std::string>(g, "name", "");
            group.added = value_or<std::int64_t>(g, "added", 0);
            group.updated = value_or<std::int64_t>(g, "updated", 0);
            group.seconds = value_or<double>(g, "seconds", 0);
            group.login_expired = value_or<bool>(g, "login_expired", false);
            group.failure = value_or<std::string>(g, "failure", "");
            run.groups.push_back(std::move(group));
        }
    }
    return run;
}

void write_update_record(const UpdateRun& run) {
    const fs::path file = update_record_file();
    try {
        fs::create_directories(file.parent_path());
        write_secret_file(file, update_run_json(run).dump(2, ' ', false) + "\n");
    } catch (const std::system_error& e) {
        throw std::runtime_error("无法写入更新记录 " + path_to_utf8(file) + ": " +
                                 system_error_text(e.code()));
    }
}

// A file that cannot be opened gives nothing silently, as before the first recorded run; malformed
// JSON or a bad field also gives nothing, but logs a warning.
std::optional<UpdateRun> read_update_record() {
    const fs::path file = update_record_file();
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    try {
        return update_run_from_json(json::parse(text.str()));
    } catch (const std::exception& e) {
        logger()->warn("更新记录 {} 无法读取: {}", path_to_utf8(file), e.what());
        return std::nullopt;
    }
}
