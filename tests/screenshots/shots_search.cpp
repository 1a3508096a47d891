// Screenshots of the search and reading windows, each from a seeded scene:
//   qb_shots_search [OUT_DIR]   (default: screenshots)
// writes search-page.png, comment-window.png and export-progress-window.png.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>

#include "core/config.h"
#include "dbserver_fixture.h"
#include "search_scenes.h"
#include "store/repository.h"
#include "ui/app.h"
#include "ui/widget/comments.h"
#include "ui/widget/export_window.h"
#include "ui_support.h"

namespace fs = std::filesystem;

namespace {

// Returns false for a missing window or a file that cannot be written, and prints the path of each
// picture it saves.
bool save(QWidget* window, const QString& dir, const QString& name) {
    if (!window) {
        std::fprintf(stderr, "no window for %s\n", qPrintable(name));
        return false;
    }
    window->raise();
    // Let pending layout and paint work finish first.
    wait_until([] { return false; }, 300);
    const QString path = QDir(dir).filePath(name);
    // grab() renders the widget itself rather than copying the screen, so it also works on the
    // offscreen platform.
    if (!window->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // QApplication picks its platform when constructed, so this must come first; a platform that
    // is already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(out);

    QTemporaryDir home;
    ConfigOptions options;
    options.home_dir = home.path().toStdString();
    options.app_dir = fs::path(QB_APP_DIR);
    options.db_port = free_loopback_port();
    Config& c = new_config(options);
    // An empty reason means success, so the server is started only if provisioning worked, and
    // either failure is reported below.
    std::string reason = BundledDbServer::provision(c.db_dir());
    BundledDbServer server;
    if (reason.empty()) reason = server.start(c.db_dir(), c.db_log_file(), c.db_port);
    if (!reason.empty()) {
        std::fprintf(stderr, "no database server: %s\n", reason.c_str());
        return 1;
    }
    // The client needs the running server, and the scenes need the seeded data.
    init_client();
    ensure_indexes();
    search_scenes::seed_archive();

    // A failed picture clears this without stopping the later ones, and the exit code becomes 1.
    bool ok = true;
    App* app = search_scenes::search_page();
    ok &= save(app, out, QStringLiteral("search-page.png"));
    CTkCommentWindow* comments = search_scenes::comment_window(app);
    ok &= save(comments, out, QStringLiteral("comment-window.png"));
    if (comments) comments->close();
    ExportProgressWindow* progress = search_scenes::progress_window(app);
    ok &= save(progress, out, QStringLiteral("export-progress-window.png"));
    progress->unlock();
    // Taken down in reverse: the window first, then the client while its server still answers, and
    // the server last.
    delete app;
    close_client();
    server.stop();
    return ok ? 0 : 1;
}
