/*
 * Drives a Chrome session that scrolls through a group's page and archives what the page's own API
 * calls return. start runs a whole session on the capture thread: launch, login wait, then
 * _scratch, whose rounds drain the browser's performance log into _process_events to save topics
 * and fetch images, files and accounts. stop runs on another thread, raises the stop flag, waits
 * for the round in progress and closes the browser. _state_mutex guards the session state,
 * _driver_mutex the browser handle and _sleep_mutex the wake-up. CatchUp gathers the counts that
 * decide when scrolling may end.
 */
#include "capture/spider.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "capture/httpclient.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utils.h"
#include "store/repository.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The returned height is what _scratch compares between passes to see whether scrolling loaded
// more.
const char* const scroll_script =
    "window.scrollTo(0,document.body.scrollHeight); return document.body.scrollHeight;";
const char* const download_button_xpath = "//div[contains(@class, 'download') and text()='下载']";
// The browser's error text for a body it does not hold yet; _response_body retries on this text
// and on no other.
const char* const body_not_ready = "No data found for resource with given identifier";
const char* const response_method = "Network.responseReceived";

// A member that is missing, or an object that is not one, counts as empty.
const json& member(const json& object, const char* key) {
    // Static, so the returned reference stays valid after the call. A found member is a reference
    // into `object`, which must outlive its use.
    static const json empty;
    if (!object.is_object()) return empty;
    const auto it = object.find(key);
    return it == object.end() ? empty : *it;
}

// Once a step is missing, the remaining steps stay on the shared null value, so a caller can test
// the end of a path without checking the levels before it.
const json& path(const json& object, std::initializer_list<const char*> keys) {
    const json* at = &object;
    for (const char* k : keys) at = &member(*at, k);
    return *at;
}

std::string text(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

bool non_empty_list(const json& value) { return value.is_array() && !value.empty(); }

// Each element of a list (nothing for anything else).
template <class F>
void each(const json& list, F&& f) {
    if (!list.is_array()) return;
    for (const auto& item : list) f(item);
}

// A regular expression of config that must match at the start of the URL.
bool matches_prefix(const std::string& pattern, const std::string& url) {
    // One cache per thread needs no lock. A pattern is compiled at its first use, and a changed
    // setting simply adds another entry.
    thread_local std::map<std::string, QRegularExpression> compiled;
    auto it = compiled.find(pattern);
    if (it == compiled.end()) {
        // The group keeps alternatives under the anchor: with a|b, \A(?:a|b) ties both to the
        // start, while \Aa|b would tie just the first. A pattern that does not compile matches
        // nothing.
        it = compiled
                 .emplace(pattern,
                          QRegularExpression(u"\\A(?:" + QString::fromStdString(pattern) + u")"))
                 .first;
    }
    return it->second.match(QString::fromStdString(url)).hasMatch();
}

// Empty pieces are kept: "a//b" gives "a", "" and "b". Comparing whole pieces is what keeps group
// 12 from matching a URL of group 123.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// For log lines: two names come out as ['a.pdf', 'b.zip']. Quotes inside a name are not escaped.
std::string names_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    return out + "]";
}

// The browser is gone: nothing more can be done this round.
bool browser_gone(const std::exception& e) {
    return dynamic_cast<const InvalidSessionIdException*>(&e) ||
           dynamic_cast<const DriverUnreachableException*>(&e);
}

// Checks the fields as it copies them and throws std::invalid_argument at the first bad one, so no
// half-filled account is returned. `avatar` holds the downloaded image's bytes, not its address.
Account account_from_member(const json& m, std::string avatar, bool owner) {
    if (!m.is_object()) throw std::invalid_argument("用户信息不是对象");
    auto required_text = [&](const char* key) {
        const json& v = member(m, key);
        if (!v.is_string()) throw std::invalid_argument(std::string("用户信息缺少字段 ") + key);
        return v.get<std::string>();
    };
    // Missing and null both give an empty text, but another type still throws.
    auto optional_text = [&](const char* key) {
        const json& v = member(m, key);
        if (v.is_null()) return std::string();
        if (!v.is_string()) throw std::invalid_argument(std::string("用户信息字段类型错误 ") + key);
        return v.get<std::string>();
    };
    const json& id = member(m, "user_id");
    // A whole number is required: 12 passes, while "12" and 12.0 are refused.
    if (!id.is_number_integer()) throw std::invalid_argument("用户信息缺少字段 user_id");
    Account account;
    account.user_id = id.get<std::int64_t>();
    account.name = required_text("name");
    account.alias = optional_text("alias");
    account.avatar.assign(avatar.begin(), avatar.end());
    account.avatar_url = required_text("avatar_url");
    account.location = required_text("location");
    account.description = optional_text("description");
    account.owner = owner;
    return account;
}

}  // namespace

// Binds the store's callbacks to the real archive. Spider goes through these alone for topics and
// accounts, so another SpiderStore can take the archive's place. For the stored test, a count
// above zero from either query is enough.
SpiderStore SpiderStore::repository() {
    return {[](json& topics) { return ::save_topics(topics); },
            [](std::int64_t id) { return ::account_exist(id); },
            [](const Account& a) { ::save_account(a); },
            [](std::int64_t group) { return count_talk("", group) > 0 || count_qa("", group) > 0; },
            [](std::int64_t group) { return group_history_complete(group); },
            [](std::int64_t group) { mark_group_history_complete(group); }};
}

// XPath 1.0 strings have no escape character, so the quoting follows the content: it's becomes
// "it's" in double quotes. With both kinds, a'b"c becomes concat('a', "'", 'b"c').
std::string xpath_literal(std::string_view value) {
    if (value.find('\'') == std::string_view::npos) return "'" + std::string(value) + "'";
    if (value.find('"') == std::string_view::npos) return "\"" + std::string(value) + "\"";
    // Both kinds: single-quoted runs joined with "'" pieces.
    std::string out = "concat(";
    size_t start = 0;
    bool first = true;
    for (;;) {
        const size_t quote = value.find('\'', start);
        const std::string_view run = value.substr(
            start, quote == std::string_view::npos ? std::string_view::npos : quote - start);
        // An empty run is left out, so a value that begins with a single quote starts with the
        // quote piece and no comma. As both kinds of quote are present here, concat gets the two
        // arguments it needs at least.
        if (!run.empty()) {
            out += (first ? "'" : ", '") + std::string(run) + "'";
            first = false;
        }
        if (quote == std::string_view::npos) break;
        out += first ? "\"'\"" : ", \"'\"";
        first = false;
        start = quote + 1;
    }
    return out + ")";
}

// The dot is part of the result: "a.tar.gz" gives ".gz". A name with no dot, with its last dot in
// front, or with a dot at its end has no extension.
std::string file_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
    return std::string(name.substr(dot));
}

// An empty list wants everything. The name's extension is lowered but the list is not, so entries
// must be lower case with their dot: "Report.PDF" matches ".pdf".
bool file_type_wanted(std::string_view name, const std::vector<std::string>& sift_file_types) {
    if (sift_file_types.empty()) return true;
    const std::string ext = file_extension(name);
    const std::string lower =
        QString::fromUtf8(ext.data(), qsizetype(ext.size())).toLower().toStdString();
    for (const auto& wanted : sift_file_types) {
        if (wanted == lower) return true;
    }
    return false;
}

namespace {

// One code point of UTF-8 text at `at`, which moves past it; -1 for a byte that starts no
// valid sequence (it is then passed over alone).
long next_code_point(std::string_view text, size_t& at) {
    // char may be signed; without the cast a byte such as 0xE4 would be negative and fail the
    // tests on its leading bits.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    int length = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    // Also covers a sequence cut off by the end of the text, so the loop below cannot read past
    // it.
    if (length == 0 || at + length > text.size()) {
        ++at;
        return -1;
    }
    // The mask strips the length bits from the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E4 B8 8B the value goes from 4 to 0x138 to 0x4E0B.
    long cp = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return -1;
        }
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // Smallest code point that needs a given length. C0 AF decodes to 0x2F, below 0x80 for two
    // bytes, so it is refused rather than read as "/".
    static const long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        ++at;  // overlong, a surrogate or beyond Unicode
        return -1;
    }
    at += length;
    return cp;
}

bool in_ranges(long cp, std::initializer_list<std::pair<long, long>> ranges) {
    for (const auto& [low, high] : ranges)
        if (cp >= low && cp <= high) return true;
    return false;
}

// Forbidden anywhere in a saved name: some ASCII, control (Cc) and format (Cf) characters,
// noncharacters.
bool forbidden_anywhere(long cp) {
    // An undecodable byte arrives as -1 and is replaced like a forbidden character.
    if (cp < 0) return true;
    if (cp < 0x80 && std::string_view("\"*/:<>?\\|").find(char(cp)) != std::string_view::npos)
        return true;
    // The mask finds the last two code points of each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return true;
    return in_ranges(
        cp, {{0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
             {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
             {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
             {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
             {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
             {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}});
}

// Forbidden as the first or last character: white space, "." and "~".
bool forbidden_at_ends(long cp) {
    return cp == '.' || cp == '~' ||
           in_ranges(cp, {{0x0009, 0x000D},
                          {0x0020, 0x0020},
                          {0x0085, 0x0085},
                          {0x00A0, 0x00A0},
                          {0x1680, 0x1680},
                          {0x2000, 0x200A},
                          {0x2028, 0x2029},
                          {0x202F, 0x202F},
                          {0x205F, 0x205F},
                          {0x3000, 0x3000}});
}

}  // namespace

// Predicts the file name under which the browser saves a download. _download_single_file looks for
// that name on disk, so a wrong prediction would miss a file that is already there. Dots at both
// ends go first, then forbidden characters become "_": "..a/b?.pdf." gives "a_b_.pdf". A name made
// of dots alone becomes "download".
std::string browser_download_name(std::string_view suggested) {
    const size_t first = suggested.find_first_not_of('.');
    if (first == std::string_view::npos) return "download";
    const std::string_view name =
        suggested.substr(first, suggested.find_last_not_of('.') + 1 - first);
    std::string out;
    out.reserve(name.size());
    for (size_t at = 0; at < name.size();) {
        const size_t begin = at;
        const long cp = next_code_point(name, at);
        // `at` already stands behind the character, so reaching the size marks the last one. A
        // name of one character is both first and last; " a " becomes "_a_".
        const bool at_end = begin == 0 || at == name.size();
        if (forbidden_anywhere(cp) || (at_end && forbidden_at_ends(cp)))
            out += '_';
        else
            out.append(name.substr(begin, at - begin));
    }
    return out;
}

// The profile folder stays on disk between sessions, so what Chrome stores there, such as
// persistent cookies, is found again at the next start.
std::vector<std::string> browser_arguments(const fs::path& profile_dir) {
    return {"user-data-dir=" + path_to_utf8(profile_dir), "--offline", "--no-sandbox"};
}

// With the prompt off, a clicked file goes straight to the folder. That folder must be the one
// _download_files builds its paths from, or the check for existing files would look in the wrong
// place.
json browser_preferences(const fs::path& download_dir) {
    const std::string dir = path_to_utf8(download_dir);
    return {{"profile.default_content_settings.popups", 0},
            {"download.prompt_for_download", false},
            {"download.directory_upgrade", true},
            {"safebrowsing.enabled", true},
            {"download.default_directory", dir},
            {"savefile.default_directory", dir}};
}

// Reads both folders from the configuration once; start may replace the download folder later. No
// browser is launched here. The sink is attached last, when the members are in place.
Spider::Spider(spdlog::sink_ptr handler)
    : _logger(get_logger("spider")),
      _handler(std::move(handler)),
      _download_dir(config().download_dir()),
      _cache_dir(config().browser_cache_dir()),
      _browser_factory([](const ChromeLaunch& launch) -> std::shared_ptr<Browser> {
          return WebDriver::start(launch);
      }),
      _store(SpiderStore::repository()) {
    if (_handler) attach_spider_sink(_handler);
}

Spider::~Spider() {
    {
        // The closing flag turns away later starts, and the raised count makes a start that is
        // already waiting give up.
        std::lock_guard lock(_state_mutex);
        _closing = true;
        ++_stops;
        _state_changed.notify_all();
    }
    _raise_stop_flag();
    {
        // A capture thread still in start() and a stopping thread still in stop() use this
        // object until they leave it.
        std::unique_lock lock(_state_mutex);
        _state_changed.wait(
            lock, [&] { return !_running && !_start_waiting && _stoppers == 0 && _quitting == 0; });
    }
    // Closes a browser that no session has closed, such as one installed by
    // set_session_for_testing.
    _quit_browser();
    // Detached after the browser has been closed, as that may still log a warning.
    if (_handler) detach_spider_sink(_handler);
}

// A browser still closing counts as active, because its profile is in use until it has gone.
bool Spider::session_active() const {
    std::lock_guard lock(_state_mutex);
    return _running || _quitting > 0;
}

bool Spider::start_waiting() const {
    std::lock_guard lock(_state_mutex);
    return _start_waiting;
}

// Hands out shared ownership, so a caller can finish its command even if another thread clears the
// handle meanwhile.
std::shared_ptr<Browser> Spider::browser() const {
    std::lock_guard lock(_driver_mutex);
    return _driver;
}

std::shared_ptr<Browser> Spider::_browser_or_fail() const {
    auto driver = browser();
    // The same type a closed browser produces, so browser_gone recognises it and a handle taken
    // away by stop ends the session in the usual way.
    if (!driver) throw InvalidSessionIdException("invalid session id", "浏览器已关闭");
    return driver;
}

std::vector<std::string> Spider::sticky_files() const {
    std::lock_guard lock(_sticky_mutex);
    return _sticky_files;
}

void Spider::set_session_for_testing(std::shared_ptr<Browser> driver, std::string group_id,
                                     fs::path download_dir) {
    std::lock_guard lock(_driver_mutex);
    _driver = std::move(driver);
    _group_id = std::move(group_id);
    _download_dir = std::move(download_dir);
}

// Returns early once the stop flag is set, also when it was set before the call. Pausing and
// resuming do not wake it, so they take effect after the current sleep.
void Spider::_sleep(double seconds) {
    if (seconds <= 0) return;
    const auto length = _clock.length(WaitClock::duration(seconds));
    std::unique_lock lock(_sleep_mutex);
    _wake.wait_for(lock, length, [this] { return _stop_flag.load(); });
}

// Not cut short by a stop. It serves the short waits inside a round, where the page needs its time
// between two steps.
void Spider::_sleep_through(WaitClock::duration length) {
    std::this_thread::sleep_for(_clock.length(length));
}

void Spider::_raise_stop_flag() {
    {
        // Under the sleeper's mutex: set between its check and its wait, the flag and the
        // notification would otherwise both be missed, and it would sleep its whole time.
        std::lock_guard lock(_sleep_mutex);
        _stop_flag = true;
        _suspend_flag = false;
    }
    _wake.notify_all();
}

// Makes up to two launch attempts. The folders must exist first, as the profile and the downloads
// go into them.
std::shared_ptr<Browser> Spider::_init_browser() {
    fs::create_directories(_download_dir);
    fs::create_directories(_cache_dir);
    ChromeLaunch launch;
    launch.driver = config().chrome_driver();
    launch.binary = config().chrome_binary();
    launch.args = browser_arguments(_cache_dir);
    launch.args.insert(launch.args.end(), _extra_args.begin(), _extra_args.end());
    launch.prefs = browser_preferences(_download_dir);
    // The performance log carries the network events that _process_events reads; without it a
    // session would find no responses.
    launch.logging_prefs = {{"performance", "ALL"}};
    try {
        return _browser_factory(launch);
    } catch (const WebDriverException& e) {
        // After a stop nobody wants the browser, so no second launch is tried.
        if (_stop_flag) throw;
        // On a busy machine the browser now and then exits as it starts; the user hears of
        // it only when the second start fails too.
        _logger->debug(std::string("浏览器启动失败, 再试一次: ") + e.what());
    }
    return _browser_factory(launch);
}

// Blocks for the whole session and returns after its browser has been taken down, so it belongs on
// a thread of its own. A failure of the session is logged here, not passed to the caller.
void Spider::start(const std::string& url, std::optional<fs::path> download_dir) {
    {
        std::unique_lock lock(_state_mutex);
        if (_closing) return;
        if (_running || _quitting > 0) {
            // Only a session that is stopping is waited for, and by one start at most.
            if (!_stop_flag.load() || _start_waiting) {
                lock.unlock();
                _logger->warn("浏览器已打开, 无需重复点击");
                return;
            }
            _start_waiting = true;
            // Tells the two wake-ups apart. If the count was 3 and the old session ends, it is
            // still 3 and this start goes on; another stop makes it 4 and this start returns.
            const auto stops = _stops;
            _state_changed.wait(lock,
                                [&] { return (!_running && _quitting == 0) || _stops != stops; });
            _start_waiting = false;
            _state_changed.notify_all();
            if (_stops != stops) return;  // stopped meanwhile: nobody wants this browser now
        }
        _running = true;
        // Makes a stop wait until the launch has ended, since there is no handle to quit before
        // that.
        _launching = true;
        _stop_announced = false;
        _hurry = false;
        _cut_at = 0;
        _grace_restarted = false;
        // Cleared before the browser starts, so a stop that comes while it starts is kept.
        std::lock_guard sleep_lock(_sleep_mutex);
        _stop_flag = false;
        _suspend_flag = false;
    }
    {
        const size_t slash = url.rfind('/');
        std::lock_guard lock(_driver_mutex);
        // The group is the text after the last slash: a URL ending in "/group/123" gives "123".
        _group_id = slash == std::string::npos ? url : url.substr(slash + 1);
        if (download_dir) _download_dir = *download_dir;
    }
    try {
        _logger->info("开始启动浏览器");
        auto driver = _init_browser();
        {
            // Handle and flag change together: a stop that wakes because the launch is over must
            // find the browser to close. scoped_lock takes both mutexes without risking a
            // deadlock.
            std::scoped_lock lock(_state_mutex, _driver_mutex);
            _driver = driver;
            _launching = false;
        }
        _state_changed.notify_all();
        // Stopped while the browser started: it only closes again (below).
        if (!_stop_flag) {
            _logger->info("打开链接: " + url);
            driver->get(url);
            const Setting setting = config().setting();
            _logger->info("等待" + std::to_string(setting.time_login_wait) + "秒进行登陆认证");
            _sleep(setting.time_login_wait);
            // The setting is read anew, so a switch changed during the login wait counts.
            if (!_stop_flag && !config().setting().allow_automatic_download) {
                _logger->info("自动下载已关闭, 等待手动触发, 请点击'开始下载'按钮");
                _suspend_flag = true;
            }
            _scratch();
        }
    } catch (const WebDriverException& e) {
        if (!browser_gone(e)) {
            log_exception(*_logger, e.what());
        } else if (!_stop_flag) {
            // Closed by the user or died: one line says so; a stop explains itself.
            _logger->error(std::string("浏览器已关闭或失去响应, 本次下载结束: ") + e.what());
        }
    } catch (const std::exception& e) {
        log_exception(*_logger, e.what());
    } catch (...) {
        log_exception(*_logger, "未知错误");
    }
    // Reached after success and after failure alike. The browser is closed before _running falls;
    // if a stop already took the handle, _quitting keeps a waiting start back until it is done.
    _quit_browser();
    std::lock_guard lock(_state_mutex);
    _running = false;
    _launching = false;
    _stop_announced = true;  // a later stop has nothing of this session to announce
    _state_changed.notify_all();
}

// Works in two modes. Until the archive is caught up, a pass scrolls down and reads the log; after
// that _wait_caught_up reloads or just waits and supplies the events. It returns when stopped and
// throws when the browser is gone.
void Spider::_scratch() {
    long long height = 0;
    std::size_t processed = 0;
    _begin_catch_up();
    for (;;) {
        if (_stop_flag) return;
        if (_suspend_flag) {
            // A paused session keeps its browser and looks at the flags again after each short
            // sleep.
            _sleep(config().general_sleep_second);
            continue;
        }
        auto driver = _browser_or_fail();
        json events;
        if (_catch_up.reached) {
            events = _wait_caught_up(*driver);
            if (events.empty()) continue;
        } else {
            const json result = driver->execute_script(scroll_script);
            const long long new_height = result.is_number() ? result.get<long long>() : 0;
            // Heights of 5000, 8000 and 8000 make the third pass idle. The log is not read then,
            // so entries that arrived late stay there for a later pass. The next pass scrolls
            // again.
            if (new_height == height) {
                _mark_history_complete();
                _logger->info("没有更多内容需要下载");
                _sleep(config().idle_sleep_second);
                continue;
            }
            height = new_height;
            events = driver->get_log("performance");
        }

        // While this is set, stop waits instead of closing the browser in the middle of a save.
        _is_scratching = true;
        _catch_up.round_topics = 0;
        _catch_up.round_changed = 0;
        _catch_up.round_failed = false;
        bool completed = false;
        try {
            _logger->info("开启新一轮数据下载");
            // Counts log entries, not topics; the automatic refresh compares this sum with its
            // threshold.
            processed += _process_events(events);
            _logger->info("本轮数据处理完毕");
            completed = true;
        } catch (const WebDriverException& e) {
            if (browser_gone(e)) {
                // Lowered before the exception leaves, or a waiting stop would not see the round
                // end.
                _end_round();
                throw;  // the session is over
            }
            _logger->warn(e.what());
        } catch (const std::exception& e) {
            log_exception(*_logger, e.what());
        }
        _count_catch_up_round(completed);
        const Setting setting = config().setting();
        // Said inside the round: once it has ended, a stop may quit the browser and say so,
        // and nothing of the session may follow that.
        _logger->info("暂停" + std::to_string(setting.time_wait_scratch) + "秒");
        _end_round();
        _sleep(setting.time_wait_scratch);
        if (_stop_flag) return;
        // Read again after the pause so that changed settings count. With a threshold of 500,
        // rounds of 300 and 250 entries add up to 550 and trigger the refresh, which restarts the
        // count. A negative threshold works as 0.
        const Setting now = config().setting();
        // Once caught up, every pass reloads by itself.
        if (!_catch_up.reached && now.enable_automatic_refresh_latest &&
            processed > std::size_t(std::max(0, now.threshold_automatic_refresh_latest))) {
            _logger->info("已启用自动抓新, 自动刷新当前页面");
            processed = 0;
            _refresh_page();
        }
    }
}

void Spider::_refresh_page() { _browser_or_fail()->refresh(); }

// Decides whether this session may stop at what is already stored. An early return leaves it
// unarmed, so the feed is read without that limit; a failing query has the same effect.
void Spider::_begin_catch_up() {
    // Drops the counts of an earlier session on the same object.
    _catch_up = CatchUp{};
    if (!_store.group_stored) return;
    // A group's first capture takes the whole feed: only an archive that holds the group
    // already has something to catch up with.
    std::int64_t group = 0;
    const char* end = _group_id.data() + _group_id.size();
    const auto [last, error] = std::from_chars(_group_id.data(), end, group);
    // The whole id must be a number: "123" passes, "123?x" leaves a rest and does not.
    if (_group_id.empty() || error != std::errc() || last != end) return;
    // Kept even if the session is not armed, because _mark_history_complete needs the group after
    // a first full capture.
    _catch_up.group = group;
    try {
        // A first capture cut short left the older topics out: only a group whose feed was
        // once read to its end may stop at what is stored.
        _catch_up.armed = _store.group_stored(group) &&
                          (!_store.history_complete || _store.history_complete(group));
    } catch (const std::exception& e) {
        _logger->warn(std::string("无法查询存档中是否已有该星球的帖子, 本次将下载全部帖子: ") +
                      e.what());
    }
}

// Counts successive rounds that met topics but changed none. With caught_up_rounds at 2, rounds of
// 20 topics with 3 changed, 20 with 0, none at all, and 20 with 0 give 0, 1, 1 and 2, and the last
// one ends the scrolling.
void Spider::_count_catch_up_round(bool round_completed) {
    CatchUp& c = _catch_up;
    const bool failed = !round_completed || c.round_failed;
    // Stays set for the session: a failed round may have lost topics, so the history can no longer
    // be declared complete.
    if (failed) c.gap = true;
    // A round that met no topic (the list still on its way) neither counts nor breaks the run.
    if (failed || c.round_changed > 0)
        c.known_rounds = 0;
    else if (c.round_topics > 0)
        ++c.known_rounds;
    // Read per round, so the limit can change while capturing. The lower bound of 1 keeps a
    // setting of 0 from ending the scrolling before a quiet round was seen.
    const Setting setting = config().setting();
    if (!c.armed || c.reached || !setting.stop_when_caught_up ||
        c.known_rounds < std::max(1, setting.caught_up_rounds))
        return;
    c.reached = true;
    _logger->info("已追上存档, 本次下载新增" + std::to_string(c.added) + "条数据, 更新" +
                  std::to_string(c.updated) + "条数据, 不再向下翻页");
}

// Called whenever the page stops growing, which may also happen on a slow connection. So the
// feed's last page must have been seen as well, with no gap on the way.
void Spider::_mark_history_complete() {
    CatchUp& c = _catch_up;
    if (c.history_marked || !c.feed_end || c.gap || c.group == 0 || !_store.mark_history_complete)
        return;
    try {
        _store.mark_history_complete(c.group);
        // Set after the store succeeded; if it throws, the next idle pass tries again.
        c.history_marked = true;
        _logger->info("已下载该星球的全部历史帖子, 以后的下载追上存档即可停止");
    } catch (const std::exception& e) {
        _logger->warn(std::string("无法记录该星球的历史帖子已下载完整: ") + e.what());
    }
}

// An empty result sends _scratch back to its flag checks without starting a round.
json Spider::_wait_caught_up(Browser& driver) {
    if (config().setting().enable_automatic_refresh_latest) {
        _logger->info("已启用自动抓新, 自动刷新当前页面");
        // From the top, so the reloaded page does not scroll itself back down the feed.
        driver.execute_script("window.scrollTo(0,0);");
        driver.refresh();
    } else {
        _logger->info("没有更多内容需要下载");
    }
    _sleep(config().idle_sleep_second);
    // Leaves before reading the log, because reading drains it; the entries then remain for after
    // a pause.
    if (_stop_flag || _suspend_flag) return json::array();
    // What the reload, or the user's own scrolling, loaded meanwhile.
    json events = driver.get_log("performance");
    return events.is_array() ? events : json::array();
}

void Spider::_quit_browser() {
    std::shared_ptr<Browser> driver;
    {
        // Counted before the handle is cleared, so no moment shows neither a session nor a
        // browser being closed: a new session must not start on the profile of a browser
        // that is still closing.
        std::scoped_lock lock(_state_mutex, _driver_mutex);
        // The swap gives the handle to one caller; others find it empty and return, so a browser
        // is quit once even if stop and the capture thread meet here.
        driver.swap(_driver);
        if (!driver) return;
        ++_quitting;
    }
    try {
        // Runs outside both locks, as closing can take a while and other threads may ask for the
        // state meanwhile.
        driver->quit();
    } catch (const std::exception& e) {
        _logger->warn(e.what());
    }
    std::lock_guard lock(_state_mutex);
    --_quitting;
    _state_changed.notify_all();
}

void Spider::_end_round() {
    {
        // Changed under the mutex that stop holds while checking it, so the notification cannot
        // slip in between its check and its wait.
        std::lock_guard lock(_state_mutex);
        _is_scratching = false;
    }
    _state_changed.notify_all();
}

bool Spider::_skip_downloads() {
    if (!_hurry) return false;
    // The first look after the quit follows the download that was in progress: the round's
    // grace for its saves counts from its end, once.
    if (!_grace_restarted.exchange(true))
        _cut_at = (_clock.time() + kQuitGrace).time_since_epoch().count();
    return true;
}

// An ordinary stop leaves _hurry unset, so its round is worked through to the end; the deadline
// applies when the program quits.
bool Spider::_round_cut() const {
    return _hurry && _clock.time().time_since_epoch().count() >= _cut_at;
}

// Blocks until the round has ended and the browser is closed, so it must not run on the capture
// thread, which would wait for itself. Several stops may overlap; one announces for them all.
void Spider::stop(bool program_quitting) {
    bool announce = false;
    {
        std::lock_guard lock(_state_mutex);
        ++_stops;
        // Keeps the destructor waiting until this call has left the object.
        ++_stoppers;
        announce = !_stop_announced;
        _stop_announced = true;
        if (program_quitting && !_hurry) {
            // The deadline is written before _hurry because _round_cut reads them in the opposite
            // order without the lock. The other way round, it could meet the old deadline of 0 and
            // cut the round at once.
            _cut_at = (_clock.time() + kQuitGrace).time_since_epoch().count();
            _hurry = true;
        }
    }
    _state_changed.notify_all();  // a waiting start gives up
    if (announce) _logger->info("等待退出浏览器");
    _raise_stop_flag();
    {
        // Looks again every general_sleep_second at most, and at once when the round ends or
        // a starting browser is up (the capture thread then closes it itself).
        std::unique_lock lock(_state_mutex);
        while (_is_scratching || _launching)
            _state_changed.wait_for(lock, std::chrono::seconds(config().general_sleep_second));
    }
    _quit_browser();
    {
        // The capture thread may be the one closing it.
        std::unique_lock lock(_state_mutex);
        _state_changed.wait(lock, [&] { return _quitting == 0; });
    }
    if (announce) _logger->info("退出浏览器");
    // Count and notification happen under the lock, so the destructor can go on when this call no
    // longer touches the object.
    std::lock_guard lock(_state_mutex);
    --_stoppers;
    _state_changed.notify_all();
}

// Takes effect between rounds: the round in progress finishes, then _scratch idles with the
// browser open.
void Spider::pause() {
    _suspend_flag = true;
    _logger->info("待当前滞留任务处理完毕后暂停浏览器");
}

// Noticed when the paused loop ends its current sleep, after general_sleep_second at the latest.
void Spider::resume() {
    _suspend_flag = false;
    _logger->info("恢复浏览器");
}

// Works through one batch and returns its size, skipped entries included. Failures stay with their
// entry; a batch that is no list, or a lost browser, throws.
std::size_t Spider::_process_events(const json& events) {
    if (!events.is_array()) throw std::invalid_argument("性能日志不是列表");
    for (const auto& entry : events) {
        if (_round_cut()) {
            _logger->warn("程序正在退出, 本轮其余数据不再处理");
            break;
        }
        // Each entry on its own: a read drains the browser's log, so an entry skipped
        // because an earlier one failed would never be seen again.
        _catch_up.feed_entry = false;
        try {
            const json& message = member(entry, "message");
            if (!message.is_string()) throw std::invalid_argument("日志条目没有message文本");
            const auto& text = message.get_ref<const std::string&>();
            // Most entries are other events; one without the method name cannot pass the
            // method test, so it is not worth parsing.
            if (text.find(response_method) == std::string::npos) continue;
            _process_single_event(json::parse(text));
        } catch (const WebDriverException& e) {
            if (browser_gone(e)) throw;  // the session ends; that is reported once, there
            // A failed page of the feed may have held topics that are now missing, so the history
            // must not be marked complete. Failures of other entries do not matter for that.
            if (_catch_up.feed_entry) _catch_up.gap = true;
            _logger->warn(e.what());
        } catch (const std::exception& e) {
            if (_catch_up.feed_entry) _catch_up.gap = true;
            log_exception(*_logger, e.what());
        }
    }
    return events.size();
}

// Tries again about every 50 ms for up to 2 seconds while the body is not there. Another error, or
// the end of that time, passes the driver's exception on unchanged.
json Spider::_response_body(Browser& driver, const std::string& request_id) {
    // The log can name a response whose body is still arriving; it is held once loading ends.
    const auto give_up = _clock.time() + std::chrono::seconds(2);
    for (;;) {
        try {
            return driver.execute_cdp_cmd("Network.getResponseBody", {{"requestId", request_id}});
        } catch (const WebDriverException& e) {
            if (std::string_view(e.what()).find(body_not_ready) == std::string_view::npos ||
                _clock.time() >= give_up)
                throw;
        }
        _sleep_through(std::chrono::milliseconds(50));
    }
}

// Narrows one log entry down step by step: a network response, of type XHR, from the API, with a
// body that reports success. What is left updates the feed's end, then goes to the sticky list or
// is saved and its media fetched.
void Spider::_process_single_event(const json& event) {
    const json& devtools = member(event, "message");
    const std::string method = text(member(devtools, "method"));
    // Tests the beginning, so a longer event name passes too; without the XHR type in its
    // parameters it falls at the next test.
    if (!method.starts_with(response_method)) return;
    const json& params = member(devtools, "params");
    if (text(member(params, "type")) != "XHR") return;
    const std::string url = text(path(params, {"response", "url"}));
    const std::string api_url = config().api_url();
    if (!url.starts_with(api_url)) {
        _logger->debug("跳过非API链接: " + url);
        return;
    }
    const bool group_feed =
        url.starts_with(config().group_api_url()) && matches_prefix(config().topic_api_url(), url);
    // Set before the body is fetched, so that a failure from here on counts as a gap in the feed.
    _catch_up.feed_entry = group_feed;
    const std::string request_id = text(member(params, "requestId"));
    if (request_id.empty()) {
        _logger->debug("跳过没有request_id的接口: " + url);
        return;
    }
    auto driver = _browser_or_fail();
    const json result = _response_body(*driver, request_id);
    // A missing or non-text body is read as an empty object, which then fails the success test
    // instead of the parser.
    const json& body_member = member(result, "body");
    json reply = json::parse(body_member.is_string() ? body_member.get_ref<const std::string&>()
                                                     : std::string("{}"));
    // Must be the boolean itself: a missing member, 1 or "true" is not enough.
    if (member(reply, "succeeded") != json(true)) {
        _logger->debug("跳过没有succeeded响应的接口: " + url);
        return;
    }
    if (group_feed) {
        // Judged before the test for an empty list below, which returns early: an empty page is
        // one of the signs of the feed's end.
        const json& listed = path(reply, {"resp_data", "topics"});
        const auto pieces = split(url, '/');
        // A filtered feed (digests, a member's topics) ends before the history does.
        const bool whole_feed =
            url.find("scope=") == std::string::npos || url.find("scope=all") != std::string::npos;
        if (listed.is_array() && whole_feed &&
            std::find(pieces.begin(), pieces.end(), _group_id) != pieces.end()) {
            // The feed's last page is empty or shorter than the page size asked for; the
            // latest page decides, as the feed is read from the top down.
            const std::size_t at = url.find("count=");
            // atoll stops at the first character that is no digit; 6 is the length of "count=".
            // When 20 were asked for, 13 topics mean the end and 20 do not. Without a count, just
            // an empty page does.
            const long long asked = at == std::string::npos ? 0 : std::atoll(url.c_str() + at + 6);
            _catch_up.feed_end =
                listed.empty() || (asked > 0 && static_cast<long long>(listed.size()) < asked);
        }
    }
    if (!non_empty_list(path(reply, {"resp_data", "topics"}))) {
        _logger->debug("跳过响应中没有topics数据的接口: " + url);
        return;
    }
    json& topics = reply["resp_data"]["topics"];  // both are objects by now
    // Sticky topics give their file names and nothing else: this path returns before saving. The
    // new list replaces the old one whole, and _download_files uses it to judge files it cannot
    // find.
    if (matches_prefix(config().sticky_api_url(), url)) {
        auto names = _extract_files(topics);
        {
            std::lock_guard lock(_sticky_mutex);
            _sticky_files = names;
        }
        if (!names.empty()) _logger->info("发现置顶帖的附件 " + names_list(names));
        return;
    }
    if (!matches_prefix(config().topic_api_url(), url)) {
        _logger->debug("忽略非帖子接口: " + url);
        return;
    }
    if (url.starts_with(config().group_api_url())) {
        // The group must be a whole piece of the URL. Otherwise the user has moved to another
        // group, and nothing of this reply is stored.
        const auto pieces = split(url, '/');
        if (std::find(pieces.begin(), pieces.end(), _group_id) == pieces.end()) {
            _logger->error(
                "监测到浏览器切换到了另一个星球,请切回, 或者'退出下载'后更换星球重新'打开星球'");
            return;
        }
    }
    // The save converts the time fields in place; the downloads read none of them.
    SavedTopics saved;
    // Saving comes before the downloads, so the topics are in the archive even if a later image or
    // file fails.
    try {
        saved = _store.bulk_save_topics(topics);
    } catch (...) {
        _catch_up.round_failed = true;  // what the archive holds is unknown now
        throw;
    }
    _logger->info("成功保存了" + std::to_string(saved.total) + "条数据, 其中有" +
                  std::to_string(saved.duplicated) + "条重复");
    if (saved.updated > 0)
        _logger->info("其中" + std::to_string(saved.updated) + "条已保存的数据有新内容, 已更新");
    // Reached after a successful save. _count_catch_up_round reads the round's figures, and the
    // session's totals go into its final message.
    _catch_up.round_topics += saved.total;
    _catch_up.round_changed += saved.added() + saved.updated;
    _catch_up.added += saved.added();
    _catch_up.updated += saved.updated;
    // The test spares writing out the whole batch as text when nobody would see it.
    if (_logger->should_log(spdlog::level::debug)) _logger->debug(topics.dump());

    // One copy for the batch, so its stages follow the same switches even if the user changes them
    // meanwhile.
    const Setting setting = config().setting();
    if (!setting.skip_download_images) {
        _logger->info("开始下载帖子的图片");
        _download_images(topics);
    }
    if (!setting.skip_download_images_in_comments) {
        _logger->info("开始下载帖子评论中的图片");
        _download_images_in_comments(topics);
    }
    if (!setting.skip_download_files) {
        _logger->info("开始下载帖子的附件");
        _download_files(topics);
    }
    _logger->info("开始下载帖子里的用户信息");
    _download_accounts(topics);
}

void Spider::_download_images(const json& topics) {
    std::vector<Image> images;
    each(topics, [&](const json& topic) {
        const json& talk_images = path(topic, {"talk", "images"});
        // A topic with talk images uses those alone; the question and the answer are looked at
        // otherwise.
        if (non_empty_list(talk_images)) {
            each(talk_images, [&](const json& i) { images.push_back(Image::from_dict(i)); });
        } else {
            each(path(topic, {"question", "images"}),
                 [&](const json& i) { images.push_back(Image::from_dict(i)); });
            each(path(topic, {"answer", "images"}),
                 [&](const json& i) { images.push_back(Image::from_dict(i)); });
        }
    });
    _download_image_list(images);
}

void Spider::_download_images_in_comments(const json& topics) {
    std::vector<Image> images;
    each(topics, [&](const json& topic) {
        each(member(topic, "show_comments"), [&](const json& comment) {
            each(member(comment, "images"),
                 [&](const json& i) { images.push_back(Image::from_dict(i)); });
        });
    });
    _download_image_list(images);
}

// A time-out or broken connection costs one image. Another failure, such as status 404, leaves the
// loop and ends the entry in _process_events.
void Spider::_download_image_list(const std::vector<Image>& images) {
    for (const auto& image : images) {
        if (_skip_downloads()) return;
        try {
            _download_single_image(image);
        } catch (const HttpReadTimeout&) {
            _logger->warn("下载图片超时");
        } catch (const HttpConnectionError&) {
            _logger->warn("下载图片超时");
        }
    }
}

void Spider::_download_single_image(const Image& image) {
    // A type that could lead outside the image's folder is never fetched or written.
    if (!image.usable()) {
        _logger->debug("跳过类型不安全的图片: " + std::to_string(image.image_id));
        return;
    }
    const std::pair<const std::string*, fs::path> sizes[] = {
        {&image.thumbnail_url, image.thumbnail_file()},
        {&image.large_url, image.large_file()},
        {&image.original_url, image.original_file()},
    };
    for (const auto& [address, file] : sizes) {
        // Sizes are checked one by one, so a repeated run fetches just those still missing.
        if (address->empty() || _storage.file_exists(file)) continue;
        _storage.save_file(http_get(*address), file);
    }
}

// Keeps the order of the topics and does not remove repeated names. It serves both the sticky list
// and the downloads.
std::vector<std::string> Spider::_extract_files(const json& topics) const {
    std::vector<std::string> names;
    each(topics, [&](const json& topic) {
        each(path(topic, {"talk", "files"}), [&](const json& file) {
            std::string name = text(member(file, "name"));
            if (!name.empty()) names.push_back(std::move(name));
        });
    });
    return names;
}

void Spider::_download_files(const json& topics) {
    // Both lists are copies taken once, so a change from another thread does not reach a running
    // loop.
    const auto sift = config().setting().sift_file_types;
    const auto sticky = sticky_files();
    for (const auto& name : _extract_files(topics)) {
        if (_skip_downloads()) return;
        if (!file_type_wanted(name, sift)) {
            _logger->info("根据设置主动跳过下载文件: " + name);
            continue;
        }
        _logger->info("开始下载文件：" + name);
        try {
            // Where the browser will save it: one file name in the folder, separators in the
            // name lead nowhere else.
            _download_single_file(name, _download_dir / utf8_to_path(browser_download_name(name)));
        } catch (const FileLocateError&) {
            // A file that cannot be located is forgiven if its name is on the sticky list;
            // otherwise the error goes up and ends the entry.
            if (std::find(sticky.begin(), sticky.end(), name) == sticky.end()) throw;
            _logger->warn("置顶帖附件 " + name + " 无法自动下载, 请手动下载");
        }
    }
}

// Has the browser do the download: it clicks the file's link, then the download button, and pauses
// after each click to give the page time. It does not wait for the file to arrive.
void Spider::_download_single_file(const std::string& file_name, const fs::path& file_path) {
    if (!config().setting().allow_download_duplicates && _storage.file_exists(file_path)) {
        _logger->info("文件 " + file_name + " 已存在, 跳过下载");
        return;
    }
    auto driver = _browser_or_fail();
    const int wait = config().general_sleep_second;
    // The name is matched exactly as the page shows it, not in the form used on disk; quotes in it
    // are handled by xpath_literal.
    const std::string link_xpath =
        "//div[(@class='file-name' or @class='name') and text()=" + xpath_literal(file_name) + "]";
    try {
        driver->click_element(driver->find_element_by_xpath(link_xpath));
        _logger->info("聚焦 " + file_name + " 文件链接");
        _sleep_through(std::chrono::seconds(wait));
    } catch (const WebDriverException& e) {
        if (browser_gone(e)) throw;
        // The driver's error stays nested in the new one, and the single type lets _download_files
        // tell a file it cannot locate from a lost browser.
        std::throw_with_nested(FileLocateError(file_name + " 文件链接无法用 " + link_xpath +
                                               " 定位, 错误原因：" + e.what()));
    } catch (const std::exception& e) {
        std::throw_with_nested(FileLocateError(file_name + " 文件链接无法用 " + link_xpath +
                                               " 定位, 错误原因：" + e.what()));
    }
    try {
        driver->click_element(driver->find_element_by_xpath(download_button_xpath));
        _logger->info("聚焦 " + file_name + " 下载按钮");
        _sleep_through(std::chrono::seconds(wait));
    } catch (const NoSuchElementException&) {
        // A group may forbid downloads, so a missing button is a warning and the next file still
        // gets its turn.
        _logger->warn("无法找到文件下载按钮: " + file_name + ", 很可能是当前星球禁止文件的下载");
    } catch (const WebDriverException& e) {
        if (browser_gone(e)) throw;
        std::throw_with_nested(FileLocateError(file_name + " 下载链接无法用 " +
                                               download_button_xpath + " 定位, 错误原因：" +
                                               e.what()));
    } catch (const std::exception& e) {
        std::throw_with_nested(FileLocateError(file_name + " 下载链接无法用 " +
                                               download_button_xpath + " 定位, 错误原因：" +
                                               e.what()));
    }
    // Reached after a clicked button and after a missing one; the paths that throw skip it.
    driver->click_at_offset(400, 0);
}

void Spider::_download_accounts(const json& topics) {
    each(topics, [&](const json& topic) {
        // Leaves this topic's call, not the loop; the remaining topics come by and return here as
        // well.
        if (_skip_downloads()) return;
        const std::string type = text(member(topic, "type"));
        try {
            if (type == "q&a") {
                _download_account_from_qa(topic);
            } else if (type == "talk") {
                _download_account_from_talk(topic);
            }
        } catch (const HttpReadTimeout&) {
            _logger->warn("下载用户信息超时");
        } catch (const HttpConnectionError&) {
            _logger->warn("下载用户信息超时");
        }
    });
}

void Spider::_download_account_from_qa(const json& topic) {
    // The flag becomes the account's owner field: false for who asked, true for who was asked. A
    // missing person points to the shared null value and is skipped below for lack of an avatar
    // address.
    const std::pair<const json*, bool> members[] = {
        {&path(topic, {"question", "owner"}), false},
        {&path(topic, {"question", "questionee"}), true},
    };
    for (const auto& [m, owner] : members) {
        const std::string avatar_url = text(member(*m, "avatar_url"));
        if (avatar_url.empty()) continue;
        const json& id = member(*m, "user_id");
        if (!id.is_number_integer()) throw std::invalid_argument("用户信息缺少字段 user_id");
        // Checked before the request, so a known account costs no download; its stored data is
        // left as it is.
        if (_store.account_exist(id.get<std::int64_t>())) continue;
        std::string avatar = http_get(avatar_url);
        _store.save_account(account_from_member(*m, std::move(avatar), owner));
    }
}

void Spider::_download_account_from_talk(const json&) {}
