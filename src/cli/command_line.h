#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The program's command line: `quillbrook` alone opens the window; `quillbrook COMMAND ...`
// runs a command without it. The table below is the one statement of every command and
// option: the parser, the help texts and the tests of the manual page and the shell
// completion all read it.

struct OptionSpec {
    OptionSpec(std::string name, std::string value, std::string help, bool required = false,
               std::vector<std::string> choices = {})
        : name(std::move(name)),
          value(std::move(value)),
          help(std::move(help)),
          required(required),
          choices(std::move(choices)) {}

    std::string name;   // "--group"
    std::string value;  // what it takes ("ID"); empty for a switch
    std::string help;   // one line, Chinese
    bool required = false;
    std::vector<std::string> choices;  // the only values it takes; empty: any
};

struct CommandSpec {
    std::string name;        // "" for the window
    std::string positional;  // the one word it takes besides its options ("KEYWORD"), or ""
    std::string summary;
    std::vector<OptionSpec> options;
};

const std::vector<CommandSpec>& command_specs();
const CommandSpec* find_command(const std::string& name);

// A command line that does not say what it means; the text (Chinese) says why.
class UsageError : public std::runtime_error {
public:
    UsageError(const std::string& command, const std::string& text)
        : std::runtime_error(text), command(command) {}
    std::string command;  // the command whose usage to show; "" for the program's
};

struct ParsedCommand {
    std::string command;                        // "" for the window
    std::map<std::string, std::string> values;  // given options ("" for a switch)
    std::optional<std::string> positional;
    bool help = false;     // --help, -h, or `help [COMMAND]`
    bool version = false;  // --version

    bool has(const std::string& option) const { return values.contains(option); }
    std::string value(const std::string& option, const std::string& fallback = {}) const;
};

// Throws UsageError.
ParsedCommand parse_arguments(const std::vector<std::string>& args);

// The help texts (--help).
std::string program_help();
std::string command_help(const std::string& command);
// One line: "用法: quillbrook export --group ID ..."
std::string usage_line(const CommandSpec& spec);

// Typed values of options; each throws UsageError naming the option.
std::int64_t group_id_value(const ParsedCommand& parsed);  // --group: a group's number, 0 without
int positive_value(const ParsedCommand& parsed, const std::string& option, int fallback);
