#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QUrl>
#include <QXmlStreamReader>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/utils.h"
#include "export/epub.h"
#include "export/export.h"
#include "export/pdf.h"
#include "export/writer_common.h"
#include "export_fixture.h"

namespace fs = std::filesystem;
using namespace export_test;
using nlohmann::json;

namespace {

// Every byte but the unreserved ones as %XX, as the web app stores <e> attributes.
std::string encoded(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

std::string web_element(const std::string& address, const std::string& title) {
    return "<e type=\"web\" href=\"" + encoded(address) + "\" title=\"" + encoded(title) + "\" />";
}

// A link as a reader found it: the text it covers and where it leads.
struct FoundLink {
    std::string text;
    std::string address;
};

// Markdown links as pandoc's CommonMark reader finds them.
std::vector<FoundLink> markdown_links(const fs::path& file) {
    const ProcessResult r =
        run_program("pandoc", {"-f", "commonmark", "-t", "json", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<FoundLink> links;
    std::function<std::string(const json&)> text_of = [&](const json& node) -> std::string {
        std::string out;
        if (node.is_array()) {
            for (const json& n : node) out += text_of(n);
        } else if (node.is_object() && node.contains("t")) {
            const std::string t = node["t"];
            if (t == "Str") return node["c"];
            if (t == "Space") return " ";
            if (node.contains("c")) out += text_of(node["c"]);
        }
        return out;
    };
    std::function<void(const json&)> walk = [&](const json& node) {
        if (node.is_array()) {
            for (const json& n : node) walk(n);
        } else if (node.is_object()) {
            if (node.value("t", "") == "Link") {
                links.push_back({text_of(node["c"][1]), node["c"][2][0].get<std::string>()});
                return;
            }
            for (const auto& [key, value] : node.items()) walk(value);
        }
    };
    if (r.exit_code == 0) walk(json::parse(r.out)["blocks"]);
    return links;
}

// Hyperlinks of the body as python-docx reads the package: the text of their runs, where
// their relationship leads and whether it is external.
const char* kReadDocxLinks = R"(
import sys, json, docx
from docx.oxml.ns import qn
d = docx.Document(sys.argv[1])
out = []
for p in d.paragraphs:
    for h in p._p.iter(qn("w:hyperlink")):
        rel = d.part.rels[h.get(qn("r:id"))]
        text = "".join(t.text or "" for t in h.iter(qn("w:t")))
        out.append([text, rel.target_ref, rel.is_external])
# Paragraph.text of python-docx 0.8 leaves out the runs inside hyperlinks.
text = "\n".join("".join(t.text or "" for t in p._p.iter(qn("w:t"))) for p in d.paragraphs)
print(json.dumps({"links": out, "text": text},
                 ensure_ascii=False))
)";

struct DocxRead {
    std::vector<FoundLink> links;
    std::string text;
};

DocxRead docx_links(const fs::path& file) {
    const ProcessResult r = run_python(kReadDocxLinks, {file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    DocxRead read;
    if (r.exit_code != 0) return read;
    const json doc = json::parse(r.out);
    for (const json& l : doc["links"]) {
        EXPECT_TRUE(l[2].get<bool>()) << "a link inside the package";
        read.links.push_back({l[0], l[1]});
    }
    read.text = doc["text"];
    return read;
}

// A PDF string as qpdf's JSON shows it: "u:" text or "b:" hex bytes.
std::string qpdf_string(const std::string& value) {
    if (value.rfind("b:", 0) == 0)
        return QByteArray::fromHex(value.substr(2).c_str()).toStdString();
    if (value.rfind("u:", 0) == 0) return value.substr(2);
    return value;
}

struct PdfUriLink {
    int page;  // from 1
    double left, top, right, bottom;
    std::string address;
};

// The URI links of every page, as qpdf reads them.
std::vector<PdfUriLink> pdf_uri_links(const fs::path& pdf) {
    const ProcessResult check = run_program("qpdf", {"--check", pdf.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    const ProcessResult r =
        run_program("qpdf", {"--json=2", "--json-key=pages", "--json-key=qpdf", pdf.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<PdfUriLink> links;
    if (r.exit_code != 0) return links;
    const json doc = json::parse(r.out);
    const json& objects = doc["qpdf"][1];
    for (std::size_t i = 0; i < doc["pages"].size(); ++i) {
        const json& page =
            objects.at("obj:" + doc["pages"][i]["object"].get<std::string>())["value"];
        if (!page.contains("/Annots")) continue;
        for (const json& ref : page["/Annots"]) {
            const json& a = objects.at("obj:" + ref.get<std::string>())["value"];
            if (!a.contains("/A")) continue;
            EXPECT_EQ(a["/Subtype"], "/Link");
            EXPECT_EQ(a["/A"]["/S"], "/URI");
            const json& rect = a["/Rect"];
            links.push_back({static_cast<int>(i) + 1, rect[0].get<double>(),
                             PdfDocument::kPageHeight - rect[3].get<double>(),
                             rect[2].get<double>(),
                             PdfDocument::kPageHeight - rect[1].get<double>(),
                             qpdf_string(a["/A"]["/URI"].get<std::string>())});
        }
    }
    return links;
}

// The links of a book's first content document, read as XML.
std::vector<FoundLink> epub_links(const fs::path& book, std::string* body_text) {
    const ProcessResult r = run_program("unzip", {"-p", book.string(), "OEBPS/text/t00001.xhtml"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<FoundLink> links;
    QXmlStreamReader xml(QByteArray::fromStdString(r.out));
    bool in_body = false;
    int in_link = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"body") in_body = true;
        if (!in_body) continue;
        if (xml.isStartElement() && xml.name() == u"a") {
            ++in_link;
            links.push_back(
                {"", xml.attributes().value(QStringLiteral("href")).toString().toStdString()});
        } else if (xml.isEndElement() && xml.name() == u"a") {
            --in_link;
        } else if (xml.isCharacters()) {
            const std::string text = xml.text().toString().toStdString();
            if (in_link) links.back().text += text;
            if (body_text) *body_text += text;
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return links;
}

struct LinkCase {
    const char* name;
    std::string address;
    std::string title;
    std::string target;  // what every reader finds; empty: no link
};

// Addresses as the web app hands them, and the one target each becomes in every format: what the
// address syntax does not allow where it stands is percent-encoded, an international host is in
// its ASCII form, and an address of any other kind, or without a host, is no link.
std::vector<LinkCase> link_cases() {
    const std::string long_tail(10000, 'a');
    const std::string long_title(10000, 'x');
    return {
        {"https with query and fragment", "https://example.com/路径?a=1&b=2#节", "示例链接",
         "https://example.com/%E8%B7%AF%E5%BE%84?a=1&b=2#%E8%8A%82"},
        {"upper-case scheme", "HTTP://EXAMPLE.COM/A", "大写", "HTTP://EXAMPLE.COM/A"},
        {"mailto", "mailto:someone@example.com?subject=问候", "写信",
         "mailto:someone@example.com?subject=%E9%97%AE%E5%80%99"},
        {"second hash", "https://example.com/a#b#c", "井号", "https://example.com/a#b%23c"},
        {"brackets in the path", "https://example.com/p[1]/q]?k=[v]", "括号",
         "https://example.com/p%5B1%5D/q%5D?k=%5Bv%5D"},
        {"international host", "https://例子.测试/路?q=词", "域名",
         "https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF?q=%E8%AF%8D"},
        {"an entity's text", "https://example.com/a&amp;b?x=1&y=2", "实体",
         "https://example.com/a&amp;b?x=1&y=2"},
        {"escapes kept, stray percent signs encoded", "https://example.com/%E4%B8%AD/100%/%zz",
         "百分号", "https://example.com/%E4%B8%AD/100%25/%25zz"},
        {"user, IPv6 host and port", "http://us er@[::1]:8080/p", "地址",
         "http://us%20er@[::1]:8080/p"},
        {"no host", "http:/x", "缺主机", ""},
        {"empty host", "https:///x", "空主机", ""},
        {"port not a number", "http://example.com:80a/", "端口", ""},
        {"javascript", "javascript:alert(document.cookie)", "点我", ""},
        {"javascript in capitals", "JavaScript:alert(1)", "点我", ""},
        {"data", "data:text/html,<script>alert(1)</script>", "数据", ""},
        {"file", "file:///etc/passwd", "文件", ""},
        {"relative", "/topics/1", "相对", ""},
        {"scheme only", "https:", "空", ""},
        {"hostile address and title", "https://example.com/?q=\"'<&>)(][ x\\y`z" + long_tail,
         "\"'<&>)(][\\标题*_`&amp;" + long_title,
         "https://example.com/?q=%22'%3C&%3E)(%5D%5B%20x%5Cy%60z" + long_tail},
    };
}

// A topic whose text holds one web link between two words, built as a stored topic is.
ArticleEntity article_with_link(const LinkCase& c) {
    Talk talk;
    talk.create_time = QDateTime(QDate(2024, 3, 5), QTime(6, 22, 7), Qt::UTC);
    talk.talk = {{"owner", {{"name", "作者"}}},
                 {"text", "前文 " + web_element(c.address, c.title) + " 后文\n第二行"}};
    return article_from_talk(talk);
}

}  // namespace

// The flattened text keeps each web link's place and decoded address; the text itself is the
// same as without links.
TEST(ArticleLinks, WebLinksKeepTheirPlaceAndAddress) {
    for (const LinkCase& c : link_cases()) {
        SCOPED_TRACE(c.name);
        const ArticleEntity a = article_with_link(c);
        EXPECT_EQ(a.text, "前文 " + c.title + " 后文\n第二行");
        ASSERT_EQ(a.links.size(), 1u);
        EXPECT_EQ(a.text.substr(a.links[0].start, a.links[0].size), c.title);
        EXPECT_EQ(a.links[0].address, c.address);
        EXPECT_EQ(link_target(a.links[0].address), c.target);
    }
}

// One table over the formats: a link's address reaches each reader exactly, over its own text;
// an address of any other kind is no link anywhere and its text stays.
TEST(ExportLinks, EveryFormatLinksAllowedAddressesOnly) {
    const bool pandoc = have_program("pandoc");
    const bool qpdf = have_program("qpdf");
    for (const LinkCase& c : link_cases()) {
        SCOPED_TRACE(c.name);
        const bool link = !c.target.empty();
        TempDir out;
        const ArticleEntity article = article_with_link(c);
        ExportFormats formats{true, true, true, true, true};
        const ExportPaths paths = export_all_format(out.path(), article, formats);

        // Markdown, as a CommonMark reader sees it.
        const std::string md = read_bytes(paths.markdown);
        if (!link) {
            EXPECT_NE(md.find("前文 " + c.title + " 后文"), std::string::npos);
            EXPECT_EQ(md.find("]("), std::string::npos);
        }
        if (pandoc) {
            const std::vector<FoundLink> links = markdown_links(paths.markdown);
            ASSERT_EQ(links.size(), link ? 1u : 0u);
            if (link) {
                EXPECT_EQ(links[0].text, c.title);
                EXPECT_EQ(links[0].address, c.target);
            }
        }

        const DocxRead docx = docx_links(paths.docx);
        EXPECT_NE(docx.text.find("前文 " + c.title + " 后文"), std::string::npos);
        ASSERT_EQ(docx.links.size(), link ? 1u : 0u);
        if (link) {
            EXPECT_EQ(docx.links[0].text, c.title);
            EXPECT_EQ(docx.links[0].address, c.target);
        }

        if (qpdf) {
            const std::vector<PdfUriLink> links = pdf_uri_links(paths.pdf);
            EXPECT_EQ(links.empty(), !link);
            for (const PdfUriLink& l : links) EXPECT_EQ(l.address, c.target);
        }

        std::string body;
        const std::vector<FoundLink> links = epub_links(paths.epub, &body);
        EXPECT_NE(body.find("前文 " + c.title + " 后文"), std::string::npos);
        ASSERT_EQ(links.size(), link ? 1u : 0u);
        if (link) {
            EXPECT_EQ(links[0].text, c.title);
            EXPECT_EQ(links[0].address, c.target);
        }
    }
}

// Without the setting the Markdown is what it was before links were kept, byte for byte; with
// it, each line's part of a link is a link of its own, and a link of blanks stays text.
TEST(MarkdownLinks, SettingOffKeepsTheTextSettingOnWritesLinks) {
    ArticleEntity article{"标题", "作者", "2024-03-05 14:22", "看 A[1]\nB 和 C 吧\n  \nD", {}};
    article.links = {
        {std::string("看 ").size(), std::string("A[1]\nB").size(), "https://a.test/(x) y"},
        {std::string("看 A[1]\nB 和 ").size(), 1, "javascript:alert(1)"},
        {std::string("看 A[1]\nB 和 C 吧\n").size(), 2, "https://blank.test/"}};
    ArticleEntity plain = article;
    plain.links.clear();
    EXPECT_EQ(render_markdown(article, false), render_markdown(plain, false));
    EXPECT_EQ(render_markdown(plain, true), render_markdown(plain, false));
    EXPECT_EQ(render_markdown(article, true),
              "\n# 标题\n\n\n作者: 作者, 发布时间: 2024-03-05 14:22\n\n\n"
              "看 [A\\[1\\]](https://a.test/\\(x\\)%20y)\n[B](https://a.test/\\(x\\)%20y) 和 C 吧\n"
              "  \nD\n\n");

    TempDir out;
    ExportFormats formats{true, false, false, false, false};
    const fs::path off = export_all_format(out.path() / "off", article, formats).markdown;
    formats.markdown_link_addresses = true;
    const fs::path on = export_all_format(out.path() / "on", article, formats).markdown;
    EXPECT_EQ(read_bytes(off), render_markdown(plain));
    EXPECT_EQ(read_bytes(on), render_markdown(article, true));
}

// Links whose places do not fit the text (from a caller's own article) are left out, never read
// past the text.
TEST(ArticleLinks, PlacesOutsideTheTextAreLeftOut) {
    ArticleEntity article{"t", "", "", "abc\ndef", {}};
    article.links = {{2, 100, "https://a.test/"},
                     {std::string::npos, 2, "https://b.test/"},
                     {5, 2, "https://c.test/"},
                     {4, 3, "https://overlapping.test/"}};
    const std::vector<TextLink> first = links_in_piece(article, 0, 3);
    EXPECT_TRUE(first.empty());
    const std::vector<TextLink> second = links_in_piece(article, 4, 3);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].start, 1u);
    EXPECT_EQ(second[0].size, 2u);
    EXPECT_EQ(second[0].address, "https://c.test/");
    TempDir out;
    ExportFormats formats{true, true, true, true, true};
    const ExportPaths paths = export_all_format(out.path(), article, formats);
    EXPECT_EQ(docx_links(paths.docx).links.size(), 1u);
}

// A link whose text wraps is clickable on every line it covers: one area per line, each over
// that line's text.
TEST(PdfLinks, WrappedLinkHasOneAreaPerLine) {
    if (!have_program("qpdf")) GTEST_SKIP() << "no qpdf";
    TempDir out;
    std::string title;
    for (int i = 0; i < 120; ++i) title += "链接";
    const std::string text = "前文" + title + "后文";
    const fs::path file = out.path() / "wrap.pdf";
    std::vector<PdfDocument::Placed> lines;
    {
        PdfDocument pdf(file);
        pdf.add_paragraph(text, PdfDocument::Style::BodyText,
                          {{std::string("前文").size(), title.size(), "https://wrap.test/长"}});
        pdf.finish();
        for (const PdfDocument::Placed& p : pdf.layout()) {
            if (p.kind == PdfDocument::Placed::Kind::Line) lines.push_back(p);
        }
    }
    ASSERT_GE(lines.size(), 3u);
    const std::vector<PdfUriLink> links = pdf_uri_links(file);
    ASSERT_EQ(links.size(), lines.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(links[i].address, "https://wrap.test/%E9%95%BF");
        EXPECT_NEAR(links[i].top, lines[i].rect.top(), 0.01);
        EXPECT_GT(links[i].bottom, links[i].top);
        EXPECT_GE(links[i].left, PdfDocument::kFrameX - 0.01);
        EXPECT_LE(links[i].right, PdfDocument::kFrameX + PdfDocument::kFrameWidth + 0.01);
    }
    // The first line starts with plain text and the last ends with it: their areas leave it out.
    EXPECT_GT(links.front().left, PdfDocument::kFrameX + 1);
    EXPECT_LT(links.back().right, links[1].right - 1);
    EXPECT_NEAR(links[1].left, PdfDocument::kFrameX, 0.01);
}

// Links look like links, as in the other formats: their text blue and underlined, the text
// around them black.
TEST(PdfLinks, LinkTextIsBlueAndUnderlined) {
    if (!have_program("qpdf") || !have_program("pdftoppm")) GTEST_SKIP() << "no poppler or qpdf";
    TempDir out;
    const std::string before = "前文前文前文";
    const std::string title = "链接链接链接链接";
    const fs::path file = out.path() / "blue.pdf";
    {
        PdfDocument pdf(file);
        pdf.add_paragraph(before + title + "后文后文后文", PdfDocument::Style::BodyText,
                          {{before.size(), title.size(), "https://blue.test/"}});
        pdf.finish();
    }
    const std::vector<PdfUriLink> links = pdf_uri_links(file);
    ASSERT_EQ(links.size(), 1u);
    const ProcessResult r = run_program(
        "pdftoppm",
        {"-r", "144", "-png", "-singlefile", file.string(), (out.path() / "page").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const QImage page(QString::fromStdString((out.path() / "page.png").string()));
    ASSERT_FALSE(page.isNull());
    const double scale = page.width() / PdfDocument::kPageWidth;
    // Inked pixels in a rectangle (points): how many, and how many of them blue.
    struct Ink {
        int inked = 0, blue = 0;
    };
    const auto ink = [&](double left, double top, double right, double bottom) {
        Ink found;
        for (int y = int(top * scale); y < int(bottom * scale); ++y) {
            for (int x = int(left * scale); x < int(right * scale); ++x) {
                const QColor c = page.pixelColor(x, y);
                if (c.red() + c.green() + c.blue() > 600) continue;
                ++found.inked;
                if (c.blue() > c.red() + 80) ++found.blue;
            }
        }
        return found;
    };
    const PdfUriLink& l = links[0];
    const Ink in_link = ink(l.left, l.top, l.right, l.bottom);
    EXPECT_GT(in_link.inked, 100);
    EXPECT_GT(in_link.blue, in_link.inked * 9 / 10);
    const Ink before_link = ink(PdfDocument::kFrameX, l.top, l.left - 1, l.bottom);
    EXPECT_GT(before_link.inked, 100);
    EXPECT_EQ(before_link.blue, 0);
    // An underline: one row below the letters, blue across the link's whole width.
    bool underlined = false;
    for (int y = int(l.top * scale); y < int(l.bottom * scale) + 2 && !underlined; ++y) {
        int blue = 0;
        for (int x = int(l.left * scale) + 1; x < int(l.right * scale) - 1; ++x) {
            const QColor c = page.pixelColor(x, y);
            if (c.blue() > c.red() + 80) ++blue;
        }
        underlined = blue >= int((l.right - l.left) * scale) - 4;
    }
    EXPECT_TRUE(underlined);
}
