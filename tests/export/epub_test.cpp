/*
 * Writes EPUB books, single and merged, and judges them from outside: a Python script lists what a
 * reader would see, unzip hands out picture parts, and epubcheck and calibre's ebook-convert read
 * whole books where they are installed. Tests store their pictures first, export, then compare
 * contents, reading order, text and picture parts with what the articles imply. One hostile title
 * runs through many of the books to show that markup and control characters stay harmless text.
 * The last tests bound the memory used for a large month and feed in damaged pictures, some of
 * them built byte by byte.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <zlib.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "export/epub.h"
#include "export/export.h"
#include "export/writer_common.h"
#include "export_fixture.h"

namespace fs = std::filesystem;
using namespace export_test;
using nlohmann::json;

namespace {

// What a reader sees of the book, read with Python's zipfile and XML parser: the first entry,
// the contents (nav.xhtml and toc.ncx, nested), the reading order, the pictures and, per content
// document, its heading, paragraphs and picture references.
const char* kReadEpub = R"(
import sys, json, zipfile, posixpath
import xml.etree.ElementTree as ET
X = "{http://www.w3.org/1999/xhtml}"
O = "{http://www.idpf.org/2007/opf}"
N = "{http://www.daisy.org/z3986/2005/ncx/}"
z = zipfile.ZipFile(sys.argv[1])
first = z.infolist()[0]
res = {"first": first.filename, "first_stored": first.compress_type == 0,
       "first_extra": len(first.extra), "mimetype": z.read("mimetype").decode("ascii")}
def nav_list(ol):
    out = []
    for li in ol.findall(X + "li"):
        a = li.find(X + "a")
        item = {"label": "".join(a.itertext()), "href": a.get("href")}
        sub = li.find(X + "ol")
        if sub is not None: item["children"] = nav_list(sub)
        out.append(item)
    return out
nav = ET.fromstring(z.read("OEBPS/nav.xhtml")).find(".//" + X + "nav")
res["nav_heading"] = "".join(nav.find(X + "h1").itertext())
res["nav"] = nav_list(nav.find(X + "ol"))
def ncx_list(parent):
    out = []
    for p in parent.findall(N + "navPoint"):
        item = {"label": p.find(N + "navLabel/" + N + "text").text or "",
                "href": p.find(N + "content").get("src")}
        if p.find(N + "navPoint") is not None: item["children"] = ncx_list(p)
        out.append(item)
    return out
res["ncx"] = ncx_list(ET.fromstring(z.read("OEBPS/toc.ncx")).find(N + "navMap"))
opf = ET.fromstring(z.read("OEBPS/content.opf"))
items = {i.get("id"): (i.get("href"), i.get("media-type")) for i in opf.iter(O + "item")}
res["language"] = opf.find(".//{http://purl.org/dc/elements/1.1/}language").text
res["spine"] = [items[r.get("idref")][0] for r in opf.iter(O + "itemref")]
res["media"] = {h: t for h, t in items.values() if t.startswith("image/")}
res["magic"] = {h: z.read("OEBPS/" + h)[:4].hex() for h in res["media"]}
res["fonts"] = [n for n in z.namelist() if n.lower().endswith((".ttf", ".otf", ".woff"))]
docs = {}
for h in res["spine"]:
    if not h.startswith("text/"): continue
    body = ET.fromstring(z.read("OEBPS/" + h)).find(X + "body")
    docs[h] = {"h1": ["".join(e.itertext()) for e in body.iter(X + "h1")],
               "p": ["".join(e.itertext()) for e in body.iter(X + "p")],
               "img": [posixpath.normpath(posixpath.join("text", e.get("src")))
                       for e in body.iter(X + "img")]}
res["docs"] = docs
print(json.dumps(res, ensure_ascii=False))
)";

// A book the script cannot read is recorded as a failure and gives an empty object, which empty()
// shows.
json read_epub(const fs::path& file) {
    const ProcessResult r = run_python(kReadEpub, {file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? json::parse(r.out) : json::object();
}

// The default text matters to the expected contents: a label is the title followed by the first
// words of the text, so topic("A", ...) is listed as "A 正文".
ArticleEntity topic(const std::string& title, const std::string& date,
                    const std::string& text = "正文", std::vector<Image> images = {}) {
    return {title, "作者", date, text, std::move(images)};
}

// The contents as (label, children labels) pairs, or labels alone for a flat list.
json labels(const json& list) {
    // An array from the start, so that an empty list gives [] and not null. It also fixes what the
    // braced push_back below means: on an array it adds one element holding the pair, on an object
    // it would add a key and its value.
    json out = json::array();
    for (const json& item : list) {
        if (item.contains("children")) {
            out.push_back({item["label"], labels(item["children"])});
        } else {
            out.push_back(item["label"]);
        }
    }
    return out;
}

// Encodes in memory instead of into a file, so that a test can store the result under a type that
// does not match it, or damage it first.
std::string encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return bytes.toStdString();
}

// Writes the bytes where the image's download would lie, without comparing them with the type.
// That is how a PNG can be filed as a jpg. The .invalid address never resolves, so a download
// could not stand in for the stored file.
Image stored_bytes(std::int64_t id, const std::string& type, const std::string& bytes) {
    Image image;
    image.image_id = id;
    image.type = type;
    image.large_url = "https://images.invalid/" + std::to_string(id);
    write_bytes(image.large_file(), bytes);
    return image;
}

// A 1 × 1 GIF (Qt reads GIF but cannot write it).
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
    "!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00"
    "\x02\x02\x44\x01\x00;",
    43);

// A title no document may trust: markup, quotes, entities, a control character XML cannot hold,
// C1 controls, and 10,000 characters.
const std::string kHostile = std::string("<script>alert(\"x\")</script> & 'q' ]]> &amp; \x01\x7f") +
                             "\xc2\x85" + std::string(10000, 'W');
// The same title as it must be shown: the control characters are gone, the space before them
// stays, and the markup is plain text again. The &amp; belongs to the title itself and comes back
// as five characters.
const std::string kHostileShown =
    "<script>alert(\"x\")</script> & 'q' ]]> &amp; " + std::string(10000, 'W');

}  // namespace

TEST(EpubText, EscapesAndDropsWhatReadersTakeForControls) {
    struct Case {
        std::string in, out;
    };
    // Stricter than the DOCX escaping: a carriage return is dropped instead of written as a
    // reference, and U+007F to U+009F go too, while the no-break space, U+00A0, lies just past
    // that range and stays. The length 9 in the second case covers the embedded zero and the
    // terminating one.
    const Case cases[] = {
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c'"},
        {std::string("x\x01y\x0bz\x1f\0!", 9), "xyz!"},
        {"del\x7f and c1 \xc2\x80\xc2\x9f end", "del and c1  end"},
        {"nbsp\xc2\xa0kept", "nbsp\xc2\xa0kept"},
        {"line\r", "line"},
        {"中文😀", "中文😀"},
        {"bad\xff utf8", "bad\xEF\xBF\xBD utf8"},
    };
    for (const auto& c : cases) EXPECT_EQ(epub_text(c.in), c.out) << c.in;
}

// Where a topic stands in the contents follows from what the document is, never from its name.
TEST(ContentsGroups, DayWithinAMonthMonthWithinAColumnNoneOtherwise) {
    struct Case {
        DocumentKind kind;
        std::string date, group;
    };
    // A month groups by the first ten characters of the date, a column by the first seven. An
    // empty or unreadable date falls into one group for unknown dates, so such a topic is still
    // listed. The empty group of a day or a single topic stands for a flat list.
    const Case cases[] = {
        {DocumentKind::Month, "2024-03-05 08:00", "2024-03-05"},
        {DocumentKind::Month, "", "未知日期"},
        {DocumentKind::Column, "2023-12-31 23:59", "2023-12"},
        {DocumentKind::Column, "坏日期", "未知日期"},
        {DocumentKind::Day, "2024-03-05 08:00", ""},
        {DocumentKind::Topic, "2024-03-05 08:00", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contents_group(c.kind, topic("t", c.date)), c.group) << c.date;
    }
}

// The contents list every topic once, in reading order, under its day or month; the NCX says
// the same; each content document carries its topic; hostile titles stay text.
TEST(EpubBook, ContentsListEveryTopicOnceUnderItsDayOrMonth) {
    struct Case {
        const char* name;
        DocumentKind kind;
        std::vector<ArticleEntity> articles;
        json contents;
    };
    // Labels join the title and the first line of text: B, with two lines, is listed as "B 第一行",
    // and the untitled topic by its text alone. In the column the articles come newest first and
    // the groups keep that order, with 30 April and 1 April sharing 2024-04.
    const std::vector<Case> cases{
        {"one day, flat",
         DocumentKind::Day,
         {topic("A", "2024-03-05 08:00"), topic("B", "2024-03-05 09:00", "第一行\n第二行"),
          topic("", "2024-03-05 10:00")},
         json::array({"A 正文", "B 第一行", "正文"})},
        {"a month by day",
         DocumentKind::Month,
         {topic("A", "2024-03-01 08:00"), topic("B", "2024-03-01 09:00"),
          topic(kHostile, "2024-03-02 10:00"), topic("D", "2024-03-31 23:59")},
         json::array({json::array({"2024-03-01", json::array({"A 正文", "B 正文"})}),
                      json::array({"2024-03-02", json::array({kHostileShown + " 正文"})}),
                      json::array({"2024-03-31", json::array({"D 正文"})})})},
        {"a column by month, newest first",
         DocumentKind::Column,
         {topic("C", "2024-05-02 09:00"), topic("B", "2024-04-30 09:00"),
          topic("A", "2024-04-01 09:00")},
         json::array({json::array({"2024-05", json::array({"C 正文"})}),
                      json::array({"2024-04", json::array({"B 正文", "A 正文"})})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        const fs::path file =
            convergent_export_epub(out.path(), "专栏<名>", "专栏<名>", c.articles, c.kind);
        // The path is asked of join_name and document_file and not spelled out, while the heading
        // checked below must show the name with its angle brackets.
        EXPECT_EQ(file, document_file(join_name(out.path(), "专栏<名>"), "专栏<名>", ".epub"));
        const json book = read_epub(file);
        ASSERT_FALSE(book.empty());
        // The EPUB container format wants the mimetype entry first, uncompressed and without an
        // extra field, so that a program can tell the type from bytes at a fixed place in the
        // file.
        EXPECT_EQ(book["first"], "mimetype");
        EXPECT_TRUE(book["first_stored"]);
        EXPECT_EQ(book["first_extra"], 0);
        EXPECT_EQ(book["mimetype"], "application/epub+zip");
        EXPECT_EQ(book["language"], "zh");
        EXPECT_EQ(book["fonts"], json::array());
        EXPECT_EQ(book["nav_heading"], "专栏<名>");
        EXPECT_EQ(labels(book["nav"]), c.contents);
        // EPUB 3 readers use nav.xhtml and older ones toc.ncx, so both must tell the same story.
        EXPECT_EQ(labels(book["ncx"]), c.contents);

        // Reading order: the contents page, then one document per topic in the order given,
        // which is the order the contents link them in.
        std::vector<std::string> linked;
        for (const json& item : book["nav"]) {
            // An item with children is a day or month, not a topic, so its own link is left out
            // and its children's are taken.
            if (!item.contains("children")) linked.push_back(item["href"]);
            for (const json& child : item.value("children", json::array())) {
                linked.push_back(child["href"]);
            }
        }
        std::vector<std::string> spine = book["spine"];
        ASSERT_EQ(spine.size(), c.articles.size() + 1);
        EXPECT_EQ(spine.front(), "nav.xhtml");
        // With the contents page gone, spine[i] is the document of articles[i], which the loop
        // below relies on.
        spine.erase(spine.begin());
        EXPECT_EQ(linked, spine);
        for (std::size_t i = 0; i < c.articles.size(); ++i) {
            const json& doc = book["docs"][spine[i]];
            const std::string& title = c.articles[i].title;
            const std::string shown = title == kHostile ? kHostileShown : title;
            // An untitled topic has no h1 at all, not an empty one.
            EXPECT_EQ(doc["h1"], shown.empty() ? json::array() : json::array({shown}));
            // The line with author and time is the first paragraph, and each line of the text
            // follows as one of its own.
            std::vector<std::string> paragraphs{c.articles[i].subtitle()};
            for (std::string_view line : split_lines(c.articles[i].text)) {
                paragraphs.emplace_back(line);
            }
            EXPECT_EQ(doc["p"], json(paragraphs));
        }
    }
}

TEST(EpubBook, SingleTopicHasNoContentsPageAndKeepsItsText) {
    TempDir out;
    // Between the two ends of the text lie an empty line and one of a space and a tab, both of
    // which vanish, then a line of markup ending in a carriage return, which must not show up in
    // its paragraph.
    const ArticleEntity a{kHostile,
                          "<b>作者</b>",
                          "2024-03-05 14:22",
                          "  缩进的第一行\n\n \t\n<p onclick=\"x\">&lt;</p>\r\n末行\tTab",
                          {}};
    const fs::path file = export_epub(out.path(), a);
    EXPECT_EQ(file.extension(), ".epub");
    // Just the shape of the path is checked, a folder for the topic with the book inside: the
    // title's 10,000 characters are too long for a file name.
    EXPECT_EQ(file.parent_path().parent_path(), out.path());
    const json book = read_epub(file);
    // No nav.xhtml in the reading order, although the file is still in the package and lists the
    // one topic.
    ASSERT_EQ(book["spine"], json::array({"text/t00001.xhtml"}));
    // The label drops the first line's indent, whereas the paragraph below keeps it.
    EXPECT_EQ(labels(book["nav"]), json::array({kHostileShown + " 缩进的第一行"}));
    const json& doc = book["docs"]["text/t00001.xhtml"];
    EXPECT_EQ(doc["h1"], json::array({kHostileShown}));
    EXPECT_EQ(doc["p"], json::array({"作者: <b>作者</b>, 发布时间: 2024-03-05 14:22",
                                     "  缩进的第一行", "<p onclick=\"x\">&lt;</p>", "末行\tTab"}));
}

// JPEG, PNG and GIF go in as stored; other types are converted to PNG; a photo stored sideways
// is turned upright; a missing download is the not-found picture; a picture used twice is one
// part of the book.
TEST(EpubBook, PicturesOfEachTypeEmbeddedAndReferenced) {
    QImage sideways(200, 100, QImage::Format_RGB32);
    sideways.fill(Qt::red);
    const Image png = stored_image(9101, "png", 40, 30);
    const Image jpeg = stored_image(9102, "jpg", 50, 20);
    const Image gif = stored_bytes(9103, "gif", kGif);
    const Image bmp = stored_bytes(9104, "bmp", encoded(sideways, "BMP"));
    // PNG data under the type jpg: the book must declare what the bytes are, not what the type
    // says.
    const Image png_named_jpg = stored_bytes(9105, "jpg", encoded(sideways, "PNG"));
    Image missing;
    missing.image_id = 9106;
    missing.type = "jpg";
    // The file is stored under a valid type first and the type is changed afterwards, so the
    // picture is turned away for its type and not for want of a file.
    Image outside = stored_image(9107, "png", 10, 10);
    outside.type = "../x";  // never taken into a document

    TempDir out;
    const fs::path file = convergent_export_epub(
        out.path(), "图", "图",
        {topic("A", "2024-03-05 08:00", "a", {png, jpeg, gif, bmp}),
         topic("B", "2024-03-05 09:00", "b", {png_named_jpg, missing, outside, png})});
    const json book = read_epub(file);
    ASSERT_FALSE(book.empty());

    struct Expected {
        const char* media_type;
        const char* magic;
    };
    const Expected png_part{"image/png", "89504e47"};
    const Expected jpeg_part{"image/jpeg", "ffd8ff"};
    // One list per topic, in picture order. The BMP shows up as the PNG it was converted to. B
    // names four pictures but has three entries: the misfiled one counts as PNG, the missing one
    // is the not-found picture, a JPEG, and the one with the bad type gives nothing.
    const std::vector<std::vector<Expected>> per_doc{
        {png_part, jpeg_part, {"image/gif", "47494638"}, png_part},
        {png_part, jpeg_part, png_part},
    };
    const std::vector<std::string> spine = book["spine"];
    ASSERT_EQ(spine.size(), 3u);
    std::set<std::string> referenced;
    for (std::size_t d = 0; d < per_doc.size(); ++d) {
        // spine[0] is the contents page, so topic d is found at d + 1.
        const json& imgs = book["docs"][spine[d + 1]]["img"];
        ASSERT_EQ(imgs.size(), per_doc[d].size()) << imgs;
        for (std::size_t i = 0; i < imgs.size(); ++i) {
            const std::string href = imgs[i];
            ASSERT_TRUE(book["media"].contains(href)) << href;
            EXPECT_EQ(book["media"][href], per_doc[d][i].media_type) << href;
            const std::string magic = book["magic"][href];
            // Compared by prefix, since the script reports four bytes and only the first three are
            // fixed for a JPEG.
            EXPECT_EQ(magic.substr(0, std::string(per_doc[d][i].magic).size()), per_doc[d][i].magic)
                << href;
            referenced.insert(href);
        }
    }
    // A's first picture is B's last: one part. No part is left unreferenced.
    EXPECT_EQ(book["docs"][spine[1]]["img"][0], book["docs"][spine[2]]["img"][2]);
    // Each reference was found among the parts above, so equal counts mean that the two sets are
    // the same.
    EXPECT_EQ(referenced.size(), book["media"].size());

    // As stored: the GIF's and the JPEG's bytes are the downloads' own.
    const ProcessResult r = run_python(
        "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "print(z.read('OEBPS/' + sys.argv[2]) == open(sys.argv[3], 'rb').read())",
        {file.string(), book["docs"][spine[1]]["img"][2], gif.large_file().string()});
    EXPECT_EQ(r.out, "True\n") << r.err;
}

namespace {

// epubcheck as Debian installs it: a jar linked into the PATH. The books are checked side by
// side, each in its own process.
std::vector<ProcessResult> run_epubcheck(const std::vector<fs::path>& books) {
    // Following the link shows whether the command is really a jar. canonical throws on a path
    // that does not exist, so callers have to make sure that epubcheck is installed.
    const fs::path found =
        fs::canonical(QStandardPaths::findExecutable(QStringLiteral("epubcheck")).toStdString());
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const fs::path& book : books) {
        auto process = std::make_unique<QProcess>();
        // Both channels end up in one output, so a failing check can print everything from r.out.
        process->setProcessChannelMode(QProcess::MergedChannels);
        if (found.extension() == ".jar") {
            // start returns at once, so all the checks are running before the first one is waited
            // for.
            process->start(QStringLiteral("java"),
                           {QStringLiteral("-jar"), QString::fromStdString(found.string()),
                            QString::fromStdString(book.string())});
        } else {
            process->start(QString::fromStdString(found.string()),
                           {QString::fromStdString(book.string())});
        }
        processes.push_back(std::move(process));
    }
    std::vector<ProcessResult> results;
    for (auto& process : processes) {
        ProcessResult r;
        // Up to ten minutes for each wait. The other processes run on in the meantime, so later
        // waits are usually short. After a time-out or a crash exit_code keeps its default.
        if (process->waitForFinished(600000) && process->exitStatus() == QProcess::NormalExit) {
            r.exit_code = process->exitCode();
        } else {
            // Killed and waited for, so that no running process is left when its QProcess is
            // destroyed.
            process->kill();
            process->waitForFinished(5000);
        }
        r.out = process->readAll().toStdString();
        // Results are in the order of the books, and callers match them up by index.
        results.push_back(std::move(r));
    }
    return results;
}

}  // namespace

// The readers nobody here wrote: epubcheck finds no error in any kind of book the writers make.
class EpubReaders : public ::testing::Test {
protected:
    // Every kind of book: single (hostile, untitled), merged flat, by day, by month under a
    // hostile column name, one with links; pictures of each type. Copied to plain names, since the
    // checkers judge a book by its file name's extension and some take a file name for options.
    std::vector<fs::path> books(const fs::path& out) {
        QImage plain(30, 20, QImage::Format_RGB32);
        plain.fill(Qt::blue);
        const std::vector<Image> pictures{
            stored_image(9201, "png", 40, 30), stored_image(9202, "jpg", 50, 20),
            stored_bytes(9203, "gif", kGif), stored_bytes(9204, "bmp", encoded(plain, "BMP"))};
        Image missing;
        missing.image_id = 9205;
        missing.type = "jpg";
        // The last line is nothing but DEL characters, so no text remains of it once they are
        // dropped.
        const std::string hostile_text = kHostile + "\n\x01\x02<&>\n" + std::string(3, '\x7f');
        std::vector<fs::path> written;
        written.push_back(export_epub(
            out, {kHostile, kHostile, "2024-03-05 14:22", hostile_text, {pictures[0], missing}}));
        // The emptiest topic there is: no title, author, time, text or picture must still make a
        // book that readers accept.
        written.push_back(export_epub(out, {"", "", "", "", {}}));
        written.push_back(convergent_export_epub(
            out, "2024-03-05", "2024-03-05",
            {topic("A", "2024-03-05 08:00", "a", pictures), ArticleEntity{"", "", "", "", {}},
             topic("B", "2024-03-05 09:00")}));
        written.push_back(convergent_export_epub(
            out, "<专栏 & \"名\">", "<专栏 & \"名\">",
            {topic(kHostile, "2024-03-01 08:00", hostile_text, {pictures[1]}),
             topic("B", "2024-03-01 09:00"), topic("C", "2024-03-31 09:00", "c", {missing}),
             topic("D", "2023-12-01 09:00", "d", {pictures[2], pictures[3]})}));
        // Links: allowed addresses with characters XML and URLs must escape, and one that
        // must stay text.
        // A column named like a month (before the book of links, which the readers' test
        // reads last).
        written.push_back(convergent_export_epub(
            out, "2025-06", "2025-06",
            {topic("A", "2025-06-01 08:00"), topic("B", "2024-12-01 08:00")}));
        ArticleEntity linked = topic("链接", "2024-03-06 08:00");
        // Besides ordinary addresses these hold a second #, brackets outside a host, a host in
        // Chinese characters, a missing host, an entity, stray percent signs and a space in the
        // user part. Each one that becomes a link must be written as a valid URL.
        const std::vector<std::pair<std::string, std::string>> targets{
            {"网页 <一>", "https://example.com/路径?a=1&b=<x>\"y\"#片段"},
            {"邮件", "mailto:someone@example.com?subject=你好 & 再见"},
            {"脚本", "javascript:alert('x')"},
            {"井号", "https://example.com/a#b#c"},
            {"括号", "https://example.com/p[1]/q]?k=[v]#[f]"},
            {"域名", "https://例子.测试/路径"},
            {"缺主机", "http:/x"},
            {"实体", "https://example.com/a&amp;b"},
            {"百分号", "https://example.com/100%/%zz"},
            {"地址", "http://us er@[::1]:8080/p"}};
        linked.text.clear();
        for (const auto& [title, address] : targets) {
            linked.text += "前文 ";
            // A link is its start in the text, its length and its address, both numbers in bytes.
            // The start has to be taken before the title is appended. "前文 " is 7 bytes and "网页
            // <一>" is 12, so the first link starts at 7 and is 12 long.
            linked.links.push_back({linked.text.size(), title.size(), address});
            linked.text += title + " 后文\n";
        }
        written.push_back(convergent_export_epub(out, "2024-03-06", "2024-03-06",
                                                 {linked, topic("B", "2024-03-06 09:00")},
                                                 DocumentKind::Day));
        std::vector<fs::path> files;
        // copy_file throws when its target exists, so out has to be a fresh folder for each call.
        fs::create_directories(out / "check");
        // The numbers follow the order of writing, which makes the book of links the last one,
        // book5.epub.
        for (std::size_t i = 0; i < written.size(); ++i) {
            files.push_back(out / "check" / ("book" + std::to_string(i) + ".epub"));
            fs::copy_file(written[i], files.back());
        }
        return files;
    }
};

TEST_F(EpubReaders, EpubcheckFindsNoError) {
    if (!have_program("epubcheck")) GTEST_SKIP() << "epubcheck (Debian package) missing";
    TempDir out;
    const std::vector<fs::path> files = books(out.path());
    const std::vector<ProcessResult> results = run_epubcheck(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ProcessResult& r = results[i];
        EXPECT_EQ(r.exit_code, 0) << files[i] << "\n" << r.out;
        // epubcheck exits with 0 when it has nothing but warnings, so its summary line is required
        // as well.
        EXPECT_NE(r.out.find("No errors or warnings detected"), std::string::npos) << r.out;
    }
}

TEST_F(EpubReaders, EbookConvertReadsEveryBook) {
    if (!have_program("ebook-convert")) {
        GTEST_SKIP() << "calibre's ebook-convert is not installed (Debian package calibre)";
    }
    TempDir out;
    std::string last;
    for (const fs::path& file : books(out.path())) {
        // ebook-convert chooses the output format by the extension, so .txt asks for plain text.
        const fs::path text = out.path() / (file.stem().string() + ".txt");
        const ProcessResult r =
            run_program("ebook-convert", {file.string(), text.string()}, 300000);
        EXPECT_EQ(r.exit_code, 0) << file << "\n" << r.out << r.err;
        EXPECT_TRUE(fs::is_regular_file(text)) << text;
        std::ifstream in(text, std::ios::binary);
        // Overwritten for each book, so after the loop it holds the text of the last one, the book
        // of links.
        last.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The book of links reads as its text: every title, the script address's too.
    for (const char* title : {"网页 <一>", "邮件", "脚本", "后文"})
        EXPECT_NE(last.find(title), std::string::npos) << title << " in " << last;
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro, while Clang answers through __has_feature. That question needs an #if of
// its own below, since a preprocessor without __has_feature cannot parse its parentheses.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A field of /proc/self/status in kB, or -1.
long status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a field from matching a longer name that starts the same way. stol skips
        // the blanks and stops before the unit, so "VmRSS:   51200 kB" gives 51200.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace

// A busy month streams to disk: the writer's peak memory stays far below the size of the book.
TEST(EpubBook, MergedMonthWritesInBoundedMemory) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
    std::vector<ArticleEntity> articles;
    std::string text;
    // A line is 66 bytes of text, its number and a line feed, which makes 22,290 bytes for 320
    // lines and about 67 million for 3000 topics, above the 60 MiB asked for below.
    for (int line = 0; line < 320; ++line)
        text += "这是一个很长的帖子的一行文字，用来填满内存。" + std::to_string(line) + "\n";
    for (int i = 0; i < 3000; ++i) {
        // Days run from 1 to 28 and start over, so topic 28 is on day 1 again. The zero in front
        // keeps the date at its fixed width.
        const int day = 1 + i % 28;
        articles.push_back(
            topic("T" + std::to_string(i),
                  "2024-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " 10:00",
                  text + std::to_string(i)));
    }
    // Leaves out the number added to each topic's text, so it slightly understates the book and
    // makes the limit below a little stricter.
    const std::size_t book_bytes = articles.size() * text.size();
    ASSERT_GT(book_bytes, 60u << 20);
    TempDir out;
    {
        // On Linux, writing 5 here sets the peak resident size back to the current one. Without it
        // VmHWM could still show a peak from an earlier test. The flush makes a refused write show
        // in the stream before it is checked.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        reset.flush();
        if (!reset) GTEST_SKIP() << "the peak resident size cannot be reset here";
    }
    // Taken once the articles are in memory, so that their own 67 MB do not count as the writer's.
    const long before = status_kb("VmRSS");
    ASSERT_GT(before, 0);
    const fs::path file = convergent_export_epub(out.path(), "2024-03", "2024-03", articles);
    const long peak = status_kb("VmHWM");
    // The status fields are in kB and the book in bytes. A quarter of the book is about 16.7
    // million bytes, which a writer holding all of its text at once would exceed.
    EXPECT_LT((peak - before) * 1024, static_cast<long>(book_bytes / 4))
        << "peak grew by " << (peak - before) << " kB for a book of " << (book_bytes >> 10)
        << " kB of text";
    EXPECT_GT(fs::file_size(file), 0u);
}

namespace {

// A PNG of `width` × `height` RGB pixels whose IDAT holds `rows` (raw, filter bytes included),
// compressed; every chunk's checksum right unless `bad_crc`.
std::string png_with_rows(std::uint32_t width, std::uint32_t height, const std::string& rows,
                          bool bad_crc = false) {
    // A chunk is the body's length, the type, the body and a checksum, with both numbers in four
    // bytes, highest first. The checksum covers type and body but not the length.
    auto chunk = [&](const std::string& type, const std::string& body) {
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8) out += char((body.size() >> shift) & 0xFF);
        const std::string data = type + body;
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
        // One flipped bit is enough to make the checksum wrong, and it happens in all three
        // chunks.
        if (bad_crc) crc ^= 1;
        out += data;
        for (int shift = 24; shift >= 0; shift -= 8) out += char((crc >> shift) & 0xFF);
        return out;
    };
    std::string header;
    for (const std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) header += char((v >> shift) & 0xFF);
    }
    // Eight bits a sample in RGB, matching the three bytes a pixel of rows_of. The length is given
    // because the literal holds zeros.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    uLongf size = compressBound(rows.size());
    std::string compressed(size, '\0');
    // The rows are compressed whatever the header claims, so a caller can pass too few, too many
    // or broken ones and still get a well-formed file around them.
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
                        reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 9),
              Z_OK);
    // compress2 has put the real length into size. Without this cut the chunk would end in unused
    // bytes up to the bound.
    compressed.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", compressed) +
           chunk("IEND", "");
}

// `n` rows of a `width`-pixel RGB picture, each with filter byte 0.
std::string rows_of(std::uint32_t width, std::uint32_t n, char sample = '\x40') {
    // One filter byte and three samples a pixel: a row of 40 pixels is 121 bytes, and 30 of them
    // are 3630.
    std::string row(1 + 3 * width, sample);
    row[0] = 0;
    std::string out;
    for (std::uint32_t i = 0; i < n; ++i) out += row;
    return out;
}

}  // namespace

// A stored picture goes into the book as it stands only when its data holds together; a damaged
// one is decoded and stored anew, or replaced by the not-found picture when it cannot be, so the
// book carries no part a reader chokes on.
TEST(EpubBook, DamagedPicturesAreCheckedAndDecodedNotTakenAsStored) {
    const std::string good_png = png_with_rows(40, 30, rows_of(40, 30));
    // IEND is the chunk's type, with the four bytes of its length in front, so going back four
    // removes the whole last chunk and nothing of the data before it.
    const std::string cut = good_png.substr(0, good_png.find("IEND") - 4);
    std::string garbled_rows = rows_of(40, 30);
    // Rows are 1 + 3 * 40 = 121 bytes, so the step lands on each row's filter byte. PNG knows
    // filters 0 to 4, so 9 is none. The checksums are made afterwards and come out right, which
    // leaves the rows themselves as the only sign of damage.
    for (std::size_t i = 0; i < garbled_rows.size(); i += 121) garbled_rows[i] = 9;  // bad filters
    QImage photo(160, 120, QImage::Format_RGB32);
    photo.fill(Qt::darkGreen);
    const std::string jpeg = encoded(photo, "JPEG");
    // The marker that begins a JPEG's compressed picture data.
    const std::size_t scan = jpeg.find("\xFF\xDA");
    std::string bad_scan = jpeg;
    // Starts 40 bytes on to spare the scan's header and stops 100 bytes short to spare the end
    // marker, so the file looks whole from both ends. In between, each 0xFF reads as the start of
    // a marker and breaks the data.
    for (std::size_t i = scan + 40; i < bad_scan.size() - 100; i += 7) bad_scan[i] = '\xFF';
    struct Case {
        const char* name;
        std::string bytes;
        bool as_stored;
    };
    // The large picture claims 16000 rows of 48,001 bytes but brings 10, so trusting its header
    // would mean making room for some 768 MB. The bomb is the reverse: 3630 correct bytes followed
    // by 20 MiB of zeros that no row needs.
    const Case cases[] = {
        {"good PNG", good_png, true},
        {"good JPEG", jpeg, true},
        {"PNG without its end", cut, false},
        {"PNG with garbage rows and right checksums", png_with_rows(40, 30, garbled_rows), false},
        {"PNG with a bad checksum", png_with_rows(40, 30, rows_of(40, 30), true), false},
        {"PNG of 16000 x 16000 holding 10 rows", png_with_rows(16000, 16000, rows_of(16000, 10)),
         false},
        {"zlib bomb", png_with_rows(40, 30, rows_of(40, 30) + std::string(20 << 20, '\0')), false},
        {"JPEG with a corrupt scan", bad_scan, false},
    };
    std::vector<Image> images;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The second case needs naming by its index because its name does not start with J. Both
        // JPEGs are stored as jpg, so no case fails merely for a type that contradicts its bytes.
        images.push_back(stored_bytes(9301 + static_cast<std::int64_t>(i),
                                      cases[i].name[0] == 'J' || i == 1 ? "jpg" : "png",
                                      cases[i].bytes));
    }
    TempDir out;
    const fs::path file = export_epub(out.path(), topic("坏图", "2024-03-05 08:00", "x", images));
    const json book = read_epub(file);
    const json& imgs = book["docs"]["text/t00001.xhtml"]["img"];
    // One reference for each picture, damaged or not, so imgs[i] belongs to cases[i].
    ASSERT_EQ(imgs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // unzip -p writes the part's bare bytes to its output, so they can be compared with the
        // stored ones directly.
        const ProcessResult part =
            run_program("unzip", {"-p", file.string(), "OEBPS/" + imgs[i].get<std::string>()});
        ASSERT_EQ(part.exit_code, 0);
        // Checked both ways: an intact picture must come through byte for byte, and a damaged one
        // must not.
        EXPECT_EQ(part.out == cases[i].bytes, cases[i].as_stored);
        // Whatever went in reads as a whole picture.
        QImage decoded;
        EXPECT_TRUE(decoded.loadFromData(QByteArray::fromStdString(part.out)));
        EXPECT_FALSE(decoded.isNull());
    }
}
