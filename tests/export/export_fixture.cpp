/*
 * Gives the export tests a process-wide configuration and helpers for making inputs, running
 * outside programs and writing documents. The environment is registered during static
 * initialisation, so its SetUp runs before the first test. The export helpers turn articles and
 * names into a DocumentSet and pass both to write_document. The process helpers all end in
 * run_program, which reports every failure through ProcessResult instead of throwing.
 */
#include "export_fixture.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <fstream>
#include <sstream>

#include "core/config.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace export_test {

namespace {

class ExportEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        _home = std::make_unique<TempHome>();
        _home->make_config({.app_dir = fs::path(QB_APP_DIR)});
        // A fatal failure here makes GoogleTest run no tests, so a missing resource is reported
        // once instead of in each export.
        ASSERT_TRUE(fs::exists(config().resource_dir() / "font" / "SimSun.ttf"))
            << "build the qb_resources target first";
        ASSERT_TRUE(fs::exists(config().resource_dir() / "img" / "not-found-image.jpg"));
    }

private:
    std::unique_ptr<TempHome> _home;
};

// The variable exists only so that its initialiser registers the environment. GoogleTest owns the
// object and deletes it, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ExportEnvironment);

}  // namespace

TempDir::TempDir() : _dir(std::make_unique<QTemporaryDir>()) {
    _path = fs::path(_dir->path().toStdString());
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void write_picture(const fs::path& file, int width, int height) {
    fs::create_directories(file.parent_path());
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    // The extension alone picks the encoder: "a.jpeg" gets JPEG data, "a.gif" gets PNG data.
    const bool jpeg = file.extension() == ".jpg" || file.extension() == ".jpeg";
    // ASSERT_TRUE needs a void function and leaves only this one, so the caller carries on after a
    // failed save.
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), jpeg ? "JPEG" : "PNG"));
}

Image stored_image(std::int64_t id, const std::string& type, int width, int height) {
    Image image;
    image.image_id = id;
    image.type = type;
    image.large_url = "https://images.invalid/" + std::to_string(id);
    if (width > 0 && height > 0) write_picture(image.large_file(), width, height);
    return image;
}

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          int timeout_ms) {
    QProcess process;
    QStringList list;
    // Arguments go without a shell, so spaces and quotes in a path or script arrive unchanged.
    for (const auto& a : args) list << QString::fromStdString(a);
    process.start(QString::fromStdString(program), list);
    ProcessResult result;
    if (!process.waitForStarted(10000)) {
        result.err = "cannot start " + program;
        return result;
    }
    if (!process.waitForFinished(timeout_ms)) {
        // Waiting after the kill lets the child be reaped before QProcess is destroyed. Its output
        // so far is dropped and exit_code stays -1.
        process.kill();
        process.waitForFinished(5000);
        result.err = "timed out: " + program;
        return result;
    }
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    // After a crash exitCode() means nothing, so -1 keeps it from passing for success.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

bool have_program(const std::string& program) {
    return !QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty();
}

ProcessResult run_python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", script};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/python3", all);
}

fs::path export_one(Format format, const fs::path& output_dir, const ArticleEntity& article) {
    return write_document(format, DocumentSet::topic(output_dir, article), {article});
}

fs::path export_merged(Format format, const fs::path& output_dir, const std::string& folder_name,
                       const std::string& file_name, const std::vector<ArticleEntity>& articles,
                       DocumentKind kind, const std::string& title) {
    // The convergent_* wrappers pass no title, so their documents are titled with file_name.
    return write_document(format,
                          DocumentSet::merged(kind, output_dir, folder_name, file_name,
                                              title.empty() ? file_name : title),
                          articles);
}

}  // namespace export_test
