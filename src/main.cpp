#include <QApplication>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/run.h"
#include "ui/app.h"
#include "ui/messagebox/messagebox.h"
#include "ui/startup.h"

int main(int argc, char** argv) {
    // A command runs without the window; the window takes at most the page it opens on.
    std::string first_page;
    if (argc > 1) {
        if (std::optional<int> status =
                run_command_line(std::vector<std::string>(argv + 1, argv + argc), {}, &first_page))
            return *status;
    }
    // The toolkit sees only the program's name.
    int qt_argc = 1;
    QApplication qt(qt_argc, argv);
    // Ties the windows to the installed desktop entry (task bar icon and name).
    QGuiApplication::setDesktopFileName(QStringLiteral("quillbrook"));
    try {
        AppOptions options;
        options.first_page = first_page;
        return run_app(options);
    } catch (const std::exception& e) {
        // Whatever start-up did not report itself: the terminal and a box, as logging may
        // not exist yet.
        std::fprintf(stderr, "墨舟 无法启动: %s\n", e.what());
        try {
            HiddenApp hidden;
            showerror(&hidden, QStringLiteral("错误"),
                      QStringLiteral("启动失败: ") + QString::fromUtf8(e.what()));
        } catch (...) {
        }
        return 1;
    }
}
