/*
 * Writes Word documents, single and merged, into temporary folders and reads them back through
 * programs that share no code with the writer: python-docx for paragraphs and pictures, Python's
 * XML parser for the contents fields, and LibreOffice for the text. The expected lists follow
 * document order, so a misplaced, surplus or lost paragraph fails the comparison. Pictures are
 * stored under ids of their own before the export that uses them. The LibreOffice tests are
 * skipped where soffice is not installed.
 */
#include <gtest/gtest.h>

#include <QImageReader>
#include <QString>

#include <cmath>
#include <nlohmann/json.hpp>

#include "export/docx.h"
#include "export/export.h"
#include "export/writer_common.h"
#include "export_fixture.h"

namespace fs = std::filesystem;
using namespace export_test;
using nlohmann::json;

namespace {

// Paragraphs (style, text), inline pictures (width, height in EMU), image parts and page
// breaks, as python-docx reads the package.
const char* kReadDocx = R"(
import sys, json, docx
d = docx.Document(sys.argv[1])
print(json.dumps({
    "paragraphs": [[p.style.name, p.text] for p in d.paragraphs],
    "shapes": [[s.width, s.height] for s in d.inline_shapes],
    "images": len([r for r in d.part.rels.values() if r.reltype.endswith("/image")]),
    "page_breaks": d.element.xml.count('w:type="page"'),
}, ensure_ascii=False))
)";

// A failed script is recorded as a test failure and gives an empty object, since parsing its
// broken output would throw and hide the Python error.
json read_docx(const fs::path& file) {
    const ProcessResult r = run_python(kReadDocx, {file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? json::parse(r.out) : json::object();
}

// The height in EMU of a picture scaled to four inches, 3657600 EMU, with its proportions kept. A
// picture of 800 by 600 gives 3657600 * 600 / 800 = 2743200.
std::int64_t height_for(const fs::path& picture) {
    const QSize size = QImageReader(QString::fromStdString(picture.string())).size();
    return std::llround(3657600.0 * size.height() / size.width());
}

// The document as LibreOffice's text conversion reads it (a profile of its own, the text file
// beside the document); a failed or complaining conversion fails the test.
std::string libreoffice_text(const fs::path& file) {
    // With the user's own profile, a soffice already running could take over the request or block
    // it.
    TempDir profile;
    const ProcessResult r =
        run_program("soffice", {"-env:UserInstallation=file://" + profile.path().string(),
                                "--headless", "--convert-to", "txt:Text (encoded):UTF8", "--outdir",
                                file.parent_path().string(), file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The exit code alone does not settle it, as soffice can report an error and still exit with
    // 0.
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    fs::path text_file = file;
    // soffice names its output after the input and changes just the extension, so A.docx becomes
    // A.txt in the same folder.
    text_file.replace_extension(".txt");
    return read_bytes(text_file);
}

}  // namespace

TEST(DocxXmlText, EscapesAndDropsWhatXmlCannotHold) {
    struct Case {
        std::string in, out;
    };
    // Lengths are spelled out where a zero byte belongs to the input. The first such case is six
    // characters long, so its 7 takes in the terminating zero as well, which must also vanish. A
    // carriage return becomes a character reference because an XML parser would turn a raw one
    // into a line feed. Bytes that are not UTF-8 give one replacement character each, hence three
    // for the encoded surrogate, while U+FFFE is well-formed UTF-8 that XML forbids and is
    // dropped.
    const Case cases[] = {
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c'"},
        {std::string("x\x01y\x0bz\x1f", 7), "xyz"},
        {std::string("nul\0end", 7), "nulend"},
        {"tab\tand\nlf", "tab\tand\nlf"},
        {"cr\r", "cr&#13;"},
        {"中文😀", "中文😀"},
        {"bad\xff\xfe utf8", "bad\xEF\xBF\xBD\xEF\xBF\xBD utf8"},
        {"\xef\xbf\xbe noncharacter", " noncharacter"},  // U+FFFE
        {"\xed\xa0\x80 surrogate", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
    };
    for (const auto& c : cases) EXPECT_EQ(DocxDocument::xml_text(c.in), c.out) << c.in;
}

TEST(DocxExport, HeadingsNonBlankParagraphsAndFourInchPictures) {
    TempDir out;
    const Image wide = stored_image(8001, "png", 800, 600);
    // No file is stored for this id, so the export has to put the not-found picture in its place.
    Image missing;
    missing.image_id = 8002;
    missing.type = "jpg";
    // The text has six lines, three of them blank: an empty one, one of a space and a tab, and one
    // of a single ideographic space. The other three become paragraphs with their outer spaces and
    // inner tabs kept, less the control character.
    const ArticleEntity a{"标题",
                          "作者甲",
                          "2024-03-05 14:22",
                          "  第一行 \n\n \t\n<&>\"\x01 \ta\tb\n\u3000\n末行",
                          {wide, missing}};
    const fs::path file = export_docx(out.path(), a);
    EXPECT_EQ(file, out.path() / "标题" / "标题.docx");

    const json d = read_docx(file);
    // Each picture accounts for two paragraphs that read as empty: the one that holds it and one
    // after it.
    const json expected_paragraphs = json::array({
        {"Heading 1", "标题"},
        {"Heading 2", "作者: 作者甲, 发布时间: 2024-03-05 14:22"},
        {"Normal", "  第一行 "},
        {"Normal", "<&>\" \ta\tb"},
        {"Normal", "末行"},
        {"Normal", ""},  // picture
        {"Normal", ""},
        {"Normal", ""},  // not-found picture
        {"Normal", ""},
    });
    EXPECT_EQ(d["paragraphs"], expected_paragraphs);
    const json expected_shapes = json::array({
        {3657600, 2743200},
        {3657600, height_for(missing.not_found_file())},
    });
    EXPECT_EQ(d["shapes"], expected_shapes);
    // The stored picture is one part and the not-found picture is the other.
    EXPECT_EQ(d["images"], 2);
}

TEST(DocxExport, EmptyTextGivesNoBodyParagraph) {
    TempDir out;
    // Author and time are empty too, so the second-level heading goes missing along with the body.
    const json d = read_docx(export_docx(out.path(), {"T", "", "", "", {}}));
    EXPECT_EQ(d["paragraphs"], json::array({{"Heading 1", "T"}}));
}

TEST(MergedDocx, ArticlesFollowEachOtherWithoutBreaksAndShareMedia) {
    TempDir out;
    // Twice as high as wide, so at four inches across it measures 3657600 by 7315200.
    const Image shared = stored_image(8201, "jpg", 300, 600);
    const std::vector<ArticleEntity> articles{
        {"A", "甲", "D1", "a1\n\na2", {shared}},
        {"B", "", "D2", "b1", {}},
        {"C", "", "", "c1", {shared}},
    };
    const fs::path file = convergent_export_docx(out.path(), "2024-03-05", "2024-03-05", articles);
    EXPECT_EQ(file, out.path() / "2024-03-05" / "2024-03-05.docx");
    const json d = read_docx(file);
    // The contents first (python-docx reads no text inside links), then a page break.
    const json expected = json::array({
        {"TOC Heading", "目录"},
        {"toc 1", ""},
        {"toc 1", ""},
        {"toc 1", ""},
        {"Normal", "\n"},
        {"Heading 1", "A"},
        {"Heading 2", "作者: 甲, 发布时间: D1"},
        {"Normal", "a1"},
        {"Normal", "a2"},
        {"Normal", ""},
        {"Normal", ""},
        {"Heading 1", "B"},
        {"Heading 2", " 发布时间: D2"},
        {"Normal", "b1"},
        {"Heading 1", "C"},
        {"Normal", "c1"},
        {"Normal", ""},
        {"Normal", ""},
    });
    EXPECT_EQ(d["paragraphs"], expected);
    // Counted over the whole body XML, so a break put between two articles would raise the number.
    EXPECT_EQ(d["page_breaks"], 1) << "only the contents' own";
    EXPECT_EQ(d["shapes"], json::array({{3657600, 7315200}, {3657600, 7315200}}));
    EXPECT_EQ(d["images"], 1);  // one media part for the picture used twice
}

// The contents field, its entries (links to bookmarks), the bookmarks in the headings and the
// request to update fields on opening, as the package's XML holds them.
const char* kReadContents = R"(
import sys, json, zipfile
import xml.etree.ElementTree as ET
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
z = zipfile.ZipFile(sys.argv[1])
body = ET.fromstring(z.read("word/document.xml")).find(W + "body")
out = {"instr": [], "entries": [], "bookmarks": [], "order": [], "update": None}
for p in body.iter(W + "p"):
    style = p.find(W + "pPr/" + W + "pStyle")
    style = style.get(W + "val") if style is not None else ""
    for t in p.iter(W + "instrText"):
        out["instr"].append(t.text.strip())
        out["order"].append("field")
    for h in p.iter(W + "hyperlink"):
        out["entries"].append([h.get(W + "anchor"), "".join(t.text or "" for t in h.iter(W + "t"))])
    if style == "Heading1":
        b = p.find(W + "bookmarkStart")
        text = "".join(t.text or "" for t in p.iter(W + "t"))
        out["bookmarks"].append([b.get(W + "name") if b is not None else None, text])
        out["order"].append("heading")
if "word/settings.xml" in z.namelist():
    u = ET.fromstring(z.read("word/settings.xml")).find(W + "updateFields")
    out["update"] = u.get(W + "val") if u is not None else None
print(json.dumps(out, ensure_ascii=False))
)";

TEST(MergedDocx, OpensWithAContentsFieldLinkingEveryTopicASingleTopicHasNone) {
    TempDir out;
    const std::vector<ArticleEntity> articles{
        {"第一篇 <&>", "甲", "D1", "a1", {}},
        {"", "", "D2", "untitled", {}},  // no heading, no entry
        {"Third 😀", "", "D3", "c1", {}},
    };
    const fs::path merged = convergent_export_docx(out.path(), "m", "m", articles);
    const ProcessResult r = run_python(kReadContents, {merged.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json d = json::parse(r.out);
    // The contents are built from each heading's own entry, the time and the opening words,
    // so that Word's update of the field keeps them.
    EXPECT_EQ(d["instr"], json::array({"TOC \\f \\l \"1-1\" \\h \\z", "TC \"第一篇 <&> a1\" \\l 1",
                                       "TC \"Third 😀 c1\" \\l 1"}));
    // The first field is the contents itself, then each titled topic adds its TC field and its
    // heading. The script notes a paragraph's fields before its heading, so the pair reads the
    // same when both stand in one paragraph.
    EXPECT_EQ(d["order"], json::array({"field", "field", "heading", "field", "heading"}))
        << "contents come first";
    // Bookmark numbers count titled topics, not articles: the third article is _Toc2. Anchors here
    // and bookmark names below must agree, or the links lead nowhere.
    EXPECT_EQ(d["entries"], json::array({{"_Toc1", "第一篇 <&> a1"}, {"_Toc2", "Third 😀 c1"}}));
    EXPECT_EQ(d["bookmarks"], json::array({{"_Toc1", "第一篇 <&>"}, {"_Toc2", "Third 😀"}}));
    EXPECT_EQ(d["update"], "true");

    // The same first article exported alone has its heading but no field, no bookmark and no
    // request to update fields.
    const fs::path single = export_docx(out.path(), articles[0]);
    const ProcessResult s = run_python(kReadContents, {single.string()});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    const json one = json::parse(s.out);
    EXPECT_EQ(one["instr"], json::array());
    EXPECT_EQ(one["entries"], json::array());
    EXPECT_EQ(one["bookmarks"], json::array({{nullptr, "第一篇 <&>"}}));
    EXPECT_TRUE(one["update"].is_null());
}

TEST(MergedDocx, LibreOfficeShowsTheContentsBeforeTheTopics) {
    if (!have_program("soffice")) GTEST_SKIP() << "soffice (libreoffice-writer-nogui) missing";
    TempDir out;
    const fs::path file = convergent_export_docx(
        out.path(), "m", "m", {{"甲篇", "", "D1", "正文甲", {}}, {"乙篇", "", "D2", "正文乙", {}}});
    const std::string text = libreoffice_text(file);
    const auto contents = text.find("目录");
    ASSERT_NE(contents, std::string::npos) << text;
    // Each title twice: its contents entry, then its heading, and the entries come first.
    const auto first_entry = text.find("甲篇", contents);
    const auto second_entry = text.find("乙篇", contents);
    ASSERT_NE(first_entry, std::string::npos) << text;
    ASSERT_NE(second_entry, std::string::npos) << text;
    EXPECT_LT(first_entry, second_entry) << text;
    // This search starts past the first entry and so finds the first topic's heading. The order
    // read is 甲篇, 乙篇, 甲篇, which puts both entries before the first topic.
    EXPECT_LT(second_entry, text.find("甲篇", first_entry + 1)) << text;
    EXPECT_NE(text.find("正文乙"), std::string::npos) << text;
}

TEST(DocxExport, LibreOfficeConvertsWithoutErrors) {
    if (!have_program("soffice")) GTEST_SKIP() << "soffice (libreoffice-writer-nogui) missing";
    TempDir out;
    const Image picture = stored_image(8301, "png", 500, 200);
    const fs::path file = export_docx(
        out.path(),
        {"中文标题", "作者", "2024-01-01 08:00", "第一段文字。\n第二段 <b>&amp;", {picture}});
    const std::string text = libreoffice_text(file);
    EXPECT_NE(text.find("中文标题"), std::string::npos) << text;
    // The body holds a literal tag and a literal entity. They come back unchanged only if they
    // were escaped exactly once: unescaped they would be read as markup, escaped twice they would
    // show extra characters.
    EXPECT_NE(text.find("第二段 <b>&amp;"), std::string::npos) << text;
}
