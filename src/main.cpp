#include <QApplication>

#include <cstdio>
#include <exception>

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
        // Before logging exists (no settings or log directory): the terminal is all there is.
        std::fprintf(stderr, "墨舟 无法启动: %s\n", e.what());
        return 1;
    }
}
