#include <QCoreApplication>
#include <cstdio>
#include <exception>

#include "core/config.h"
#include "core/log.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        Config& c = new_config();
        setup_logging();
        get_logger("main")->info("{} {} 已启动", c.app_name, c.app_version);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "墨舟 无法启动: %s\n", e.what());
        return 1;
    }
    std::puts("墨舟: 配置和日志已就绪；主窗口尚未实现。");
    return 0;
}
