// Prints the workspace that the program uses: the one its settings file names, else the
// default in the user's home, found exactly as the program finds them. The set-up scripts ask
// this instead of guessing. "--home DIR" stands in for the user's home (tests).
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "core/config.h"

int main(int argc, char** argv) {
    ConfigOptions options;
    if (argc == 3 && std::strcmp(argv[1], "--home") == 0) {
        options.home_dir = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: qb-workspace [--home DIR]\n");
        return 2;
    }
    set_config_warning_hook(
        [](auto, const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
    try {
        Config config(options);
        config.load_setting();
        std::printf("%s\n", config.workspace().string().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
