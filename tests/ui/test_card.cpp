/*
 * Drives the topic cards and the comment window as live widgets and compares what they display,
 * copy, open and export with expected values. Most tests build a record from JSON, place it on a
 * card in the fixture's main window, press the card's own buttons and then read the labels, the
 * clipboard or a recorder. Keyword marks are reckoned along two separate routes, one parsing the
 * label's text again and one searching the plain text, and both yield UTF-16 ranges that compare
 * directly. The cards and the tests share one configuration, so image files and settings have to
 * be in place before the card that uses them is built.
 */
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/config.h"
#include "core/utils.h"
#include "temp_home.h"
#include "ui/messagebox/messagebox.h"
#include "ui/widget/card.h"
#include "ui/widget/comments.h"
#include "ui/widget/highlight.h"
#include "ui_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Records the addresses that the desktop is asked to open in a web browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Looked up by its name when the handler is registered with "open", so it has to stay a slot
    // of a class that moc has seen; the include of the moc output at the end of the file serves
    // that.
    void open(const QUrl& url) { urls << url; }
};

using Marks = std::vector<std::pair<int, int>>;  // start, length

// What a text label draws: its document's text, the stretches on a background, and whether
// anything else (a link, a picture, bold or slanted letters) found its way into it.
struct Drawn {
    QString text;
    // Ascending and never touching, because neighbours are joined. Positions count UTF-16 units as
    // QString does, so an emoji takes two.
    Marks marks;
    bool other_formatting = false;
};

// Parses the label's text again in a document of its own. In a rich text label an escaped "<b>"
// comes back as three characters, while a tag that slipped through unescaped disappears from the
// text and shows up as formatting.
Drawn drawn(const QLabel* label) {
    QTextDocument doc;
    if (label->textFormat() == Qt::RichText)
        doc.setHtml(label->text());
    else
        doc.setPlainText(label->text());
    Drawn d;
    d.text = doc.toPlainText();
    // Fragment positions count from the start of the document and the break between two blocks
    // takes one position, just as toPlainText() has one newline there. The ranges can therefore be
    // used as indexes into d.text.
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const QTextCharFormat format = f.charFormat();
            if (format.isAnchor() || format.isImageFormat() || format.fontItalic() ||
                format.fontUnderline() || format.fontWeight() != QFont::Normal)
                d.other_formatting = true;
            if (format.background().style() == Qt::NoBrush) continue;
            // Joining makes the result independent of how the document splits its text: a range
            // {0, 2} followed by a marked fragment at 2 of length 2 becomes {0, 4}.
            if (!d.marks.empty() && d.marks.back().first + d.marks.back().second == f.position())
                d.marks.back().second += f.length();
            else
                d.marks.push_back({f.position(), f.length()});
        }
    }
    return d;
}

// Where a literal, case-blind search for `keyword` finds it in `text`, worked out character by
// character with Unicode's simple case folding; overlapping finds are joined.
Marks expected_marks(const QString& text, const QString& keyword) {
    // trimmed() strips Unicode blanks, U+3000 included, so a keyword of blanks alone marks
    // nothing. The trimmed copy serves this test alone; a blank next to other characters remains
    // part of the search.
    if (keyword.trimmed().isEmpty()) return {};
    // Code points are compared instead of UTF-16 units, because the halves of a surrogate pair
    // have no case of their own: U+10428 matches U+10400 only when each is taken whole.
    const QList<uint> t = text.toUcs4();
    const QList<uint> k = keyword.toUcs4();
    // For "a😀b" this becomes {0, 1, 3, 4}. The additional last entry gives the end position of a
    // find that reaches the end of the text.
    std::vector<int> unit(t.size() + 1, 0);  // UTF-16 position of each character
    for (qsizetype i = 0; i < t.size(); ++i) unit[i + 1] = unit[i] + (t[i] > 0xFFFF ? 2 : 1);
    // One flag per UTF-16 unit makes overlaps harmless: "aa" in "aaa" is found at 0 and at 1, and
    // together they set the flags 0 to 2 once.
    std::vector<bool> marked(static_cast<std::size_t>(text.size()), false);
    // Moves on by one character even after a find, so overlapping ones are not skipped. With a
    // keyword longer than the text the condition fails at once and nothing is marked.
    for (qsizetype i = 0; i + k.size() <= t.size(); ++i) {
        bool same = true;
        for (qsizetype j = 0; j < k.size() && same; ++j)
            same = QChar::toCaseFolded(char32_t(t[i + j])) == QChar::toCaseFolded(char32_t(k[j]));
        if (same)
            for (int u = unit[i]; u < unit[i + k.size()]; ++u) marked[u] = true;
    }
    Marks marks;
    for (int u = 0; u < int(marked.size()); ++u) {
        if (!marked[u]) continue;
        // Runs of set flags turn into ranges: flags 0, 1, 2, 5 and 6 give {0, 3} and {5, 2}.
        if (!marks.empty() && marks.back().first + marks.back().second == u)
            ++marks.back().second;
        else
            marks.push_back({u, 1});
    }
    return marks;
}

// Cards and comment windows over a workspace of their own, with the built-in pictures and
// font of this build.
class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before any card or image file is made, since image() and the expected paths
        // in the tests ask config() for their directories.
        _home.make_config({.app_dir = fs::path(QB_APP_DIR)});
        _main.setObjectName(QStringLiteral("main"));
        // The comment window's expected place follows from this rectangle: a window of 800 by 600
        // centred on it lands at 100, 100 again. The object name set above is what the export test
        // expects as the owner of its message boxes.
        _main.setGeometry(100, 100, 800, 600);
        new QVBoxLayout(&_main);
        _main.show();
    }

    // An image object of the web app, with a thumbnail file on disk when `thumbnail` says so.
    enum class File { None, Picture, Garbage };
    // Creates the image's folder in each case, so File::None means a folder without a thumbnail
    // rather than no folder. The large picture is independent of the thumbnail, which allows a
    // broken thumbnail next to a good large.jpg.
    json image(std::int64_t id, File thumbnail, bool large = false) {
        const fs::path dir = config().images_dir() / std::to_string(id);
        fs::create_directories(dir);
        // Wider than high, so the square sizes of 60 and 30 pixels expected later cannot simply be
        // those of the file.
        QImage picture(120, 80, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        if (thumbnail == File::Picture) {
            EXPECT_TRUE(picture.save(QString::fromStdString((dir / "thumbnail.jpg").string())));
        }
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before a card looks for them.
        if (thumbnail == File::Garbage) std::ofstream(dir / "thumbnail.jpg") << "not a picture";
        if (large) {
            EXPECT_TRUE(picture.save(QString::fromStdString((dir / "large.jpg").string())));
        }
        return {{"image_id", id},
                {"type", "jpg"},
                {"thumbnail", {{"url", "https://images.example/t.jpg"}}},
                {"large", {{"url", "https://images.example/l.jpg"}}}};
    }

    static Talk talk(const std::string& text, json images = json::array(),
                     json comments = json::array()) {
        json talk = {{"owner", {{"user_id", 7}, {"name", "星主"}}}, {"images", images}};
        // An empty text leaves the key out altogether instead of storing an empty string, so
        // talk("") exercises a record that lacks the field.
        if (!text.empty()) talk["text"] = text;
        // The time ends in Z and is thus UTC. The cards are expected to show it eight hours later,
        // as 18:30, and the export folder is named after that later time too.
        return Talk::from_document({{"topic_id", 4242},
                                    {"group", {{"group_id", 51}}},
                                    {"type", "talk"},
                                    {"talk", talk},
                                    {"show_comments", comments},
                                    {"create_time", "2024-05-01T10:30:00.000Z"}});
    }

    static Qa qa(const std::string& question, const std::string& answer,
                 json question_images = json::array()) {
        // An empty answer is stored as an empty string here, unlike the text in talk(). Images can
        // be passed for the question alone; a test that needs some in the answer adds them to the
        // finished record.
        return Qa::from_document(
            {{"topic_id", 5151},
             {"group", {{"group_id", 51}}},
             {"type", "q&a"},
             {"question", {{"text", question}, {"images", question_images}}},
             {"answer", {{"text", answer}, {"owner", {{"user_id", 8}, {"name", "答主"}}}}},
             {"create_time", "2024-05-01T10:30:00.000Z"}});
    }

    template <class Card, class Record>
    Card* place(Record record) {
        // _main owns the card as its parent, so a test may simply leave it behind. Deleting it
        // earlier is fine as well, because a destroyed child removes itself from its parent and
        // the layout.
        auto* card = new Card(&_main, std::move(record), QColor(0xf2, 0xf2, 0xf2));
        _main.layout()->addWidget(card);
        card->show();
        return card;
    }

    // Declared before _main and therefore destroyed after it, so the cards go away while the home
    // they were built on is still there.
    TempHome _home;
    QWidget _main;
};

TEST_F(CardTest, TalkCardShowsOwnerTimeFlattenedTextAndLink) {
    // The titles in the tags are percent-encoded UTF-8. The label shows the decoded title in place
    // of the whole tag: %23%E8%AF%BB%E4%B9%A6%23 reads #读书#, and of the web tag its title remains,
    // not its href.
    auto* card = place<CTkTalkCard>(
        talk("读 <e type=\"hashtag\" hid=\"9\" title=\"%23%E8%AF%BB%E4%B9%A6%23\" /> 与 "
             "<e type=\"web\" href=\"https%3A%2F%2Fx.example\" title=\"%E9%93%BE%E6%8E%A5\" />"));
    EXPECT_EQ(card->_owner_label->text(), QStringLiteral("星主"));
    EXPECT_EQ(card->_time_label->text(), QStringLiteral("2024-05-01 18:30"));
    EXPECT_EQ(card->_text_label->text(), QStringLiteral("读 #读书# 与 链接"));
    EXPECT_EQ(card->_images_frame, nullptr);  // no images, no strip

    UrlRecorder recorder;
    // The handler applies to the whole process and takes https addresses away from the real
    // browser. It is removed right after the click, ahead of the ASSERT that may leave the test
    // early.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    card->_link_btn->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls[0].toString(),
              QString::fromStdString(config().topic_url()) + QStringLiteral("/4242"));

    for (QToolButton* b :
         {card->_export_btn, card->_copy_btn, card->_link_btn, card->_comments_btn}) {
        EXPECT_FALSE(b->accessibleName().isEmpty()) << b->objectName().toStdString();
        EXPECT_EQ(b->width(), 30);
    }
}

TEST_F(CardTest, CopyPutsTheDisplayedTexts) {
    struct Case {
        const char* name;
        std::function<TopicCard*()> make;
        QString expected;
    };
    // A copied question and answer consist of "❝ ", the question, an empty line, the answer and a
    // newline. With an empty answer that leaves three newlines in a row at the end.
    const std::vector<Case> cases{
        {"qa", [&] { return place<CTkQaCard>(qa("abc", "def")); },
         QStringLiteral("❝ abc\n\ndef\n")},
        {"qa with markup",
         [&] {
             return place<CTkQaCard>(
                 qa("<e type=\"mention\" uid=\"1\" title=\"%40%E5%B0%8F%E6%98%8E\" /> 你好", ""));
         },
         QStringLiteral("❝ @小明 你好\n\n\n")},
        {"talk", [&] { return place<CTkTalkCard>(talk("一行\n两行")); },
         QStringLiteral("一行\n两行")},
        {"talk without text", [&] { return place<CTkTalkCard>(talk("")); }, QString()},
        {"marked talk",
         [&] {
             // The mark is set before the copy, so the expected text shows that neither the
             // marking nor an escape such as &lt; reaches the clipboard.
             auto* card = place<CTkTalkCard>(talk("一行 <b>\n两行"));
             card->highlight("行 <B>");
             return card;
         },
         QStringLiteral("一行 <b>\n两行")},
        {"marked qa",
         [&] {
             auto* card = place<CTkQaCard>(qa("a&b", "A&B"));
             card->highlight("&");
             return card;
         },
         QStringLiteral("❝ a&b\n\nA&B\n")},
    };
    for (const Case& c : cases) {
        // A known content first, so a button that does nothing is noticed. This matters most for
        // the talk without text, where the copy has to replace "earlier" with an empty string.
        QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
        TopicCard* card = c.make();
        card->_copy_btn->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.expected) << c.name;
    }
}

TEST_F(CardTest, EveryOccurrenceOfTheKeywordIsMarkedAndTheTextStaysAsItIs) {
    struct Case {
        const char* name;
        std::string keyword;
        std::string text;  // as stored
    };
    // A row gives no positions, as expected_marks works them out from the displayed text. By hand,
    // "ab" in "ababxab" gives {0, 4} and {5, 2}, and " x" in "x  x" gives {2, 2} alone, since the
    // leading blank belongs to the search.
    const std::vector<Case> cases{
        {"letters of either case", "alpha", "Alpha beta ALPHA alphabet aLpHa"},
        {"overlapping", "aa", "aaa baa aaaa"},
        {"adjacent", "ab", "ababxab"},
        {"no keyword", "", "alpha"},
        {"only blanks, full-width too", " \u3000", "a \u3000b"},
        {"full-width blank inside", "a\u3000b", "a\u3000b a b A\u3000B"},
        {"blank inside", "a b", "a b a\u3000b"},
        {"leading blank kept as given", " x", "x  x"},
        {"pattern characters", ".*", "a.*b .* ab a..b"},
        {"dot", ".", "a.b"},
        {"parenthesis", "(", "f(x) ("},
        {"angle brackets", "<b>", "x<b>y</b> <B>"},
        {"entity", "&amp;", "A & B &amp; C &AMP;"},
        {"closing tag", "</span>", "a</span>b"},
        {"quote", "\"", "say \"hi\""},
        {"emoji", "😀", "hi😀😀 there 😀"},
        {"case pair outside the BMP", "\U00010428", "\U00010400\U00010428x"},
        {"lower case of another length before", "x", "\u0130\u0130 x \u1E9E x"},
        {"sharp s is not ss", "strasse", "stra\u00DFe STRASSE Strasse"},
        {"final sigma", "\u03C3", "\u03A3\u0391\u03A3 \u03C3\u03C2"},
        {"kelvin sign", "k", "5\u212A ok"},
        {"full-width letters", "\uFF41", "\uFF21\uFF41a"},
        {"mention", "alice", "<e type=\"mention\" uid=\"1\" title=\"%40Alice\" /> hi alice"},
        {"hashtag", "书#读",
         "<e type=\"hashtag\" hid=\"9\" title=\"%23%E8%AF%BB%E4%B9%A6%23\" />读书"},
        {"link", "链",
         "看 <e type=\"web\" href=\"https%3A%2F%2Fx.example\" title=\"%E9%93%BE%E6%8E%A5\" />"},
        {"lines and blanks", "one", "  one\n\ntwo  one\tONE\n"},
        {"keyword not there", "zzz", "alpha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cards with the same text, of which only the first is marked; the second supplies the
        // heights to compare with.
        auto* card = place<CTkTalkCard>(talk(c.text));
        auto* plain = place<CTkTalkCard>(talk(c.text));
        card->highlight(c.keyword);
        // The search applies to the text as displayed, not as stored. The hashtag row shows
        // "#读书#读书", where "书#读" begins inside the tag's title and ends in the text behind it, at
        // {2, 3}.
        const QString shown = format_topic_text(QString::fromStdString(c.text));
        const Drawn d = drawn(card->_text_label);
        EXPECT_EQ(d.text, shown);
        EXPECT_EQ(card->_text_label->plain_text(), shown);
        EXPECT_FALSE(d.other_formatting);
        EXPECT_EQ(d.marks, expected_marks(shown, QString::fromStdString(c.keyword)));
        Marks kept;
        // The label's own list of ranges has to agree with what it draws, so a mark that is kept
        // but not drawn, or the reverse, fails here.
        for (const TextRange& r : card->_text_label->highlights())
            kept.push_back({int(r.start), int(r.length)});
        EXPECT_EQ(kept, d.marks);
        // Marks move no line.
        for (int width : {80, 200, 600})
            EXPECT_EQ(card->_text_label->heightForWidth(width),
                      plain->_text_label->heightForWidth(width))
                << width;
        delete card;
        delete plain;
    }
}

TEST_F(CardTest, TheTableFindsWhatItShouldAndThePlainLabelIsBackWithoutAKeyword) {
    // The independent reckoning itself, on cases worked out by hand.
    EXPECT_EQ(expected_marks(QStringLiteral("aaa baa"), QStringLiteral("aa")),
              (Marks{{0, 3}, {5, 2}}));
    // Full lower-casing turns U+0130 into two characters, so positions taken from a lower-cased
    // copy would be shifted. Folding one character to one leaves x at 3.
    EXPECT_EQ(expected_marks(QStringLiteral("\u0130\u0130 x"), QStringLiteral("X")),
              (Marks{{3, 1}}));
    EXPECT_EQ(expected_marks(QStringLiteral("a😀b😀"), QStringLiteral("😀")), (Marks{{1, 2}, {4, 2}}));

    auto* card = place<CTkTalkCard>(talk("Alpha alpha"));
    card->highlight("alpha");
    EXPECT_EQ(drawn(card->_text_label).marks, (Marks{{0, 5}, {6, 5}}));
    // A blank keyword takes the marks of the previous one away and brings the label back to plain
    // text, not to rich text without marks.
    card->highlight("\u3000");
    EXPECT_EQ(card->_text_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(card->_text_label->text(), QStringLiteral("Alpha alpha"));
}

TEST_F(CardTest, HostileKeywordsAddNoMarkup) {
    const std::vector<std::string> keywords{
        "<b>bold</b>",
        "<img src=\"x.png\">",
        "<a href=\"https://x.example\">l</a>",
        "</span><span style=\"font-weight:bold\">",
        "&lt;i&gt;",
        "&#x1F600;",
        "<!--",
        "<br>",
    };
    for (const std::string& keyword : keywords) {
        SCOPED_TRACE(keyword);
        const std::string text = "前 " + keyword + " 中 " + keyword + keyword + " 后";
        auto* card = place<CTkTalkCard>(talk(text));
        card->highlight(keyword);
        const Drawn d = drawn(card->_text_label);
        // Compared with the input itself, not with format_topic_text as in the table above: a
        // keyword that looks like a tag has to reach the label unchanged.
        const QString shown = QString::fromStdString(text);
        EXPECT_EQ(d.text, shown);
        EXPECT_FALSE(d.other_formatting);
        const int length = int(QString::fromStdString(keyword).size());
        // "前 " puts the first find at 2, and " 中 " adds three units before the doubled keyword,
        // whose two finds touch and join. For "<br>", with a length of 4, that makes {2, 4} and
        // {9, 8}.
        EXPECT_EQ(d.marks, (Marks{{2, length}, {5 + length, 2 * length}}));
        delete card;
    }
}

TEST_F(CardTest, QaCardMarksQuestionAndAnswerButNotItsOwnQuestionMark) {
    auto* card = place<CTkQaCard>(qa("Alpha ❝ alpha", "ALPHA"));
    card->highlight("alpha");
    // The "❝ " in front shifts the question by two: the first word lies at 2 to 6, the typed ❝ at
    // 8 and the second word at 10. The answer has nothing in front and starts at 0.
    EXPECT_EQ(drawn(card->_question_label).marks, (Marks{{2, 5}, {10, 5}}));
    EXPECT_EQ(drawn(card->_answer_label).marks, (Marks{{0, 5}}));
    EXPECT_EQ(drawn(card->_question_label).text, QStringLiteral("❝ Alpha ❝ alpha"));

    card->highlight("❝");
    // Both marks look the same in the label, at 0 and at 8, but the one at 0 was put there by the
    // card and is no part of the question.
    EXPECT_EQ(drawn(card->_question_label).marks, (Marks{{8, 1}}));
    EXPECT_TRUE(drawn(card->_answer_label).marks.empty());
}

TEST_F(CardTest, WrapWidthFollowsTheCardWidthWithAFloorOf100) {
    // The text gets the card's width less 50, with a floor of 100: 700 gives 650, while 120 would
    // give 70 and is raised.
    EXPECT_EQ(TopicCard::wraplength_for(700), 650);
    EXPECT_EQ(TopicCard::wraplength_for(120), 100);

    QWidget host;  // no layout: the card takes the size it is given
    auto* card = new CTkTalkCard(&host, talk(std::string(400, 'w')), QColor(Qt::lightGray));
    auto* qa_card = new CTkQaCard(&host, qa("问题", "回答"), QColor(Qt::lightGray));
    // Before the first layout nothing wraps the talk text or the question; the answer at 600.
    EXPECT_EQ(TopicCard::wraplength_of(card->_text_label), 0);
    EXPECT_EQ(TopicCard::wraplength_of(qa_card->_question_label), 0);
    EXPECT_EQ(TopicCard::wraplength_of(qa_card->_answer_label), 600);
    // Shows the two cards as well, since they were created as children before this call. A visible
    // widget receives its resize event within resize(), whereas a hidden one gets it only when
    // shown, too late for the checks that follow each resize.
    host.show();
    struct Case {
        int width;
        int wrap;
    };
    for (const Case& c : std::vector<Case>{{700, 650}, {120, 100}, {151, 101}, {400, 350}}) {
        card->resize(c.width, 300);
        qa_card->resize(c.width, 300);
        EXPECT_EQ(TopicCard::wraplength_of(card->_text_label), c.wrap) << c.width;
        EXPECT_EQ(TopicCard::wraplength_of(qa_card->_question_label), c.wrap) << c.width;
        EXPECT_EQ(TopicCard::wraplength_of(qa_card->_answer_label), c.wrap) << c.width;
    }
    // Laid out at 700, the room for the text is at most 650.
    card->resize(700, 300);
    QLabel* text = card->_text_label;
    const auto room = [&] {
        return text->contentsRect().width() - 2 * text->margin() - text->indent();
    };
    // The label's size follows once the event loop has run the layout. Without waiting for more
    // than 600, a label that is still narrow would satisfy the upper limit without proving
    // anything.
    ASSERT_TRUE(wait_until([&] { return room() > 600; }));
    EXPECT_LE(room(), 650);
}

TEST(WrapLabel, RemembersHeightsUntilTheFontChanges) {
    QWidget host;
    // Sixty Han characters without a blank can still wrap, because a line may break between two of
    // them. A smaller width therefore means more lines.
    auto* label = new WrapLabel(QString(60, QChar(0x5B57)), &host);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(12);
    label->setFont(font);
    const int small = label->heightForWidth(200);
    EXPECT_EQ(label->heightForWidth(200), small);
    EXPECT_LT(label->heightForWidth(400), small);
    font.setPixelSize(24);
    label->setFont(font);
    // A height remembered from the 12 pixel font would come back unchanged here and fail the
    // comparison.
    EXPECT_GT(label->heightForWidth(200), small);
    // Any width, also one it was asked before, answers as a plain label would.
    for (int width : {200, 400, 90, 200, 1000}) {
        // A fresh QLabel for each width has no earlier answers to fall back on. The width 200
        // comes up twice, the second time after others were asked in between.
        QLabel plain(label->text());
        plain.setWordWrap(true);
        plain.setFont(font);
        EXPECT_EQ(label->heightForWidth(width), plain.heightForWidth(width)) << width;
    }
}

TEST_F(CardTest, FontSizeSettingAppliesToCardsBuiltAfterIt) {
    config().update_setting([](Setting& s) { s.text_font_size = 20; });
    auto* big = place<CTkQaCard>(qa("q", "a"));
    // The setting is back at 12 before either card is checked, so the first one passes only if it
    // kept the 20 pixels it was built with.
    config().update_setting([](Setting& s) { s.text_font_size = 12; });
    auto* normal = place<CTkTalkCard>(talk("t"));
    for (QLabel* label : std::initializer_list<QLabel*>{big->_owner_label, big->_question_label,
                                                        big->_answer_label})
        EXPECT_EQ(label->font().pixelSize(), 20) << label->objectName().toStdString();
    EXPECT_EQ(normal->_text_label->font().pixelSize(), 12);
    EXPECT_EQ(normal->_owner_label->font().pixelSize(), 12);
}

TEST_F(CardTest, ThumbnailsAre60SquareAndMissingOrBrokenFilesShowThePlaceholder) {
    FakeOpener opener;
    // Image 13 has a large picture but an unreadable thumbnail. It still has to get the
    // placeholder, because the thumbnail decides whether there is something to click.
    auto* card = place<CTkTalkCard>(
        talk("图", json::array({image(11, File::Picture, true), image(12, File::None),
                                image(13, File::Garbage, true)})));
    ASSERT_NE(card->_images_frame, nullptr);
    EXPECT_EQ(card->_images_frame->size(), QSize(550, 80));
    // Direct children come in the order in which they were added to their parent, which is what
    // lets the indexes below stand for the order of the images.
    const auto shown = card->_images_frame->widget()->findChildren<QWidget*>(
        QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(shown.size(), 3);
    // In the order of the images: one that opens, then two placeholders without an action.
    EXPECT_EQ(shown[0]->objectName(), QStringLiteral("thumbnail"));
    EXPECT_EQ(shown[1]->objectName(), QStringLiteral("thumbnail_missing"));
    EXPECT_EQ(shown[2]->objectName(), QStringLiteral("thumbnail_missing"));
    for (QWidget* w : shown) EXPECT_EQ(w->size(), QSize(60, 60));
    auto* button = qobject_cast<QToolButton*>(shown[0]);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->iconSize(), QSize(60, 60));
    const QImage not_found = qobject_cast<QLabel*>(shown[1])->pixmap().toImage();
    EXPECT_EQ(not_found.size(), QSize(60, 60));
    EXPECT_EQ(qobject_cast<QLabel*>(shown[2])->pixmap().toImage(), not_found);

    // The click opens the large picture, not the thumbnail, by its absolute path. The opening may
    // arrive after click() has returned, hence the wait before the list is read.
    button->click();
    ASSERT_TRUE(opener.wait_for(1));
    EXPECT_EQ(opener.opened()[0],
              QString::fromStdString(fs::absolute(config().images_dir() / "11" / "large.jpg")));
}

TEST_F(CardTest, QaCardTakesQuestionThenAnswerImagesAndTheAnswerersName) {
    Qa record = qa("问", "答", json::array({image(21, File::Picture)}));
    record.answer["images"] = json::array({image(22, File::Picture)});
    auto* card = place<CTkQaCard>(record);
    EXPECT_EQ(card->_owner_label->text(), QStringLiteral("答主"));
    EXPECT_EQ(card->_time_label->text(), QStringLiteral("2024-05-01 18:30"));
    ASSERT_NE(card->_images_frame, nullptr);
    EXPECT_EQ(card->_images_frame->widget()->findChildren<QToolButton*>().size(), 2);

    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    card->_link_btn->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls[0].toString(),
              QString::fromStdString(config().topic_url()) + QStringLiteral("/5151"));
}

TEST_F(CardTest, ExportWritesTheTopicAndRevealsItsFolderOnlyOnYes) {
    struct Case {
        const char* name;
        bool qa;
        QString answer;
        QString question;
        bool revealed;
    };
    const std::vector<Case> cases{
        {"talk yes", false, QStringLiteral("yes"), QStringLiteral("导出成功，打开导出位置？"),
         true},
        {"talk closed", false, QString(), QStringLiteral("导出成功，打开导出位置？"), false},
        {"qa no", true, QStringLiteral("no"), QStringLiteral("导出成功，是否打开导出位置？"),
         false},
        {"qa yes", true, QStringLiteral("yes"), QStringLiteral("导出成功，是否打开导出位置？"),
         true},
    };
    FakeOpener opener;
    int reveals = 0;
    for (const Case& c : cases) {
        // The two card types are siblings, so the conditional expression has no common pointer
        // type unless one side is cast to their base.
        TopicCard* card = c.qa ? static_cast<TopicCard*>(place<CTkQaCard>(qa("问", "答")))
                               : place<CTkTalkCard>(talk("正文"));
        // The answer has to be ready before the click, as the box has come and gone by the time
        // click() returns. The null string of "talk closed" plays a box that is closed without a
        // choice.
        BoxAnswerer answerer({c.answer});
        card->_export_btn->click();
        ASSERT_EQ(answerer.seen().size(), 1u) << c.name;
        EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("提示"));
        EXPECT_EQ(answerer.seen()[0].message, c.question) << c.name;
        EXPECT_EQ(answerer.seen()[0].owner, QStringLiteral("main"));
        const fs::path folder = config().export_dir() / "2024-05-01_18-30-00";
        for (const char* ext : {".md", ".docx", ".pdf"})
            EXPECT_TRUE(fs::exists(folder / ("2024-05-01_18-30-00" + std::string(ext))))
                << c.name << ext;
        if (c.revealed) {
            ++reveals;
            // One opener serves the whole loop, so its list grows with each yes: the first row
            // brings it to one, and the last row, as the second yes, to two.
            ASSERT_TRUE(opener.wait_for(reveals)) << c.name;
            EXPECT_EQ(opener.opened().back(), QString::fromStdString(fs::absolute(folder)));
        }
    }
    // A reveal for another answer would have been started before the last one.
    EXPECT_EQ(opener.opened().size(), reveals);
}

// The formats chosen in the settings, and the folder revealed is theirs when no PDF is written.
TEST_F(CardTest, ExportWritesTheChosenFormatsAndRevealsTheirFolder) {
    // With the last of the four flags alone set, the folder holds a single .epub file.
    config().update_setting([](Setting& s) { s.export_formats = {false, false, false, true}; });
    FakeOpener opener;
    auto* card = place<CTkTalkCard>(talk("正文"));
    BoxAnswerer answerer({QStringLiteral("yes")});
    card->_export_btn->click();
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("导出成功，打开导出位置？"));
    const fs::path folder = config().export_dir() / "2024-05-01_18-30-00";
    // Comparing the whole content catches a format that should not have been written, and the set
    // does away with the unspecified order of directory_iterator.
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.insert(entry.path().filename().string());
    }
    EXPECT_EQ(files, (std::set<std::string>{"2024-05-01_18-30-00.epub"}));
    ASSERT_TRUE(opener.wait_for(1));
    EXPECT_EQ(opener.opened().back(), QString::fromStdString(fs::absolute(folder)));
}

TEST_F(CardTest, ExportFailureShowsTheWritersReason) {
    // Something that is not a folder where the export folder should be.
    fs::create_directories(config().data_dir());
    // A plain file at this path keeps a folder of the same name from being created. The temporary
    // stream has closed it before the click.
    std::ofstream(config().export_dir()) << "in the way";
    auto* card = place<CTkTalkCard>(talk("正文"));
    BoxAnswerer answerer;
    card->_export_btn->click();
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("错误"));
    EXPECT_TRUE(answerer.seen()[0].message.startsWith(QStringLiteral("导出失败: ")))
        << answerer.seen()[0].message.toStdString();
    // The text after the prefix depends on the cause, so it is merely required not to be empty.
    EXPECT_GT(answerer.seen()[0].message.size(), QStringLiteral("导出失败: ").size());
}

TEST_F(CardTest, CommentsButtonOpensAWindowOrSaysThereAreNone) {
    // Kept for the whole test: the count is still one at the end, which shows that the card with
    // comments raised no box.
    BoxAnswerer answerer;
    auto* bare = place<CTkTalkCard>(talk("没有评论"));
    bare->_comments_btn->click();
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("错误"));
    EXPECT_EQ(answerer.seen()[0].message, QStringLiteral("该帖子没有评论"));
    EXPECT_TRUE(open_windows<CTkCommentWindow>().empty());

    auto* card =
        place<CTkTalkCard>(talk("有评论", json::array(),
                                json::array({{{"owner", {{"name", "甲"}}}, {"text", "第一"}},
                                             {{"owner", {{"name", "乙"}}}, {"text", "第二"}}})));
    card->_comments_btn->click();
    auto windows = open_windows<CTkCommentWindow>();
    ASSERT_EQ(windows.size(), 1u);
    // Becomes null by itself when the window is destroyed, so it can be asked safely both after
    // the card is gone and after close().
    QPointer<CTkCommentWindow> window = windows[0];
    EXPECT_EQ(window->findChildren<QFrame*>(QStringLiteral("comment_row")).size(), 2);
    // It outlives the card.
    delete card;
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.isNull());
    window->close();
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
    EXPECT_EQ(answerer.seen().size(), 1u);
}

// ---- comment window ----

TEST_F(CardTest, CommentWindowIsCentredAndOnlyItsHeightChanges) {
    EXPECT_EQ(CTkCommentWindow::geometry_for({100, 100, 800, 600}), QRect(100, 100, 800, 600));
    // Centring gives (1001 - 800) / 2 = 100 and (701 - 600) / 2 = 50, with the halves cut off.
    EXPECT_EQ(CTkCommentWindow::geometry_for({0, 0, 1001, 701}), QRect(100, 50, 800, 600));
    QPointer<CTkCommentWindow> window = new CTkCommentWindow({}, &_main);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("评论"));
    EXPECT_EQ(window->geometry(), QRect(100, 100, 800, 600));
    EXPECT_EQ(window->minimumSize(), QSize(800, 600));
    // Minimum and maximum width are equal, which pins the width at 800, while the height may grow
    // from 600 upwards.
    EXPECT_EQ(window->maximumWidth(), 800);
    EXPECT_GE(window->maximumHeight(), 600);
    EXPECT_TRUE(window->isWindow());
    window->close();
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
}

TEST_F(CardTest, CommentRowsShowNameFlatTextThumbnailsAndCopyTheFlatText) {
    FakeOpener opener;
    std::vector<Comment> comments{
        Comment::from_dict(
            {{"owner", {{"name", "评论者"}}},
             {"text",
              "看 <e type=\"web\" href=\"https%3A%2F%2Fx\" title=\"%E8%BF%99%E9%87%8C\" "
              "style=\"s\" />"},
             {"images", json::array({image(31, File::Picture, true), image(32, File::None),
                                     image(33, File::Garbage)})}}),
        Comment::from_dict({{"owner", {{"name", "无图"}}}, {"text", "只有文字"}}),
        Comment::from_dict({{"owner", {{"name", "长"}}},
                            {"text",
                             [] {
                                 std::string t;
                                 // Forty times five characters without a blank or a line break,
                                 // enough to fill the 400 pixels of a line several times over.
                                 for (int i = 0; i < 40; ++i) t += "很长的评论";
                                 return t;
                             }()}}),
    };
    QPointer<CTkCommentWindow> window = new CTkCommentWindow(comments, &_main);
    window->show();
    const auto rows = window->findChildren<QFrame*>(QStringLiteral("comment_row"));
    ASSERT_EQ(rows.size(), 3);
    // Text as wide as its longest line, and wrapped at 400.
    const auto text_room = [&](int row) {
        auto* text = rows[row]->findChild<QLabel*>(QStringLiteral("text"));
        return text->width() - 2 * text->margin();
    };
    EXPECT_LT(text_room(1), 200);
    EXPECT_EQ(text_room(2), 400);
    auto* long_text = rows[2]->findChild<QLabel*>(QStringLiteral("text"));
    // The label reaches its wrapped height only after the layout has run. More than three line
    // heights rules out a text that was cut off after the first line.
    EXPECT_TRUE(
        wait_until([&] { return long_text->height() > 3 * long_text->fontMetrics().height(); }));

    EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("name"))->text(),
              QStringLiteral("评论者"));
    EXPECT_TRUE(rows[0]->findChild<QLabel*>(QStringLiteral("name"))->font().bold());
    EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("text"))->text(),
              QStringLiteral("看 这里"));
    const auto thumbs = rows[0]->findChildren<QToolButton*>(QStringLiteral("thumbnail"));
    ASSERT_EQ(thumbs.size(), 1);
    EXPECT_EQ(thumbs[0]->iconSize(), QSize(30, 30));
    const auto missing = rows[0]->findChildren<QLabel*>(QStringLiteral("thumbnail_missing"));
    // Image 32 has no thumbnail file and image 33 an unreadable one; both end in the placeholder.
    ASSERT_EQ(missing.size(), 2);
    for (QLabel* m : missing) EXPECT_EQ(m->pixmap().size(), QSize(30, 30));

    // A row without images: name, text and the copy button only.
    EXPECT_TRUE(rows[1]->findChildren<QToolButton*>(QStringLiteral("thumbnail")).isEmpty());
    EXPECT_TRUE(rows[1]->findChildren<QLabel*>(QStringLiteral("thumbnail_missing")).isEmpty());

    rows[0]->findChild<QToolButton*>(QStringLiteral("copy"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("看 这里"));
    // The second row's button is pressed after the first row's, so the clipboard has to change
    // from one text to the other and each button proves to belong to its own row.
    rows[1]->findChild<QToolButton*>(QStringLiteral("copy"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("只有文字"));

    thumbs[0]->click();
    ASSERT_TRUE(opener.wait_for(1));
    EXPECT_EQ(opener.opened()[0],
              QString::fromStdString(fs::absolute(config().images_dir() / "31" / "large.jpg")));
    window->close();
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
}

TEST_F(CardTest, WithDefaultSettingsCommentImagesAreNotDownloadedSoAllShowThePlaceholder) {
    // States the premise: if the default changed, this would stop the test before the placeholders
    // are counted.
    ASSERT_TRUE(config().setting().skip_download_images_in_comments);
    std::vector<Comment> comments{
        Comment::from_dict({{"owner", {{"name", "甲"}}},
                            {"text", "图"},
                            {"images", json::array({{{"image_id", 91}, {"type", "jpg"}},
                                                    {{"image_id", 92}, {"type", "png"}}})}})};
    QPointer<CTkCommentWindow> window = new CTkCommentWindow(comments, &_main);
    EXPECT_EQ(window->findChildren<QLabel*>(QStringLiteral("thumbnail_missing")).size(), 2);
    EXPECT_TRUE(window->findChildren<QToolButton*>(QStringLiteral("thumbnail")).isEmpty());
    window->close();
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
}

}  // namespace

#include "test_card.moc"
