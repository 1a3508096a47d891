#include <QApplication>

#include <cstdio>
#include <exception>

#include "ui/app.h"
#include "ui/messagebox/messagebox.h"
#include "ui/startup.h"

int main(int argc, char** argv) {
    // The program takes no command line: the toolkit sees only the program's name.
    (void)argc;
    int qt_argc = 1;
    QApplication qt(qt_argc, argv);
    // Ties the windows to the installed desktop entry (task bar icon and name).
    QGuiApplication::setDesktopFileName(QStringLiteral("quillbrook"));
    try {
        return run_app();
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
