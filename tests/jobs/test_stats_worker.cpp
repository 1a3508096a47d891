/*
 * Checks the statistics in two halves. Month bars and member ranking are computed from hand-made
 * cells in a TopicTally, with no database. The file counts start from topics saved to the store
 * and files written to the image and download folders; count_group_topics must run first, because
 * count_group_files completes the GroupStats it returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/config.h"
#include "jobs/stats_worker.h"
#include "store/repository.h"
#include "store_fixture.h"

// The statistics page's numbers without a window: the month bars and member ranking from the
// server's cells, and the file counts over a small archive.

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Fills only the fields that the month bars depend on; the member fields keep their defaults.
TopicCell month_cell(const std::string& month, std::int64_t topics, bool digested = false) {
    TopicCell c;
    c.month = month;
    c.digested = digested;
    c.topics = topics;
    return c;
}

// The counterpart for the ranking: the month stays unset, and answered matters only for cells
// placed among the answerers.
TopicCell member_cell(std::int64_t id, const std::string& name, std::int64_t topics,
                      bool answered = false) {
    TopicCell c;
    c.member_id = id;
    c.member_name = name;
    c.topics = topics;
    c.answered = answered;
    return c;
}

// A value copy of a bar with memberwise equality, so whole expected lists can be compared at once.
struct Bar {
    std::string month;
    std::int64_t talks;
    std::int64_t questions;
    bool operator==(const Bar&) const = default;
};

std::vector<Bar> bars_of(const TopicTally& tally) {
    std::vector<Bar> out;
    for (const MonthBar& b : month_bars(tally)) {
        out.push_back({b.month, b.talks, b.questions});
        // Every bar that passes through here is also checked for the gap rule: it is a gap exactly
        // when both counts are zero.
        EXPECT_EQ(b.gap(), b.talks == 0 && b.questions == 0) << b.month;
    }
    return out;
}

TEST(StatsMonthBars, EveryMonthOfTheSpanOnceCellsSummedGapsKept) {
    struct Case {
        const char* name;
        std::vector<TopicCell> talks;
        std::vector<TopicCell> questions;
        std::vector<Bar> bars;
    };
    // Cells of one month are added whether digested or not, so 3 and 2 talks give 5. The span runs
    // from the earliest to the latest month found in either list: 2023-11 to 2024-02 gives four
    // bars, with 2024-01 kept at zero. An unreadable month neither adds to a bar nor widens the
    // span.
    const std::vector<Case> cases{
        {"empty archive", {}, {}, {}},
        {"one month, digested and not, talks and questions",
         {month_cell("2024-05", 3), month_cell("2024-05", 2, true)},
         {month_cell("2024-05", 1)},
         {{"2024-05", 5, 1}}},
        {"a gap across the turn of the year",
         {month_cell("2023-11", 1), month_cell("2024-02", 4)},
         {month_cell("2023-12", 2)},
         {{"2023-11", 1, 0}, {"2023-12", 0, 2}, {"2024-01", 0, 0}, {"2024-02", 4, 0}}},
        {"cells without a date count nowhere",
         {month_cell("", 7), month_cell("2024-05", 1)},
         {month_cell("not a month", 9)},
         {{"2024-05", 1, 0}}},
        {"only questions",
         {},
         {month_cell("2024-12", 1), month_cell("2025-01", 1)},
         {{"2024-12", 0, 1}, {"2025-01", 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TopicTally tally;
        tally.talks = c.talks;
        tally.questions = c.questions;
        EXPECT_EQ(bars_of(tally), c.bars);
    }
}

TEST(StatsMembers, TalksAndAnsweredQuestionsRankedTiesByIdAtMostCount) {
    TopicTally tally;
    // The entry with id 0 has the largest count, so it would head the ranking if it were not left
    // out.
    tally.authors = {member_cell(30, "丙", 2), member_cell(10, "甲", 1), member_cell(20, "乙", 3),
                     member_cell(0, "", 50)};  // no author: not a member
    // Member 10 is in both lists under different names. The counts are joined by id, and the name
    // from the authors is the one shown.
    tally.answerers = {member_cell(10, "甲(答)", 2, true),
                       member_cell(40, "丁", 9, false),  // unanswered: not an answer
                       member_cell(50, "戊", 3, true)};
    const std::vector<MemberBar> all = top_members(tally, 10);
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>> got;
    for (const MemberBar& m : all) got.emplace_back(m.user_id, m.name, m.talks, m.answers);
    // 甲 3 (1 + 2), 乙 3, 戊 3: tied, by id; then 丙 2. 丁 answered nothing.
    EXPECT_EQ(got, (decltype(got){
                       {10, "甲", 1, 2}, {20, "乙", 3, 0}, {50, "戊", 0, 3}, {30, "丙", 2, 0}}));
    // The limit applies after ranking: 10, 20 and 50 all total 3, and the tie by id decides that
    // 50 is the one cut off.
    const std::vector<MemberBar> two = top_members(tally, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].user_id, 10);
    EXPECT_EQ(two[1].user_id, 20);
}

// Offers a thumbnail and a large version but no original, which is why the original size is later
// expected to have no references.
json picture(std::int64_t id, const std::string& type = "jpg") {
    const std::string base = "https://images.example/" + std::to_string(id);
    return {{"image_id", id},
            {"type", type},
            {"thumbnail", {{"url", base + "/t"}}},
            {"large", {{"url", base + "/l"}}}};
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sorted so that comparisons do not depend on the order in which missing pictures are found.
std::vector<std::int64_t> ids_of(const std::vector<Image>& images) {
    std::vector<std::int64_t> ids;
    for (const Image& i : images) ids.push_back(i.image_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

using StatsFiles = StoreTest;

// Every list a topic keeps pictures in, in both kinds of topic; a picture shown twice, in a talk
// and in a question, is one picture; a type that could lead out of its folder is never stored
// and not counted; an attachment posted twice is one file; another group's files stay out.
TEST_F(StatsFiles, EveryPictureListOfBothKindsOnceUnsafeTypesLeftOut) {
    const std::int64_t group = new_group(), other = new_group();
    // 7101 appears here and in the question below, and must be counted once for the group.
    json talk = talk_topic(new_topic_id(), group, "话题");
    talk["talk"]["images"] = json::array({picture(7101), picture(7109)});
    talk["talk"]["files"] = json::array({{{"name", "资料.pdf"}}});
    talk["show_comments"] =
        json::array({{{"text", "图"}, {"images", json::array({picture(7102)})}}});
    json again = talk_topic(new_topic_id(), group, "又一次");
    // The first attachment repeats the name used in the other talk and counts as the same file;
    // the second is never written to disk, so it must be reported missing.
    again["talk"]["files"] = json::array({{{"name", "资料.pdf"}}, {{"name", "缺的.zip"}}});
    json question = qa_topic(new_topic_id(), group, "问", "答");
    question["question"]["images"] = json::array({picture(7103), picture(7101)});
    // 7105 carries a type with a path step in it, so it must appear neither among the references
    // nor among the missing pictures.
    question["answer"]["images"] = json::array({picture(7104), picture(7105, "../x")});
    question["show_comments"] =
        json::array({{{"text", "评"}, {"images", json::array({picture(7106)})}}});
    json elsewhere = talk_topic(new_topic_id(), other, "别处");
    elsewhere["talk"]["images"] = json::array({picture(7201)});
    elsewhere["talk"]["files"] = json::array({{{"name", "别处.pdf"}}});
    json batch = json::array({talk, again, question, elsewhere});
    bulk_save_topics(batch);

    // On disk: 7101 both sizes, 7103 its thumbnail; the first attachment.
    const fs::path images = config().images_dir();
    // The contents have different lengths, 1, 5, 2 and 4 bytes with the attachment, so the byte
    // total shows that each file was added once.
    write_file(images / "7101" / "thumbnail.jpg", "t");
    write_file(images / "7101" / "large.jpg", "large");
    write_file(images / "7103" / "thumbnail.jpg", "tt");
    write_file(config().download_dir() / std::to_string(group) / "资料.pdf", "%PDF");

    // Counting topics does not look at the files yet, as the flag shows; the second call fills the
    // same object.
    GroupStats stats = count_group_topics(group);
    EXPECT_FALSE(stats.files_counted);
    EXPECT_EQ(stats.topics(), 3);
    count_group_files(stats);
    EXPECT_TRUE(stats.files_counted);
    const auto thumbnails = stats.pictures[static_cast<std::size_t>(PictureSize::Thumbnail)];
    const auto large = stats.pictures[static_cast<std::size_t>(PictureSize::Large)];
    EXPECT_EQ(thumbnails.referenced, 6);  // 7101, 7102, 7103, 7104, 7106, 7109
    EXPECT_EQ(thumbnails.on_disk, 2);
    EXPECT_EQ(large.referenced, 6);
    EXPECT_EQ(large.on_disk, 1);
    EXPECT_EQ(stats.pictures[static_cast<std::size_t>(PictureSize::Original)].referenced, 0);
    // A picture is missing as soon as one of its offered sizes is. 7103 has its thumbnail but no
    // large file, so it is listed, while 7101 has both and is not.
    EXPECT_EQ(ids_of(stats.missing_pictures),
              (std::vector<std::int64_t>{7102, 7103, 7104, 7106, 7109}));
    EXPECT_EQ(stats.attachments.referenced, 2);
    EXPECT_EQ(stats.attachments.on_disk, 1);
    ASSERT_EQ(stats.missing_attachments.size(), 1u);
    EXPECT_EQ(stats.missing_attachments[0].name, "缺的.zip");
    EXPECT_EQ(stats.files_bytes, 1 + 5 + 2 + 4);

    // Counting again starts over rather than adding up.
    count_group_files(stats);
    // Six thumbnails and six large pictures make 12. Results added to the earlier ones would give
    // 24.
    EXPECT_EQ(stats.all_pictures().referenced, 12);
    EXPECT_EQ(stats.files_bytes, 12);

    // Both groups together: the other group's picture and attachment join in.
    const GroupStats both = compute_group_stats(0);
    // Group 0 stands for all groups. Picture 7201 adds two sizes to the 12, and the check is a
    // lower bound because the store may hold topics beyond these two groups.
    EXPECT_GE(both.all_pictures().referenced, 14);
    EXPECT_TRUE(std::any_of(both.missing_pictures.begin(), both.missing_pictures.end(),
                            [](const Image& i) { return i.image_id == 7201; }));
    EXPECT_TRUE(std::any_of(both.missing_attachments.begin(), both.missing_attachments.end(),
                            [](const AttachmentRef& f) { return f.name == "别处.pdf"; }));
}

}  // namespace
