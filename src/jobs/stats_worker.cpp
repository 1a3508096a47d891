/*
 * Counts a group's topics and stored files, then gets back what the file check found missing.
 * count_group_topics fills the topic figures and the group id; count_group_files reads that id,
 * compares referenced pictures, accounts and attachments with what is stored, and leaves the
 * absent ones as lists in the same GroupStats. repair_missing_files works from those lists, so the
 * file count has to run first. It downloads pictures and accounts but only writes attachments into
 * text lists. Check and repair share picture_file and picture_url, so both look in the same
 * places.
 */
#include "jobs/stats_worker.h"

#include <sys/stat.h>

#include <QDate>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "capture/httpclient.h"
#include "capture/spider.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/utils.h"
#include "files/storage.h"

namespace fs = std::filesystem;

namespace {

// "2024-05" as (year, month); nothing for anything else.
std::optional<std::pair<int, int>> parse_month(const std::string& text) {
    // With no day in the format, Qt takes the 1st, so "2024-05" becomes a valid date, while
    // "2024-13" does not. The resulting pair compares by year, then month, which month_bars relies
    // on for its order.
    const QDate date = QDate::fromString(QString::fromStdString(text), QStringLiteral("yyyy-MM"));
    if (!date.isValid()) return std::nullopt;
    return std::pair{date.year(), date.month()};
}

// The size of a regular file, or nothing when there is none.
// One system call: an archive has tens of thousands of pictures to check.
std::optional<std::int64_t> stored_size(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts with the size of its target.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

// Works by best effort: a missing directory gives 0, an error during the walk ends it with the sum
// so far, and a file whose size cannot be read is left out. The error_code overloads keep a file
// that vanishes during the walk from throwing.
std::int64_t directory_bytes(const fs::path& dir) {
    std::int64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            const auto size = it->file_size(size_ec);
            if (!size_ec) total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

}  // namespace

std::vector<std::string> GroupStats::gap_months() const {
    std::vector<std::string> gaps;
    for (const MonthBar& m : months)
        if (m.gap()) gaps.push_back(m.month);
    return gaps;
}

// Adds up the sizes, so one image with addresses for three sizes counts as three referenced files.
FileCount GroupStats::all_pictures() const {
    FileCount all;
    for (const FileCount& c : pictures) {
        all.referenced += c.referenced;
        all.on_disk += c.on_disk;
    }
    return all;
}

// Merges the talk and question cells by month, then walks the calendar from the earliest month to
// the latest so that months without topics get a bar too. Cells for 2023-11 and 2024-02 give four
// bars, those of 2023-12 and 2024-01 with nothing added. Cells whose month does not parse are left
// out.
std::vector<MonthBar> month_bars(const TopicTally& tally) {
    std::map<std::pair<int, int>, MonthBar> by_month;
    auto add = [&](const std::vector<TopicCell>& cells, bool questions) {
        for (const TopicCell& cell : cells) {
            const auto month = parse_month(cell.month);
            if (!month) continue;
            MonthBar& bar = by_month[*month];
            (questions ? bar.questions : bar.talks) += cell.topics;
        }
    };
    add(tally.talks, false);
    add(tally.questions, true);
    std::vector<MonthBar> bars;
    // begin() and rbegin() below must not be dereferenced on an empty map.
    if (by_month.empty()) return bars;
    auto [year, month] = by_month.begin()->first;
    const auto last = by_month.rbegin()->first;
    while (std::pair{year, month} <= last) {
        MonthBar bar;
        if (auto it = by_month.find({year, month}); it != by_month.end()) bar = it->second;
        // Set for found and filled-in bars alike, since the cells added above never wrote a month
        // into theirs.
        bar.month = QStringLiteral("%1-%2")
                        .arg(year, 4, 10, QLatin1Char('0'))
                        .arg(month, 2, 10, QLatin1Char('0'))
                        .toStdString();
        bars.push_back(std::move(bar));
        // December rolls over to January of the next year; without this the walk would go on to
        // month 13.
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    return bars;
}

// Joins the author and answerer cells by member id, so someone who both posts and answers gets one
// bar. Asking a question adds nothing here.
std::vector<MemberBar> top_members(const TopicTally& tally, std::size_t count) {
    std::map<std::int64_t, MemberBar> members;
    auto add = [&](const TopicCell& cell, std::int64_t MemberBar::*field) {
        // Id 0 stands for no particular member; kept, such cells would merge into one bar.
        if (cell.member_id == 0) return;
        MemberBar& m = members[cell.member_id];
        m.user_id = cell.member_id;
        // A member can have many cells: the first name that is not empty stays, even if later
        // cells carry another.
        if (m.name.empty()) m.name = cell.member_name;
        m.*field += cell.topics;
    };
    for (const TopicCell& cell : tally.authors) add(cell, &MemberBar::talks);
    for (const TopicCell& cell : tally.answerers)
        if (cell.answered) add(cell, &MemberBar::answers);
    std::vector<MemberBar> ranked;
    for (auto& [id, m] : members) ranked.push_back(std::move(m));
    std::sort(ranked.begin(), ranked.end(), [](const MemberBar& a, const MemberBar& b) {
        // Equal totals are ordered by id, which makes the ranking, and who falls past the cut, the
        // same on each run.
        if (a.total() != b.total()) return a.total() > b.total();
        return a.user_id < b.user_id;
    });
    if (ranked.size() > count) ranked.resize(count);
    return ranked;
}

fs::path picture_file(const Image& image, PictureSize size) {
    switch (size) {
        case PictureSize::Thumbnail:
            return image.thumbnail_file();
        case PictureSize::Large:
            return image.large_file();
        case PictureSize::Original:
            break;
    }
    return image.original_file();
}

const std::string& picture_url(const Image& image, PictureSize size) {
    switch (size) {
        case PictureSize::Thumbnail:
            return image.thumbnail_url;
        case PictureSize::Large:
            return image.large_url;
        case PictureSize::Original:
            break;
    }
    return image.original_url;
}

// The path depends on the group and the name alone, so two attachments of one name in one group
// share a file. count_group_files relies on this to count them once.
fs::path attachment_file(const AttachmentRef& file) {
    return config().download_dir() / std::to_string(file.group_id) /
           utf8_to_path(browser_download_name(file.name));
}

// Fills the figures that come from the tally, plus the database size; the picture, member and
// attachment fields are left to count_group_files. Each cell stands for several topics with the
// same flags, so a digested or answered cell adds its whole topic count.
GroupStats count_group_topics(std::int64_t group_id) {
    GroupStats stats;
    stats.group_id = group_id;

    const TopicTally tally = tally_topics(group_id);
    stats.months = month_bars(tally);
    stats.members = top_members(tally);
    for (const TopicCell& c : tally.talks) {
        stats.talks += c.topics;
        stats.comments += c.comments;
        if (c.digested) stats.digests += c.topics;
    }
    for (const TopicCell& c : tally.questions) {
        stats.questions += c.topics;
        stats.comments += c.comments;
        if (c.digested) stats.digests += c.topics;
        if (c.answered) stats.answered += c.topics;
    }
    stats.first_topic = tally.first_topic;
    stats.last_topic = tally.last_topic;
    stats.last_saved = tally.last_saved;

    // The database's files are shared by every group: each gets its share by topic count.
    if (!config().external_archive()) {
        const std::int64_t all_bytes = directory_bytes(config().db_dir());
        const std::int64_t all_topics = count_talk("") + count_qa("");
        // Group 0 takes all the bytes, and an archive without topics gives 0 instead of a division
        // by zero. Otherwise, 250 topics of 1000 in 8,000,000 bytes give 2,000,000. The product is
        // formed in double, where bytes times topics cannot overflow an integer.
        if (group_id == 0 || all_topics == 0)
            stats.database_bytes = group_id == 0 ? all_bytes : 0;
        else
            stats.database_bytes = static_cast<std::int64_t>(static_cast<double>(all_bytes) *
                                                             static_cast<double>(stats.topics()) /
                                                             static_cast<double>(all_topics));
    }
    return stats;
}

void count_group_files(GroupStats& stats) {
    const std::int64_t group_id = stats.group_id;
    // Whatever an earlier count left is cleared first, so the same GroupStats can be counted again
    // without doubling; the topic figures stay.
    for (FileCount& count : stats.pictures) count = {};
    stats.member_pictures = {};
    stats.attachments = {};
    stats.files_bytes = 0;
    stats.missing_pictures.clear();
    stats.missing_members.clear();
    stats.missing_attachments.clear();

    // Pictures: each size the web app gave an address for; an image whose type could lead out
    // of its folder is never stored, so it is not counted either. The disk is asked on a
    // second thread while this one asks the database for the rest.
    struct PictureCheck {
        std::array<FileCount, 3> counts;
        std::int64_t bytes = 0;
        std::vector<Image> missing;
    };
    // The capture's initializer runs on the calling thread, so the image query is over before the
    // second thread starts, and that thread touches only its own data and the disk. If a query
    // below throws, the future's destructor still waits for the thread.
    auto pictures = std::async(std::launch::async, [images = list_topic_images(group_id)] {
        PictureCheck check;
        for (const Image& image : images) {
            if (!image.usable()) continue;
            bool missing = false;
            for (PictureSize size : kPictureSizes) {
                if (picture_url(image, size).empty()) continue;
                // The enumerator serves as the index, so the PictureSize values must stay within 0
                // to 2.
                FileCount& count = check.counts[static_cast<std::size_t>(size)];
                ++count.referenced;
                if (const auto bytes = stored_size(picture_file(image, size))) {
                    ++count.on_disk;
                    check.bytes += *bytes;
                } else {
                    missing = true;
                }
            }
            // An image is listed once however many sizes are absent: with three addresses and one
            // file on disk, referenced grows by 3, on_disk by 1 and the list by one image.
            if (missing) check.missing.push_back(image);
        }
        return check;
    });

    // Member pictures live inside the account records.
    const std::vector<std::int64_t> ids = list_account_ids();
    const std::unordered_set<std::int64_t> stored(ids.begin(), ids.end());
    for (QuestionMember& m : list_question_members(group_id)) {
        ++stats.member_pictures.referenced;
        if (stored.count(m.member.at("user_id").get<std::int64_t>()))
            ++stats.member_pictures.on_disk;
        else
            stats.missing_members.push_back(std::move(m));
    }

    std::set<fs::path> seen_files;
    for (AttachmentRef& file : list_topic_files(group_id)) {
        const fs::path path = attachment_file(file);
        // Skipped before anything is counted, so the missing list holds the first posting of a
        // file and no later one.
        if (!seen_files.insert(path).second) continue;  // one file however often it is posted
        ++stats.attachments.referenced;
        if (const auto bytes = stored_size(path)) {
            ++stats.attachments.on_disk;
            stats.files_bytes += *bytes;
        } else {
            stats.missing_attachments.push_back(std::move(file));
        }
    }

    // Waits for the disk check and rethrows an exception raised in it. The byte total is added
    // only here, so the two threads never write to stats at once.
    PictureCheck check = pictures.get();
    stats.pictures = check.counts;
    stats.files_bytes += check.bytes;
    stats.missing_pictures = std::move(check.missing);
    // Set last: an exception on the way leaves the flag as it was.
    stats.files_counted = true;
}

GroupStats compute_group_stats(std::int64_t group_id) {
    GroupStats stats = count_group_topics(group_id);
    count_group_files(stats);
    return stats;
}

// ---- getting missing files back ----

namespace {

const char* size_name(PictureSize size) {
    switch (size) {
        case PictureSize::Thumbnail:
            return "缩略图";
        case PictureSize::Large:
            return "大图";
        case PictureSize::Original:
            break;
    }
    return "原图";
}

// A member object made into an account by the capture engine's rules: user_id, name,
// avatar_url and location required; alias and description optional.
Account account_from_member(const nlohmann::json& m, const std::string& avatar, bool owner) {
    // Absent and null are treated alike: an error for a required key, an empty string for an
    // optional one. A value of another type is an error even where the key is optional.
    auto text = [&](const char* key, bool required) {
        auto it = m.find(key);
        if (it == m.end() || it->is_null()) {
            if (required) throw std::invalid_argument(std::string("用户信息缺少字段 ") + key);
            return std::string();
        }
        if (!it->is_string())
            throw std::invalid_argument(std::string("用户信息字段类型错误 ") + key);
        return it->get<std::string>();
    };
    Account account;
    account.user_id = m.at("user_id").get<std::int64_t>();
    account.name = text("name", true);
    account.alias = text("alias", false);
    account.avatar.assign(avatar.begin(), avatar.end());
    account.avatar_url = text("avatar_url", true);
    account.location = text("location", true);
    account.description = text("description", false);
    account.owner = owner;
    return account;
}

}  // namespace

fs::path attachment_list_file(std::int64_t group_id) {
    return config().download_dir() / std::to_string(group_id) / utf8_to_path("缺失附件清单.txt");
}

// Takes the lists as the count left them and does not change stats, so a new count is needed to
// see the result. A picture or member that fails goes into the summary's failures and the work
// continues.
RepairSummary repair_missing_files(
    const GroupStats& stats, const std::function<void(double, const std::string&)>& progress) {
    RepairSummary summary;
    const BaseStorage storage;
    // The added 1 is the attachment step at the end, which also keeps the divisor above zero. With
    // 3 images and 2 members the total is 6, and the last step reaches 1.0.
    const double total =
        static_cast<double>(stats.missing_pictures.size() + stats.missing_members.size()) + 1.0;
    double done = 0;
    auto step = [&](const std::string& text) {
        ++done;
        if (progress) progress(done / total, text);
    };

    for (const Image& image : stats.missing_pictures) {
        for (PictureSize size : kPictureSizes) {
            const std::string& url = picture_url(image, size);
            const fs::path file = picture_file(image, size);
            // An image is listed when at least one size is missing, so sizes already on disk are
            // passed over, as are files stored since the count.
            if (url.empty() || storage.file_exists(file)) continue;
            // Guarded per size: if the large picture fails, the original is still tried.
            try {
                storage.save_file(http_get(url), file);
                ++summary.pictures_fetched;
            } catch (const std::exception& e) {
                summary.failures.push_back(
                    {fmt::format("图片 {} ({})", image.image_id, size_name(size)), e.what()});
            }
        }
        step(fmt::format("图片 {}", image.image_id));
    }

    for (const QuestionMember& m : stats.missing_members) {
        const std::string name = m.member.value("name", std::string());
        // Read outside the try because the failure text below needs it; count_group_files read the
        // same key in the same way before listing the member.
        const std::int64_t user_id = m.member.at("user_id").get<std::int64_t>();
        try {
            // Stored meanwhile by a capture: nothing to do.
            if (!account_exist(user_id)) {
                // The avatar is fetched before the account is built and saved, so a failed
                // download or a bad field stores nothing and the member can be tried again.
                const std::string avatar = http_get(m.member.at("avatar_url").get<std::string>());
                save_account(account_from_member(m.member, avatar, m.asked));
                ++summary.members_fetched;
            }
        } catch (const std::exception& e) {
            summary.failures.push_back({fmt::format("成员头像 {} ({})", name, user_id), e.what()});
        }
        step(fmt::format("成员头像 {}", name));
    }

    // Attachments need the browser: the user gets a list, one per group folder.
    std::map<std::int64_t, std::vector<const AttachmentRef*>> by_group;
    // The pointers refer into stats, which is const here and outlives the map.
    for (const AttachmentRef& file : stats.missing_attachments)
        by_group[file.group_id].push_back(&file);
    for (const auto& [group, files] : by_group) {
        std::string text = fmt::format(
            "以下 {} 个附件不在下载目录中, 请在浏览器中打开星球后下载:\n", files.size());
        for (const AttachmentRef* file : files) {
            // A missing time leaves its column empty but keeps both tabs, so each line has three
            // columns.
            const std::string when = file->create_time ? format_datetime(*file->create_time) : "";
            text += fmt::format("{}\t{}\t{}/{}\n", file->name, when, config().topic_url(),
                                file->topic_id);
        }
        const fs::path list = attachment_list_file(group);
        storage.save_file(text, list);
        summary.attachment_lists.push_back(list);
        summary.attachments_listed += static_cast<std::int64_t>(files.size());
    }
    // Reported even when no attachment is missing, so that the progress ends at 1.0.
    step("附件清单");
    return summary;
}
