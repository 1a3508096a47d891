/*
 * Drives a real SearchFrame through its own buttons and entry and checks what it shows: cards,
 * count label, message boxes, loading windows and exported files. Each test seeds topics into a
 * group, makes that group the selected one, presses a button and then waits, because answers
 * arrive through the Qt event loop and not from the click itself. The fixture counts page_shown
 * signals for that wait, while BoxAnswerer and Confirm deal with the boxes that come up meanwhile.
 * Client and configuration are shared by the process, so a test that swaps them has to put them
 * back before the next one starts.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/config.h"
#include "external_deployment.h"
#include "search_scenes.h"
#include "store/repository.h"
#include "store_fixture.h"
#include "ui/app.h"
#include "ui/frame/search_frame.h"
#include "ui/messagebox/messagebox.h"
#include "ui/widget/card.h"
#include "ui/widget/comments.h"
#include "ui/widget/export_window.h"
#include "ui/widget/loading_window.h"
#include "ui_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The search page in a main window of its own, over the suite's database, with the
// application directory of this build (built-in pictures and the PDF font).
class SearchPageTest : public StoreTest {
protected:
    // The base set-up runs first because it provides _home and the skip reason read below. The
    // options are kept in a static so that use_right_password() can later rebuild exactly this
    // configuration.
    static void SetUpTestSuite() {
        StoreTest::SetUpTestSuite();
        // A suite that is to be skipped leaves before it reads _home or replaces the
        // configuration.
        if (!_skip_reason.empty()) return;
        _options.home_dir = _home->path();
        _options.db_port = config().db_port;
        _options.app_dir = fs::path(QB_APP_DIR);
        new_config(_options);
    }

    // Every test gets a new main window and page, so offset, count and cards start afresh while
    // the database stays that of the suite.
    void SetUp() override {
        StoreTest::SetUp();
        _main = std::make_unique<QWidget>();
        _main->setObjectName(QStringLiteral("main"));
        _main->setGeometry(100, 100, 800, 600);
        auto* layout = new QVBoxLayout(_main.get());
        layout->setContentsMargins(0, 0, 0, 0);
        page = new SearchFrame(_main.get());
        layout->addWidget(page);
        _main->show();
        // The counter only grows. Waiters compare it with a value taken before their click and
        // never need to reset it.
        QObject::connect(page, &SearchFrame::page_shown, [this] { ++_shown; });
    }

    void TearDown() override {
        // No worker may outlive the test: the next one may change the client.
        if (page) {
            EXPECT_TRUE(wait_until([&] { return !page->export_running(); }));
        }
        // Destroying the main window also destroys the page, its child. Only then is the client
        // put back, so no page is left to see the change.
        _main.reset();
        use_right_password();
    }

    // A saved link for a new group, made the selected group of a refreshed menu.
    std::int64_t new_selected_group(const std::string& name) {
        // The link is saved before select() runs, because select() presses refresh and then looks
        // the name up in the reloaded menu.
        const std::int64_t group = new_group();
        add_planet_link(
            PlanetLink::create(name, config().web_base_url() + "group/" + std::to_string(group)));
        select(name);
        return group;
    }
    // Refreshing first makes links added since the last load selectable. findText returns the
    // first entry that matches, so a saved link named like the top entry cannot be reached this
    // way and has to be chosen by index.
    void select(const std::string& name) {
        page->_refresh_btn->click();
        const int index = page->_planet_menu->findText(QString::fromStdString(name));
        ASSERT_GE(index, 0);
        page->_planet_menu->setCurrentIndex(index);
    }

    // Talks numbered 0..n-1, a minute apart: the newest, n-1, comes first.
    std::vector<std::int64_t> seed_talks(std::int64_t group, int n, const std::string& text) {
        // The talks are collected and saved in one call; the returned ids keep the seeding order,
        // so ids[i] belongs to the talk whose text ends in i.
        json batch = json::array();
        std::vector<std::int64_t> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(new_topic_id());
            batch.push_back(
                talk_topic(ids.back(), group, text + " " + std::to_string(i), cst_time(i)));
        }
        bulk_save_topics(batch);
        return ids;
    }

    // Presses a button that fetches a page and waits until the page has been shown.
    void fetch(QPushButton* button) {
        // Read before the click, so a page shown while click() is still running counts as well.
        const int before = _shown;
        button->click();
        ASSERT_TRUE(wait_until([&] { return _shown > before; })) << "no page";
        // By the time page_shown has been emitted the loading window must already be gone, so this
        // is checked without a further wait.
        EXPECT_TRUE(open_windows<LoadingWindow>().empty());
    }

    // The casts give null for the other kind of card, so a talk or question card adds its id once.
    // The order is that of the cards on the page, which lets tests compare sorting as well as
    // content.
    std::vector<std::int64_t> shown_ids() const {
        std::vector<std::int64_t> ids;
        for (QFrame* card : page->cards()) {
            if (auto* t = qobject_cast<CTkTalkCard*>(card)) ids.push_back(t->talk().topic_id);
            if (auto* q = qobject_cast<CTkQaCard*>(card)) ids.push_back(q->qa().topic_id);
        }
        return ids;
    }

    // ids[from..to] newest first (inclusive, by index into the seeding order).
    static std::vector<std::int64_t> newest_first(const std::vector<std::int64_t>& ids, int from,
                                                  int to) {
        // With 25 seeded ids, from 15 and to 24 give ids[24] down to ids[15], the ten cards of a
        // first page.
        std::vector<std::int64_t> out;
        for (int i = to; i >= from; --i) out.push_back(ids[i]);
        return out;
    }

    // The client made again for a workspace whose database password is wrong: every request
    // is refused at once.
    void use_wrong_password() {
        // The wrong password goes into a home directory of its own, so the credential file of the
        // suite stays as it is. The order matters: the new configuration supplies the paths, the
        // directory must exist before the file is written, and the temporary stream closes at the
        // end of its statement, so the file is complete before the client is made.
        _wrong_home = std::make_unique<QTemporaryDir>();
        ConfigOptions wrong = _options;
        wrong.home_dir = _wrong_home->path().toStdString();
        Config& c = new_config(wrong);
        fs::create_directories(c.db_dir());
        std::ofstream(c.credential_file()) << "not-the-password";
        init_client();
    }
    // Does nothing unless a wrong password is in force, so a test may call it and TearDown may
    // call it again. The temporary home is removed last, after configuration and client have moved
    // off it.
    void use_right_password() {
        if (!_wrong_home) return;
        new_config(_options);
        init_client();
        _wrong_home.reset();
    }

    static inline ConfigOptions _options;
    // Doubles as the flag that the wrong password is in force: it is set only between
    // use_wrong_password() and use_right_password().
    std::unique_ptr<QTemporaryDir> _wrong_home;
    std::unique_ptr<QWidget> _main;
    // Owned by _main through the Qt parent, so it is not deleted here and must not be used after
    // _main is reset.
    SearchFrame* page = nullptr;
    int _shown = 0;
};

TEST_F(SearchPageTest, BuiltWithTalkTypeFocusOnTheKeywordAndNamedControls) {
    EXPECT_TRUE(page->_talk_radio->isChecked());
    EXPECT_FALSE(page->_only_owner_check->isChecked());
    EXPECT_EQ(page->skip(), 0);
    EXPECT_TRUE(page->cards().empty());
    EXPECT_EQ(page->_count_label->text(), QString());
    // Activation is granted by the window system some time later, hence the wait for the focus
    // instead of a direct check.
    _main->activateWindow();
    EXPECT_TRUE(
        wait_until([&] { return QApplication::focusWidget() == page->_keyword_entry; }, 5000));
    for (QWidget* w : std::vector<QWidget*>{
             page->_planet_menu, page->_refresh_btn, page->_qa_radio, page->_talk_radio,
             page->_only_owner_check, page->_keyword_entry, page->_search_btn, page->_last_btn,
             page->_next_btn, page->_first_btn, page->_export_btn, page->_card_list}) {
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
    // Keyboard focus moves in reading order through the bars.
    std::vector<QWidget*> order{page->_planet_menu, page->_refresh_btn,      page->_qa_radio,
                                page->_talk_radio,  page->_only_owner_check, page->_keyword_entry,
                                page->_search_btn,  page->_last_btn,         page->_next_btn,
                                page->_first_btn,   page->_export_btn};
    // Stops one short of the end, as each widget is compared with its successor; what follows the
    // export button is left open.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        // The focus chain also holds widgets that Tab does not stop at, such as labels and
        // containers, so these are passed over before comparing.
        QWidget* next = order[i]->nextInFocusChain();
        while (next && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << order[i]->objectName().toStdString();
    }
}

// Pages hold ten cards: offsets 0, 10 and 20 show indexes 24 to 15, 14 to 5 and 4 to 0. The notice
// may appear only on the press after that.
TEST_F(SearchPageTest, TwentyFiveMatchesPageByTenAndStepBackAfterTheEnd) {
    const auto group = new_selected_group("分页星球");
    const auto ids = seed_talks(group, 25, "分页");
    BoxAnswerer answerer;

    fetch(page->_search_btn);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 25"));
    EXPECT_EQ(shown_ids(), newest_first(ids, 15, 24));
    fetch(page->_next_btn);
    EXPECT_EQ(shown_ids(), newest_first(ids, 5, 14));
    fetch(page->_next_btn);
    EXPECT_EQ(shown_ids(), newest_first(ids, 0, 4));
    EXPECT_EQ(page->skip(), 20);
    EXPECT_TRUE(answerer.seen().empty());

    fetch(page->_next_btn);  // past the end
    EXPECT_TRUE(shown_ids().empty());
    // The offset stays at 20 although the list is now empty. The next step back therefore lands on
    // offset 10, indexes 14 to 5, and not on the last page again.
    EXPECT_EQ(page->skip(), 20);
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("提示"));
    EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("没有搜索到相关内容"));

    fetch(page->_last_btn);
    EXPECT_EQ(shown_ids(), newest_first(ids, 5, 14));
    fetch(page->_first_btn);
    EXPECT_EQ(shown_ids(), newest_first(ids, 15, 24));
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 25"));
    // Still the one notice from the press past the end: stepping back and returning to the first
    // page raise none.
    EXPECT_EQ(answerer.seen().size(), 1u);
}

TEST_F(SearchPageTest, PreviousOnTheFirstPageFetchesItAgainThenSaysSo) {
    const auto group = new_selected_group("首页星球");
    const auto ids = seed_talks(group, 12, "首页");
    BoxAnswerer answerer;
    fetch(page->_search_btn);
    // At offset 0 a step back has nowhere to go, but it still fetches the page, so fetch() sees
    // page_shown as usual and the offset stays 0.
    fetch(page->_last_btn);
    EXPECT_EQ(page->skip(), 0);
    EXPECT_EQ(shown_ids(), newest_first(ids, 2, 11));
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("提示"));
    EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("已经是第一页了"));
    // The notice belongs to that one press.
    fetch(page->_next_btn);
    EXPECT_EQ(answerer.seen().size(), 1u);
}

// Next reads the entry at the moment of the press but does not count again. With offset 10 and the
// new keyword, the 30 beta talks skip indexes 29 to 20 and show 19 to 10, while the label keeps
// the 12 counted for alpha.
TEST_F(SearchPageTest, PagingUsesTheControlsAsTheyAreNowButKeepsTheCount) {
    const auto group = new_selected_group("关键词星球");
    const auto alpha = seed_talks(group, 12, "alpha");
    const auto beta = seed_talks(group, 30, "beta");
    // Upper case against lower-case talks: the match ignores case.
    page->_keyword_entry->setText(QStringLiteral("ALPHA"));
    fetch(page->_search_btn);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 12"));
    EXPECT_EQ(shown_ids(), newest_first(alpha, 2, 11));

    page->_keyword_entry->setText(QStringLiteral("beta"));
    fetch(page->_next_btn);
    EXPECT_EQ(shown_ids(), newest_first(beta, 10, 19));
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 12"));
}

TEST_F(SearchPageTest, CardsMarkTheKeywordTheirPageWasFetchedWith) {
    const auto group = new_selected_group("标记星球");
    seed_talks(group, 2, "Alpha");
    seed_talks(group, 2, "beta");
    // One list of highlighted ranges per card, in card order. The cast is used unchecked, so this
    // fits pages of talks only.
    const auto marks = [&] {
        std::vector<std::vector<TextRange>> out;
        for (QFrame* card : page->cards())
            out.push_back(qobject_cast<CTkTalkCard*>(card)->_text_label->highlights());
        return out;
    };
    // The ordinary space and the ideographic space U+3000 around the word must be dropped before
    // matching and marking: the mark covers the five letters of Alpha at the start of the text,
    // whatever their case.
    page->_keyword_entry->setText(QStringLiteral(" ALPHA\u3000"));
    fetch(page->_search_btn);
    using Ranges = std::vector<TextRange>;
    EXPECT_EQ(marks(), (std::vector<Ranges>(2, Ranges{{0, 5}})));

    // Paging reads the entry anew: the page's own keyword is what its cards mark.
    page->_keyword_entry->setText(QStringLiteral("beta"));
    // The first-page button is pressed instead of search, to show that paging too passes the
    // current keyword to its cards; beta gives a mark of four letters.
    fetch(page->_first_btn);
    EXPECT_EQ(marks(), (std::vector<Ranges>(2, Ranges{{0, 4}})));

    page->_keyword_entry->clear();
    fetch(page->_search_btn);
    EXPECT_EQ(page->cards().size(), 4u);
    // Without a keyword the four cards are still listed, each with an empty list of ranges.
    EXPECT_EQ(marks(), std::vector<Ranges>(4));
}

TEST_F(SearchPageTest, ReturnInTheEntrySearchesAndBlankKeywordsMatchEverything) {
    const auto group = new_selected_group("回车星球");
    seed_talks(group, 3, "甲");
    seed_talks(group, 2, "乙");
    // A keyword as typed and the label it must lead to. Blanks around a word do not change the 2
    // matches, and a keyword of blanks alone counts as none, giving 3 + 2 = 5.
    struct Case {
        QString keyword;
        QString count;
    };
    for (const Case& c :
         std::vector<Case>{{QStringLiteral("乙"), QStringLiteral("总帖数: 2")},
                           {QStringLiteral("  乙\u3000"), QStringLiteral("总帖数: 2")},
                           {QString(), QStringLiteral("总帖数: 5")},
                           {QStringLiteral("\u3000"), QStringLiteral("总帖数: 5")},
                           {QStringLiteral(" \u3000\t"), QStringLiteral("总帖数: 5")}}) {
        page->_keyword_entry->setText(c.keyword);
        const int before = _shown;
        // Sent straight to the entry, so the case does not depend on which widget has the keyboard
        // focus.
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(page->_keyword_entry, &enter);
        ASSERT_TRUE(wait_until([&] { return _shown > before; }));
        EXPECT_EQ(page->_count_label->text(), c.count) << c.keyword.toStdString();
    }
}

TEST_F(SearchPageTest, OwnerOnlyNarrowsTalksAndLeavesQuestionsAlone) {
    const auto group = new_selected_group("星主星球");
    // talk_topic's authors are 1000 + id % 7; make one of them an owner.
    const auto ids = seed_talks(group, 14, "星主");
    // Only the saved account carries the owner flag; the seeded talks are not touched. Among 14
    // consecutive ids each remainder of 7 occurs twice, for example at ids[0] and ids[7], which is
    // where the expected 2 comes from.
    Account owner;
    owner.user_id = 1000 + ids[0] % 7;
    owner.name = "星主";
    owner.owner = true;
    save_account(owner);
    json questions = json::array();
    for (int i = 0; i < 4; ++i)
        questions.push_back(qa_topic(new_topic_id(), group, "问题", "回答", cst_time(i)));
    bulk_save_topics(questions);

    fetch(page->_search_btn);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 14"));
    page->_only_owner_check->click();
    fetch(page->_search_btn);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 2"));
    for (QFrame* card : page->cards())
        EXPECT_EQ(qobject_cast<CTkTalkCard*>(card)->talk().talk["owner"]["user_id"], owner.user_id);

    // The owner box is still ticked here, yet the four questions are found, and unticking it below
    // leaves the count at 4.
    page->_qa_radio->click();
    fetch(page->_search_btn);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 4"));
    EXPECT_EQ(page->cards().size(), 4u);
    for (QFrame* card : page->cards()) EXPECT_NE(qobject_cast<CTkQaCard*>(card), nullptr);
    page->_only_owner_check->click();
    fetch(page->_search_btn);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 4"));
}

TEST_F(SearchPageTest, NoMatchShowsZeroAndTheNoticeAndKeepsEarlierCards) {
    const auto group = new_selected_group("空结果星球");
    const auto ids = seed_talks(group, 3, "有");
    fetch(page->_search_btn);
    ASSERT_EQ(shown_ids().size(), 3u);

    BoxAnswerer answerer;
    page->_keyword_entry->setText(QStringLiteral("没有这个词"));
    // Waits for the notice and not for a page, since an empty search leaves the earlier cards in
    // place. This differs from an empty page reached with next, which clears the list.
    page->_search_btn->click();
    ASSERT_TRUE(answerer.wait_for(1));
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("提示"));
    EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("没有搜索到相关内容"));
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 0"));
    EXPECT_EQ(shown_ids(), newest_first(ids, 0, 2));
    EXPECT_TRUE(open_windows<LoadingWindow>().empty());
}

TEST_F(SearchPageTest, WithoutASavedGroupEveryGroupIsSearched) {
    // The suite shares one database, so links saved by earlier tests are removed first; otherwise
    // the menu would not fall back to its single placeholder entry.
    for (const PlanetLink& link : list_planet_links()) delete_planet_link(link.name);
    const auto a = new_group(), b = new_group();
    seed_talks(a, 2, "无星球");
    seed_talks(b, 3, "无星球");
    page->_refresh_btn->click();
    EXPECT_EQ(page->_planet_menu->count(), 1);
    EXPECT_EQ(page->_planet_menu->currentText(), QStringLiteral("请先新增星球链接"));
    // Group 0 stands for no restriction to a group.
    EXPECT_EQ(page->_get_query_params().group_id, 0);

    // With no group chosen, topics of other tests are searched too. The keyword limits the result
    // to the 2 + 3 seeded here.
    page->_keyword_entry->setText(QStringLiteral("无星球"));
    fetch(page->_search_btn);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 5"));
    EXPECT_EQ(shown_ids().size(), 5u);
}

TEST_F(SearchPageTest, GroupMenuListsLinksMostRecentFirstAndNarrowsToTheChosenGroup) {
    const auto first = new_group(), second = new_group();
    // Times of use in the future put these two links ahead of those other tests have just saved:
    // one hour ahead comes before half an hour ahead, although it was added second.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto& [name, group, used] :
         {std::tuple{"菜单甲", first, now.addSecs(1800)}, {"菜单乙", second, now.addSecs(3600)}}) {
        PlanetLink link =
            PlanetLink::create(name, config().web_base_url() + "group/" + std::to_string(group));
        link.last_used = used;
        add_planet_link(link);
    }
    seed_talks(first, 2, "菜单");
    seed_talks(second, 4, "菜单");
    page->_refresh_btn->click();
    EXPECT_EQ(page->_planet_menu->itemText(0), QStringLiteral("全部星球"));
    EXPECT_EQ(page->_planet_menu->itemText(1), QStringLiteral("菜单乙"));
    EXPECT_EQ(page->_planet_menu->itemText(2), QStringLiteral("菜单甲"));
    // A refreshed menu selects the most recently used link, not the entry for all groups above it.
    EXPECT_EQ(page->_planet_menu->currentText(), QStringLiteral("菜单乙"));
    EXPECT_EQ(page->_get_query_params().group_id, second);
    select("菜单甲");
    EXPECT_EQ(page->_get_query_params().group_id, first);
    fetch(page->_search_btn);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 2"));
}

TEST_F(SearchPageTest, AllGroupsAtTheTopSearchesEveryGroupAndEachCardNamesItsGroup) {
    const auto a = new_group(), b = new_group();
    // The second link deliberately has the same name as the fixed top entry, so the page must tell
    // the two apart by position and not by text.
    for (const auto& [name, group] : {std::pair{"组甲", a}, {"全部星球", b}}) {
        add_planet_link(
            PlanetLink::create(name, config().web_base_url() + "group/" + std::to_string(group)));
    }
    json batch = json::array();
    const std::int64_t ids[] = {new_topic_id(), new_topic_id(), new_topic_id()};
    batch.push_back(talk_topic(ids[0], a, "各组 甲", cst_time(0)));
    batch.back()["group"]["name"] = "甲之星";
    batch.push_back(talk_topic(ids[1], b, "各组 乙", cst_time(1)));
    batch.back()["group"]["name"] = "乙之星";
    batch.push_back(talk_topic(ids[2], b, "各组 无名", cst_time(2)));
    // Without a name the card has to fall back on the group's number, which is the first label
    // expected at the end.
    batch.back()["group"].erase("name");
    bulk_save_topics(batch);
    page->_refresh_btn->click();
    ASSERT_EQ(page->_planet_menu->itemText(0), QStringLiteral("全部星球"));
    page->_keyword_entry->setText(QStringLiteral("各组"));

    // One group, even one whose saved name is "全部星球": its cards need not say it.
    select("组甲");
    EXPECT_FALSE(page->_get_query_params().all_groups);
    fetch(page->_search_btn);
    EXPECT_EQ(shown_ids(), std::vector<std::int64_t>{ids[0]});
    EXPECT_EQ(qobject_cast<CTkTalkCard*>(page->cards()[0])->_group_label, nullptr);
    int saved = -1;  // the saved link of that name, below the top entry
    // Starts at 1 to pass over the fixed top entry, which has the same text.
    for (int i = 1; i < page->_planet_menu->count(); ++i)
        if (page->_planet_menu->itemText(i) == QStringLiteral("全部星球")) saved = i;
    ASSERT_GT(saved, 0);
    page->_planet_menu->setCurrentIndex(saved);
    // Same text as the top entry, but the query is for group b alone and so counts its 2 topics
    // instead of 3.
    EXPECT_FALSE(page->_get_query_params().all_groups);
    EXPECT_EQ(page->_get_query_params().group_id, b);
    fetch(page->_search_btn);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 2"));

    page->_planet_menu->setCurrentIndex(0);
    EXPECT_TRUE(page->_get_query_params().all_groups);
    EXPECT_EQ(page->_get_query_params().group_id, 0);
    fetch(page->_search_btn);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 3"));
    EXPECT_EQ(shown_ids(), (std::vector<std::int64_t>{ids[2], ids[1], ids[0]}));
    std::vector<QString> named;
    for (QFrame* card : page->cards()) {
        // The label exists only when the search ran over all groups; for a single group the
        // pointer is null, as checked above.
        QLabel* label = qobject_cast<CTkTalkCard*>(card)->_group_label;
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->isVisible());
        named.push_back(label->text());
    }
    EXPECT_EQ(named, (std::vector<QString>{QStringLiteral("星球：") + QString::number(b),
                                           QStringLiteral("星球：乙之星"),
                                           QStringLiteral("星球：甲之星")}));
}

TEST_F(SearchPageTest, CardsAreStackedInTheWhiteListAndTheWheelScrollsIt) {
    const auto group = new_selected_group("滚动星球");
    // Three hundred characters without a space make each card tall enough for ten of them to
    // overflow the list.
    seed_talks(group, 10, std::string(300, 'x'));
    fetch(page->_search_btn);
    ASSERT_EQ(page->cards().size(), 10u);
    for (QFrame* card : page->cards()) {
        EXPECT_EQ(card->palette().color(QPalette::Window), QColor(0xf2, 0xf2, 0xf2));
        // Laid out, and wrapped to its width, by the time the page is shown.
        EXPECT_EQ(card->geometry().left(), 20);
        // A margin of 20 on either side makes the 40, and the text wraps 50 short of the card's
        // width. Both are checked at once, so the layout must be finished before page_shown is
        // emitted.
        EXPECT_EQ(card->width(), page->_card_list->viewport()->width() - 40);
        EXPECT_EQ(TopicCard::wraplength_of(qobject_cast<CTkTalkCard*>(card)->_text_label),
                  card->width() - 50);
    }
    EXPECT_EQ(page->_card_list->widget()->palette().color(QPalette::Window), QColor(Qt::white));
    QScrollBar* bar = page->_card_list->verticalScrollBar();
    // The scroll range follows from a layout pass that may still be pending, so it is waited for
    // before the wheel is turned.
    ASSERT_TRUE(wait_until([&] { return bar->maximum() > 0; }));
    EXPECT_EQ(bar->value(), 0);
    // A wheel turn towards the user over the list.
    QWidget* viewport = page->_card_list->viewport();
    const QPointF at(50, 50);
    // An angle delta of -120 is one notch of a common wheel; negative means towards the user,
    // which moves the list down and raises the bar's value.
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    EXPECT_GT(bar->value(), 0);
}

// Minutes 0 to 299 and 700 to 999 hold one topic each, and 400 share minute 300. Newest first, the
// shared ones fill pages 31 to 70, so many page boundaries fall between equal times. Unless ties
// are broken the same way on each fetch, topics would repeat on one page and be absent from
// another.
TEST_F(SearchPageTest, ThousandTopicsWith400SharingATimeAppearOnceEachAcrossThePages) {
    const auto group = new_selected_group("同时星球");
    std::set<std::int64_t> seeded;
    json batch = json::array();
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t id = new_topic_id();
        seeded.insert(id);
        // 400 at one instant, between the others.
        const std::string when = i < 400 ? cst_time(300) : cst_time(i < 700 ? i - 400 : i);
        batch.push_back(talk_topic(id, group, "同时", when));
        // Saving happens only when a batch is full. 1000 is five times 200, so nothing is left
        // over; another total has to stay a multiple of 200.
        if (batch.size() == 200) {
            bulk_save_topics(batch);
            batch = json::array();
        }
    }
    BoxAnswerer answerer;
    std::map<std::int64_t, int> seen;
    fetch(page->_search_btn);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 1000"));
    // The search shows the first of 100 pages and 99 presses show the rest. The next press finds
    // nothing and raises the notice that ends the loop. The bound on the offset stops the test if
    // that notice never comes.
    while (answerer.seen().empty()) {
        for (auto id : shown_ids()) ++seen[id];
        fetch(page->_next_btn);
        ASSERT_LE(page->skip(), 1000);
    }
    std::vector<std::int64_t> repeated, missing;
    for (const auto& [id, n] : seen)
        if (n > 1) repeated.push_back(id);
    for (auto id : seeded)
        if (!seen.count(id)) missing.push_back(id);
    // The size alone could hide one topic repeated and another lost, so repeats and gaps are
    // collected and reported separately.
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_TRUE(repeated.empty()) << repeated.size() << " topics shown more than once";
    EXPECT_TRUE(missing.empty()) << missing.size() << " topics never shown";
}

TEST_F(SearchPageTest, ScreenshotScenesShowCardsCommentsAndProgress) {
    search_scenes::seed_archive();
    std::unique_ptr<App> app(search_scenes::search_page());
    EXPECT_EQ(app->selected_frame(), "search");
    // Eleven matches against ten cards: the scene has more than one page, and only the first is
    // shown.
    EXPECT_EQ(app->search_frame->_count_label->text(), QStringLiteral("总帖数: 11"));
    EXPECT_EQ(app->search_frame->cards().size(), 10u);
    CTkCommentWindow* comments = search_scenes::comment_window(app.get());
    ASSERT_NE(comments, nullptr);
    EXPECT_EQ(comments->findChildren<QFrame*>(QStringLiteral("comment_row")).size(), 3);
    ExportProgressWindow* progress = search_scenes::progress_window(app.get());
    EXPECT_TRUE(progress->locked());
    progress->unlock();
}

// ---- failures ----

TEST_F(SearchPageTest, RefusedCountOrFetchClosesTheLoadingWindowAndSaysWhy) {
    const auto group = new_selected_group("故障星球");
    const auto ids = seed_talks(group, 15, "故障");
    // A good page is fetched before the password is changed, so that there are cards, an offset
    // and a count which the failures below must leave alone.
    fetch(page->_search_btn);
    ASSERT_EQ(shown_ids(), newest_first(ids, 5, 14));

    use_wrong_password();
    // One answerer serves the whole test, so its list keeps growing: each failure adds one box,
    // and wait_for(2), (3) and (4) count from the start.
    BoxAnswerer answerer;
    // The fetch of the next page fails on its worker: the page shown stays, with its offset.
    fetch(page->_next_btn);
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("错误"));
    EXPECT_TRUE(answerer.seen()[0].message.startsWith(QStringLiteral("操作失败: ")));
    EXPECT_EQ(page->skip(), 0);
    EXPECT_EQ(shown_ids(), newest_first(ids, 5, 14));

    // The count fails on its worker.
    page->_search_btn->click();
    ASSERT_TRUE(answerer.wait_for(2));
    EXPECT_EQ(answerer.seen()[1].title, QStringLiteral("错误"));
    EXPECT_TRUE(answerer.seen()[1].message.startsWith(QStringLiteral("操作失败: ")));
    EXPECT_TRUE(open_windows<LoadingWindow>().empty());
    // A failed count leaves the last good number and does not fall to zero.
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 15"));

    // And the batch export's count.
    page->_export_btn->click();
    ASSERT_TRUE(answerer.wait_for(3));
    EXPECT_TRUE(answerer.seen()[2].message.startsWith(QStringLiteral("操作失败: ")));
    EXPECT_EQ(page->progress_window(), nullptr);

    // And the group list: a page built now comes up without one, and the button says why.
    SearchFrame second(_main.get());
    // This second page is a local object with _main as parent. It goes at the end of the test,
    // before TearDown deletes _main, so it is not deleted twice.
    EXPECT_EQ(second._planet_menu->currentText(), QStringLiteral("请先新增星球链接"));
    second._refresh_btn->click();
    ASSERT_TRUE(answerer.wait_for(4));
    EXPECT_TRUE(answerer.seen()[3].message.startsWith(QStringLiteral("操作失败: ")));

    use_right_password();
    second._refresh_btn->click();
    EXPECT_GE(second._planet_menu->findText(QStringLiteral("故障星球")), 0);
    // The failed press left the offset at 0, so this one goes to 10 and shows the remaining five,
    // indexes 4 to 0.
    fetch(page->_next_btn);
    EXPECT_EQ(shown_ids(), newest_first(ids, 0, 4));
    EXPECT_EQ(answerer.seen().size(), 4u);
}

// A deployment of the user's own that goes down: the search says so within seconds, and the
// window is never held while the driver waits for it.
TEST_F(SearchPageTest, AnExternalArchiveThatIsDownFailsWithinSecondsWithTheWindowFree) {
    // Locals go in reverse order: the client is restored first, then the deployment goes, and its
    // directory last.
    QTemporaryDir root;
    ExternalDeployment deployment;
    ASSERT_EQ(deployment.start(root.path().toStdString()), "");
    init_client(deployment.uri(), true);
    // A destructor does the restoring, so an assertion that ends the test early still gives the
    // next test the client of the suite.
    struct Restore {
        ~Restore() { init_client(); }
    } restore;
    ensure_indexes();
    const auto group = new_selected_group("外部星球");
    seed_talks(group, 3, "外部");
    // One search succeeds while the server is up, which shows that the errors below come from
    // stopping it and gives a count that must survive them.
    fetch(page->_search_btn);
    ASSERT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 3"));

    deployment.server.stop();
    for (QPushButton* button : {page->_search_btn, page->_export_btn}) {
        SCOPED_TRACE(button->text().toStdString());
        // A new answerer for each button, so its first box is the answer to this press and not to
        // the one before.
        BoxAnswerer answerer;
        QElapsedTimer clock;
        clock.start();
        button->click();
        // The click came back before the answer: the UI thread does not wait for the network.
        EXPECT_TRUE(answerer.seen().empty());
        EXPECT_FALSE(open_windows<LoadingWindow>().empty());
        // The wait is far longer than the 15 seconds allowed below, so a slow answer is still
        // measured and printed before it fails the test.
        ASSERT_TRUE(answerer.wait_for(1, 60000));
        const qint64 ms = clock.elapsed();
        std::printf("external archive down: %lld ms to the error\n", static_cast<long long>(ms));
        EXPECT_LT(ms, 15000);
        EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("错误"));
        EXPECT_TRUE(answerer.seen()[0].message.startsWith(QStringLiteral("操作失败: ")))
            << answerer.seen()[0].message.toStdString();
        EXPECT_TRUE(open_windows<LoadingWindow>().empty());
    }
    EXPECT_EQ(page->progress_window(), nullptr);
    EXPECT_EQ(page->_count_label->text(), QStringLiteral("总帖数: 3"));
}

// ---- batch export ----

class BatchExportTest : public SearchPageTest {
protected:
    // The batch folders under the export folder.
    static std::vector<fs::path> batch_folders() {
        // The error-code form of the iterator gives an empty range when the export folder does not
        // exist, so no export yet means an empty list and not an exception.
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(config().export_dir(), ec))
            if (e.path().filename().string().ends_with("-批量导出")) out.push_back(e.path());
        return out;
    }
    // Clears the export folder before each test, so that batch_folders() counts only what the test
    // itself has written.
    void SetUp() override {
        SearchPageTest::SetUp();
        std::error_code ec;
        fs::remove_all(config().export_dir(), ec);
    }

    // Needs a progress window to exist, as the pointer is followed unchecked; tests assert it or
    // wait on it first. The same holds for bar_value().
    QString label_text() const {
        return page->progress_window()->findChild<QLabel*>(QStringLiteral("label"))->text();
    }
    int bar_value() const {
        return page->progress_window()
            ->findChild<QProgressBar*>(QStringLiteral("progress"))
            ->value();
    }

    // Answers the confirmation with `answer` after running `before`.
    struct Confirm {
        Confirm(std::function<void()> before, QString answer)
            : _before(std::move(before)), _answer(std::move(answer)) {
            // The box is found by polling: every 10 ms the open message boxes are looked through,
            // which works whenever an event loop is running, including one that the box itself may
            // run.
            _timer.setInterval(10);
            QObject::connect(&_timer, &QTimer::timeout, [this] {
                for (MessageBox* box : open_windows<MessageBox>()) {
                    // Passes over boxes other than the confirmation, and the one already answered,
                    // which may still be open on later ticks.
                    if (!box->message().startsWith(QStringLiteral("共有")) || box == _done)
                        continue;
                    // Recorded before the callback and the answer, so a later tick cannot answer
                    // the same box twice.
                    _done = box;
                    // Copied, since the test reads the text after the box has been destroyed.
                    message = box->message();
                    // Runs after the count is known and before the answer is given. Tests use this
                    // moment to stop the server or change the password, so the count succeeds and
                    // only the export itself meets the change.
                    if (_before) _before();
                    if (_answer.isEmpty()) {
                        // An empty answer stands for closing the window. The qualified call goes
                        // to QWidget's own close(), whatever the box class may declare under that
                        // name.
                        box->QWidget::close();
                    } else {
                        // Queued, so the click runs after this handler has returned and the box is
                        // not destroyed while the loop is still using it.
                        QMetaObject::invokeMethod(box->findChild<QPushButton*>(_answer),
                                                  &QPushButton::click, Qt::QueuedConnection);
                    }
                }
            });
            _timer.start();
        }
        // Empty until the confirmation has been met. answered() needs it because _done is null
        // both before the box appears and after it is destroyed.
        QString message;
        // The confirmation has come and gone, and what its answer starts has run.
        bool answered() const { return !message.isEmpty() && _done.isNull(); }

    private:
        std::function<void()> _before;
        QString _answer;
        // Becomes null by itself when the box is destroyed, which is how answered() learns that it
        // has gone.
        QPointer<MessageBox> _done;
        QTimer _timer;
    };
};

TEST_F(BatchExportTest, EveryMatchIsWrittenAndTheWindowUnlocksAtTheEnd) {
    const auto group = new_selected_group("导出星球");
    seed_talks(group, 3, "导出");
    seed_talks(group, 2, "别的");
    page->_keyword_entry->setText(QStringLiteral("导出"));
    {
        Confirm confirm(nullptr, QString());  // closed from the title bar: it goes on
        page->_export_btn->click();
        ASSERT_TRUE(wait_until([&] { return confirm.answered(); }));
        EXPECT_EQ(confirm.message, QStringLiteral("共有3个帖子导出, 确定吗?"));
    }
    ASSERT_NE(page->progress_window(), nullptr);
    // The window is locked while the export runs, so its unlocking is the sign that the label, the
    // bar and the files can be checked.
    ASSERT_TRUE(wait_until([&] { return !page->progress_window()->locked(); }));
    EXPECT_EQ(label_text(), QStringLiteral("导出完成, 总帖数3"));
    // The bar runs to 1000, not 100.
    EXPECT_EQ(bar_value(), 1000);
    EXPECT_FALSE(page->export_running());

    const auto folders = batch_folders();
    ASSERT_EQ(folders.size(), 1u);
    int topics = 0;
    for (const auto& topic : fs::directory_iterator(folders[0])) {
        ++topics;
        // A topic's three files carry the name of their folder: a folder T holds T.md, T.docx and
        // T.pdf.
        const std::string title = topic.path().filename().string();
        for (const char* ext : {".md", ".docx", ".pdf"})
            EXPECT_TRUE(fs::exists(topic.path() / (title + ext))) << title << ext;
    }
    EXPECT_EQ(topics, 3);
    // The user may close it now.
    QPointer<ExportProgressWindow> window = page->progress_window();
    window->findChild<QPushButton*>(QStringLiteral("close"))->click();
    // Waits until the window is destroyed and not merely hidden; the QPointer turns null at that
    // point.
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
}

TEST_F(BatchExportTest, NoStopsAndNothingToExportSaysSo) {
    // Nothing is seeded in this group, so the count is 0 and the notice takes the place of the
    // confirmation.
    new_selected_group("不导出星球");
    {
        BoxAnswerer answerer;
        page->_export_btn->click();
        ASSERT_TRUE(answerer.wait_for(1));
        EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("提示"));
        EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("没有找到任何帖子"));
        EXPECT_TRUE(open_windows<LoadingWindow>().empty());
    }

    const auto group = new_selected_group("拒绝星球");
    seed_talks(group, 2, "拒绝");
    {
        Confirm confirm(nullptr, QStringLiteral("no"));
        page->_export_btn->click();
        ASSERT_TRUE(wait_until([&] { return confirm.answered(); }));
        EXPECT_EQ(confirm.message, QStringLiteral("共有2个帖子导出, 确定吗?"));
    }
    EXPECT_EQ(page->progress_window(), nullptr);
    EXPECT_FALSE(page->export_running());
    // Refusing must leave nothing on disk either: the batch folder is not made before the answer.
    EXPECT_TRUE(batch_folders().empty());
}

TEST_F(BatchExportTest, AnExportWhileOneRunsIsRefused) {
    const auto group = new_selected_group("进行中星球");
    seed_talks(group, 2, "进行中");
    // The database holds still from the confirmation on, so the export cannot finish early.
    const pid_t server = static_cast<pid_t>(_server->pid());
    // A stopped server would leave later requests waiting, so the destructor continues it even if
    // an assertion ends the test early. On the normal path it has been continued already, and a
    // second SIGCONT changes nothing.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server};
    {
        // Stopped only once the confirmation is up, because its text needs the count from the
        // database. Stopping earlier would hold back the confirmation itself.
        Confirm confirm([&] { ::kill(server, SIGSTOP); }, QStringLiteral("yes"));
        page->_export_btn->click();
        ASSERT_TRUE(wait_until([&] { return confirm.answered(); }));
    }
    ASSERT_TRUE(page->export_running());
    QPointer<ExportProgressWindow> first = page->progress_window();
    {
        BoxAnswerer answerer;
        page->_export_btn->click();
        // Checked without waiting: the refusal has to come within the click, before any request
        // goes to the stopped database.
        ASSERT_EQ(answerer.seen().size(), 1u);
        EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("提示"));
        EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("导出正在进行中, 请稍后再试"));
    }
    // The refused press neither replaces the running export's window nor opens a second one.
    EXPECT_EQ(page->progress_window(), first.data());
    EXPECT_EQ(open_windows<ExportProgressWindow>().size(), 1u);
    EXPECT_TRUE(first->locked());
    ::kill(server, SIGCONT);
    ASSERT_TRUE(wait_until([&] { return !first->locked(); }));
    EXPECT_EQ(label_text(), QStringLiteral("导出完成, 总帖数2"));
    // One folder only, so the refused press did not start an export later on either.
    EXPECT_EQ(batch_folders().size(), 1u);
}

TEST_F(BatchExportTest, AFailingQueryEndsTheExportAndUnlocksTheWindow) {
    const auto group = new_selected_group("查询失败星球");
    seed_talks(group, 4, "查询失败");
    {
        // The count is made with the right password and the export's query with the wrong one, so
        // the failure falls inside the running export and not before it.
        Confirm confirm([&] { use_wrong_password(); }, QStringLiteral("yes"));
        page->_export_btn->click();
        ASSERT_TRUE(wait_until([&] { return confirm.answered(); }));
    }
    ASSERT_NE(page->progress_window(), nullptr);
    // A failed export has to unlock its window just as a finished one does, or the user could not
    // close it.
    ASSERT_TRUE(wait_until([&] { return !page->progress_window()->locked(); }));
    EXPECT_FALSE(page->export_running());
    EXPECT_TRUE(label_text().startsWith(QStringLiteral("导出失败: ")))
        << label_text().toStdString();
    use_right_password();
}

}  // namespace
