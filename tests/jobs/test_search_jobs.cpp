/*
 * Seeds one group with four talks and a question, then runs counting, paging and batch export with
 * the same query to show that they agree on what matches. The query selects by keyword, group and
 * topic type, and the export reports through a message queue that is drained after it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "export_archive.h"
#include "jobs/search_jobs.h"
#include "store/repository.h"

// The search page's work with no window: its count, its pages and its batch export see the
// same matches.

namespace {

using namespace export_archive_test;

class SearchJobsTest : public ExportArchiveTest {
protected:
    static std::vector<std::string> texts(const std::vector<Talk>& talks) {
        std::vector<std::string> out;
        for (const Talk& t : talks) out.push_back(t.text());
        return out;
    }

    // Every message of one export, in order, and whether the flag was cleared.
    static std::vector<std::string> export_all(const SearchQuery& q, std::int64_t count,
                                               const fs::path& folder) {
        // The flag is raised as a running page would raise it, and the export must lower it before
        // returning. Since the call has finished, the queue is complete and can be read until it
        // gives nothing.
        SearchExportProgress progress;
        std::atomic<bool> running{true};
        export_matches(q, count, folder, progress, running);
        EXPECT_FALSE(running.load());
        std::vector<std::string> out;
        while (auto m = progress.get_nowait()) out.push_back(m->second);
        return out;
    }
};

TEST_F(SearchJobsTest, CountPagesAndExportSeeTheSameMatches) {
    // A group of its own keeps topics stored by other tests out of the counts.
    const std::int64_t g = new_group();
    seed({talk_topic(new_topic_id(), g, "苹果一", "2019-02-04T10:00:00.000+0800"),
          talk_topic(new_topic_id(), g, "苹果二", "2019-02-04T11:00:00.000+0800"),
          talk_topic(new_topic_id(), g, "香蕉", "2019-02-04T12:00:00.000+0800"),
          talk_topic(new_topic_id(), g, "苹果三", "2019-02-04T13:00:00.000+0800"),
          qa_topic(new_topic_id(), g, "苹果好吃吗", "好吃", "2019-02-04T14:00:00.000+0800")});

    // No type is given, which selects talks: the question also contains the keyword but is not
    // among the three.
    const SearchQuery talks{.keyword = "苹果", .group_id = g};
    EXPECT_EQ(count_matches(talks), 3);
    // The numbers are an offset and a page size, newest first. Offset 0 gives the talks of 13:00
    // and 11:00, and offset 2 leaves the one of 10:00.
    const MatchPage first = fetch_matches(talks, 0, 2);
    EXPECT_EQ(texts(first.talks), (std::vector<std::string>{"苹果三", "苹果二"}));
    EXPECT_TRUE(first.qas.empty());
    EXPECT_EQ(texts(fetch_matches(talks, 2, 2).talks), std::vector<std::string>{"苹果一"});

    SearchQuery questions = talks;
    questions.type = TopicType::QA;
    EXPECT_EQ(count_matches(questions), 1);
    const MatchPage qa_page = fetch_matches(questions, 0, 10);
    ASSERT_EQ(qa_page.qas.size(), 1u);
    EXPECT_TRUE(qa_page.talks.empty());

    // Markdown only; one topic's folder is taken by a file, so that topic fails and the rest go on.
    config().update_setting([](Setting& s) {
        s.export_formats = ExportFormats{.markdown = true, .docx = false, .pdf = false};
    });
    const fs::path folder = batch_dir();
    fs::create_directories(folder);
    // This is the name the 11:00 talk needs for its folder, so creating that directory fails.
    std::ofstream(folder / "2019-02-04_11-00-00") << "taken";
    // Progress counts topics dealt with, not topics written, so it reaches 3/3 although one
    // failed.
    EXPECT_EQ(export_all(talks, 3, folder),
              (std::vector<std::string>{"正在导出3个帖子，请稍候...", "导出进度: 1/3",
                                        "导出进度: 2/3", "导出进度: 3/3", "导出完成, 总帖数3"}));
    std::set<std::string> expected{"2019-02-04_11-00-00"};
    add_set(expected, "2019-02-04_10-00-00", false, {".md"});
    add_set(expected, "2019-02-04_13-00-00", false, {".md"});
    // The blocking file is still there as a single entry, and only the other two talks have
    // output.
    EXPECT_EQ(tree(folder), expected);
}

}  // namespace
