/*
 * Holds the program's paths, addresses and settings, and reads and writes the settings file.
 * new_config builds a Config, loads the file over the defaults and makes the object current;
 * config() hands out the current one. Settings are copied in and out whole under a mutex, and
 * paths are derived from them at each call, so a changed workspace takes effect at once. Problems
 * found while loading go to warn_config, which keeps them until a hook is installed. The password
 * of an external archive lives in a file of its own, apart from the settings.
 */
#include "core/config.h"

#include <QByteArray>
#include <QUrl>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/secret_file.h"

#if defined(_WIN32)
#include <shlobj.h>
#include <windows.h>
#elif defined(__APPLE__)
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// The mutex guards both members. While no hook is set, warnings collect in pending with the time
// they were raised; set_config_warning_hook hands them over later.
struct WarningHookState {
    std::mutex mutex;
    ConfigWarningHook hook;
    std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> pending;
};

// Never destroyed: a warning may be raised while statics are torn down.
WarningHookState& warning_hook_state() {
    static auto* s = new WarningHookState;
    return *s;
}

void warn_config(std::string text) {
    WarningHookState& s = warning_hook_state();
    auto now = std::chrono::system_clock::now();
    ConfigWarningHook hook;
    {
        std::lock_guard lock(s.mutex);
        if (!s.hook) {
            s.pending.emplace_back(now, std::move(text));
            return;
        }
        // Copied so that the hook runs after the lock is released; a hook that raised a warning
        // itself would otherwise wait on its own mutex.
        hook = s.hook;
    }
    hook(now, text);
}

// The program reads no environment variables, so the home directory comes from the system's
// own records rather than $HOME.
fs::path system_home_dir() {
#if defined(_WIN32)
    PWSTR raw = nullptr;
    fs::path home;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw))) home = raw;
    // The buffer has to be freed whether or not the call succeeded, and a null pointer is
    // accepted.
    CoTaskMemFree(raw);
    return home;
#else
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it knows no limit, and 16384 bytes are used then. The strings in
    // entry point into this buffer, so the path must be copied out before the buffer goes, which
    // the return below does.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without a record gives a result of 0 with found still null, so both are checked; the
    // function then returns an empty path.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
#endif
}

fs::path executable_dir() {
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // n is 0 when the call fails, which makes the result an empty path.
    buffer.resize(n);
    return fs::path(buffer).parent_path();
#elif defined(__APPLE__)
    uint32_t size = 0;
    // The first call fails for lack of room but reports the size needed; the second one fills the
    // buffer. That size counts the closing NUL, which c_str() below leaves out of the path.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    return fs::weakly_canonical(fs::path(buffer.c_str())).parent_path();
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
#endif
}

std::string regex_escape(const std::string& text) {
    // Each of these characters gets a backslash, so that v2.x becomes v2\.x and its dot matches a
    // dot only.
    static const std::string special = R"(\^$.|?*+()[]{}-)";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// Everything outside RFC 3986's unreserved set is encoded, which covers every reserved
// character of the userinfo part.
std::string percent_encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a byte such as 0xE8 would be negative in a signed char and index outside
    // hex. Here it gives 0xE and 0x8, written as %E8.
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string file_url(const fs::path& file) {
    return QUrl::fromLocalFile(QString::fromStdString(file.generic_string()))
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
// Every Config ever made stays alive, so a reference taken from config() never dangles.
std::vector<std::unique_ptr<Config>>& registry() {
    static std::vector<std::unique_ptr<Config>> all;
    return all;
}
// Set under registry_mutex once the object is in the registry, so config() can read it without the
// lock and still get an object that stays alive.
std::atomic<Config*> current_config{nullptr};

}  // namespace

Config::Config(ConfigOptions options) : db_port(options.db_port), _options(std::move(options)) {
    // Empty options are filled in from the system. This has to come before the workspace below,
    // which is built on the home directory.
    if (_options.home_dir.empty()) _options.home_dir = system_home_dir();
    if (_options.app_dir.empty()) _options.app_dir = executable_dir();
    _setting.workspace = _join(_options.home_dir, "quillbrook");
}

fs::path Config::_join(const fs::path& base, const std::string& name) const {
    if (_options.platform != Platform::Windows) return base / fs::path(name);
    // Built by hand so that Windows paths keep their backslashes on any host.
    std::string text = base.string();
    if (!text.empty() && text.back() != '\\' && text.back() != '/') text += '\\';
    return fs::path(text + name);
}

fs::path Config::home_dir() const { return _options.home_dir; }
fs::path Config::app_dir() const { return _options.app_dir; }
Platform Config::platform() const { return _options.platform; }
fs::path Config::setting_dir() const { return _join(_options.home_dir, ".quillbrook"); }

std::string Config::api_url() const { return _options.api_url; }
std::string Config::group_api_url() const { return _options.api_url + "v2/groups/"; }
std::string Config::sticky_api_url() const {
    // The result is a pattern, not an address: the configured part is escaped to match literally,
    // and \d+ stands for the group's number.
    return regex_escape(_options.api_url) + R"(v2/groups/\d+/topics/sticky)";
}
std::string Config::topic_api_url() const {
    // The closing \? demands a query straight after topics, so the sticky address, which goes on
    // with a slash there, does not match.
    return regex_escape(_options.api_url) + R"(v2/(groups|hashtags)/\d+/topics\?)";
}
std::string Config::web_base_url() const { return _options.web_base_url; }
std::string Config::topic_url() const { return _options.web_base_url + "dweb2/index/topic_detail"; }
std::string Config::quick_start_page() const {
    return file_url(resource_dir() / "guide" / "quillbrook" / "index.html");
}
std::string Config::setting_help_page() const {
    // The anchor is added after the encoding, because file_url would turn its # into a part of the
    // file name.
    return file_url(resource_dir() / "guide" / "quillbrook" / "usage.html") + "#%E8%AE%BE%E7%BD%AE";
}
std::string Config::send_log_url() const {
    // Trailing slashes are dropped first, so the result has a single slash before api whether or
    // not the option ended in one.
    std::string base = _options.log_service_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/log/";
}

Setting Config::setting() const {
    // The caller gets a copy and can read it without the lock; changes to that copy have no effect
    // until it is passed to set_setting.
    std::lock_guard lock(_mutex);
    return _setting;
}

void Config::set_setting(Setting s) {
    std::lock_guard lock(_mutex);
    _setting = std::move(s);
}

fs::path Config::workspace() const {
    std::lock_guard lock(_mutex);
    return _setting.workspace;
}

// This path and those below are worked out afresh from workspace(), which takes the lock for its
// copy alone. Two calls can therefore give different folders if the workspace is changed between
// them.
fs::path Config::log_dir() const { return _join(workspace(), "log"); }
fs::path Config::log_file() const { return _join(log_dir(), "app.log"); }
fs::path Config::db_log_file() const { return _join(log_dir(), "db.log"); }
fs::path Config::data_dir() const { return _join(workspace(), "data"); }
fs::path Config::browser_cache_dir() const { return _join(data_dir(), "cache"); }
fs::path Config::download_dir() const { return _join(data_dir(), "download"); }
fs::path Config::images_dir() const { return _join(download_dir(), "images"); }
fs::path Config::db_dir() const { return _join(data_dir(), "mongo"); }
fs::path Config::export_dir() const { return _join(data_dir(), "export"); }

fs::path Config::chrome_dir() const {
    // The platform option decides here, not the system the code was built for, so the layout of
    // another platform can be asked for on this one.
    switch (_options.platform) {
        case Platform::MacOS:
            return _join(workspace(), "Google Chrome for Testing.app");
        case Platform::Windows:
            return _join(workspace(), "chrome-win64");
        case Platform::Linux:
            break;
    }
    return _join(workspace(), "chrome-linux64");
}

fs::path Config::chrome_binary() const {
    switch (_options.platform) {
        case Platform::MacOS:
            return _join(_join(_join(chrome_dir(), "Contents"), "MacOS"),
                         "Google Chrome for Testing");
        case Platform::Windows:
            return _join(chrome_dir(), "chrome.exe");
        case Platform::Linux:
            break;
    }
    return _join(chrome_dir(), "chrome");
}

// The driver is looked for under the application directory, the browser itself under the
// workspace, so the two do not move together when the workspace changes.
fs::path Config::chrome_driver() const {
    return _join(_join(_options.app_dir, "bin"),
                 _options.platform == Platform::Windows ? "chromedriver.exe" : "chromedriver");
}

fs::path Config::mongod_binary() const {
    return _join(_join(_options.app_dir, "bin"),
                 _options.platform == Platform::Windows ? "mongod.exe" : "mongod");
}

fs::path Config::setting_file() const { return _join(setting_dir(), "setting.json"); }
fs::path Config::old_setting_file() const { return _join(_options.home_dir, ".quillbrook.json"); }
fs::path Config::resource_dir() const { return _join(_options.app_dir, "resource"); }
fs::path Config::credential_file() const { return _join(db_dir(), "zsxq.credential"); }

std::string Config::db_password() const {
    std::ifstream in(credential_file(), std::ios::binary);
    // A missing file gives an empty password, not an error.
    if (!in) return {};
    std::string password((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whitespace at the end, such as the newline closing the file, is not part of the password.
    // The cast matters because isspace is undefined for negative values.
    while (!password.empty() && std::isspace(static_cast<unsigned char>(password.back())))
        password.pop_back();
    return password;
}

std::string Config::bundled_db_uri() const {
    // Without the encoding, an @ or / in the password would end that part of the address early:
    // a/b@c is written as a%2Fb%40c. authSource names the database in which the server looks up
    // the user.
    return "mongodb://" + db_user + ":" + percent_encode(db_password()) + "@" + db_host + ":" +
           std::to_string(db_port) + "/" + db_name + "?authSource=" + db_name;
}

std::string Config::db_uri() const {
    return external_archive() ? external_archive_uri() : bundled_db_uri();
}

bool Config::external_archive() const {
    std::lock_guard lock(_mutex);
    return !_setting.archive_uri.empty();
}

fs::path Config::archive_secret_file() const { return _join(setting_dir(), "archive.secret"); }

std::string Config::external_archive_uri() const {
    const std::string stored = setting().archive_uri;
    if (stored.empty()) return {};
    ArchiveUriParts parts;
    try {
        parts = split_archive_uri(stored);
    } catch (const std::invalid_argument&) {
        // The address is passed on unchanged, so a bad one shows up as a connection error and not
        // as a switch to the bundled server.
        return stored;  // the driver reports it when it connects
    }
    std::ifstream in(archive_secret_file(), std::ios::binary);
    std::string password((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Line ends alone are trimmed, since a password may end in a space; write_secret adds one
    // newline.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    // Without a stored password the address is complete as it stands, with or without a user name.
    if (password.empty()) return stored;
    return parts.scheme + parts.user + ":" + percent_encode(password) + "@" + parts.hosts +
           parts.rest;
}

namespace {

// Owner-only from the first byte, replacing the file whole.
void write_secret(const fs::path& file, const std::string& secret) {
#if !defined(_WIN32)
    try {
        write_secret_file(file, secret + "\n");
    } catch (const std::system_error&) {
        throw SettingsError("无法保存外部数据库密码: " + file.string());
    }
#else
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << secret << "\n";
    if (!out) throw SettingsError("无法保存外部数据库密码: " + file.string());
#endif
}

}  // namespace

void Config::set_external_archive(const std::string& uri) {
    std::error_code ec;
    if (uri.empty()) {
        // Going back to the bundled server also deletes the stored password. The error code is not
        // looked at, so a file that was not there is no failure.
        fs::remove(archive_secret_file(), ec);
        update_setting([](Setting& s) { s.archive_uri.clear(); });
        return;
    }
    ArchiveUriParts parts;
    try {
        // Parsed before anything is changed, so a bad address leaves both the password file and
        // the setting as they were.
        parts = split_archive_uri(uri);
    } catch (const std::invalid_argument& e) {
        throw SettingsError(e.what());
    }
    fs::create_directories(setting_dir(), ec);
    // The password is written before the address is stored, so a failed write throws with the old
    // address still in the setting. An address without a password removes the old file; otherwise
    // external_archive_uri would join the earlier password to the new address.
    if (parts.has_password && !parts.password.empty())
        write_secret(archive_secret_file(), parts.password);
    else
        fs::remove(archive_secret_file(), ec);
    const std::string without =
        parts.scheme + parts.user + (parts.user.empty() ? "" : "@") + parts.hosts + parts.rest;
    update_setting([&without](Setting& s) { s.archive_uri = without; });
}

ArchiveUriParts split_archive_uri(const std::string& uri) {
    ArchiveUriParts parts;
    std::string body;
    // At most one scheme can match, because the character after mongodb differs. With no match
    // parts.scheme stays empty, which is the test below.
    for (const char* scheme : {"mongodb://", "mongodb+srv://"}) {
        if (uri.rfind(scheme, 0) == 0) {
            parts.scheme = scheme;
            body = uri.substr(std::strlen(scheme));
        }
    }
    if (parts.scheme.empty())
        throw std::invalid_argument("连接地址必须以 mongodb:// 或 mongodb+srv:// 开头");
    // A reserved character inside the user or password must be percent-encoded, so the
    // authority ends at the first "/" or "?".
    const std::size_t end = body.find_first_of("/?");
    std::string authority = body.substr(0, end);
    parts.rest = end == std::string::npos ? std::string() : body.substr(end);
    if (parts.rest.rfind('?', 0) == 0) parts.rest = "/" + parts.rest;
    // The last @ separates user and hosts, so one left unencoded in a password does not end up in
    // the host name.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first colon ends the user name; further ones belong to the password. With no colon,
        // npos makes the substr below take the whole text as the user.
        const std::size_t colon = userinfo.find(':');
        parts.user = userinfo.substr(0, colon);
        if (colon != std::string::npos) {
            parts.has_password = true;
            const QByteArray raw = QByteArray::fromStdString(userinfo.substr(colon + 1));
            // The password is returned decoded, p%40s as p@s, while the user stays encoded. Code
            // that builds an address from the parts has to encode the password again.
            parts.password = QByteArray::fromPercentEncoding(raw).toStdString();
        }
        if (parts.user.empty()) throw std::invalid_argument("连接地址中缺少用户名");
    }
    if (authority.empty()) throw std::invalid_argument("连接地址中缺少主机");
    parts.hosts = authority;
    return parts;
}

// Gives the host list without user or password, and empty text for an address that cannot be
// parsed.
std::string archive_hosts(const std::string& uri) {
    try {
        return split_archive_uri(uri).hosts;
    } catch (const std::invalid_argument&) {
        return {};
    }
}

std::string Config::workspace_text(const fs::path& workspace) const {
    std::string text = workspace.string();
    // A path typed as C:/data is shown and saved as C:\data; elsewhere a backslash can be part of
    // a name and is left alone.
    if (_options.platform == Platform::Windows)
        for (char& c : text)
            if (c == '/') c = '\\';
    return text;
}

namespace {

using ordered_json = nlohmann::ordered_json;

// Each problem is reported and the field keeps its default; the rest of the file still counts.
class SettingReader {
public:
    // Keeps references to both arguments, so they must outlive the reader, as the locals in
    // load_setting do.
    SettingReader(const ordered_json& object, const fs::path& file)
        : _object(object), _file(file) {}

    // A missing key leaves the field alone without a warning. A whole number written as a float
    // counts too: 20.0 is read as 20, while 20.5 is refused.
    void read_int(const char* key, int& field) {
        auto it = _object.find(key);
        if (it == _object.end()) return;
        if (it->is_number_integer()) {
            // The range is checked in the wide type before narrowing. 3000000000 fits 64 bits but
            // not an int, so it falls through to the warning and is not wrapped to another number.
            if (it->is_number_unsigned()) {
                auto v = it->get<std::uint64_t>();
                if (v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
                    field = static_cast<int>(v);
                    return;
                }
            } else {
                auto v = it->get<std::int64_t>();
                if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) {
                    field = static_cast<int>(v);
                    return;
                }
            }
        } else if (it->is_number_float()) {
            double v = it->get<double>();
            if (v == static_cast<double>(static_cast<long long>(v)) &&
                v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) {
                field = static_cast<int>(v);
                return;
            }
        }
        warn(key, "需要整数");
    }

    void read_bool(const char* key, bool& field) {
        auto it = _object.find(key);
        if (it == _object.end()) return;
        if (it->is_boolean()) {
            field = it->get<bool>();
            return;
        }
        warn(key, "需要 true 或 false");
    }

    void read_path(const char* key, fs::path& field) {
        auto it = _object.find(key);
        if (it == _object.end()) return;
        // Empty text is refused because the folders joined to an empty workspace would be relative
        // to wherever the program was started.
        if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
            field = fs::path(it->get<std::string>());
            return;
        }
        warn(key, "需要非空的路径字符串");
    }

    void read_string(const char* key, std::string& field) {
        auto it = _object.find(key);
        if (it == _object.end()) return;
        // Unlike a path, a string may be empty; for archive_uri that means the bundled server.
        if (it->is_string()) {
            field = it->get<std::string>();
            return;
        }
        warn(key, "需要字符串");
    }

    // True when the key was there and held a list of strings.
    bool read_strings(const char* key, std::vector<std::string>& field) {
        auto it = _object.find(key);
        if (it == _object.end()) return false;
        if (it->is_array()) {
            // Collected apart from the field, so a wrong entry late in the list does not leave the
            // field half replaced. An empty list is accepted and returns true.
            std::vector<std::string> values;
            bool ok = true;
            for (const auto& item : *it) {
                if (!item.is_string()) {
                    ok = false;
                    break;
                }
                values.push_back(item.get<std::string>());
            }
            if (ok) {
                field = std::move(values);
                return true;
            }
        }
        warn(key, "需要字符串数组");
        return false;
    }

private:
    void warn(const char* key, const char* expected) {
        warn_config("设置文件 " + _file.string() + " 中的 \"" + key + "\" 类型错误(" + expected +
                    ")，已使用默认值");
    }

    const ordered_json& _object;
    const fs::path& _file;
};

}  // namespace

void Config::load_setting() {
    // Cleared first, so that after a reload it describes this attempt and not an earlier one.
    _load_problem.clear();
    fs::path source = setting_file();
    std::error_code ec;
    // The old location counts only when the new file does not exist. With neither there, the
    // setting stays as it is and no problem is recorded.
    if (!fs::exists(source, ec)) source = old_setting_file();
    if (!fs::exists(source, ec)) return;

    // Starts from the defaults, not from the current setting, so a key missing from the file
    // returns to its default on a reload.
    Setting loaded = setting_defaults();
    // Cleared so that an error left by an earlier call is not given as the reason when the open
    // below fails.
    errno = 0;
    std::ifstream in(source, std::ios::binary);
    // Taken at once, because the file check that follows may change errno.
    const std::error_code open_error(errno, std::generic_category());
    // A directory can be opened for reading on some systems, so a successful open does not yet
    // mean that there is a file to read.
    const bool regular = fs::is_regular_file(source, ec);
    std::stringstream content;
    if (in.is_open() && regular) content << in.rdbuf();
    if (!in.is_open() || !regular || in.bad()) {
        const std::string reason = !in.is_open() ? system_error_text(open_error)
                                   : !regular    ? std::string("不是普通文件")
                                                 : std::string("读取失败");
        _load_problem = "设置文件 " + source.string() + " 无法读取(" + reason + ")";
        warn_config(_load_problem + "，已使用默认设置");
        set_setting(std::move(loaded));
        return;
    }

    // With the last argument false, bad text gives a discarded value instead of an exception; an
    // empty file ends the same way. The ordered type keeps the keys as they stand in the file.
    ordered_json object = ordered_json::parse(content.str(), nullptr, false);
    // A list or a bare number is valid JSON but has no keys to look up, so it is treated like
    // broken text.
    if (object.is_discarded() || !object.is_object()) {
        _load_problem = "设置文件 " + source.string() + " 不是有效的 JSON 对象";
        warn_config(_load_problem + "，已使用默认设置");
        set_setting(std::move(loaded));
        return;
    }

    SettingReader reader(object, source);
    reader.read_path("workspace", loaded.workspace);
    reader.read_int("text_font_size", loaded.text_font_size);
    reader.read_int("time_login_wait", loaded.time_login_wait);
    reader.read_bool("allow_download_duplicates", loaded.allow_download_duplicates);
    reader.read_bool("skip_download_files", loaded.skip_download_files);
    reader.read_bool("skip_download_images", loaded.skip_download_images);
    reader.read_bool("skip_download_images_in_comments", loaded.skip_download_images_in_comments);
    reader.read_int("time_wait_scratch", loaded.time_wait_scratch);
    reader.read_bool("allow_automatic_download", loaded.allow_automatic_download);
    reader.read_bool("enable_automatic_refresh_latest", loaded.enable_automatic_refresh_latest);
    reader.read_int("threshold_automatic_refresh_latest",
                    loaded.threshold_automatic_refresh_latest);
    reader.read_bool("stop_when_caught_up", loaded.stop_when_caught_up);
    reader.read_int("caught_up_rounds", loaded.caught_up_rounds);
    // read_int checks the type and the int range alone. A 0 or -3 arrives here as a valid integer
    // and is replaced by the default.
    if (loaded.caught_up_rounds < 1) {
        warn_config("设置文件 " + source.string() +
                    " 中的 \"caught_up_rounds\" 须为正整数，已使用默认值");
        loaded.caught_up_rounds = Setting{}.caught_up_rounds;
    }
    if (std::vector<std::string> names; reader.read_strings("export_formats", names)) {
        // Starts with no format chosen, so the list in the file replaces the default choice
        // instead of adding to it. A list of pdf and txt gives PDF with a warning; txt alone, or
        // an empty list, keeps the default.
        ExportFormats formats{false, false, false, false};
        bool unknown = false;
        for (const std::string& name : names) {
            if (name == "markdown") {
                formats.markdown = true;
            } else if (name == "docx") {
                formats.docx = true;
            } else if (name == "pdf") {
                formats.pdf = true;
            } else if (name == "epub") {
                formats.epub = true;
            } else {
                unknown = true;
            }
        }
        if (!formats.any()) {
            // An export must write something.
            warn_config("设置文件 " + source.string() +
                        " 中的 \"export_formats\" 没有可用的格式，已使用默认值");
        } else {
            if (unknown) {
                warn_config("设置文件 " + source.string() +
                            " 中的 \"export_formats\" 含有未知的格式，已忽略");
            }
            loaded.export_formats = formats;
        }
    }
    // Must come after the list: the assignment above replaces the whole struct, this flag
    // included, and would undo a value read earlier.
    reader.read_bool("markdown_link_addresses", loaded.export_formats.markdown_link_addresses);
    reader.read_strings("sift_file_types", loaded.sift_file_types);
    reader.read_bool("daily_update", loaded.daily_update);
    reader.read_string("daily_update_time", loaded.daily_update_time);
    // Any string passes read_string, so the form is checked here; 7:30 without its leading zero
    // falls back to the default.
    if (!valid_time_of_day(loaded.daily_update_time)) {
        warn_config("设置文件 " + source.string() +
                    " 中的 \"daily_update_time\" 须为 HH:MM 格式的时间，已使用默认值");
        loaded.daily_update_time = Setting{}.daily_update_time;
    }
    reader.read_bool("notifications", loaded.notifications);
    reader.read_string("archive_uri", loaded.archive_uri);
    if (!loaded.archive_uri.empty()) {
        // A password belongs in the owner-only file, never here: it is dropped, not used.
        try {
            ArchiveUriParts parts = split_archive_uri(loaded.archive_uri);
            if (parts.has_password) {
                // split_archive_uri refuses an empty user before an @, so there is a name to put
                // before this one.
                loaded.archive_uri = parts.scheme + parts.user + "@" + parts.hosts + parts.rest;
                warn_config("设置文件 " + source.string() +
                            " 中的外部数据库连接地址含有密码，已忽略该密码，请在设置页面重新填写");
            }
        } catch (const std::invalid_argument& e) {
            // The address is kept although it is invalid, so external_archive() stays true and the
            // program does not move to the bundled archive unasked.
            warn_config("设置文件 " + source.string() + " 中的外部数据库连接地址无效(" + e.what() +
                        ")");
        }
    }
    // Stored in one step at the end, so other threads see the earlier setting or the finished one,
    // not a mixture.
    set_setting(std::move(loaded));
}

bool valid_time_of_day(const std::string& text) {
    // The length is checked first, which makes the fixed positions below valid. 07:30 passes, 7:30
    // is too short, and 24:00 fails on the hours at the end.
    if (text.size() != 5 || text[2] != ':') return false;
    for (std::size_t i : {0u, 1u, 3u, 4u})
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    return hours < 24 && minutes < 60;
}

Setting Config::setting_defaults() const {
    Setting defaults;
    // The workspace depends on the home directory, so a plain Setting{} does not hold the full
    // defaults.
    defaults.workspace = _join(_options.home_dir, "quillbrook");
    return defaults;
}

std::string Config::setting_json() const {
    // One copy is taken for the whole text, so a change made meanwhile by another thread cannot
    // mix two settings in the file.
    Setting s = setting();
    const std::string workspace = workspace_text(s.workspace);
    // The ordered type writes the keys in the order they are added below, so the file keeps a
    // steady layout from save to save.
    ordered_json object;
    object["workspace"] = workspace;
    object["text_font_size"] = s.text_font_size;
    object["time_login_wait"] = s.time_login_wait;
    object["allow_download_duplicates"] = s.allow_download_duplicates;
    object["skip_download_files"] = s.skip_download_files;
    object["skip_download_images"] = s.skip_download_images;
    object["skip_download_images_in_comments"] = s.skip_download_images_in_comments;
    object["time_wait_scratch"] = s.time_wait_scratch;
    object["allow_automatic_download"] = s.allow_automatic_download;
    object["enable_automatic_refresh_latest"] = s.enable_automatic_refresh_latest;
    object["threshold_automatic_refresh_latest"] = s.threshold_automatic_refresh_latest;
    object["stop_when_caught_up"] = s.stop_when_caught_up;
    object["caught_up_rounds"] = s.caught_up_rounds;
    std::vector<std::string> formats;
    if (s.export_formats.markdown) formats.push_back("markdown");
    if (s.export_formats.docx) formats.push_back("docx");
    if (s.export_formats.pdf) formats.push_back("pdf");
    if (s.export_formats.epub) formats.push_back("epub");
    object["export_formats"] = formats;
    // Only when on, so that a settings file that never asked for it stays as it was.
    if (s.export_formats.markdown_link_addresses) object["markdown_link_addresses"] = true;
    object["sift_file_types"] = s.sift_file_types;
    // Only when they differ from the defaults, so that a settings file that never asked for
    // them stays as it was.
    if (s.daily_update) object["daily_update"] = true;
    // A time that differs from the default is kept even while the update is off, so switching it
    // on again brings that time back.
    if (s.daily_update || s.daily_update_time != Setting{}.daily_update_time)
        object["daily_update_time"] = s.daily_update_time;
    if (!s.notifications) object["notifications"] = false;
    // Only when set, so that a settings file of the bundled server stays as it always was.
    if (!s.archive_uri.empty()) object["archive_uri"] = s.archive_uri;
    try {
        // Indents by two and leaves text outside ASCII readable. Bytes that are not UTF-8 make
        // dump throw; the message below is then built with the replace handler, which puts a
        // substitute character in their place and does not throw.
        return object.dump(2, ' ', false);
    } catch (const nlohmann::json::type_error&) {
        // JSON holds Unicode text only: a path or entry that is no UTF-8 cannot be written
        // without becoming something else.
        const std::string shown =
            ordered_json(workspace).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        throw SettingsError("设置中含有不是有效 UTF-8 文本的内容(工作目录 " + shown +
                            ")，无法写入设置文件");
    }
}

namespace {

[[noreturn]] void fail_save(const fs::path& file, const std::error_code& ec) {
    throw SettingsError("无法保存设置文件 " + file.string() + ": " + system_error_text(ec));
}

// Has to be called straight after the failing call, before another one can change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

#if !defined(_WIN32)
// The whole text goes to a temporary file of its own beside the target (so two writers never
// share one), reaches the disk, and is renamed over the target; the folder is synced too, so
// the rename itself survives a crash. Nothing is left behind when a step fails.
void write_durably(const fs::path& file, const std::string& text) {
    std::string temporary = file.string() + ".XXXXXX";
    // mkstemp changes the six X characters in place, so temporary holds the real name from here
    // on, for the rename and for the unlink.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) fail_save(file, last_error());
    std::error_code ec;
    // The user's alone, whatever mode an earlier file had: it names where the archive lives.
    if (::fchmod(fd, 0600) != 0) ec = last_error();
    std::size_t done = 0;
    while (!ec && done < text.size()) {
        // write may take fewer bytes than asked, so the loop goes on from done. An interrupted
        // call is repeated. A result of 0 sets no errno, so it is reported as a general I/O error.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    // The content must be on disk before the rename; otherwise a crash could leave the new name
    // pointing at an empty or partial file in place of the old settings.
    if (!ec && ::fsync(fd) != 0) ec = last_error();
    // Closed even after an error, so the descriptor is not leaked; the first error remains the one
    // reported.
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (!ec && ::rename(temporary.c_str(), file.c_str()) != 0) ec = last_error();
    if (ec) {
        ::unlink(temporary.c_str());
        fail_save(file, ec);
    }
    // A bare file name has no parent path and lies in the current directory, which is written as a
    // dot.
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place by now, so a folder that cannot be opened or synced does
    // not turn the save into a failure.
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}
#else
void write_durably(const fs::path& file, const std::string& text) {
    static std::atomic<unsigned> counter{0};
    fs::path temporary = file;
    // The process id separates programs and the counter separates writes within one: process 4120
    // uses the endings .4120-0, then .4120-1.
    temporary += "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
    std::error_code ec;
    {
        // The inner block closes the stream before the rename, as Windows will not normally rename
        // a file that is still open.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) ec = std::make_error_code(std::errc::io_error);
    }
    if (!ec) fs::rename(temporary, file, ec);
    if (ec) {
        // A separate code for the clean-up, so that ec still holds the reason reported below.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        fail_save(file, ec);
    }
}
#endif

}  // namespace

// The text is built before write_durably starts, so a setting that cannot be written as JSON
// throws before a file is touched.
void Config::save_setting() const { write_durably(setting_file(), setting_json()); }

void set_config_warning_hook(ConfigWarningHook hook) {
    WarningHookState& s = warning_hook_state();
    std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> pending;
    {
        std::lock_guard lock(s.mutex);
        s.hook = hook;
        // Taken out under the lock and delivered after it, with their first times, so the hook may
        // raise warnings itself. An empty hook takes nothing, and later warnings are queued again.
        if (hook) pending.swap(s.pending);
    }
    // A warning from another thread can reach the new hook before these older ones do; the times
    // passed along show the true order.
    for (const auto& [when, text] : pending) hook(when, text);
}

Config& new_config(ConfigOptions options) {
    auto made = std::make_unique<Config>(std::move(options));
    // The object is loaded and checked while no other code can see it. If a step below throws, it
    // is dropped and the earlier Config stays current.
    made->load_setting();
    // The system would take the path as ending at the NUL and work somewhere else.
    if (made->workspace().native().find('\0') != std::string::npos) {
        const std::string shown = ordered_json(made->workspace().string())
                                      .dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        throw SettingsError("设置文件 " + made->setting_file().string() + " 中的工作目录 " + shown +
                            " 含有空字符(NUL)，无法使用，请修改或删除该设置文件");
    }
    // Creates the workspace as well when it is missing, since the log folder lies inside it; a
    // failure throws.
    fs::create_directories(made->log_dir());
    std::lock_guard lock(registry_mutex());
    // Taken before the move, which leaves made empty.
    Config* raw = made.get();
    registry().push_back(std::move(made));
    current_config.store(raw);
    return *raw;
}

Config& config() {
    if (Config* c = current_config.load()) return *c;
    // Before new_config() runs, readers get the defaults; nothing is loaded or created.
    std::lock_guard lock(registry_mutex());
    // Looked at again under the lock, because another thread may have made a Config since the
    // first look; without this, two threads could each install one.
    if (Config* c = current_config.load()) return *c;
    // A later new_config makes another object current but does not change this one, so a reference
    // taken before it goes on showing the defaults.
    registry().push_back(std::make_unique<Config>());
    current_config.store(registry().back().get());
    return *registry().back();
}
