#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/version.h"

enum class Platform { Linux, Windows, MacOS };

// A settings file that could not be written; the text (Chinese) is meant for the user.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The formats an export writes; at least one is on.
struct ExportFormats {
    bool markdown = true;
    bool docx = true;
    bool pdf = true;
    bool epub = false;
    // Markdown shows web links as [title](address) instead of their titles alone.
    bool markdown_link_addresses = false;

    bool any() const { return markdown || docx || pdf || epub; }
    bool operator==(const ExportFormats&) const = default;
};

// The user's settings, in the order of the settings file's keys.
struct Setting {
    std::filesystem::path workspace;
    int text_font_size = 12;
    int time_login_wait = 15;
    bool allow_download_duplicates = false;
    bool skip_download_files = false;
    bool skip_download_images = false;
    bool skip_download_images_in_comments = true;
    int time_wait_scratch = 3;
    bool allow_automatic_download = true;
    bool enable_automatic_refresh_latest = false;
    int threshold_automatic_refresh_latest = 20;
    // Once a session has had this many rounds in a row whose topics were all stored and
    // unchanged, it stops scrolling down (never in a group's first capture).
    bool stop_when_caught_up = true;
    int caught_up_rounds = 3;
    // Stored as the list of the formats' names: "markdown", "docx", "pdf", "epub".
    ExportFormats export_formats;
    std::vector<std::string> sift_file_types;
    // Every saved group updated once a day at daily_update_time ("HH:MM", the computer's
    // time): by the user's systemd where it runs, else by the window while it is open.
    bool daily_update = false;
    std::string daily_update_time = "07:00";
    // A desktop notification after an update that brought something, or found the login gone.
    bool notifications = true;
    // An existing deployment that holds the archive instead of the bundled server: its
    // connection string without the password (which lives in archive_secret_file). Empty: the
    // bundled server. Written to the settings file only when set.
    std::string archive_uri;

    bool operator==(const Setting&) const = default;
};

// Where the program lives and which hosts it talks to. The defaults describe the real
// program; tests point the hosts at 127.0.0.1 and the home directory at a temporary one.
struct ConfigOptions {
    std::filesystem::path home_dir{};  // empty: the user's home directory
    std::filesystem::path app_dir{};   // empty: the directory of the running executable
    Platform platform =
#if defined(_WIN32)
        Platform::Windows;
#elif defined(__APPLE__)
        Platform::MacOS;
#else
        Platform::Linux;
#endif
    std::string api_url = "https://api.zsxq.com/";
    std::string web_base_url = "https://wx.zsxq.com/";
    std::string log_service_url = "https://log.quillbrook.invalid";
    int db_port = 27018;  // tests run their own server on a free port
};

class Config {
public:
    explicit Config(ConfigOptions options = {});

    // Fixed values.
    const std::string app_name = "墨舟";
    const std::string app_version = QB_VERSION;
    const std::string db_host = "127.0.0.1";
    const int db_port = 27018;
    const std::string db_name = "zsxq";
    const std::string db_user = "zsxq";
    const std::string log_level = "INFO";
    const int general_sleep_second = 3;
    const int idle_sleep_second = 10;
    const int http_timeout = 5;

    std::filesystem::path home_dir() const;
    std::filesystem::path app_dir() const;
    Platform platform() const;
    std::filesystem::path setting_dir() const;

    std::string api_url() const;
    std::string group_api_url() const;
    std::string sticky_api_url() const;  // regular expression, matched from the start
    std::string topic_api_url() const;   // regular expression, matched from the start
    std::string web_base_url() const;
    std::string topic_url() const;
    std::string quick_start_page() const;   // local guide page under resource/, as a file URL
    std::string setting_help_page() const;  // local guide page under resource/, as a file URL
    std::string send_log_url() const;

    // The user's settings: a consistent copy, and whole-record or field-wise updates.
    Setting setting() const;
    void set_setting(Setting s);
    // `change` runs under the lock: it must not call back into this Config.
    template <class F>
    void update_setting(F&& change) {
        std::lock_guard lock(_mutex);
        change(_setting);
    }

    // Workspace paths, derived from the current workspace on every call.
    std::filesystem::path workspace() const;
    std::filesystem::path log_dir() const;
    std::filesystem::path log_file() const;
    std::filesystem::path db_log_file() const;
    std::filesystem::path data_dir() const;
    std::filesystem::path browser_cache_dir() const;
    std::filesystem::path download_dir() const;
    std::filesystem::path images_dir() const;
    std::filesystem::path db_dir() const;
    std::filesystem::path export_dir() const;
    std::filesystem::path chrome_dir() const;
    std::filesystem::path chrome_binary() const;
    std::filesystem::path chrome_driver() const;
    std::filesystem::path mongod_binary() const;  // bin/mongod(.exe) of the application directory
    std::filesystem::path setting_file() const;
    std::filesystem::path old_setting_file() const;
    std::filesystem::path resource_dir() const;  // resource/ of the application directory
    std::filesystem::path credential_file()
        const;  // db_dir()/"zsxq.credential", written by provisioning

    // The database password, read from the credential file; empty when it is missing.
    // Never log it, show it or write it anywhere else.
    std::string db_password() const;
    // The bundled server's URI. Holds the password: never log or show it.
    std::string bundled_db_uri() const;
    // The archive's URI: the external deployment's when one is set, else the bundled server's.
    // Holds the password: never log or show it.
    std::string db_uri() const;

    // Whether the archive lives in an external deployment (archive_uri set).
    bool external_archive() const;
    // The external deployment's connection string with its password put back (empty when
    // none is set). Never log or show it.
    std::string external_archive_uri() const;
    // Owner-only file beside the settings file that keeps the external deployment's password.
    std::filesystem::path archive_secret_file() const;
    // Takes a full connection string: the password goes to archive_secret_file (0600), the rest
    // to the archive_uri setting. An empty text goes back to the bundled server and removes the
    // password file. Does not write the settings file. Throws SettingsError.
    void set_external_archive(const std::string& uri);

    void load_setting();
    // Why the last load fell back to the defaults for the whole file (unreadable, not JSON),
    // naming the file; empty when it did not. The file itself is left as it was.
    std::string setting_load_problem() const { return _load_problem; }
    // Replaces the settings file whole, durably; an earlier file stays intact on failure.
    // Throws SettingsError. setting_dir must exist.
    void save_setting() const;

    // A Setting with every default for this home directory.
    Setting setting_defaults() const;
    // The settings file's exact content for the current settings. Throws SettingsError when
    // the workspace path is no UTF-8 text.
    std::string setting_json() const;

private:
    std::filesystem::path _join(const std::filesystem::path& base, const std::string& name) const;
    std::string workspace_text(const std::filesystem::path& workspace) const;

    ConfigOptions _options;
    std::string _load_problem;
    mutable std::mutex _mutex;
    Setting _setting;
};

// "HH:MM" with two digits each, a time of day (the daily update's).
bool valid_time_of_day(const std::string& text);

// A connection string taken apart, enough to keep its password apart and to show its hosts.
struct ArchiveUriParts {
    std::string scheme;    // "mongodb://" or "mongodb+srv://"
    std::string user;      // as written (percent-encoded)
    std::string password;  // decoded; empty when none
    bool has_password = false;
    std::string hosts;  // "h1:27017,h2:27017"
    std::string rest;   // "/db?options", may be empty
};
// Throws std::invalid_argument (Chinese text, never holding the password) for a text that is
// no MongoDB connection string.
ArchiveUriParts split_archive_uri(const std::string& uri);
// The host part of a connection string, for showing; "" for an empty or broken one.
std::string archive_hosts(const std::string& uri);

// The process's one configuration. new_config() builds it (defaults, then the settings file),
// creates log_dir, and makes it the one that config() returns from then on.
Config& new_config(ConfigOptions options = {});
Config& config();

// Config sits below logging, so it reports problems with the settings file through this hook,
// which the logging module fills. Warnings raised before a hook exists wait, with their time,
// and reach the hook when it is installed; an empty hook makes them wait again.
using ConfigWarningHook =
    std::function<void(std::chrono::system_clock::time_point when, const std::string& text)>;
void set_config_warning_hook(ConfigWarningHook hook);
