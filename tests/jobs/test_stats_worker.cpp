#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "jobs/stats_worker.h"
#include "store/repository.h"

// The statistics page's month bars and member ranking, from the server's cells, with no window
// and no archive.

namespace {

TopicCell month_cell(const std::string& month, std::int64_t topics, bool digested = false) {
    TopicCell c;
    c.month = month;
    c.digested = digested;
    c.topics = topics;
    return c;
}

TopicCell member_cell(std::int64_t id, const std::string& name, std::int64_t topics,
                      bool answered = false) {
    TopicCell c;
    c.member_id = id;
    c.member_name = name;
    c.topics = topics;
    c.answered = answered;
    return c;
}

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
    tally.authors = {member_cell(30, "丙", 2), member_cell(10, "甲", 1), member_cell(20, "乙", 3),
                     member_cell(0, "", 50)};  // no author: not a member
    tally.answerers = {member_cell(10, "甲(答)", 2, true),
                       member_cell(40, "丁", 9, false),  // unanswered: not an answer
                       member_cell(50, "戊", 3, true)};
    const std::vector<MemberBar> all = top_members(tally, 10);
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>> got;
    for (const MemberBar& m : all) got.emplace_back(m.user_id, m.name, m.talks, m.answers);
    // 甲 3 (1 + 2), 乙 3, 戊 3: tied, by id; then 丙 2. 丁 answered nothing.
    EXPECT_EQ(got, (decltype(got){
                       {10, "甲", 1, 2}, {20, "乙", 3, 0}, {50, "戊", 0, 3}, {30, "丙", 2, 0}}));
    const std::vector<MemberBar> two = top_members(tally, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].user_id, 10);
    EXPECT_EQ(two[1].user_id, 20);
}

}  // namespace
