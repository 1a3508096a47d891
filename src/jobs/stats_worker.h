#pragma once

#include <QDateTime>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/schemas.h"
#include "store/repository.h"

// The statistics page's numbers: what the archive holds for one group (0: every group) and
// what of it is missing on disk. Computed on a worker thread; nothing here touches a widget.

// One bar of the month chart.
struct MonthBar {
    std::string month;  // "2024-05", CST
    std::int64_t talks = 0;
    std::int64_t questions = 0;
    // A month inside the archived span without any topic: likely a gap in the capture.
    bool gap() const { return talks == 0 && questions == 0; }
};

// One member of the activity ranking.
struct MemberBar {
    std::int64_t user_id = 0;
    std::string name;  // as the topics store it
    std::int64_t talks = 0;
    std::int64_t answers = 0;
    std::int64_t total() const { return talks + answers; }
};

// Referenced by the archive, and of those present on disk.
struct FileCount {
    std::int64_t referenced = 0;
    std::int64_t on_disk = 0;
    std::int64_t missing() const { return referenced - on_disk; }
};

enum class PictureSize { Thumbnail, Large, Original };
inline constexpr std::array<PictureSize, 3> kPictureSizes{
    PictureSize::Thumbnail, PictureSize::Large, PictureSize::Original};

struct GroupStats {
    std::int64_t group_id = 0;
    std::vector<MonthBar> months;    // every month from the first topic's to the last's
    std::vector<MemberBar> members;  // the ten most active, most active first

    std::int64_t talks = 0;
    std::int64_t questions = 0;
    std::int64_t answered = 0;
    std::int64_t digests = 0;
    std::int64_t comments = 0;  // the topics' comment counts, summed
    std::int64_t topics() const { return talks + questions; }
    std::int64_t unanswered() const { return questions - answered; }

    std::array<FileCount, 3> pictures;  // by PictureSize
    FileCount member_pictures;          // avatars of the members the questions name
    FileCount attachments;
    std::int64_t files_bytes = 0;                // the referenced files present on disk
    std::optional<std::int64_t> database_bytes;  // the group's share of the database files
    std::optional<QDateTime> first_topic;        // UTC
    std::optional<QDateTime> last_topic;
    std::optional<QDateTime> last_saved;
    bool files_counted = false;  // the file counts above are filled in

    // What the disk lacks, for the re-fetch.
    std::vector<Image> missing_pictures;  // each with at least one size missing
    std::vector<QuestionMember> missing_members;
    std::vector<AttachmentRef> missing_attachments;

    std::vector<std::string> gap_months() const;
    FileCount all_pictures() const;
};

// The month bars from the server's cells: every month between the first and the last one
// that has a topic, months without one included.
std::vector<MonthBar> month_bars(const TopicTally& tally);
// The ten members with most talks written and questions answered together (ties by user id).
std::vector<MemberBar> top_members(const TopicTally& tally, std::size_t count = 10);

// The picture file of one size, and its address ("" when the image has none).
std::filesystem::path picture_file(const Image& image, PictureSize size);
const std::string& picture_url(const Image& image, PictureSize size);
// Where the browser saves an attachment of the group.
std::filesystem::path attachment_file(const AttachmentRef& file);

// The topics' numbers: months, members, the figures of the topics and the database's share;
// the files are left uncounted. Throws on a database failure.
GroupStats count_group_topics(std::int64_t group_id);
// The files of stats.group_id: pictures, member pictures and attachments referenced and on
// disk, what is missing, and their bytes. Throws on a database failure.
void count_group_files(GroupStats& stats);
// Both of the above.
GroupStats compute_group_stats(std::int64_t group_id);

// One file that could not be fetched again.
struct RepairFailure {
    std::string what;    // "图片 9002 (大图)", "成员头像 嘉宾"
    std::string reason;  // the failure's own text
};
struct RepairSummary {
    std::int64_t pictures_fetched = 0;  // picture files
    std::int64_t members_fetched = 0;   // accounts stored with their avatar
    std::vector<RepairFailure> failures;
    std::int64_t attachments_listed = 0;
    std::vector<std::filesystem::path> attachment_lists;  // one text file per group
};

// Where the missing attachments of a group are listed for the user.
std::filesystem::path attachment_list_file(std::int64_t group_id);

// Fetches the missing pictures and member pictures of `stats` again, as the capture engine
// downloads them (only sizes with an address and no file; a member's account with its avatar),
// going on past a failure, and lists the missing attachments in a text file in each group's
// download folder. `progress` hears (fraction done, text) as it goes. Throws only when an
// attachment list cannot be written.
RepairSummary repair_missing_files(const GroupStats& stats,
                                   const std::function<void(double, const std::string&)>& progress);
