#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dbs {

struct Options {
    std::string dbpath = "/data/db";
    std::string logpath;  // empty: log to stdout
    std::string bind_ip = "127.0.0.1";
    int port = 27017;
    bool auth = false;
    bool logappend = false;
    bool help = false;
    bool version = false;
};

struct OptionsResult {
    std::optional<Options> options;
    std::string error;  // set when options is empty
};

// mongod's spelling: "--name value" or "--name=value"; flags take no value.
OptionsResult parse_options(const std::vector<std::string>& args);

std::string usage_text(const std::string& program);
std::string version_text();

}  // namespace dbs
