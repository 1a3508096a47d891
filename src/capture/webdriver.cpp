#include "capture/webdriver.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/ports.h"
#include "core/subprocess.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const element_key = "element-6066-11e4-a52e-4f735466cecf";

// How long each kind of call may take before the browser counts as hung. The session's own
// limits (below) make ChromeDriver answer first where it can.
constexpr auto kStatusWait = 2s;
constexpr auto kSessionWait = 60s;   // a cold browser start on a busy machine
constexpr auto kNavigateWait = 40s;  // page load limit 30 s, up to DOMContentLoaded
constexpr auto kScriptWait = 30s;    // script limit 20 s
constexpr auto kLogWait = 30s;       // a log read of ~10 MB takes about a second
constexpr auto kCommandWait = 15s;   // element lookups, clicks, DevTools commands
constexpr auto kQuitWait = 15s;      // closing the browser
constexpr auto kBrowserExitWait = 10s;
// ChromeDriver removes its temporary folder as it exits; a busy machine can take seconds.
constexpr auto kDriverExitWait = 10s;
constexpr auto kStuckDriverExitWait = 2s;

// Alive and not a zombie waiting for its parent.
bool alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct Reply {
    long status = 0;
    std::string body;
};

// One request to ChromeDriver. Throws WebDriverException when ChromeDriver cannot be reached.
Reply transport(const std::string& method, const std::string& url, const std::string* body,
                std::chrono::milliseconds timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw WebDriverException("", "无法连接ChromeDriver");
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json;charset=utf-8");
    // Curl would otherwise wait for a "100 Continue" that ChromeDriver never sends.
    if (list) list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(list);
    Reply reply;
    CURL* c = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
    }
    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OPERATION_TIMEDOUT) {
        throw DriverUnreachableException(
            "", "浏览器在" + std::to_string((timeout.count() + 999) / 1000) + "秒内没有响应");
    }
    if (code != CURLE_OK) {
        throw DriverUnreachableException(
            "",
            "ChromeDriver无法访问: " + (error[0] ? std::string(error) : curl_easy_strerror(code)));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

[[noreturn]] void raise(const std::string& error, const std::string& message) {
    if (error == "no such element") throw NoSuchElementException(error, message);
    if (error == "invalid session id") throw InvalidSessionIdException(error, message);
    throw WebDriverException(error, message);
}

nlohmann::json pointer_actions(nlohmann::json move) {
    return {{"actions",
             nlohmann::json::array({{{"type", "pointer"},
                                     {"id", "mouse"},
                                     {"parameters", {{"pointerType", "mouse"}}},
                                     {"actions", nlohmann::json::array({
                                                     std::move(move),
                                                     {{"type", "pointerDown"}, {"button", 0}},
                                                     {{"type", "pointerUp"}, {"button", 0}},
                                                 })}}})}};
}

// A fresh folder for one driver's temporary files: <root>/quillbrook-browser-<pid>-XXXXXX.
fs::path make_temp_dir() {
    std::error_code ec;
    const fs::path root = fs::temp_directory_path(ec);
    if (ec) throw WebDriverException("", "无法找到系统的临时目录: " + ec.message());
    std::string name =
        path_to_utf8(root / kBrowserTempPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(name.data())) {
        throw WebDriverException("",
                                 std::string("无法创建浏览器的临时目录: ") + std::strerror(errno));
    }
    return fs::path(name);
}

// The program that made a folder of ours, from its name; 0 when it is not one.
pid_t temp_dir_owner(const std::string& name) {
    const std::string prefix = kBrowserTempPrefix;
    if (!name.starts_with(prefix)) return 0;
    const size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size() || name.size() - dash - 1 != 6) return 0;
    pid_t pid = 0;
    for (size_t i = prefix.size(); i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > 99999999) return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

}  // namespace

void remove_stale_browser_temp(const fs::path& temp_root) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_root, ec)) {
        const pid_t owner = temp_dir_owner(entry.path().filename().string());
        if (owner <= 0 || owner == ::getpid()) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::getuid())
            continue;
        // A program that still runs (or a number now used by another process) keeps it.
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

nlohmann::json new_session_request(const ChromeLaunch& launch) {
    nlohmann::json options = {
        {"binary", path_to_utf8(launch.binary)}, {"args", launch.args}, {"prefs", launch.prefs}};
    nlohmann::json always = {{"browserName", "chrome"},
                             {"goog:chromeOptions", options},
                             // Navigation returns once the document is parsed (the feed loads
                             // afterwards anyway), and no call waits minutes for a hung page.
                             {"pageLoadStrategy", "eager"},
                             {"timeouts", {{"pageLoad", 30000}, {"script", 20000}}}};
    if (!launch.logging_prefs.empty()) always["goog:loggingPrefs"] = launch.logging_prefs;
    return {{"capabilities", {{"alwaysMatch", always}}}};
}

std::shared_ptr<WebDriver> WebDriver::start(const ChromeLaunch& launch) {
    std::shared_ptr<WebDriver> driver(new WebDriver());
    const int port = free_loopback_port();
    if (port == 0) throw WebDriverException("", "无法分配ChromeDriver端口");
    driver->_base_url = "http://127.0.0.1:" + std::to_string(port);

    const std::string exe = path_to_utf8(launch.driver);
    try {
        remove_stale_browser_temp();
    } catch (const std::exception&) {
        // Only leftovers of an earlier program: this start does not depend on them.
    }
    driver->_temp_dir = make_temp_dir();
    int out = -1;
    if (!launch.driver_log.empty()) {
        out = ::open(path_to_utf8(launch.driver_log).c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    ChildSpec spec;
    spec.program = launch.driver;
    spec.args = {"--port=" + std::to_string(port)};
    spec.stdout_fd = out;
    spec.stderr_fd = out;
    // A group of its own: the browser it starts joins it, and the group is ended as a whole.
    spec.own_group = true;
    spec.env = {"TMPDIR=" + path_to_utf8(driver->_temp_dir)};
    try {
        driver->_driver_pid = spawn_child(spec);
    } catch (const std::system_error& e) {
        if (out >= 0) ::close(out);
        std::error_code ignored;
        fs::remove_all(driver->_temp_dir, ignored);
        throw WebDriverException(
            "", "无法启动ChromeDriver " + exe + ": " + std::strerror(e.code().value()));
    }
    if (out >= 0) ::close(out);

    try {
        // Ready in about 0.1 s; give a slow machine ample time.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(driver->_driver_pid), &info,
                         WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == driver->_driver_pid) {
                throw WebDriverException("", "ChromeDriver启动后立即退出: " + exe);
            }
            try {
                const Reply r =
                    transport("GET", driver->_base_url + "/status", nullptr, kStatusWait);
                const auto j = nlohmann::json::parse(r.body, nullptr, false);
                if (r.status == 200 && j.is_object() && j.contains("value") &&
                    j["value"].value("ready", false))
                    break;
            } catch (const DriverUnreachableException&) {
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw WebDriverException("", "ChromeDriver未能在规定时间内就绪");
            }
            std::this_thread::sleep_for(50ms);
        }
        const nlohmann::json body = new_session_request(launch);
        const nlohmann::json value = driver->_command("POST", "/session", &body, kSessionWait);
        driver->_session_id = value.value("sessionId", "");
        if (driver->_session_id.empty()) raise("session not created", "ChromeDriver未返回会话");
        const auto& caps = value.contains("capabilities") ? value["capabilities"] : value;
        if (caps.is_object() && caps.contains("goog:processID") &&
            caps["goog:processID"].is_number_integer()) {
            driver->_browser_pid = caps["goog:processID"].get<pid_t>();
        }
    } catch (...) {
        driver->_ended = true;
        driver->_end_processes(false);
        throw;
    }
    return driver;
}

WebDriver::~WebDriver() {
    try {
        quit();
    } catch (...) {
    }
}

nlohmann::json WebDriver::_command(const std::string& method, const std::string& path,
                                   const nlohmann::json* body, std::chrono::milliseconds timeout) {
    std::string payload;
    if (body) payload = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const Reply r = transport(method, _base_url + path, body ? &payload : nullptr, timeout);
    auto reply = nlohmann::json::parse(r.body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        throw WebDriverException(
            "", "ChromeDriver的回复无法解析 (HTTP " + std::to_string(r.status) + ")");
    }
    nlohmann::json value = reply.contains("value") ? std::move(reply["value"]) : nlohmann::json();
    if (r.status >= 400 || (value.is_object() && value.contains("error"))) {
        std::string error = "unknown error";
        std::string message;
        if (value.is_object()) {
            if (value.contains("error") && value["error"].is_string())
                error = value["error"].get<std::string>();
            if (value.contains("message") && value["message"].is_string())
                message = value["message"].get<std::string>();
        }
        raise(error, message.empty() ? error : error + ": " + message);
    }
    return value;
}

nlohmann::json WebDriver::_session_command(const std::string& method, const std::string& path,
                                           const nlohmann::json* body,
                                           std::chrono::milliseconds timeout) {
    if (_ended) raise("invalid session id", "invalid session id: 浏览器会话已结束");
    return _command(method, "/session/" + _session_id + path, body, timeout);
}

void WebDriver::get(const std::string& url) {
    const nlohmann::json body = {{"url", url}};
    _session_command("POST", "/url", &body, kNavigateWait);
}

void WebDriver::refresh() {
    const nlohmann::json body = nlohmann::json::object();
    _session_command("POST", "/refresh", &body, kNavigateWait);
}

nlohmann::json WebDriver::execute_script(const std::string& script) {
    const nlohmann::json body = {{"script", script}, {"args", nlohmann::json::array()}};
    return _session_command("POST", "/execute/sync", &body, kScriptWait);
}

nlohmann::json WebDriver::get_log(const std::string& type) {
    const nlohmann::json body = {{"type", type}};
    nlohmann::json value = _session_command("POST", "/se/log", &body, kLogWait);
    if (!value.is_array()) throw WebDriverException("", "日志读取的回复不是列表");
    return value;
}

nlohmann::json WebDriver::execute_cdp_cmd(const std::string& cmd, const nlohmann::json& params) {
    const nlohmann::json body = {{"cmd", cmd}, {"params", params}};
    return _session_command("POST", "/goog/cdp/execute", &body, kCommandWait);
}

WebElement WebDriver::find_element_by_xpath(const std::string& xpath) {
    const nlohmann::json body = {{"using", "xpath"}, {"value", xpath}};
    const nlohmann::json value = _session_command("POST", "/element", &body, kCommandWait);
    if (!value.is_object() || !value.contains(element_key) || !value[element_key].is_string()) {
        throw WebDriverException("", "ChromeDriver未返回元素");
    }
    return WebElement{value[element_key].get<std::string>()};
}

void WebDriver::click_element(const WebElement& element) {
    const nlohmann::json body = pointer_actions({{"type", "pointerMove"},
                                                 {"duration", 0},
                                                 {"origin", {{element_key, element.id}}},
                                                 {"x", 0},
                                                 {"y", 0}});
    _session_command("POST", "/actions", &body, kCommandWait);
    _session_command("DELETE", "/actions", nullptr, kCommandWait);
}

void WebDriver::click_at_offset(int x, int y) {
    const nlohmann::json body = pointer_actions(
        {{"type", "pointerMove"}, {"duration", 0}, {"origin", "pointer"}, {"x", x}, {"y", y}});
    _session_command("POST", "/actions", &body, kCommandWait);
    _session_command("DELETE", "/actions", nullptr, kCommandWait);
}

void WebDriver::quit() {
    std::lock_guard lock(_quit_mutex);
    if (_ended.exchange(true)) return;
    bool closing = false;
    try {
        // Closes the browser; on a dead browser it still answers, and the processes go below.
        _command("DELETE", "/session/" + _session_id, nullptr, kQuitWait);
        closing = true;
    } catch (const std::exception&) {
    }
    _end_processes(closing);
}

void WebDriver::_end_processes(bool browser_closing) {
    // A browser that is closing, and then ChromeDriver, clean up after themselves (their
    // temporary folders among it); killed half-way they leave them behind. After a quit that
    // got no answer neither is waited for long.
    if (browser_closing && _browser_pid > 0) {
        const auto until = std::chrono::steady_clock::now() + kBrowserExitWait;
        while (alive(_browser_pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
    }
    if (_driver_pid > 0) {
        // Asked to shut down, ChromeDriver finishes its sessions' cleanup first; a signal can
        // end it half-way, so that is only for one that does not answer.
        bool asked = false;
        if (browser_closing) {
            try {
                asked =
                    transport("GET", _base_url + "/shutdown", nullptr, kStatusWait).status == 200;
            } catch (const WebDriverException&) {
            }
        }
        if (!asked) ::kill(_driver_pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() +
                           (browser_closing ? kDriverExitWait : kStuckDriverExitWait);
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(_driver_pid), &info,
                         WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid == _driver_pid || std::chrono::steady_clock::now() >= until)
                break;
            std::this_thread::sleep_for(20ms);
        }
        // Still unreaped, so the group's number is still ours: whatever is left of the driver
        // and the browser in it goes now.
        ::kill(-_driver_pid, SIGKILL);
        release_child_group(_driver_pid);
        int status = 0;
        while (::waitpid(_driver_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Whatever a browser ended half-way left there.
    if (!_temp_dir.empty()) {
        std::error_code ignored;
        fs::remove_all(_temp_dir, ignored);
    }
}
