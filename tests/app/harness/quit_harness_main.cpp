// Runs the program in a process of its own for the quit test: once the window is up it adds
// the fake web app's group, opens it, and closes the main window as soon as a round is
// downloading images. Reports on standard output, one tab-separated line each:
//   CLOSED <milliseconds close() took> <window visible after it 0/1>
//          <driver pid> <browser pid> <database server pid>
//   LOOP <milliseconds from close to the next turn of the event loop>
//   EXIT <status>
//
// Usage: qb_quit_harness --home DIR --app-dir DIR --db-port N --web URL --api URL [ARG...]
// where the ARGs are added to the browser's own.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>

#include "capture/webdriver.h"
#include "store/dbms.h"
#include "ui/app.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/planet_links_frame.h"
#include "ui/startup.h"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

QPushButton* button(QWidget& in, const char* name) {
    return in.findChild<QPushButton*>(QString::fromLatin1(name));
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    QApplication qt(qt_argc, argv);

    AppOptions options;
    std::string web;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--home") {
            options.config.home_dir = value;
            ++i;
        } else if (a == "--app-dir") {
            options.config.app_dir = value;
            ++i;
        } else if (a == "--db-port") {
            options.config.db_port = std::stoi(value);
            ++i;
        } else if (a == "--web") {
            web = value;
            options.config.web_base_url = value;
            ++i;
        } else if (a == "--api") {
            options.config.api_url = value;
            ++i;
        } else {
            options.extra_browser_args.push_back(a);
        }
    }

    QTimer watch;
    QElapsedTimer since_close;
    options.on_window = [&](App& app) {
        DownloadFrame& page = *app.download_frame;
        button(app, "add_planet")->click();
        AddLinkWindow* dialog = page.links_bar()->addlink_window();
        if (!dialog) {
            app.close();
            return;
        }
        dialog->name_entry->setText(QStringLiteral("测试星球"));
        dialog->link_entry->setText(QString::fromStdString(web + "group/51122255"));
        button(*dialog, "add")->click();
        button(app, "open_planet")->click();
        watch.setInterval(20);
        QObject::connect(&watch, &QTimer::timeout, &app, [&watch, &since_close, window = &app] {
            DownloadFrame& frame = *window->download_frame;
            if (!frame.log_box()->toPlainText().contains(QStringLiteral("开始下载帖子的图片")))
                return;
            watch.stop();
            const auto driver = std::dynamic_pointer_cast<WebDriver>(frame.spider.browser());
            const long long db = dbm().process_id();
            since_close.start();
            window->close();
            const qint64 took = since_close.elapsed();
            QTimer::singleShot(
                0, [&since_close] { say("LOOP\t" + std::to_string(since_close.elapsed())); });
            say("CLOSED\t" + std::to_string(took) + "\t" + (window->isVisible() ? "1" : "0") +
                "\t" + std::to_string(driver ? driver->driver_pid() : 0) + "\t" +
                std::to_string(driver ? driver->browser_pid() : 0) + "\t" + std::to_string(db));
        });
        watch.start();
    };
    const int status = run_app(options);
    say("EXIT\t" + std::to_string(status));
    return status;
}
