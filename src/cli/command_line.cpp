/*
 * Turns the program's arguments into a ParsedCommand and builds the help texts, both from one
 * static table of commands and options. parse_arguments picks the table entry by the first word,
 * checks the options against it and throws UsageError naming the command whose usage applies.
 * Values stay text at this stage, though an option with choices is checked against them. Commands
 * that need a number call group_id_value or positive_value later, which report through the same
 * exception. A command or option added to the table reaches the parser and the help together.
 */
#include "cli/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/config.h"

namespace {

// Built on the first call and unchanged after it, so the pointers that find_command and
// find_option hand out stay valid while the program runs. The entry with the empty name is the
// window's, and parse_arguments relies on it when no command is given.
const std::vector<CommandSpec>& specs() {
    static const std::vector<CommandSpec> all{
        {"",
         "",
         "打开墨舟的窗口",
         {{"--page",
           "PAGE",
           "打开窗口后显示的页面; search 显示全部星球的最新帖子",
           false,
           {"download", "search", "export", "stats", "setting", "help"}}}},
        {"update",
         "",
         "不打开窗口, 更新保存的星球 (用保存的登录, 逐个抓取到追上存档为止)",
         {{"--group", "ID", "只更新这个星球 (星球的数字 ID); 不给时更新所有保存的星球"},
          {"--max-minutes", "N", "每个星球最多抓取的分钟数, 默认 60"},
          {"--scheduled", "", "每天自动更新 (由定时器使用): 记录结果供设置页面显示"}}},
        {"export",
         "",
         "把一个星球的帖子导出为文档, 与导出页面相同",
         {{"--group", "ID", "要导出的星球 (星球的数字 ID)", true},
          {"--from", "DATE", "起始月份 YYYY-MM 或日期 YYYY-MM-DD, 默认为最早的帖子"},
          {"--to", "DATE", "结束月份 YYYY-MM 或日期 YYYY-MM-DD, 默认为本月"},
          {"--merge", "MODE", "合并方式, 默认 none", false, {"none", "month", "day", "column"}},
          {"--format", "LIST", "逗号分隔的格式: md, docx, pdf, epub; 默认同设置页面"},
          {"--type", "TYPE", "帖子类型: talk (话题, 默认) 或 qa (问答)", false, {"talk", "qa"}},
          {"--only-owner", "", "只导出星主的话题"},
          {"--out", "DIR", "在这个目录中新建导出文件夹", true}}},
        {"search",
         "KEYWORD",
         "在存档中搜索关键词 (空字符串列出全部帖子), 最新的在前",
         {{"--group", "ID", "只搜索这个星球; 不给时搜索全部星球"},
          {"--type", "TYPE", "帖子类型: talk (话题, 默认) 或 qa (问答)", false, {"talk", "qa"}},
          {"--only-owner", "", "只看星主的话题"},
          {"--limit", "N", "最多列出的帖子数; 默认全部"},
          {"--json", "", "以 JSON 输出"}}},
        {"stats",
         "",
         "存档的统计数字, 与统计页面相同",
         {{"--group", "ID", "只统计这个星球; 不给时统计全部星球"}, {"--json", "", "以 JSON 输出"}}},
        {"groups", "", "列出保存的星球链接及其 ID", {{"--json", "", "以 JSON 输出"}}},
    };
    return all;
}

// Names must match in full, dashes included: an abbreviation such as --gro is not found.
const OptionSpec* find_option(const CommandSpec& spec, const std::string& name) {
    for (const OptionSpec& o : spec.options)
        if (o.name == name) return &o;
    return nullptr;
}

std::string joined(const std::vector<std::string>& words, const char* separator) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

// Choices take the place of the value's name, and brackets mark what may be left out: --merge
// becomes [--merge none|month|day|column], while export's required --group stays --group ID.
std::string option_usage(const OptionSpec& o) {
    std::string text = o.name;
    if (!o.value.empty()) text += " " + (o.choices.empty() ? o.value : joined(o.choices, "|"));
    return o.required ? text : "[" + text + "]";
}

}  // namespace

const std::vector<CommandSpec>& command_specs() { return specs(); }

const CommandSpec* find_command(const std::string& name) {
    for (const CommandSpec& spec : specs())
        if (spec.name == name) return &spec;
    return nullptr;
}

// The fallback stands in only for an option that was not given. A switch is stored with an empty
// value, so ask for one with has().
std::string ParsedCommand::value(const std::string& option, const std::string& fallback) const {
    const auto it = values.find(option);
    return it == values.end() ? fallback : it->second;
}

ParsedCommand parse_arguments(const std::vector<std::string>& args) {
    ParsedCommand parsed;
    std::size_t i = 0;
    if (!args.empty() && !args[0].starts_with("-")) {
        parsed.command = args[0];
        // The table has no entry for help, so it is handled before the lookup that would refuse
        // it. Without a second word the command stays empty, which command_help answers with the
        // program's help.
        if (parsed.command == "help") {
            parsed.help = true;
            parsed.command = args.size() > 1 ? args[1] : "";
            if (args.size() > 2) throw UsageError("", "help 只接受一个命令名");
            if (!parsed.command.empty() && !find_command(parsed.command))
                throw UsageError("", "未知的命令 " + parsed.command);
            return parsed;
        }
        if (!find_command(parsed.command)) throw UsageError("", "未知的命令 " + parsed.command);
        i = 1;
    }
    // The lookup cannot fail here: a named command was checked above, and an empty name finds the
    // window's entry.
    const CommandSpec& spec = *find_command(parsed.command);
    bool options_done = false;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After -- the remaining arguments are positional, so a keyword may begin with a dash:
        // search -- -5.
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && (arg == "--help" || arg == "-h")) {
            parsed.help = true;
            continue;
        }
        if (!options_done && parsed.command.empty() && arg == "--version") {
            parsed.version = true;
            continue;
        }
        if (!options_done && arg.starts_with("-") && arg != "-") {
            // Both --group=5 and --group 5 are accepted. Without an equals sign find gives npos,
            // and substr then takes the whole argument as the name.
            const std::size_t equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            const OptionSpec* option = find_option(spec, name);
            if (!option) throw UsageError(spec.name, "未知的选项 " + name);
            if (parsed.values.contains(name))
                throw UsageError(spec.name, "选项 " + name + " 只能给一次");
            std::string value;
            if (option->value.empty()) {
                if (equals != std::string::npos)
                    throw UsageError(spec.name, "选项 " + name + " 不带值");
            } else if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken as it is, even when it begins with a dash: --out
                // --json stores --json as the folder. The extra increment keeps the loop from
                // reading it again.
                value = args[++i];
            } else {
                throw UsageError(spec.name, "选项 " + name + " 需要一个值 " + option->value);
            }
            if (!option->choices.empty() &&
                std::find(option->choices.begin(), option->choices.end(), value) ==
                    option->choices.end())
                throw UsageError(spec.name,
                                 fmt::format("选项 {} 的值须为 {} 之一, 而不是 \"{}\"", name,
                                             joined(option->choices, ", "), value));
            parsed.values[name] = value;
            continue;
        }
        // An empty argument lands here too, which is how search receives an empty keyword.
        if (spec.positional.empty() || parsed.positional)
            throw UsageError(spec.name, "多余的参数 \"" + arg + "\"");
        parsed.positional = arg;
    }
    // Asking for help or the version lifts the demands below, so export --help works without
    // --group and --out. Unknown options have been refused by then all the same.
    if (parsed.help || parsed.version) return parsed;
    if (!spec.positional.empty() && !parsed.positional)
        throw UsageError(spec.name, "缺少参数 " + spec.positional);
    for (const OptionSpec& o : spec.options)
        if (o.required && !parsed.values.contains(o.name))
            throw UsageError(spec.name, "缺少选项 " + o.name + " " + o.value);
    return parsed;
}

std::string usage_line(const CommandSpec& spec) {
    std::string text = "用法: quillbrook";
    if (!spec.name.empty()) text += " " + spec.name;
    if (!spec.positional.empty()) text += " " + spec.positional;
    for (const OptionSpec& o : spec.options) text += " " + option_usage(o);
    return text;
}

// An empty or unknown name gets the program's help instead of an error.
std::string command_help(const std::string& command) {
    const CommandSpec* spec = command.empty() ? nullptr : find_command(command);
    if (!spec) return program_help();
    std::string text = usage_line(*spec) + "\n\n" + spec->summary + "\n";
    if (!spec->options.empty()) text += "\n选项:\n";
    for (const OptionSpec& o : spec->options) {
        const std::string head = o.value.empty() ? o.name : o.name + " " + o.value;
        text += fmt::format("  {:<20} {}\n", head, o.help);
    }
    text += fmt::format("  {:<20} {}\n", "-h, --help", "显示这段帮助");
    if (command == "update")
        text += "\n退出码: 0 全部更新成功; 2 登录已失效; 1 其他失败; 64 用法错误\n";
    else if (!command.empty())
        text += "\n退出码: 0 成功; 1 失败; 64 用法错误\n";
    return text;
}

std::string program_help() {
    std::string text =
        "用法: quillbrook [--page PAGE]\n"
        "      quillbrook COMMAND [选项...]\n\n" +
        config().app_name + ": 星球内容的本地存档。不带命令时打开窗口。\n\n命令:\n";
    // The window has no command word to list; its usage is the first line above.
    for (const CommandSpec& spec : specs())
        if (!spec.name.empty()) text += fmt::format("  {:<10} {}\n", spec.name, spec.summary);
    text +=
        "\n  quillbrook COMMAND --help 显示命令的选项。\n"
        "  --version  显示版本\n";
    return text;
}

std::int64_t group_id_value(const ParsedCommand& parsed) {
    if (!parsed.has("--group")) return 0;
    const std::string text = parsed.value("--group");
    std::int64_t id = 0;
    // from_chars takes neither leading spaces nor a plus sign and stops at the first character
    // that is no digit, so 12x ends early and is refused. A number beyond 64 bits comes back as an
    // error. As 0 is refused too, a returned 0 can only mean that the option was not given.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || id <= 0)
        throw UsageError(parsed.command, "星球 ID 须为正整数, 而不是 \"" + text + "\"");
    return id;
}

// Reads as strictly as group_id_value, but in the range of int, so 2147483648 is refused. The
// fallback is returned unchecked.
int positive_value(const ParsedCommand& parsed, const std::string& option, int fallback) {
    if (!parsed.has(option)) return fallback;
    const std::string text = parsed.value(option);
    int n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || n <= 0)
        throw UsageError(parsed.command, option + " 须为正整数, 而不是 \"" + text + "\"");
    return n;
}
