/*
 * Checks the topic archive against a running MongoDB server, from saving batches through merging
 * with stored copies to searching, counting and paging, and also covers columns, planet links and
 * accounts. A typical test takes a fresh group id, builds JSON topics with the fixture's helpers,
 * saves them and then reads that group back, so exact counts hold beside the data of other tests.
 * The merge rules are first checked as plain functions without a server, then again through the
 * database. The later tests put stress on the connection handling: abandoned result streams, a
 * writer beside two readers, a server restarted under a live pool, and a client that cannot be
 * made. Those last ones change shared state such as the configuration and the client, so their
 * order of steps matters.
 */
#include <QTemporaryDir>
#include <QTimeZone>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "core/utils.h"
#include "store_fixture.h"

using nlohmann::json;

namespace {

// Takes the stream by value and walks it to its end, so the caller's temporary is used up here.
// The ids keep the order in which the search delivered them, which the paging test relies on.
std::vector<std::int64_t> ids_of(SearchResults<Talk> results) {
    std::vector<std::int64_t> ids;
    for (const Talk& t : results) ids.push_back(t.topic_id);
    return ids;
}

std::vector<std::int64_t> ids_of(SearchResults<Qa> results) {
    std::vector<std::int64_t> ids;
    for (const Qa& q : results) ids.push_back(q.topic_id);
    return ids;
}

using Saved = std::pair<std::int64_t, std::int64_t>;

// Builds the expected instants in UTC. The topics mostly carry +0800 times, so an expected hour is
// eight less than the one in the text: 18:30+0800 becomes utc(..., 10, 30).
QDateTime utc(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone::utc());
}

}  // namespace

class RepositoryTest : public StoreTest {};

// The three numbers of SavedTopics are, as the expectations show, the topics saved, those that
// were already stored, and those of them that gained new content. Saved has just two, the topics
// and how many were already there under an unchanged id.
TEST_F(RepositoryTest, DuplicatesAreCountedAndChangedOnesUpdated) {
    const auto group = new_group();
    json batch = json::array();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 20; ++i) {
        ids.push_back(new_topic_id());
        batch.push_back(talk_topic(ids.back(), group, "first " + std::to_string(i)));
    }
    json again = batch;  // before the times are converted in place
    EXPECT_EQ(bulk_save_topics(batch), Saved(20, 0));
    EXPECT_EQ(save_topics(again), SavedTopics(20, 20, 0));

    // Fifteen stored topics come back with another text and five are new, so 20 are saved, 15
    // known and 15 changed. The group then holds 20 + 5 = 25 talks, and only ids[15] to ids[19]
    // still read "first".
    json mixed = json::array();
    for (int i = 0; i < 15; ++i) mixed.push_back(talk_topic(ids[i], group, "changed"));
    for (int i = 0; i < 5; ++i) mixed.push_back(talk_topic(new_topic_id(), group, "new"));
    EXPECT_EQ(save_topics(mixed), SavedTopics(20, 15, 15));

    EXPECT_EQ(count_talk("", group), 25);
    EXPECT_EQ(count_talk("changed", group), 15);  // searches find the current copy
    EXPECT_EQ(count_talk("first", group), 5);
    EXPECT_EQ(count_talk("new", group), 5);

    // The same topic twice in one batch: both copies count, the later merges with the earlier.
    const auto twice = ids[19];
    // ids[19] was left out of the changed batch and still reads "first 19". The first copy changes
    // it to "edit one" and the second changes that again, hence two known and two changed, though
    // one document is stored.
    json doubled =
        json::array({talk_topic(twice, group, "edit one"), talk_topic(twice, group, "edit two")});
    EXPECT_EQ(save_topics(doubled), SavedTopics(2, 2, 2));
    EXPECT_EQ(count_talk("edit two", group), 1);
}

namespace {

// The owner is the same in each comment, so two comments made here differ only in id, text and
// time.
json comment(std::int64_t id, const std::string& text, const std::string& time) {
    return {{"comment_id", id},
            {"create_time", time},
            {"owner", {{"user_id", 7}, {"name", "评论者"}}},
            {"text", text}};
}

}  // namespace

// The merge of a stored copy with a newer one, field by field: what changes, what is kept.
TEST(MergeTopicCopies, NewerContentWinsAndNothingStoredIsLost) {
    const json question = {{"text", "问题"}, {"owner", {{"user_id", 1}, {"name", "问"}}}};
    // The starting point for the cases below. Its comments are listed by ascending time, and it
    // holds the archive's own fields (_id and the two capture times), which a topic fresh from the
    // web does not have.
    const json stored = {
        {"_id", {{"$oid", "65f000000000000000000001"}}},
        {"topic_id", 5},
        {"type", "q&a"},
        {"question", question},
        {"answer", {{"text", "完整的回答, 第二段"}, {"images", {{{"image_id", 1}}}}}},
        {"answered", true},
        {"show_comments",
         {comment(11, "早", "2024-05-01T09:00:00.000+0800"),
          comment(12, "中", "2024-05-01T12:00:00.000+0800")}},
        {"likes_count", 3},
        {"first_capture_time", "stored-capture"},
        {"last_update_time", "stored-update"}};

    // Both functions edit a copy of the stored topic, so a case names only its differences. An
    // empty expect means that the merge must give back the stored topic unchanged.
    struct Case {
        const char* name;
        std::function<void(json&)> newer;   // from a copy of the stored one
        std::function<void(json&)> expect;  // from a copy of the stored one
        TopicChange change;
    };
    // Length alone does not decide which answer wins. "改过的回答" is shorter than the stored text and
    // still replaces it, as it is a different text, while "完整的回答" is just the beginning of the
    // stored text and is taken for a cut copy, so the longer one stays.
    const std::vector<Case> cases{
        {"the same copy", [](json&) {}, [](json&) {}, TopicChange::None},
        {"edited answer text", [](json& t) { t["answer"]["text"] = "改过的回答"; },
         [](json& t) { t["answer"]["text"] = "改过的回答"; }, TopicChange::Content},
        {"answer cut short", [](json& t) { t["answer"]["text"] = "完整的回答"; }, [](json&) {},
         TopicChange::None},
        {"answer missing, answered false",
         [](json& t) {
             // A newer copy without the answer must not turn an answered question back into an
             // open one, so both the answer and the flag are kept.
             t.erase("answer");
             t["answered"] = false;
         },
         [](json&) {}, TopicChange::None},
        {"empty answer text and no images",
         [](json& t) {
             t["answer"] = {{"text", ""}, {"images", json::array()}};
         },
         [](json&) {}, TopicChange::None},
        {"comments: one edited, one new, one no longer listed",
         [](json& t) {
             // The newer copy lists 13 before 12 and leaves out 11. The result is the union of
             // both lists, one entry per comment_id with the newer text for 12, put back in order
             // of time as 11, 12, 13.
             t["show_comments"] = {comment(13, "晚", "2024-05-01T20:00:00.000+0800"),
                                   comment(12, "中午改", "2024-05-01T12:00:00.000+0800")};
         },
         [](json& t) {
             t["show_comments"] = {comment(11, "早", "2024-05-01T09:00:00.000+0800"),
                                   comment(12, "中午改", "2024-05-01T12:00:00.000+0800"),
                                   comment(13, "晚", "2024-05-01T20:00:00.000+0800")};
         },
         TopicChange::Content},
        {"no comments listed", [](json& t) { t["show_comments"] = json::array(); }, [](json&) {},
         TopicChange::None},
        {"a second answer image",
         [](json& t) {
             // Images are also joined and not replaced, but here the newer ones come first and the
             // stored ones missing from the newer copy follow, giving 2, 1.
             t["answer"]["images"] = {{{"image_id", 2}}};
         },
         [](json& t) {
             t["answer"]["images"] = {{{"image_id", 2}}, {{"image_id", 1}}};
         },
         TopicChange::Content},
        {"only the readers' activity",
         [](json& t) {
             // These fields are taken over from the newer copy, yet they are reported as Activity.
             // That lets save_topics write them without counting the topic as changed.
             t["likes_count"] = 4;
             t["reading_count"] = 100;
             t["user_specific"] = {{"liked", true}};
         },
         [](json& t) {
             t["likes_count"] = 4;
             t["reading_count"] = 100;
             t["user_specific"] = {{"liked", true}};
         },
         TopicChange::Activity},
        {"a new field", [](json& t) { t["digested"] = true; },
         [](json& t) { t["digested"] = true; }, TopicChange::Content},
        {"the program's own fields are the stored copy's",
         [](json& t) {
             // Applied after the loop has removed these fields, so this case puts foreign values
             // back on purpose. If the merge took them, the document id and the first capture time
             // would be lost.
             t["_id"] = {{"$oid", "65f0000000000000000000ff"}};
             t["first_capture_time"] = "newer-capture";
             t["last_update_time"] = "newer-update";
         },
         [](json&) {}, TopicChange::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The newer copy starts as a captured topic would arrive, without the archive's own
        // fields. They are erased before the case's edit runs, as one case sets them itself.
        json newer = stored;
        newer.erase("_id");
        newer.erase("first_capture_time");
        newer.erase("last_update_time");
        c.newer(newer);
        json expected = stored;
        c.expect(expected);
        const json merged = merge_topic_copies(stored, newer);
        EXPECT_EQ(merged, expected) << merged.dump(1);
        // The change is measured between the stored and the merged topic, not the newer one. A
        // poorer copy whose gaps were filled from the stored topic therefore counts as None.
        EXPECT_EQ(topic_change(stored, merged), c.change);
    }
}

// A question answered and commented after its first capture, against the real archive.
TEST_F(RepositoryTest, ATopicSeenAgainIsKeptCurrent) {
    const auto group = new_group();
    const auto id = new_topic_id();
    // Made as an answered question and then stripped, so that the first capture has the question
    // alone, without an answer and marked as not answered.
    json first = qa_topic(id, group, "怎么备份?", "");
    first.erase("answer");
    first["answered"] = false;
    first["show_comments"] = {comment(1, "同问", "2024-05-01T19:00:00.000+0800")};
    json batch = json::array({first});
    ASSERT_EQ(save_topics(batch), SavedTopics(1, 0, 0));
    const auto stored_first = find_topic("q&a", id);
    ASSERT_TRUE(stored_first);
    const auto captured = date_from_json(stored_first->at("first_capture_time"));
    ASSERT_TRUE(captured);
    // On the first save both times are the same value. Later only last_update_time may move on.
    EXPECT_EQ(stored_first->at("last_update_time"), stored_first->at("first_capture_time"));
    EXPECT_EQ(count_qa("每天", group), 0);

    // Answered, one comment more, the first no longer listed.
    json answered = qa_topic(id, group, "怎么备份?", "每天导出一次");
    answered["show_comments"] = {comment(2, "谢谢", "2024-05-02T08:00:00.000+0800")};
    // The array holds a copy of the topic, so the conversion of times in place does not touch
    // answered itself. It is used again below as the base of another capture.
    batch = json::array({answered});
    ASSERT_EQ(save_topics(batch), SavedTopics(1, 1, 1));
    const auto stored = find_topic("q&a", id);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["answer"]["text"], "每天导出一次");
    EXPECT_EQ((*stored)["answered"], true);
    ASSERT_EQ((*stored)["show_comments"].size(), 2u);
    EXPECT_EQ((*stored)["show_comments"][0]["text"], "同问");
    EXPECT_EQ((*stored)["show_comments"][1]["text"], "谢谢");
    EXPECT_EQ(stored->at("first_capture_time"), stored_first->at("first_capture_time"));
    const auto updated = date_from_json(stored->at("last_update_time"));
    ASSERT_TRUE(updated);
    // Greater or equal, as both saves may fall within the same tick of the clock.
    EXPECT_GE(*updated, *captured);
    // The document is updated under its old _id and not replaced by a new one.
    EXPECT_EQ(stored->at("_id"), stored_first->at("_id"));
    // Searches and exports read the current copy.
    EXPECT_EQ(count_qa("每天", group), 1);
    const auto found = search_qa("每天", 0, 0, group).to_vector();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].comments().size(), 2u);

    // A copy with less content (answer cut short, no comments, no flag) leaves it as it was.
    json poorer = qa_topic(id, group, "怎么备份?", "每天");
    poorer.erase("answered");
    batch = json::array({poorer});
    EXPECT_EQ(save_topics(batch), SavedTopics(1, 1, 0));
    // Compares the whole document, last_update_time included. A copy that brings nothing must not
    // move that time either.
    EXPECT_EQ(find_topic("q&a", id), stored);

    // Readers' activity is written, but is no new content.
    json liked = answered;
    liked["likes_count"] = 9;
    batch = json::array({liked});
    // Known but not changed, as in the case before, although this time the document is written.
    // The numbers alone cannot tell the two apart, so the next line reads the field back.
    EXPECT_EQ(save_topics(batch), SavedTopics(1, 1, 0));
    EXPECT_EQ(find_topic("q&a", id)->at("likes_count"), 9);
}

TEST_F(RepositoryTest, MixedBatchesGoToTheirCollectionsAndOtherTypesAreLeftOut) {
    const auto group = new_group();
    json batch = json::array();
    for (int i = 0; i < 3; ++i) batch.push_back(qa_topic(new_topic_id(), group, "q", "a"));
    for (int i = 0; i < 2; ++i) batch.push_back(talk_topic(new_topic_id(), group, "t"));
    json other = talk_topic(new_topic_id(), group, "t");
    // A type with no collection of its own is skipped without an error. It appears in neither
    // number: of the seven elements five are saved and none is reported as known.
    other["type"] = "solution";
    batch.push_back(other);
    // An element that is no object has no "type" to look up. It must be skipped too, and not break
    // the save of the rest.
    batch.push_back("not a topic");
    EXPECT_EQ(bulk_save_topics(batch), Saved(5, 0));
    EXPECT_EQ(count_qa("", group), 3);
    EXPECT_EQ(count_talk("", group), 2);

    // The same topic id may be once in each collection.
    const auto shared = new_topic_id();
    // A plain vector of topics is accepted as well as a JSON array. The result (2, 0) shows that
    // an id is unique within its collection and not across the two.
    std::vector<json> pair{talk_topic(shared, group, "t"), qa_topic(shared, group, "q", "a")};
    EXPECT_EQ(bulk_save_topics(pair), Saved(2, 0));

    json empty = json::array();
    EXPECT_EQ(bulk_save_topics(empty), Saved(0, 0));
}

TEST_F(RepositoryTest, TopicsAreStoredAsReceived) {
    const auto group = new_group();
    const auto id = new_topic_id();
    json topic = talk_topic(id, group, "原文 <e type=\"hashtag\" title=\"%23x%23\" /> ✓ 😀");
    // The largest signed 64-bit integer. It would be rounded if it passed through a double on its
    // way to the database and back.
    topic["talk"]["owner"]["user_id"] = 9223372036854775807LL;
    // 9007199254740993 is 2^53 + 1, the first whole number that a double cannot hold, so a detour
    // through floating point would show in the comparison below.
    topic["talk"]["files"] = {{{"name", "报告.pdf"}, {"file_id", 9007199254740993LL}}};
    topic["talk"]["$where"] = "1 == 1";  // web app data, not an operator
    // A dot in a key would be read as a path into a nested object if the key were used in a query
    // or an update. As stored data it has to stay one key.
    topic["talk"]["a.b"] = {{"$gt", 1}};
    // These values lie outside "talk", which is the part compared after reading back. For them the
    // test asks only that the save accepts them, the last being 2^64 - 1, beyond the range of a
    // signed 64-bit integer.
    topic["nested"] = {{"list", {1, -2, 3.5, "x", nullptr, true, {{"deep", {{"$in", {1}}}}}}},
                       {"empty", json::object()},
                       {"big", 18446744073709551615ULL}};
    topic["modify_time"] = "2024-05-02T09:00:00.000+08:00";
    json batch = json::array({topic});
    ASSERT_EQ(bulk_save_topics(batch).first, 1);

    // Converted in place: the caller's objects now hold dates.
    EXPECT_TRUE(is_json_date(batch[0]["create_time"]));
    EXPECT_TRUE(is_json_date(batch[0]["modify_time"]));

    auto found = search_talk("", 0, 0, group).to_vector();
    ASSERT_EQ(found.size(), 1u);
    const Talk& t = found[0];
    EXPECT_EQ(t.topic_id, id);
    // topic was copied into the batch, so it is still in the form received and can serve as the
    // reference.
    EXPECT_EQ(t.talk, topic["talk"]);
    EXPECT_EQ(t.talk["owner"]["user_id"].get<std::int64_t>(), 9223372036854775807LL);
    EXPECT_EQ(t.create_time, utc(2024, 5, 1, 10, 30));
    EXPECT_EQ(t.ctime_cst(), "2024-05-01 18:30");
    EXPECT_EQ(t.likes_count, 1);
}

TEST_F(RepositoryTest, TimeFieldsTakeBothOffsetFormsAndNoOffsetAsUtc) {
    struct Case {
        const char* text;
        QDateTime expected;
    };
    const Case cases[] = {
        {"2024-05-01T18:30:00.000+0800", utc(2024, 5, 1, 10, 30)},
        {"2024-05-01T18:30:00+08:00", utc(2024, 5, 1, 10, 30)},
        {"2024-05-01T10:30:00Z", utc(2024, 5, 1, 10, 30)},
        {"2024-05-01T10:30:00", utc(2024, 5, 1, 10, 30)},
    };
    for (const auto& c : cases) {
        // A new group for each form of the time, so that the search finds this one topic and no
        // earlier one.
        const auto group = new_group();
        json batch = json::array({talk_topic(new_topic_id(), group, "t", c.text)});
        bulk_save_topics(batch);
        auto found = search_talk("", 0, 0, group).to_vector();
        ASSERT_EQ(found.size(), 1u) << c.text;
        EXPECT_EQ(found[0].create_time, c.expected) << c.text;
        EXPECT_EQ(format_datetime(found[0].create_time), "2024-05-01 18:30") << c.text;
    }
}

// The two collections are written one after the other, and the times of a collection are all
// converted before its first write. So the question is stored, while the good talk is not, though
// it stands before the bad one in the batch.
TEST_F(RepositoryTest, UnparsableTimeFailsItsCollectionBeforeAnythingIsStored) {
    const auto group = new_group();
    json batch = json::array();
    batch.push_back(qa_topic(new_topic_id(), group, "q", "a"));
    batch.push_back(talk_topic(new_topic_id(), group, "good"));
    batch.push_back(talk_topic(new_topic_id(), group, "bad", "yesterday"));
    EXPECT_THROW(bulk_save_topics(batch), std::invalid_argument);
    EXPECT_EQ(count_qa("", group), 1);    // questions are saved first
    EXPECT_EQ(count_talk("", group), 0);  // none of the talks

    json null_time = json::array({talk_topic(new_topic_id(), group, "t")});
    // A null time is refused in the same way as a text that is no time.
    null_time[0]["create_time"] = nullptr;
    EXPECT_THROW(bulk_save_topics(null_time), std::invalid_argument);
}

TEST_F(RepositoryTest, AWriteErrorMidBatchIsRaisedAfterTheOthersAreStored) {
    const auto group = new_group();
    const auto stored = new_topic_id();
    json first = json::array({talk_topic(stored, group, "t")});
    bulk_save_topics(first);

    json batch = json::array();
    batch.push_back(talk_topic(new_topic_id(), group, "t"));
    // A topic already stored is an expected outcome and not an error. It is put before the broken
    // one to show that it neither stops the batch nor hides the real error.
    batch.push_back(talk_topic(stored, group, "duplicate"));
    json broken = talk_topic(new_topic_id(), group, "t");
    broken["_id"] = {1, 2};  // refused by the server: an array cannot be a document id
    batch.push_back(broken);
    batch.push_back(talk_topic(new_topic_id(), group, "t"));
    try {
        bulk_save_topics(batch);
        ADD_FAILURE() << "the write error was not raised";
    } catch (const MongoError& e) {
        EXPECT_TRUE(e.server_refused());
        // 11000 is the server's code for a duplicate key. The error raised must be that of the
        // broken document and not that of the duplicate in the same batch.
        EXPECT_NE(e.code(), 11000u);
    }
    EXPECT_EQ(count_talk("", group), 3);  // the first, and both good ones of the batch
}

TEST_F(RepositoryTest, KeywordIsLiteralAndCaseInsensitive) {
    const auto group = new_group();
    // Most of these texts hold a character with a meaning in regular expressions. Some are decoys
    // for a keyword used as a pattern: "axb" would be found by "a.b", and "cx)" checks that the
    // bracket is matched as itself.
    const std::vector<std::string> texts = {
        "Hello World", " leading blank", "a.b",   "axb",         "call (x) now", "cx)",
        "UPPER case",  "star*",          "[set]", "back\\slash", "^caret$",      "a|b",
        "q?",          "plus+",          "{1}",   "中文内容",    "ÄÖ umlaut",    "tab\there",
    };
    json batch = json::array();
    std::vector<std::int64_t> ids;
    for (const auto& text : texts) {
        ids.push_back(new_topic_id());
        batch.push_back(talk_topic(ids.back(), group, text));
    }
    bulk_save_topics(batch);

    struct Case {
        std::string keyword;
        std::set<std::string> matches;
    };
    // The texts are all different, so a set of them has as many entries as there are topics, and
    // its size can be compared with the count.
    const std::set<std::string> all(texts.begin(), texts.end());
    // Blanks around a keyword count as part of it: " World" is found inside "Hello World", but
    // "World " is not, as nothing follows the word. Only a keyword made of nothing but white space
    // drops the text condition and matches the whole group.
    const Case cases[] = {
        {"hello", {"Hello World"}},
        {"HELLO WORLD", {"Hello World"}},
        {" lead", {" leading blank"}},
        {"lead", {" leading blank"}},
        {" World", {"Hello World"}},
        {"World ", {}},
        {".", {"a.b"}},
        {"a.b", {"a.b"}},
        {"(x)", {"call (x) now"}},
        {"x)", {"call (x) now", "cx)"}},
        {"upper", {"UPPER case"}},
        {"*", {"star*"}},
        {"[set]", {"[set]"}},
        {"\\", {"back\\slash"}},
        {"^caret$", {"^caret$"}},
        {"$", {"^caret$"}},
        {"a|b", {"a|b"}},
        {"?", {"q?"}},
        {"+", {"plus+"}},
        {"{1}", {"{1}"}},
        {"中文", {"中文内容"}},
        {"b\th", {"tab\there"}},
        {"\t \n", all},  // white space only: no text condition
        {"   ", all},
        {"", all},
        {"no such text", {}},
    };
    for (const auto& c : cases) {
        std::set<std::string> got;
        for (const Talk& t : search_talk(c.keyword, 0, 0, group)) got.insert(t.text());
        EXPECT_EQ(got, c.matches) << "keyword [" << c.keyword << "]";
        // Search and count have to agree on each keyword. The count also shows a topic found
        // twice, which the set of texts would hide.
        EXPECT_EQ(count_talk(c.keyword, group), static_cast<std::int64_t>(c.matches.size()))
            << "keyword [" << c.keyword << "]";
    }
}

// Chinese input methods type the full-width blank U+3000.
TEST_F(RepositoryTest, WhiteSpaceOfAnyScriptIsNoKeyword) {
    const auto group = new_group();
    const std::vector<std::string> texts = {"全角\u3000空格", "中文内容", "plain"};
    json batch = json::array();
    for (const auto& text : texts) batch.push_back(talk_topic(new_topic_id(), group, text));
    for (int i = 0; i < 2; ++i) batch.push_back(qa_topic(new_topic_id(), group, "问题", "回答"));
    bulk_save_topics(batch);
    struct Case {
        std::string keyword;
        std::set<std::string> matches;
    };
    const std::set<std::string> all(texts.begin(), texts.end());
    const Case cases[] = {
        {"\u3000", all},
        {" \u3000\u00a0\t\u3000", all},
        {"\u3000空格", {"全角\u3000空格"}},
        {"\u3000中文", {}},
    };
    for (const auto& c : cases) {
        std::set<std::string> got;
        for (const Talk& t : search_talk(c.keyword, 0, 0, group)) got.insert(t.text());
        EXPECT_EQ(got, c.matches) << "keyword [" << c.keyword << "]";
        EXPECT_EQ(count_talk(c.keyword, group), static_cast<std::int64_t>(c.matches.size()))
            << "keyword [" << c.keyword << "]";
    }
    EXPECT_EQ(count_qa("\u3000", group), 2);
    EXPECT_EQ(search_qa("\u3000 ", 0, 0, group).to_vector().size(), 2u);
}

TEST_F(RepositoryTest, QuestionKeywordLooksAtQuestionAndAnswer) {
    const auto group = new_group();
    // Taken in one line and in this order, because the expected list below is written as
    // in_question, in_answer and compared with a sorted one. It needs ids that ascend from call to
    // call.
    const auto in_question = new_topic_id(), in_answer = new_topic_id(), neither = new_topic_id();
    // The third topic is the decoy. Read as a pattern, "needle (1)?" would have an optional group
    // and match "needle 1", but as literal text it does not.
    json batch = json::array({qa_topic(in_question, group, "Needle (1)?", "hay"),
                              qa_topic(in_answer, group, "hay", "a NEEDLE (1)?"),
                              qa_topic(neither, group, "hay", "needle 1")});
    bulk_save_topics(batch);
    auto found = ids_of(search_qa("needle (1)?", 0, 0, group));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::int64_t>{in_question, in_answer}));
    EXPECT_EQ(count_qa("needle (1)?", group), 2);
    EXPECT_EQ(count_qa(" ", group), 3);
}

TEST_F(RepositoryTest, PagingFollowsCreateTime) {
    const auto group = new_group();
    std::vector<std::int64_t> ids;  // ids[i] created at minute i
    json batch = json::array();
    for (int i = 0; i < 25; ++i) {
        ids.push_back(new_topic_id());
        batch.push_back(talk_topic(ids.back(), group, "t", cst_time(i)));
    }
    std::reverse(batch.begin(), batch.end());  // stored order must not matter
    bulk_save_topics(batch);

    const std::vector<std::int64_t> newest_first(ids.rbegin(), ids.rend());
    // The first number skips and the second limits. Newest first, position 0 is ids[24], so
    // skipping 10 and taking 10 gives ids[14] down to ids[5].
    EXPECT_EQ(ids_of(search_talk("", 10, 10, group)),
              std::vector<std::int64_t>(newest_first.begin() + 10, newest_first.begin() + 20));
    // Only five topics remain after the first 20, so the last page is shorter than the limit.
    EXPECT_EQ(ids_of(search_talk("", 20, 10, group)),
              std::vector<std::int64_t>(newest_first.begin() + 20, newest_first.end()));
    // A limit of 0 means no limit.
    EXPECT_EQ(ids_of(search_talk("", 0, 0, group)), newest_first);
    EXPECT_EQ(ids_of(search_talk("", 0, 5, group, false, {}, Sorting::Ascending)),
              std::vector<std::int64_t>(ids.begin(), ids.begin() + 5));
    // A page beyond the end is empty and not an error.
    EXPECT_TRUE(ids_of(search_talk("", 30, 10, group)).empty());
    EXPECT_EQ(count_talk("", group), 25);
}

TEST_F(RepositoryTest, ExtraConditionsFilterAndReplaceEachOther) {
    const auto group = new_group();
    const auto a = new_topic_id(), b = new_topic_id(), c = new_topic_id(), d = new_topic_id();
    json ta = talk_topic(a, group, "t", "2024-05-01T08:00:00.000+0800");  // 00:00 UTC
    ta["columns"] = {{{"name", "专栏A"}}, {{"name", "专栏B"}}};
    json tb = talk_topic(b, group, "t", "2024-05-01T12:00:00.000+0800");  // 04:00 UTC
    tb["columns"] = {{{"name", "专栏B"}}};
    json tc = talk_topic(c, group, "t", "2024-05-01T16:00:00.000+0800");  // 08:00 UTC
    json td = talk_topic(d, group, "t", "2024-05-02T08:00:00.000+0800");
    // An empty list of columns has to count like no columns at all, so neither c nor d may be
    // found by in_some_column().
    td["columns"] = json::array();
    json batch = json::array({ta, tb, tc, td});
    bulk_save_topics(batch);

    auto sorted = [](std::vector<std::int64_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // The bounds are exactly the creation times of a and b, 00:00 and 04:00 UTC, so both would
    // drop out if the bounds were exclusive.
    const auto range =
        ExtraCondition::created_between(utc(2024, 5, 1, 0, 0), utc(2024, 5, 1, 4, 0));
    EXPECT_EQ(sorted(ids_of(search_talk("", 0, 0, group, false, {range}))),
              sorted({a, b}));  // both bounds inclusive
    EXPECT_EQ(count_talk("", group, false, {range}), 2);
    EXPECT_EQ(
        sorted(ids_of(search_talk("", 0, 0, group, false, {ExtraCondition::in_some_column()}))),
        sorted({a, b}));
    // Only a has both columns, while b has just 专栏B. If the two column conditions in the next
    // check were combined, a alone would be found; a and b together show that the later one took
    // the place of the earlier.
    EXPECT_EQ(ids_of(search_talk("", 0, 0, group, false, {ExtraCondition::in_column("专栏A")})),
              std::vector<std::int64_t>{a});
    // A later condition on the same field replaces the earlier one.
    EXPECT_EQ(sorted(ids_of(search_talk(
                  "", 0, 0, group, false,
                  {ExtraCondition::in_column("专栏A"), ExtraCondition::in_column("专栏B")}))),
              sorted({a, b}));
    EXPECT_EQ(count_talk("", group, false,
                         {ExtraCondition::in_some_column(), ExtraCondition::in_column("专栏A")}),
              1);
    // Conditions on different fields do not replace each other, and both apply here.
    EXPECT_EQ(count_talk("", group, false, {range, ExtraCondition::in_column("专栏B")}), 2);

    // Questions take the time range too.
    const auto q = new_topic_id();
    // 09:00+0800 is 01:00 UTC and lies within the range used for the talks.
    json qs = json::array({qa_topic(q, group, "q", "a", "2024-05-01T09:00:00+0800")});
    bulk_save_topics(qs);
    EXPECT_EQ(ids_of(search_qa("", 0, 0, group, {range})), std::vector<std::int64_t>{q});
    EXPECT_EQ(
        count_qa("", group,
                 {ExtraCondition::created_between(utc(2024, 6, 1, 0, 0), utc(2024, 6, 2, 0, 0))}),
        0);
}

TEST_F(RepositoryTest, ColumnsAreListedOnce) {
    const auto group = new_group(), without = new_group();
    json batch = json::array();
    for (int i = 0; i < 30; ++i) {
        json t = talk_topic(new_topic_id(), group, "t");
        t["columns"] = {{{"name", "常用"}}};
        // Every third topic gets a second column, which makes 10 topics with "少用" among 30 with
        // "常用". Each name must still be listed once.
        if (i % 3 == 0) t["columns"].push_back({{"name", "少用"}});
        batch.push_back(t);
    }
    batch.push_back(talk_topic(new_topic_id(), group, "no columns"));
    batch.push_back(talk_topic(new_topic_id(), without, "no columns"));
    bulk_save_topics(batch);

    auto names = list_columns(group);
    // The order of the list is not part of the promise. std::sort compares bytes, which puts 少
    // before 常.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"少用", "常用"}));
    EXPECT_TRUE(list_columns(without).empty());
    // Group 0 gives an empty list and not the columns of all groups, although topics with columns
    // are stored at this point.
    EXPECT_TRUE(list_columns(0).empty());
    EXPECT_TRUE(list_columns(new_group()).empty());
}

TEST_F(RepositoryTest, PlanetLinks) {
    // Links belong to no group, so the sizes below are taken relative to what is already stored.
    const auto before = list_planet_links().size();
    PlanetLink one = PlanetLink::create("一号", "https://wx.zsxq.com/group/111");
    one.last_used = utc(2024, 1, 1, 0, 0);
    PlanetLink two = PlanetLink::create("二号", "https://wx.zsxq.com/group/222");
    two.last_used = utc(2024, 2, 1, 0, 0);
    add_planet_link(one);
    add_planet_link(two);

    struct Case {
        std::string name, link;
    };
    // Each case repeats one half of a stored link, first the name and then the address. Either one
    // alone is enough for a refusal, and the message names the new link in both.
    for (const Case& c : {Case{"一号", "https://wx.zsxq.com/group/333"},
                          Case{"三号", "https://wx.zsxq.com/group/111"}}) {
        PlanetLink dup;
        dup.name = c.name;
        dup.link = c.link;
        try {
            add_planet_link(dup);
            ADD_FAILURE() << "duplicate accepted: " << c.name;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "星球 " + c.name + " 的名称或链接已经存在");
        }
    }
    auto links = list_planet_links();
    ASSERT_EQ(links.size(), before + 2);  // nothing stored by the refused ones
    EXPECT_EQ(links[0].name, "二号");     // most recently used first
    EXPECT_EQ(links[1].name, "一号");
    EXPECT_EQ(links[1].last_used, one.last_used);
    EXPECT_EQ(links[1].group_id(), "111");

    update_planet_link_time("一号");
    links = list_planet_links();
    EXPECT_EQ(links[0].name, "一号");
    // The time is set during the call, so a few seconds of distance to the present are allowed.
    EXPECT_LE(std::abs(links[0].last_used.secsTo(QDateTime::currentDateTimeUtc())), 5);

    update_planet_link_time("没有");  // nothing happens
    delete_planet_link("没有");
    delete_planet_link("一号");
    links = list_planet_links();
    ASSERT_EQ(links.size(), before + 1);
    EXPECT_EQ(links[0].name, "二号");
}

TEST_F(RepositoryTest, AbandonedResultsGiveTheirClientBack) {
    const auto group = new_group();
    json batch = json::array();
    for (int i = 0; i < 250; ++i) batch.push_back(talk_topic(new_topic_id(), group, "t"));
    bulk_save_topics(batch);

    // More abandoned streams than the pool has clients: a leak would block for ever.
    auto work = std::async(std::launch::async, [group] {
        int seen = 0;
        for (int round = 0; round < 150; ++round) {
            auto results = search_talk("", 0, 0, group);
            // Reads three of the 250 matches and then lets the stream go out of scope with the
            // rest unread. Over 150 rounds that makes the 450 expected below.
            for (int i = 0; i < 3; ++i) seen += results.next().has_value();
        }
        return seen;
    });
    ASSERT_EQ(work.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(work.get(), 450);

    // And a stream walked to the end yields every match exactly once.
    std::set<std::int64_t> ids;
    // Counted beside the set: n reveals a topic delivered twice, the set one delivered in place of
    // another.
    std::size_t n = 0;
    for (const Talk& t : search_talk("", 0, 0, group)) {
        ids.insert(t.topic_id);
        ++n;
    }
    EXPECT_EQ(n, 250u);
    EXPECT_EQ(ids.size(), 250u);
}

TEST_F(RepositoryTest, CaptureSavesWhileOthersSearchAndCount) {
    const auto group = new_group();
    constexpr int kBatches = 30, kPerBatch = 20;
    std::atomic<bool> done{false};
    // The threads count what goes wrong and the main thread checks the sum after joining them. An
    // exception that left a thread's function would end the whole program, so each one catches
    // everything.
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};

    std::thread capture([&] {
        try {
            for (int b = 0; b < kBatches; ++b) {
                json batch = json::array();
                for (int i = 0; i < kPerBatch; ++i)
                    batch.push_back(i % 4 == 0 ? qa_topic(new_topic_id(), group, "q", "a")
                                               : talk_topic(new_topic_id(), group, "并发"));
                if (bulk_save_topics(batch) != Saved(kPerBatch, 0)) ++failures;
            }
        } catch (...) {
            ++failures;
        }
        // Set after the catch, so that the readers stop even when saving has failed. Otherwise the
        // joins below would wait for ever.
        done = true;
    });
    auto reader = [&](bool talks) {
        try {
            std::int64_t last = 0;
            while (!done) {
                const auto n = talks ? count_talk("并发", group) : count_qa("", group);
                // Topics are only added during the test, so a count below the previous one would
                // mean a reader had lost sight of stored topics. Each reader keeps its own last
                // value.
                if (n < last) ++failures;  // nothing stored may disappear
                last = n;
                if (talks) {
                    for (const Talk& t : search_talk("并发", 0, 10, group))
                        if (t.text() != "并发") ++failures;
                } else {
                    for (const Qa& q : search_qa("", 0, 10, group))
                        if (q.question_text() != "q") ++failures;
                }
                ++reads;
            }
        } catch (...) {
            ++failures;
        }
    };
    std::thread r1(reader, true), r2(reader, false);
    capture.join();
    r1.join();
    r2.join();
    EXPECT_EQ(failures.load(), 0);
    // Makes sure that the readers really did run beside the writer. Without it the test could pass
    // with no read at all.
    EXPECT_GT(reads.load(), 0);
    // In a batch of 20, i = 0, 4, 8, 12 and 16 are questions, which leaves 15 talks. Thirty
    // batches give 450 talks and 150 questions.
    EXPECT_EQ(count_talk("", group), kBatches * kPerBatch * 3 / 4);
    EXPECT_EQ(count_qa("", group), kBatches * kPerBatch / 4);
}

// Accounts and the owner filter need a database where no owner exists yet.
class AccountTest : public StoreTest {};

TEST_F(AccountTest, AccountsAndTheOwnersFilter) {
    const auto group = new_group();
    json batch = json::array();
    std::vector<std::int64_t> by_owner;
    for (int i = 0; i < 14; ++i) {
        const auto id = new_topic_id();
        batch.push_back(talk_topic(id, group, "t"));
        if (batch.back()["talk"]["owner"]["user_id"] == 1000 + 3) by_owner.push_back(id);
    }
    bulk_save_topics(batch);
    // The comparisons below prove something only if at least one topic belongs to user 1003.
    ASSERT_FALSE(by_owner.empty());

    EXPECT_TRUE(list_owner_id().empty());
    // With no owner known the filter finds nothing. It must not fall back to showing the whole
    // group.
    EXPECT_TRUE(ids_of(search_talk("", 0, 0, group, true)).empty());
    EXPECT_EQ(count_talk("", group, true), 0);
    EXPECT_EQ(count_talk("", group, false), 14);

    EXPECT_FALSE(account_exist(1003));
    Account a;
    a.user_id = 1003;
    a.name = "星主";
    a.avatar = {0, 1, 2, 255};
    a.avatar_url = "https://images.example/1003.png";
    a.location = "北京";
    save_account(a);  // not yet an owner
    EXPECT_TRUE(account_exist(1003));
    EXPECT_TRUE(list_owner_id().empty());

    a.owner = true;
    a.name = "星主2";
    // The account is found again by its user_id, so the changed name and flag overwrite the first
    // copy. A second document would show as 1003 listed twice below.
    save_account(a);  // replaces, does not add
    Account other = a;
    // Beyond 2^53 and not exactly representable as a double, so a rounded id would fail the
    // comparison of the owners.
    other.user_id = 9223372036854775000LL;
    save_account(other);
    auto owners = list_owner_id();
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, (std::vector<std::int64_t>{1003, 9223372036854775000LL}));

    auto found = ids_of(search_talk("", 0, 0, group, true));
    std::sort(found.begin(), found.end());
    std::sort(by_owner.begin(), by_owner.end());
    EXPECT_EQ(found, by_owner);
    EXPECT_EQ(count_talk("", group, true), static_cast<std::int64_t>(by_owner.size()));
}

// The bundled server restarted under a live client pool, as a workspace move does: the
// pooled connections are dead, and the first call of every kind must still succeed.
class RestartTest : public StoreTest {
protected:
    // Starts again with the same data folder and port, so that the stored topics are still there
    // and the pool's address stays valid. An empty string from start() means success, and any
    // other text is the reason for the failure.
    static void restart_server() {
        _server->stop();
        const std::string started =
            _server->start(config().db_dir(), config().db_log_file(), config().db_port);
        ASSERT_TRUE(started.empty()) << started;
    }
};

TEST_F(RestartTest, FirstCallOfEveryKindAfterARestartSucceeds) {
    const auto group = new_group();
    json seed = json::array({talk_topic(new_topic_id(), group, "种子")});
    seed[0]["columns"] = json::array({{{"name", "专栏"}}});
    bulk_save_topics(seed);

    struct Case {
        const char* what;
        std::function<void()> run;
    };
    // Holds the id of each topic that should be stored. The expected sizes are read from it when a
    // case runs, so the search and count cases expect the seed plus the five topics of the bulk
    // save, six in all.
    std::vector<std::int64_t> saved = {seed[0]["topic_id"].get<std::int64_t>()};
    int link_number = 0;
    // The order of the cases matters: counting relies on the topics saved by the first, and "list
    // links" on the link that "add link" has stored before it.
    const std::vector<Case> cases = {
        {"bulk save",
         [&] {
             json round = json::array();
             for (int i = 0; i < 5; ++i) {
                 round.push_back(talk_topic(new_topic_id(), group, "轮次"));
                 saved.push_back(round.back()["topic_id"].get<std::int64_t>());
             }
             // The save must also report its topics as new. A repeated attempt that met its own
             // earlier writes would show them as duplicates here.
             EXPECT_EQ(bulk_save_topics(round), Saved(5, 0));
         }},
        {"search", [&] { EXPECT_EQ(ids_of(search_talk("", 0, 0, group)).size(), saved.size()); }},
        {"count", [&] { EXPECT_EQ(count_talk("", group), std::int64_t(saved.size())); }},
        {"columns", [&] { EXPECT_EQ(list_columns(group), std::vector<std::string>{"专栏"}); }},
        {"add link",
         [&] {
             const std::string n = std::to_string(++link_number);
             add_planet_link(
                 PlanetLink::create("重启" + n, config().web_base_url() + "group/" + n));
         }},
        {"list links", [&] { EXPECT_EQ(list_planet_links().size(), std::size_t(link_number)); }},
        {"owners", [&] { EXPECT_TRUE(list_owner_id().empty()); }},
        {"account exists", [&] { EXPECT_FALSE(account_exist(424242)); }},
        {"indexes", [&] { ensure_indexes(); }},
    };
    for (const auto& c : cases) {
        count_talk("", group);  // the pool holds a connection to the server about to go
        restart_server();
        EXPECT_NO_THROW(c.run()) << c.what;
    }
    // Both rounds of topics are stored, none twice.
    auto stored = ids_of(search_talk("", 0, 0, group));
    std::sort(stored.begin(), stored.end());
    std::sort(saved.begin(), saved.end());
    // Compared as sorted lists and not as sets, so that a topic stored twice by a repeated request
    // would be noticed.
    EXPECT_EQ(stored, saved);
}

namespace {

// Bytes the allocator hands out at the moment, as well as each build can tell.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer replaces the allocator, so the C library's own figures would not show these
    // blocks.
    return __sanitizer_get_current_allocated_bytes();
#else
    // The counters of mallinfo2 are as wide as size_t, while those of the older mallinfo are plain
    // ints and wrap around on a large heap.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks and mapped ones
#endif
}

}  // namespace

// No client can be made (a port no URI allows): the calls fail, and the requests they had
// already built are freed, however often they fail.
TEST(RepositoryWithoutClient, FailedCallsLeaveNothingBehind) {
    TempHome home;
    home.make_config({.db_port = 99999});
    // Drops the client that earlier tests may have left behind. The next call then has to make one
    // from the configuration just written, and the port 99999 is above the highest possible one,
    // 65535.
    close_client();
    // The name is 64 KiB long so that a request left behind by a failed call weighs enough to
    // stand out from the allocator's usual noise.
    const PlanetLink link{std::string(64 * 1024, 'n'), "https://wx.zsxq.com/group/1", {}};
    struct Case {
        const char* what;
        std::function<void()> run;
        int times;
    };
    // The repeats are chosen to fit the limit of 512 KiB. 200 lost links would add up to about
    // 12.5 MiB, and for the small column requests 2000 repeats are enough to show a loss of some
    // 263 bytes per call.
    const Case cases[] = {
        {"add link", [&] { add_planet_link(link); }, 200},
        {"columns", [] { list_columns(42); }, 2000},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(c.run(), MongoError) << c.what;  // warms up whatever is made once
        const std::size_t before = heap_in_use();
        for (int i = 0; i < c.times; ++i) EXPECT_THROW(c.run(), MongoError) << c.what;
        const std::size_t after = heap_in_use();
        // The difference is unsigned, but it is worked out only when the check fails. By then
        // after is larger than before, so it cannot wrap around.
        EXPECT_LT(after, before + 512 * 1024) << c.what << " leaked " << (after - before);
    }
}
