// Export benchmark.
//   qb_bench_export [topics=1000] [baseline_topics=100] [merged_topics=3000]
// 1. `topics` realistic articles (Chinese text of 200 to 2,000 characters, 0 to 4 JPEG
//    pictures) exported one by one in all three formats: topics per second.
// 2. The first `baseline_topics` of them through pandoc (our Markdown to DOCX, one process per
//    topic, as a user would run it) and a reportlab script laying out the same PDFs (one
//    process for all): their combined rate, and ours over the same articles.
// 3. EPUB of the first `baseline_topics` articles: ours one by one against pandoc's EPUB from
//    our Markdown (one process per topic) and, where calibre is installed, its conversion of
//    the same Markdown.
// 4. A merged export of `merged_topics` articles in all four formats, in a child process: its
//    peak resident memory.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/utils.h"
#include "export/export.h"
#include "export/writer_common.h"
#include "files/storage.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes the three-byte UTF-8 form without checking the range, so c must lie in U+0800 to U+FFFF
// and must not be a surrogate. U+4E00 becomes E4 B8 80: the top 4 bits go into the first byte,
// then 6 bits into each of the other two.
void append_utf8(std::string& out, char32_t c) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
}

// Chinese prose-like text: common characters, punctuation, paragraphs, a few empty lines.
std::string chinese_text(std::mt19937& rng, int characters) {
    // These marks lie in the three-byte range of append_utf8 too. pick gives 0 to 9, so taking it
    // modulo 5 below hits each mark with equal chance.
    static const char32_t punctuation[] = {0xFF0C, 0x3002, 0xFF01, 0xFF1F, 0x3001};
    std::uniform_int_distribution<int> ch(0x4E00, 0x4E00 + 3000);
    std::uniform_int_distribution<int> sentence(6, 24);
    std::uniform_int_distribution<int> paragraph(40, 220);
    std::uniform_int_distribution<int> pick(0, 9);
    std::string text;
    int in_sentence = sentence(rng), in_paragraph = paragraph(rng);
    // Each step adds three bytes, be it a character, a mark or "AI ", so 2,000 steps give 6,000
    // bytes plus the line breaks. A mark uses up a step of the count and of the paragraph: a drawn
    // sentence length of 6 means five steps of text and then the mark.
    for (int i = 0; i < characters; ++i) {
        if (--in_sentence == 0) {
            append_utf8(text, punctuation[pick(rng) % 5]);
            in_sentence = sentence(rng);
        } else if (pick(rng) == 0 && pick(rng) < 2) {
            // Reached in about 2 of 100 steps outside sentence ends: one chance in ten, then two
            // in ten. The second number is drawn only when the first is 0, so changing this
            // condition shifts all the later random text.
            text += "AI ";
        } else {
            append_utf8(text, static_cast<char32_t>(ch(rng)));
        }
        if (--in_paragraph == 0) {
            // Three times in ten the paragraph is followed by an empty line, otherwise by a plain
            // line break, so exporters meet both cases.
            text += pick(rng) < 3 ? "\n\n" : "\n";
            in_paragraph = paragraph(rng);
        }
    }
    return text;
}

// A photo-like JPEG: gradients and shapes, so it compresses as a real one would.
QImage photo(std::mt19937& rng, int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, QColor::fromHsv(static_cast<int>(rng() % 360), 120, 230));
    g.setColorAt(1, QColor::fromHsv(static_cast<int>(rng() % 360), 200, 90));
    p.fillRect(image.rect(), g);
    // Sixty half-transparent ellipses (alpha 120 of 255) overlap the gradient. Their extents are
    // at least 10 pixels and scale with the picture. w and h must be 3 or more, because w / 3 and
    // h / 3 are used as divisors.
    for (int i = 0; i < 60; ++i) {
        p.setBrush(QColor::fromHsv(static_cast<int>(rng() % 360), 150, 200, 120));
        p.setPen(Qt::NoPen);
        p.drawEllipse(static_cast<int>(rng() % w), static_cast<int>(rng() % h),
                      static_cast<int>(rng() % (w / 3) + 10),
                      static_cast<int>(rng() % (h / 3) + 10));
    }
    // The painter has to let go of the image before it is returned. Otherwise p would still be
    // active on it while the return value is made, as locals are destroyed after that.
    p.end();
    return image;
}

// The two totals are kept while the corpus is built. pictures counts uses in articles, so two
// articles linked to the same pool file count twice; text_bytes is the UTF-8 size, not the number
// of characters.
struct Corpus {
    std::vector<ArticleEntity> articles;
    std::size_t pictures = 0;
    std::size_t text_bytes = 0;
};

// Deterministic articles; their pictures are hard links to a small pool of JPEG files,
// stored as each image's large size.
Corpus make_corpus(const fs::path& pool_dir, int count, std::uint32_t seed) {
    // One generator feeds the pool pictures, the texts and the choice of links in turn. The same
    // seed therefore repeats the same corpus only from the same starting state on disk, since
    // files that already exist skip their draws.
    std::mt19937 rng(seed);
    static const int sizes[][2] = {{1080, 1440}, {1280, 960},  {800, 600}, {1080, 720},
                                   {640, 1136},  {1920, 1080}, {720, 720}, {430, 300}};
    std::vector<fs::path> pool;
    fs::create_directories(pool_dir);
    // Sixteen files from eight sizes, each size used twice with different colours and shapes:
    // files 0 and 8 are both 1080 by 1440.
    for (int i = 0; i < 16; ++i) {
        const fs::path file = pool_dir / ("p" + std::to_string(i) + ".jpg");
        if (!fs::exists(file)) {
            photo(rng, sizes[i % 8][0], sizes[i % 8][1])
                .save(QString::fromStdString(file.string()), "JPEG", 85);
        }
        pool.push_back(file);
    }
    std::uniform_int_distribution<int> length(200, 2000);
    std::uniform_int_distribution<int> pictures(0, 4);
    Corpus corpus;
    for (int i = 0; i < count; ++i) {
        ArticleEntity a;
        const long long t = 1704067200LL + i * 3607LL;
        char title[32];
        // The index makes each title unique, which matters because the reportlab PDFs are named
        // after it. For i = 2 the title is "bench-000002-1704074414", 23 characters, well within
        // the buffer.
        std::snprintf(title, sizeof title, "bench-%06d-%lld", i, t);
        a.title = title;
        a.author = "作者" + std::to_string(i % 37);
        a.date = "2024-01-01 08:00";
        a.text = chinese_text(rng, length(rng));
        const int n = pictures(rng);
        for (int k = 0; k < n; ++k) {
            Image image;
            // Ten ids are set aside per article and k is at most 3, so ids of different articles
            // cannot collide: i = 12 and k = 3 give 900000123.
            image.image_id = 900000000LL + i * 10LL + k;
            image.type = "jpg";
            const fs::path dst = image.large_file();
            // create_hard_link throws if the target exists, hence the check. The pool and the
            // image store must also be on one file system, because a hard link cannot cross to
            // another.
            if (!fs::exists(dst)) {
                fs::create_directories(dst.parent_path());
                fs::create_hard_link(pool[rng() % pool.size()], dst);
            }
            a.images.push_back(image);
        }
        // Both sums have to be taken before the article is moved into the corpus, as its members
        // can no longer be relied on afterwards.
        corpus.pictures += a.images.size();
        corpus.text_bytes += a.text.size();
        corpus.articles.push_back(std::move(a));
    }
    return corpus;
}

// CPU seconds (user + system) of this process or of its waited-for children: the machine is
// shared, so wall time alone says little.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    // Whole seconds and microseconds are summed apart: 2 s 600,000 µs of user time and 1 s 700,000
    // µs of system time give 3 + 1.3 = 4.3. The figure is a running total, so callers subtract an
    // earlier reading.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // VmHWM is the highest resident size the process has reached. substr(6) drops the label,
        // and stol skips the blanks and stops at the unit: "VmHWM:   153600 kB" gives 153600.
        // Without such a line the result is -1.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

int run_merged_child(const fs::path& work, int count) {
    const Corpus corpus = make_corpus(work / "pool", count, 7);
    // The clock starts once the corpus is ready, so the time covers the export alone. The peak
    // memory printed below is that of the whole process, including the corpus and the drawing of
    // its pictures.
    const auto start = Clock::now();
    write_documents(
        DocumentSet::merged(DocumentKind::Month, work / "merged", "2024-01", "2024-01", "2024-01"),
        corpus.articles, ExportFormats{true, true, true, true});
    // main() in the parent reads these fields back by position after the MERGED tag: topics,
    // pictures, seconds, kilobytes. Change the two together.
    std::cout << "MERGED " << count << " " << corpus.pictures << " " << seconds_since(start) << " "
              << peak_rss_kb() << std::endl;
    return 0;
}

// One format of one topic, as an export writes it.
fs::path export_one(Format format, const fs::path& dir, const ArticleEntity& article) {
    // The set holds a single article, so the format's writer runs from start to end for each
    // topic. The returned path is what main() hands to pandoc in the Markdown case.
    return write_document(format, DocumentSet::topic(dir, article), {article});
}

bool run(const QString& program, const QStringList& args, std::string* err = nullptr) {
    QProcess p;
    p.start(program, args);
    // Starting may take up to 30 seconds; running has no limit, since conversions can be slow.
    // Waiting for the end also matters to the CPU figures: RUSAGE_CHILDREN includes a child only
    // after it has been waited for. If the program cannot be started, err is left as it was.
    if (!p.waitForStarted(30000) || !p.waitForFinished(-1)) return false;
    if (err) *err = p.readAllStandardError().toStdString();
    // A crash does not count as success, whatever exit code comes with it.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before the application object is built, because Qt picks its platform plugin
    // there. With offscreen the benchmark runs without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTemporaryDir tmp;
    // QB_BENCH_KEEP=1 leaves the documents behind for a look.
    if (qEnvironmentVariableIntValue("QB_BENCH_KEEP") == 1) tmp.setAutoRemove(false);
    const fs::path work(tmp.path().toStdString());
    ConfigOptions options;
    options.home_dir = work / "home";
    options.app_dir = QB_APP_DIR;
    // Comes before the branch for the child below, so parent and child each set up a configuration
    // with a home in their own temporary directory.
    new_config(options);

    // An ordinary call with three numbers also has argc 4, so the first argument decides.
    if (argc == 4 && std::string(argv[1]) == "--merged-child") {
        return run_merged_child(fs::path(argv[2]), std::stoi(argv[3]));
    }
    const int topics = argc > 1 ? std::stoi(argv[1]) : 1000;
    // Capped at topics because the baseline loops index corpus.articles and markdown_files: with
    // 50 topics and the default of 100, only 50 are compared.
    const int baseline_topics = std::min(topics, argc > 2 ? std::stoi(argv[2]) : 100);
    const int merged_topics = argc > 3 ? std::stoi(argv[3]) : 3000;

    const Corpus corpus = make_corpus(work / "pool", topics, 1);
    // setvbuf has to come before the first output on stdout. Line buffering lets each result show
    // as soon as its stage ends, even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("corpus: %d topics, %zu pictures, %.1f MB of text\n", topics, corpus.pictures,
                corpus.text_bytes / 1e6);
    if (!tmp.autoRemove()) std::printf("documents kept in %s\n", work.string().c_str());

    // 1. Ours, one topic at a time, all three formats.
    const fs::path ours = work / "ours";
    double t_md = 0, t_docx = 0, t_pdf = 0, t_md_base = 0, t_docx_base = 0, t_pdf_base = 0;
    std::vector<fs::path> markdown_files;
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    double cpu_base = 0;
    for (int i = 0; i < topics; ++i) {
        // Reached after articles 0 to baseline_topics - 1 are done, so the difference is exactly
        // their CPU time. With 1000 and 100 it is read at i = 100. When both counts are equal the
        // loop ends before this can be true, and the line after the loop fills the value in.
        if (i == baseline_topics) cpu_base = cpu_seconds(RUSAGE_SELF) - cpu_start;
        const ArticleEntity& a = corpus.articles[i];
        auto s = Clock::now();
        // The paths are kept in article order, since the pandoc and calibre loops look them up by
        // the same index.
        markdown_files.push_back(export_one(Format::Markdown, ours, a));
        const double md = seconds_since(s);
        s = Clock::now();
        export_one(Format::Docx, ours, a);
        const double docx = seconds_since(s);
        s = Clock::now();
        export_one(Format::Pdf, ours, a);
        const double pdf = seconds_since(s);
        t_md += md, t_docx += docx, t_pdf += pdf;
        if (i < baseline_topics) t_md_base += md, t_docx_base += docx, t_pdf_base += pdf;
    }
    const double cpu_ours = cpu_seconds(RUSAGE_SELF) - cpu_start;
    if (baseline_topics == topics) cpu_base = cpu_ours;
    const double t_ours = t_md + t_docx + t_pdf;
    std::printf(
        "ours, %d topics one by one: %.2f s = %.1f topics/s (md %.2f s, docx %.2f s, pdf %.2f s)\n",
        topics, t_ours, topics / t_ours, t_md, t_docx, t_pdf);

    // 2. Baselines over the first baseline_topics articles.
    const fs::path base = work / "baseline";
    fs::create_directories(base / "pandoc");
    // Taken before the first pandoc process and compared after reportlab has ended, so the
    // difference holds both tools together. Building the manifest in between is work of this
    // process and does not enter it.
    const double cpu_children_start = cpu_seconds(RUSAGE_CHILDREN);
    auto s = Clock::now();
    int pandoc_failures = 0;
    for (int i = 0; i < baseline_topics; ++i) {
        const fs::path& md = markdown_files[i];
        // pandoc searches for pictures along the resource path, which is the working directory by
        // default, so it is pointed at the directory of the Markdown file. A failed conversion is
        // counted, yet its time stays in the total.
        if (!run(
                QStringLiteral("pandoc"),
                {QStringLiteral("-f"), QStringLiteral("markdown"), QStringLiteral("-t"),
                 QStringLiteral("docx"),
                 QStringLiteral("--resource-path=") +
                     QString::fromStdString(md.parent_path().string()),
                 QStringLiteral("-o"),
                 QString::fromStdString((base / "pandoc" / (std::to_string(i) + ".docx")).string()),
                 QString::fromStdString(md.string())})) {
            ++pandoc_failures;
        }
    }
    const double t_pandoc = seconds_since(s);

    // The script gets titles, texts and picture files from this one JSON file, along with the path
    // each PDF is to have. It is built before the clock restarts, so gathering the data is not
    // charged to reportlab.
    nlohmann::json manifest = nlohmann::json::array();
    const BaseStorage storage;
    for (int i = 0; i < baseline_topics; ++i) {
        const ArticleEntity& a = corpus.articles[i];
        nlohmann::json images = nlohmann::json::array();
        for (const Image& image : a.images)
            images.push_back(storage.find_best_image(image).string());
        manifest.push_back({{"title", a.title},
                            {"subtitle", a.subtitle()},
                            {"text", a.text},
                            {"images", images},
                            {"pdf", (base / "reportlab" / (a.title + ".pdf")).string()}});
    }
    const fs::path manifest_file = work / "manifest.json";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the script opens it.
    std::ofstream(manifest_file) << manifest.dump();
    s = Clock::now();
    std::string err;
    const bool reportlab_ok =
        run(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral(QB_REPORTLAB_SCRIPT), QString::fromStdString(manifest_file.string()),
             QString::fromStdString(open_builtin_font("SimSun.ttf").string())},
            &err);
    const double t_reportlab = seconds_since(s);
    if (!reportlab_ok) std::printf("reportlab failed: %s\n", err.c_str());
    const double cpu_baseline = cpu_seconds(RUSAGE_CHILDREN) - cpu_children_start;

    // The two times are added because a baseline topic is done only when it has both its DOCX and
    // its PDF. With 100 topics, 40 s of pandoc and 10 s of reportlab give 2 topics/s.
    const double base_rate = baseline_topics / (t_pandoc + t_reportlab);
    const double ours_same = baseline_topics / (t_md_base + t_docx_base + t_pdf_base);
    // Leaves out the Markdown time, as the baseline tools write no Markdown; this is the closer
    // match in work done.
    const double ours_docx_pdf = baseline_topics / (t_docx_base + t_pdf_base);
    const double ours_pdf = baseline_topics / t_pdf_base;
    const double reportlab_rate = baseline_topics / t_reportlab;
    std::printf(
        "baseline, first %d topics: pandoc %.2f s (%d failures), reportlab %.2f s: "
        "%.2f topics/s combined\n",
        baseline_topics, t_pandoc, pandoc_failures, t_reportlab, base_rate);
    std::printf(
        "ours, same %d topics: %.1f topics/s all three formats (%.1fx baseline), "
        "%.1f topics/s DOCX+PDF only (%.1fx)\n",
        baseline_topics, ours_same, ours_same / base_rate, ours_docx_pdf,
        ours_docx_pdf / base_rate);
    std::printf("ours, all %d topics: %.1f topics/s (%.1fx baseline rate); goal 10x\n", topics,
                topics / t_ours, topics / t_ours / base_rate);
    std::printf(
        "PDF only, same %d topics: ours %.1f topics/s, reportlab %.1f topics/s: %.2fx; goal 3x\n",
        baseline_topics, ours_pdf, reportlab_rate, ours_pdf / reportlab_rate);

    // 3. EPUB, same articles, beside pandoc's and calibre's from our Markdown.
    {
        double t_epub = 0;
        const double cpu_epub_start = cpu_seconds(RUSAGE_SELF);
        for (int i = 0; i < baseline_topics; ++i) {
            const auto e = Clock::now();
            // Written into the same directory as the other formats; the path is not needed, since
            // the other EPUB tools start from the Markdown files.
            export_one(Format::Epub, ours, corpus.articles[i]);
            t_epub += seconds_since(e);
        }
        const double cpu_epub = cpu_seconds(RUSAGE_SELF) - cpu_epub_start;
        fs::create_directories(base / "pandoc-epub");
        const double cpu_pandoc_start = cpu_seconds(RUSAGE_CHILDREN);
        auto p = Clock::now();
        int failures = 0;
        for (int i = 0; i < baseline_topics; ++i) {
            const fs::path& md = markdown_files[i];
            const fs::path out = base / "pandoc-epub" / (std::to_string(i) + ".epub");
            if (!run(QStringLiteral("pandoc"),
                     {QStringLiteral("-f"), QStringLiteral("markdown"), QStringLiteral("-t"),
                      QStringLiteral("epub3"), QStringLiteral("--metadata"),
                      QStringLiteral("lang=zh"),
                      QStringLiteral("--resource-path=") +
                          QString::fromStdString(md.parent_path().string()),
                      QStringLiteral("-o"), QString::fromStdString(out.string()),
                      QString::fromStdString(md.string())})) {
                ++failures;
            }
        }
        // Includes starting one process per topic, as in the DOCX comparison.
        const double t_pandoc_epub = seconds_since(p);
        const double cpu_pandoc_epub = cpu_seconds(RUSAGE_CHILDREN) - cpu_pandoc_start;
        const double ours_rate = baseline_topics / t_epub;
        const double pandoc_rate = baseline_topics / t_pandoc_epub;
        std::printf(
            "EPUB, first %d topics one by one: ours %.2f s = %.1f topics/s; pandoc %.2f s = "
            "%.2f topics/s (%d failures): %.1fx pandoc; goal 10x\n",
            baseline_topics, t_epub, ours_rate, t_pandoc_epub, pandoc_rate, failures,
            ours_rate / pandoc_rate);
        // The ratio is pandoc's time over ours, the reverse of the rate ratio above, so in both a
        // larger number favours ours.
        std::printf("EPUB CPU time: ours %.2f s, pandoc %.2f s: %.1fx\n", cpu_epub, cpu_pandoc_epub,
                    cpu_pandoc_epub / cpu_epub);
        // findExecutable looks along PATH and returns an empty string when nothing is found.
        // Without this check a missing calibre would show up as a failure for each topic.
        if (QStandardPaths::findExecutable(QStringLiteral("ebook-convert")).isEmpty()) {
            std::printf("EPUB, calibre: ebook-convert not installed, not measured\n");
        } else {
            fs::create_directories(base / "calibre-epub");
            p = Clock::now();
            int calibre_failures = 0;
            for (int i = 0; i < baseline_topics; ++i) {
                const fs::path out = base / "calibre-epub" / (std::to_string(i) + ".epub");
                if (!run(QStringLiteral("ebook-convert"),
                         {QString::fromStdString(markdown_files[i].string()),
                          QString::fromStdString(out.string())})) {
                    ++calibre_failures;
                }
            }
            const double t_calibre = seconds_since(p);
            std::printf(
                "EPUB, calibre, same topics: %.2f s = %.2f topics/s (%d failures): ours %.1fx\n",
                t_calibre, baseline_topics / t_calibre, calibre_failures,
                ours_rate / (baseline_topics / t_calibre));
        }
    }

    // Both CPU figures were fixed before the EPUB section ran, so they cover Markdown, DOCX and
    // PDF on our side and pandoc's DOCX plus reportlab on the other.
    std::printf(
        "CPU time, first %d topics: ours %.2f s (%.1f topics/s), baseline %.2f s "
        "(%.2f topics/s): %.1fx\n",
        baseline_topics, cpu_base, baseline_topics / cpu_base, cpu_baseline,
        baseline_topics / cpu_baseline, cpu_baseline / cpu_base);
    std::printf("CPU time, all %d topics: ours %.2f s = %.1f topics/s\n", topics, cpu_ours,
                topics / cpu_ours);
    std::fflush(stdout);

    // 4. Peak memory of a merged export in all four formats, in a fresh process.
    if (merged_topics > 0) {
        QProcess child;
        // Runs this same program with three arguments, which gives the argc of 4 that the child
        // branch tests for. The child builds its own corpus with another seed and a pool under the
        // directory passed here.
        child.start(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("--merged-child"), QString::fromStdString((work / "m").string()),
             QString::number(merged_topics)});
        // No time limit: the default of 30 seconds could cut off a large merge.
        child.waitForFinished(-1);
        const std::string out = child.readAllStandardOutput().toStdString();
        // Reading starts at the tag, so anything printed earlier on the child's standard output is
        // skipped.
        std::istringstream in(out.substr(out.find("MERGED")));
        std::string tag;
        int n = 0;
        std::size_t pictures = 0;
        double secs = 0;
        long kb = 0;
        in >> tag >> n >> pictures >> secs >> kb;
        std::printf(
            "merged export of %d topics (%zu pictures), all four formats: %.1f s, peak RSS %.1f "
            "MB; goal < 200 MB\n",
            n, pictures, secs, kb / 1024.0);
    }
    return 0;
}
