#include <QCoreApplication>
#include <cstdio>

#include "config.h"
#include "log.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    new_config();
    setup_logging();
    get_logger("main")->info("墨舟 started");
    std::puts("墨舟: configuration and logging are ready; the main window is not built yet.");
    return 0;
}
