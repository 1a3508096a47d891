#include "options.h"

#include <charconv>

namespace dbs {

OptionsResult parse_options(const std::vector<std::string>& args) {
    Options o;
    auto fail = [](std::string msg) { return OptionsResult{std::nullopt, std::move(msg)}; };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0)
            return fail("unrecognised option '" + arg + "'");
        std::string name = arg.substr(2);
        std::optional<std::string> inline_value;
        if (std::size_t eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        bool* flag = name == "auth"        ? &o.auth
                     : name == "logappend" ? &o.logappend
                     : name == "help"      ? &o.help
                     : name == "version"   ? &o.version
                                           : nullptr;
        if (flag) {
            if (inline_value && *inline_value != "true" && *inline_value != "1") {
                if (*inline_value == "false" || *inline_value == "0") {
                    *flag = false;
                    continue;
                }
                return fail("option '--" + name + "' does not take a value like '" + *inline_value +
                            "'");
            }
            *flag = true;
            continue;
        }
        std::string* target = name == "dbpath"    ? &o.dbpath
                              : name == "logpath" ? &o.logpath
                              : name == "bind_ip" ? &o.bind_ip
                                                  : nullptr;
        if (!target && name != "port") return fail("unrecognised option '" + arg + "'");
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else {
            if (i + 1 >= args.size())
                return fail("the required argument for option '--" + name + "' is missing");
            value = args[++i];
        }
        if (value.empty()) return fail("the argument for option '--" + name + "' is empty");
        if (target) {
            *target = value;
        } else {
            int port = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535)
                return fail("the argument ('" + value + "') for option '--port' is invalid");
            o.port = port;
        }
    }
    return OptionsResult{o, {}};
}

std::string usage_text(const std::string& program) {
    return "Usage: " + program +
           " [options]\n"
           "\n"
           "Options:\n"
           "  --dbpath arg      directory for the data files (default /data/db)\n"
           "  --logpath arg     log file (default: standard output)\n"
           "  --logappend       append to the log file instead of truncating it\n"
           "  --bind_ip arg     comma-separated addresses to listen on (default 127.0.0.1)\n"
           "  --port arg        port to listen on (default 27017)\n"
           "  --auth            require authentication\n"
           "  --help            show this text\n"
           "  --version         show the version\n";
}

std::string version_text() { return "db version v6.0.0\n"; }

}  // namespace dbs
