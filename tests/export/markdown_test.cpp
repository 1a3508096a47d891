/*
 * Follows a topic from its stored JSON to Markdown on disk. The first tests turn a Talk or Qa into
 * an ArticleEntity and check its fields, the next render such an entity to exact bytes, and the
 * rest write single and merged documents and read them back. Files go into a fresh TempDir per
 * test, while pictures are stored beforehand by stored_image under ids that differ from test to
 * test. The last tests run the exporters for all formats, since the folder and file names they
 * check come from the title or the given names in each format.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <set>

#include "export/export.h"
#include "export/writer_common.h"
#include "export_fixture.h"
#include "files/storage.h"
#include "time_zone.h"

namespace fs = std::filesystem;
using namespace export_test;

namespace {

// Times are given in UTC so that the eight hours to the expected CST strings are visible in each
// test: 06:22:07 here becomes 14-22-07 in a title.
QDateTime utc(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// The JSON form of one picture inside a topic. Each inner pair starts with a string, which is what
// makes nlohmann::json build an object here and not an array.
nlohmann::json image_object(std::int64_t id, const std::string& type) {
    return {{"image_id", id}, {"type", type}, {"large", {{"url", "https://i.invalid/x"}}}};
}

// Fills the entity in the order of its fields. An empty string stands for a field the topic does
// not have, and the title also decides the folder and file name once the article is exported.
ArticleEntity article(std::string title, std::string author, std::string date, std::string text,
                      std::vector<Image> images = {}) {
    return ArticleEntity{std::move(title), std::move(author), std::move(date), std::move(text),
                         std::move(images)};
}

// Makes only the record and stores no file, so exporting it takes the path of a missing download.
// Tests that compare copied bytes use stored_image instead.
Image image(std::int64_t id, const std::string& type) {
    Image i;
    i.image_id = id;
    i.type = type;
    return i;
}

}  // namespace

// The template is filled whole even without an answer: the empty name leaves the two spaces around
// it in ">  答：", and the empty answer leaves its surrounding line feeds, three in a row at the
// end.
TEST(QaTemplate, LinesWithAndWithoutAnswer) {
    struct Case {
        const char* name;
        std::string questioner, question, answerer, answer;
        std::string expected;
    };
    const Case cases[] = {
        {"answered", "小明", "怎么办？", "老师", "这样办。",
         "\n> 小明 问：\n\n怎么办？\n\n> 老师 答：\n\n这样办。\n"},
        {"no answer", "匿名者", "有人吗", "", "", "\n> 匿名者 问：\n\n有人吗\n\n>  答：\n\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fill_qa_template(c.questioner, c.question, c.answerer, c.answer), c.expected)
            << c.name;
    }
}

TEST(ArticleBuilding, TalkTakesTimeOwnerFlattenedTextAndImages) {
    Talk talk;
    talk.create_time = utc(2024, 3, 5, 6, 22, 7);
    talk.talk = {{"owner", {{"name", "作者甲"}}},
                 {"text", "看 <e type=\"mention\" uid=\"9\" title=\"%40%E4%B9%99\" /> 的帖子"},
                 {"images", {image_object(1, "png"), image_object(2, "jpg")}}};
    const ArticleEntity a = article_from_talk(talk);
    EXPECT_EQ(a.title, "2024-03-05_14-22-07");
    EXPECT_EQ(a.author, "作者甲");
    EXPECT_EQ(a.date, "2024-03-05 14:22");
    // The tag is replaced by its percent-decoded title: %40%E4%B9%99 gives @乙. The uid is dropped
    // and the spaces around the tag stay.
    EXPECT_EQ(a.text, "看 @乙 的帖子");
    // An ASSERT, because the next lines index the vector and would read past its end if a picture
    // were missing.
    ASSERT_EQ(a.images.size(), 2u);
    EXPECT_EQ(a.images[0].image_id, 1);
    EXPECT_EQ(a.images[1].type, "jpg");
    EXPECT_EQ(a.subtitle(), "作者: 作者甲, 发布时间: 2024-03-05 14:22");

    // A talk without any JSON must still give an article, with empty text and no pictures. 16:30
    // UTC is past midnight in CST, so the day has to move on as well: 2024-01-02_00-30-00.
    Talk bare;
    bare.create_time = utc(2024, 1, 1, 16, 30, 0);
    const ArticleEntity b = article_from_talk(bare);
    EXPECT_EQ(b.title, "2024-01-02_00-30-00");
    EXPECT_EQ(b.text, "");
    EXPECT_TRUE(b.images.empty());
}

// A creation time read from text without offset, on a computer whose zone skips that hour:
// the title and the topic folder are still the UTC reading in CST.
TEST(ArticleBuilding, TitleOfAZonelessTimeNeverDependsOnTheComputersZone) {
    for (const char* zone : {"Europe/Berlin", "America/New_York"}) {
        SCOPED_TRACE(zone);
        // Must be in force before the time is parsed below, since Qt reads ISO text without an
        // offset as local time.
        ScopedTimeZone tz(zone);
        TempDir out;
        Talk talk;
        talk.create_time = QDateTime::fromString(
            QString::fromLatin1(std::string(zone) == "Europe/Berlin" ? "2024-03-31T02:30:00"
                                                                     : "2024-03-10T02:30:00"),
            Qt::ISODate);
        // The digits are taken as UTC and moved by eight hours, 02:30 to 10:30, although no clock
        // in the zone ever showed 02:30 that day.
        const std::string expected =
            std::string(zone) == "Europe/Berlin" ? "2024-03-31_10-30-00" : "2024-03-10_10-30-00";
        EXPECT_EQ(article_from_talk(talk).title, expected);
        EXPECT_EQ(export_talk(out.path(), talk).pdf, out.path() / expected / (expected + ".pdf"));
    }
}

// The questioner becomes the article's author, while the answerer appears only inside the text.
// Tags are flattened before the template is filled: %23%E8%AF%9D%E9%A2%98%23 becomes #话题#, and the
// question mark after the tag stays.
TEST(ArticleBuilding, QaFillsTemplateAndFlattensNamesToo) {
    Qa qa;
    qa.create_time = utc(2024, 5, 1, 10, 30, 0);
    qa.question = {{"owner", {{"name", "问者"}}},
                   {"text", "<e type=\"hashtag\" hid=\"3\" title=\"%23%E8%AF%9D%E9%A2%98%23\" />?"},
                   {"images", {image_object(10, "png"), image_object(11, "png")}}};
    qa.answer = {
        {"owner", {{"name", "答者"}}}, {"text", "好"}, {"images", {image_object(12, "jpg")}}};
    const ArticleEntity a = article_from_qa(qa);
    EXPECT_EQ(a.title, "2024-05-01_18-30-00");
    EXPECT_EQ(a.author, "问者");
    EXPECT_EQ(a.date, "2024-05-01 18:30");
    EXPECT_EQ(a.text, "\n> 问者 问：\n\n#话题#?\n\n> 答者 答：\n\n好\n");
    // The question's pictures come before the answer's: 10, 11, then 12. The single picture of the
    // answer is still a list of one.
    ASSERT_EQ(a.images.size(), 3u);
    EXPECT_EQ(a.images[0].image_id, 10);
    EXPECT_EQ(a.images[2].image_id, 12);
}

// A missing owner gives 匿名者 both as author and in the template. The answer is never set, so the
// template gets an empty name and an empty text.
TEST(ArticleBuilding, AnonymousQuestionWithoutAnswer) {
    Qa qa;
    qa.create_time = utc(2024, 5, 1, 10, 30, 0);
    qa.question = {{"text", "在吗"}};
    const ArticleEntity a = article_from_qa(qa);
    EXPECT_EQ(a.author, "匿名者");
    EXPECT_EQ(a.subtitle(), "作者: 匿名者, 发布时间: 2024-05-01 18:30");
    EXPECT_EQ(a.text, "\n> 匿名者 问：\n\n在吗\n\n>  答：\n\n\n");
}

// Compares whole strings because every line feed counts. Each picture adds a line feed, its link
// and another line feed, so two links have one empty line between them. An empty author drops its
// part of the subtitle with the comma but keeps the space before 发布时间.
TEST(MarkdownRender, ExactBytes) {
    struct Case {
        const char* name;
        ArticleEntity article;
        std::string expected;
    };
    const Case cases[] = {
        {"title, subtitle, two images",
         article("T", "A", "D", "line1\nline2", {image(1, "png"), image(2, "jpg")}),
         "\n# T\n\n\n作者: A, 发布时间: D\n\n\nline1\nline2\n\n\n![](assets/1.png)\n\n"
         "![](assets/2.jpg)\n"},
        {"without images", article("T", "A", "D", "line1\nline2"),
         "\n# T\n\n\n作者: A, 发布时间: D\n\n\nline1\nline2\n\n"},
        {"without text", article("T", "A", "D", ""), "\n# T\n\n\n作者: A, 发布时间: D\n\n\n\n\n"},
        {"empty lines kept", article("T", "", "D", "a\n\n\nb"),
         "\n# T\n\n\n 发布时间: D\n\n\na\n\n\nb\n\n"},
        {"no title, no subtitle", article("", "", "", "x"), "\n\n\nx\n\n"},
        {"image whose type leads elsewhere is left out",
         article("T", "", "", "x", {image(3, "../png"), image(4, "a\\b"), image(5, "png")}),
         "\n# T\n\n\n\nx\n\n\n![](assets/5.png)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_markdown(c.article), c.expected) << c.name;
}

TEST(MarkdownExport, WritesFileAndCopiesBestImagesIntoAssets) {
    TempDir out;
    const Image stored = stored_image(7001, "png", 40, 30);
    const Image missing = image(7002, "jpg");  // no download: the not-found picture stands in
    // The slash in the type would make the asset name a path into another folder, so this picture
    // gets neither a link nor a copy.
    const Image unsafe = image(7003, "x/y");
    const ArticleEntity a =
        article("2024-03-05_14-22-07", "A", "D", "正文", {stored, missing, unsafe});

    const fs::path md = export_markdown(out.path(), a);
    EXPECT_EQ(md, out.path() / "2024-03-05_14-22-07" / "2024-03-05_14-22-07.md");
    const std::string content = read_bytes(md);
    EXPECT_EQ(content.substr(0, 3), "\n# ");  // no byte-order mark
    EXPECT_NE(content.find("![](assets/7001.png)"), std::string::npos);
    EXPECT_NE(content.find("![](assets/7002.jpg)"), std::string::npos);
    EXPECT_EQ(content.find("7003"), std::string::npos);

    const fs::path assets = md.parent_path() / "assets";
    EXPECT_EQ(read_bytes(assets / "7001.png"), read_bytes(stored.large_file()));
    EXPECT_EQ(read_bytes(assets / "7002.jpg"), read_bytes(missing.not_found_file()));
    // Exactly two files: the picture with the slash in its type left nothing behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(assets), fs::directory_iterator()), 2);
}

TEST(MarkdownExport, NoImagesMeansNoAssetsFolder) {
    TempDir out;
    const fs::path md = export_markdown(out.path(), article("T", "A", "D", "x"));
    EXPECT_TRUE(fs::exists(md));
    EXPECT_FALSE(fs::exists(md.parent_path() / "assets"));
}

// Titles are precise to the second, so two topics can have the same one. The second export then
// replaces the Markdown file but leaves the assets folder as it is: 7101.png stays although no
// link points to it any more.
TEST(MarkdownExport, SameSecondTopicsShareFolderAndAssets) {
    TempDir out;
    const Image first = stored_image(7101, "png", 10, 10);
    const Image second = stored_image(7102, "png", 12, 12);
    export_markdown(out.path(), article("S", "A", "D", "first", {first}));
    const fs::path md = export_markdown(out.path(), article("S", "B", "D", "second", {second}));
    const std::string content = read_bytes(md);
    EXPECT_EQ(content.find("first"), std::string::npos);
    EXPECT_NE(content.find("second"), std::string::npos);
    EXPECT_TRUE(fs::exists(md.parent_path() / "assets" / "7101.png"));
    EXPECT_TRUE(fs::exists(md.parent_path() / "assets" / "7102.png"));
}

TEST(MergedMarkdown, SeparatorsAndSharedAssets) {
    TempDir out;
    const Image shared = stored_image(7201, "png", 10, 10);
    // The first and third article share a picture and the second has none, which covers both
    // article endings and a repeated copy into the one assets folder.
    const std::vector<ArticleEntity> articles{
        article("A", "甲", "D1", "a1\na2", {shared}),
        article("B", "乙", "D2", "b1"),
        article("C", "丙", "D3", "c1", {shared}),
    };
    const fs::path md = convergent_export_markdown(out.path(), "2024-03", "2024-03", articles);
    EXPECT_EQ(md, out.path() / "2024-03" / "2024-03.md");
    const std::string expected =
        "\n# A\n\n\n作者: 甲, 发布时间: D1\n\n\na1\na2\n\n\n![](assets/7201.png)\n"
        "\n"  // the extra line feed after each article
        "\n# B\n\n\n作者: 乙, 发布时间: D2\n\n\nb1\n\n"
        "\n"
        "\n# C\n\n\n作者: 丙, 发布时间: D3\n\n\nc1\n\n\n![](assets/7201.png)\n"
        "\n";
    EXPECT_EQ(read_bytes(md), expected);
    // Two empty lines after an image link, three after a text without images.
    EXPECT_NE(read_bytes(md).find("![](assets/7201.png)\n\n\n# B"), std::string::npos);
    // The text ends with two line feeds, the separator adds one and the next heading begins with
    // one: four in a row.
    EXPECT_NE(read_bytes(md).find("b1\n\n\n\n# C"), std::string::npos);
    const fs::path assets = md.parent_path() / "assets";
    // Both articles link to 7201.png, but it exists once.
    EXPECT_EQ(std::distance(fs::directory_iterator(assets), fs::directory_iterator()), 1);
    EXPECT_EQ(read_bytes(assets / "7201.png"), read_bytes(shared.large_file()));
}

TEST(MergedMarkdown, FailureWhileCopyingKeepsEarlierArticles) {
    TempDir out;
    const Image good = stored_image(7301, "png", 10, 10);
    // Has no download, so the not-found picture would be copied in its place; only the directory
    // made below stops that.
    Image bad = image(7302, "png");
    // A directory where the copy should go makes the second article's copy fail.
    fs::create_directories(out.path() / "g" / "assets" / "7302.png" / "x");
    EXPECT_ANY_THROW(
        convergent_export_markdown(out.path(), "g", "g",
                                   {article("A", "", "", "a", {good}),
                                    article("B", "", "", "b", {bad}), article("C", "", "", "c")}));
    const std::string content = read_bytes(out.path() / "g" / "g.md");
    EXPECT_NE(content.find("# A"), std::string::npos);
    // The second article's text is expected even though its picture failed. The third must be
    // absent, because the exception ends the export before its turn.
    EXPECT_NE(content.find("# B"), std::string::npos);
    EXPECT_EQ(content.find("# C"), std::string::npos);
}

TEST(ExportSafety, NamesNeverLeadOutsideTheOutputFolder) {
    TempDir root;
    const fs::path out = root.path() / "out";
    // The folder must exist before the lambda below runs, as fs::canonical fails on a missing
    // path.
    fs::create_directories(out);
    // Resolves the path first, so ".." parts inside it cannot hide where it leads. A file beside
    // the folder gives "../escape/x.md", whose first part is ".."; comparing whole parts keeps a
    // name that merely starts with two dots valid.
    const auto inside = [&](const fs::path& p) {
        const fs::path rel = fs::weakly_canonical(p).lexically_relative(fs::canonical(out));
        return !rel.empty() && *rel.begin() != "..";
    };
    // The last title matters because joining an absolute path with operator/ discards the folder
    // on the left.
    for (const std::string title : {"../../escape", "..", "a/../../b", "x\\..\\..\\y", "/abs"}) {
        const ExportPaths paths = export_all_format(out, article(title, "", "", "正文"));
        EXPECT_TRUE(inside(paths.markdown)) << title << " " << paths.markdown;
        EXPECT_TRUE(inside(paths.docx)) << title;
        EXPECT_TRUE(inside(paths.pdf)) << title;
        EXPECT_TRUE(fs::exists(paths.pdf)) << title;
    }
    const ExportPaths merged =
        convergent_export_all_format(out, "../col", "../../col", {article("T", "", "", "x")});
    EXPECT_TRUE(inside(merged.markdown));
    EXPECT_TRUE(inside(merged.pdf));
    // Nothing but "out" exists beside the output folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

TEST(ExportSafety, NamesThatBecomeAlikeNeverOverwriteEachOther) {
    TempDir out;
    // These would collapse into a few names if each forbidden character simply became the same
    // replacement. The length 3 is needed for the third: without it the string would end at the
    // zero byte and be "a".
    const std::vector<std::string> titles = {"a/b", "a\\b", std::string("a\0b", 3), "a_b", "", ".",
                                             "..",  "_"};
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // The number ties each file to its title, so a path that holds another pass's text is
        // noticed.
        const std::string text = "正文" + std::to_string(i);
        const ExportPaths single = export_all_format(out.path(), article(titles[i], "", "", text));
        const ExportPaths merged = convergent_export_all_format(
            out.path() / "merged", titles[i], titles[i], {article("T", "", "", text)});
        for (const ExportPaths& paths : {single, merged}) {
            EXPECT_NE(read_bytes(paths.markdown).find(text), std::string::npos) << i;
            EXPECT_TRUE(fs::is_regular_file(paths.docx)) << i;
            EXPECT_TRUE(fs::is_regular_file(paths.pdf)) << i;
            folders.insert(paths.markdown.parent_path());
        }
    }
    // One folder per title for the single export and one for the merged: 2 * 8 = 16. Two titles
    // sharing a folder would make the set smaller.
    EXPECT_EQ(folders.size(), 2 * titles.size());

    // Pictures whose types become alike keep their own asset files and links.
    std::vector<Image> images;
    for (const std::string type : {"jp:g", "jp*g", "jp?g", "jp_g"}) {
        // The id is the same for all four, so only the type can keep the names apart. The widths
        // run from 10 to 13 to give each picture different bytes, which shows a copy that was
        // overwritten.
        images.push_back(stored_image(7401, type, 10 + static_cast<int>(images.size()), 10));
    }
    const fs::path md = export_markdown(out.path(), article("图", "", "", "x", images));
    const std::string content = read_bytes(md);
    std::set<std::string> assets;
    for (const Image& image : images) {
        SCOPED_TRACE(image.type);
        EXPECT_NE(content.find("![](" + markdown_asset_link(image) + ")"), std::string::npos);
        // The link is relative to the Markdown file's folder, so the same string must work as text
        // in the document and as a path on disk.
        EXPECT_EQ(read_bytes(md.parent_path() / utf8_to_path(markdown_asset_link(image))),
                  read_bytes(image.large_file()));
        assets.insert(markdown_asset_name(image));
    }
    EXPECT_EQ(assets.size(), images.size());
}

TEST(ExportSafety, LongNamesAreCutSoThatEveryFileAndTemporaryFits) {
    TempDir out;
    // The character takes three bytes in UTF-8, so 84 of them and a tail of one more make 255
    // bytes: a name that just fits alone but not with an extension added.
    const auto cjk = [](int n, const std::string& tail) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "专";
        return s + tail;
    };
    // 80 characters are 240 bytes; the two long ones differ only after the cut.
    const std::vector<std::string> names = {cjk(80, ""), cjk(84, "甲"), cjk(84, "乙"),
                                            std::string(254, 'x')};
    std::set<fs::path> files;
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        ExportPaths paths;
        ASSERT_NO_THROW(paths = convergent_export_all_format(
                            out.path(), name, name,
                            {article(name, "", "", "正文", {stored_image(7501, "png", 8, 8)})}));
        ASSERT_NO_THROW(export_all_format(out.path(), article(name, "", "", "正文")));
        for (const fs::path& file : {paths.markdown, paths.docx, paths.pdf}) {
            EXPECT_TRUE(fs::is_regular_file(file)) << file;
            // Checks each part of the path, folders included, in bytes and not characters; 255 is
            // the usual limit for one name on Linux file systems.
            for (const fs::path& part : file) EXPECT_LE(part.string().size(), 255u) << file;
            files.insert(file);
        }
    }
    // Three formats for four names make 12 different files, so the two names that are equal up to
    // the cut must still end up apart.
    EXPECT_EQ(files.size(), 3 * names.size());
}
