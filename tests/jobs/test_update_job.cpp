/*
 * Runs updates over groups saved in a test store, with a scripted capture in place of a real one,
 * and checks what each run says, how it ends and what is kept of it. The fixture saves three
 * links, and its helper hands run_update a capture built from a spec string, collecting the spoken
 * lines, the captured names and the finished run. The tests compare these with expected texts and
 * exit codes, and read a written record back from its file. The request and duration texts are
 * checked on their own, without the store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_update_capture.h"
#include "jobs/update_job.h"
#include "store_fixture.h"

namespace fs = std::filesystem;

namespace {

class UpdateJobTest : public StoreTest {
protected:
    // Three saved groups, 甲 used last: the update's order is 甲, 乙, 丙.
    void SetUp() override {
        StoreTest::SetUp();
        // A link already in the store would join the run and change its order and counts.
        for (const PlanetLink& link : list_planet_links()) delete_planet_link(link.name);
        const auto now = QDateTime::currentDateTimeUtc();
        // Names and ids are added in the same step, so _ids[i] is the group saved as kNames[i]; a
        // later test relies on _ids[1] being 乙.
        for (int i = 0; i < 3; ++i) {
            _ids.push_back(new_group());
            PlanetLink link = PlanetLink::create(
                kNames[i], config().web_base_url() + "group/" + std::to_string(_ids.back()));
            // One second apart, so the order by last use has no ties: 甲 now, 乙 a second ago, 丙 two
            // seconds ago.
            link.last_used = now.addSecs(-i);
            add_planet_link(link);
        }
    }

    // The run, the lines it said and the groups it captured, in order.
    struct Outcome {
        UpdateRun run;
        std::vector<std::string> lines;
        std::vector<std::string> captured;
    };
    // Any non-null stop_after_first makes the capture raise the cancel flag that run_update was
    // given.
    Outcome update(const UpdateRequest& request, const std::string& spec,
                   std::atomic<bool>* stop_after_first = nullptr) {
        Outcome out;
        std::atomic<bool> cancel{false};
        const GroupCapture fake = fake_update_capture(spec);
        const GroupCapture capture = [&](const PlanetLink& link, const UpdateLimits& limits) {
            // Noted before the fake runs, so a group whose capture fails still counts as captured.
            out.captured.push_back(link.name);
            EXPECT_EQ(limits.per_group, std::chrono::minutes(request.max_minutes));
            // Raised while the group is still being captured: its result is returned as usual, and
            // the run has to notice the flag afterwards.
            if (stop_after_first) cancel.store(true);
            return fake(link, limits);
        };
        out.run = run_update(
            request, capture, [&](const std::string& line) { out.lines.push_back(line); }, cancel);
        return out;
    }

    static constexpr const char* kNames[] = {"甲", "乙", "丙"};
    std::vector<std::int64_t> _ids;
};

TEST_F(UpdateJobTest, EachGroupSaysWhatItBroughtAndTheRunEndsWithItsCode) {
    struct Case {
        const char* spec;
        std::vector<std::string> lines;
        int exit_code;
        std::string summary;
    };
    // Spec entries are new/updated counts, handed to the groups in order. In the first case 3+0+5
    // gives 8 new and 1+0+0 gives 1 updated, but the summary counts 2 groups, because 乙 brought
    // nothing. A failed group is counted apart, and an expired login replaces the counts
    // altogether.
    const std::vector<Case> cases{
        {"3/1,0/0,5/0",
         {"甲: 新增3条, 更新1条, 用时1秒", "乙: 新增0条, 更新0条, 用时1秒",
          "丙: 新增5条, 更新0条, 用时1秒"},
         0,
         "2个星球新增8条, 更新1条"},
        // One group's failure is its own: the others are still updated.
        {"fail,2/0,0/0",
         {"甲: 更新失败: 页面打不开: 甲", "乙: 新增2条, 更新0条, 用时1秒",
          "丙: 新增0条, 更新0条, 用时1秒"},
         1,
         "1个星球新增2条, 更新0条, 1个星球更新失败"},
        // An expired login ends the run: no other group could be read.
        {"1/0,login,4/4",
         {"甲: 新增1条, 更新0条, 用时1秒", "乙: 登录已失效, 请打开墨舟登录一次"},
         2,
         "登录已失效, 请打开墨舟登录一次"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const Outcome out = update({}, c.spec);
        EXPECT_EQ(out.lines, c.lines);
        EXPECT_EQ(out.run.exit_code(), c.exit_code);
        EXPECT_EQ(update_run_summary(out.run), c.summary);
        // One line for each group tried: in the login case two lines and two captures show that 丙
        // was not opened.
        EXPECT_EQ(out.captured.size(), c.lines.size());
    }
}

TEST_F(UpdateJobTest, OneGroupByItsIdOrAFailureNamingIt) {
    const Outcome one = update({.group_id = _ids[1], .max_minutes = 5, .scheduled = false}, "2/1");
    EXPECT_EQ(one.captured, std::vector<std::string>{"乙"});
    EXPECT_EQ(one.run.groups.at(0).group_id, _ids[1]);
    EXPECT_EQ(one.run.exit_code(), 0);

    // An id without a saved link fails before any capture, so the reason is in the run's failure
    // text and no line is said.
    const Outcome none = update({.group_id = 42, .max_minutes = 60, .scheduled = false}, "2/1");
    EXPECT_TRUE(none.captured.empty());
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(none.run.failure, "没有保存 ID 为 42 的星球链接");
    EXPECT_EQ(none.run.exit_code(), 1);

    for (const PlanetLink& link : list_planet_links()) delete_planet_link(link.name);
    const Outcome empty = update({}, "1/0");
    EXPECT_TRUE(empty.captured.empty());
    EXPECT_NE(empty.run.failure.find("还没有保存的星球链接"), std::string::npos);
    EXPECT_EQ(empty.run.exit_code(), 1);
}

TEST_F(UpdateJobTest, AStopEndsTheRunAfterTheGroupInHand) {
    std::atomic<bool> stop{false};
    const Outcome out = update({}, "1/0,1/0,1/0", &stop);
    EXPECT_EQ(out.captured, std::vector<std::string>{"甲"});
    EXPECT_TRUE(out.run.cancelled);
    EXPECT_EQ(out.run.exit_code(), 1);
    EXPECT_EQ(update_run_summary(out.run), "1个星球新增1条, 更新0条, 更新被中断");
}

TEST_F(UpdateJobTest, TheRecordKeepsTheRunAndABrokenOneReadsAsNone) {
    EXPECT_FALSE(read_update_record().has_value());
    // The second entry fails, so the record has to carry a failed group as well as a successful
    // one for the exit code to come back as 1.
    Outcome out = update({.group_id = 0, .max_minutes = 60, .scheduled = true}, "3/1,fail");
    write_update_record(out.run);
    const std::optional<UpdateRun> back = read_update_record();
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->scheduled);
    // Compared in whole seconds, so a fraction lost in the file does not matter.
    EXPECT_EQ(back->started.toSecsSinceEpoch(), out.run.started.toSecsSinceEpoch());
    EXPECT_EQ(back->groups, out.run.groups);
    EXPECT_EQ(back->exit_code(), 1);
    EXPECT_EQ(update_run_summary(*back), update_run_summary(out.run));
    // The file must be readable and writable by its owner and closed to everyone else (0600).
    EXPECT_EQ(fs::status(update_record_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    for (const char* broken : {"{", "[]", R"({"started": 5})", R"({"groups": 3})"}) {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before it is read.
        std::ofstream(update_record_file(), std::ios::trunc) << broken;
        EXPECT_FALSE(read_update_record().has_value()) << broken;
    }
}

TEST(UpdateRequestText, RoundTripsAndRefusesWhatIsNoRequest) {
    const UpdateRequest request{.group_id = 51122188845424, .max_minutes = 15, .scheduled = true};
    EXPECT_EQ(update_request_from_text(update_request_text(request)), request);
    // Short enough for the one line a running window reads at once.
    EXPECT_LT(update_request_text(request).size() + 8, 64u);
    // In turn: nothing, a missing field, zero minutes, a negative id, a flag other than 0 or 1,
    // trailing text, and an id that is no number.
    for (const char* bad : {"", "1 2", "1 0 0", "-1 5 0", "1 5 2", "1 5 0 extra", "x 5 0"})
        EXPECT_THROW(update_request_from_text(bad), std::invalid_argument) << bad;
}

// Rounding comes before the split into units: 59.6 becomes 60 and so 1 minute 00, not 60 seconds.
// 125 is 2 minutes 05, and from an hour up the seconds are left out.
TEST(UpdateDuration, SecondsMinutesAndHours) {
    EXPECT_EQ(duration_text(0.4), "用时0秒");
    EXPECT_EQ(duration_text(59.6), "用时1分00秒");
    EXPECT_EQ(duration_text(125), "用时2分05秒");
    EXPECT_EQ(duration_text(3 * 3600 + 120), "用时3小时02分");
}

}  // namespace
