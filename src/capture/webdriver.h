#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A failure reported by the browser or by ChromeDriver, or of the transport to ChromeDriver.
class WebDriverException : public std::runtime_error {
public:
    WebDriverException(std::string error, const std::string& message)
        : std::runtime_error(message), _error(std::move(error)) {}
    // The protocol's error code ("no such element", "invalid session id", ...), or "" when
    // the failure is not one that ChromeDriver reported.
    const std::string& error() const { return _error; }

private:
    std::string _error;
};

// Nothing matched the XPath expression.
class NoSuchElementException : public WebDriverException {
public:
    using WebDriverException::WebDriverException;
};

// The session is gone: the browser closed or died, or the session was quit.
class InvalidSessionIdException : public WebDriverException {
public:
    using WebDriverException::WebDriverException;
};

// ChromeDriver cannot be reached any more (it died or was ended).
class DriverUnreachableException : public WebDriverException {
public:
    using WebDriverException::WebDriverException;
};

struct WebElement {
    std::string id;
};

// What the capture engine does with a browser. WebDriver is the real one; tests use fakes.
class Browser {
public:
    virtual ~Browser() = default;
    virtual void get(const std::string& url) = 0;
    virtual void refresh() = 0;
    virtual nlohmann::json execute_script(const std::string& script) = 0;
    // Every entry recorded since the previous read, oldest first.
    virtual nlohmann::json get_log(const std::string& type) = 0;
    virtual nlohmann::json execute_cdp_cmd(const std::string& cmd,
                                           const nlohmann::json& params) = 0;
    // The first match; NoSuchElementException when nothing matches.
    virtual WebElement find_element_by_xpath(const std::string& xpath) = 0;
    // Moves the pointer onto the element and clicks.
    virtual void click_element(const WebElement& element) = 0;
    // Moves the pointer by (x, y) from where it is and clicks.
    virtual void click_at_offset(int x, int y) = 0;
    // Ends the session, the browser and ChromeDriver. Safe to call more than once.
    virtual void quit() = 0;
};

struct ChromeLaunch {
    std::filesystem::path driver;  // ChromeDriver executable
    std::filesystem::path binary;  // browser executable
    std::vector<std::string> args;
    nlohmann::json prefs = nlohmann::json::object();
    nlohmann::json logging_prefs = nlohmann::json::object();
    // Where ChromeDriver's own output goes; empty: discarded.
    std::filesystem::path driver_log;
};

// The body of the new-session request for these options.
nlohmann::json new_session_request(const ChromeLaunch& launch);

// ChromeDriver and its browser keep their temporary files in a folder of their own inside the
// system's temporary folder, named after the program's process id, and the folder goes when
// they end. Removes the folders of programs that no longer run (killed with their browser);
// folders of running programs and anything not named so are left alone.
void remove_stale_browser_temp(
    const std::filesystem::path& temp_root = std::filesystem::temp_directory_path());
// The prefix of those folders' names.
inline constexpr const char* kBrowserTempPrefix = "quillbrook-browser-";

// A WebDriver session with its own ChromeDriver process, on a free loopback port.
class WebDriver : public Browser {
public:
    // Starts ChromeDriver and opens the session; throws WebDriverException when either fails
    // (nothing is left running then).
    static std::shared_ptr<WebDriver> start(const ChromeLaunch& launch);
    ~WebDriver() override;
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    void get(const std::string& url) override;
    void refresh() override;
    nlohmann::json execute_script(const std::string& script) override;
    nlohmann::json get_log(const std::string& type) override;
    nlohmann::json execute_cdp_cmd(const std::string& cmd, const nlohmann::json& params) override;
    WebElement find_element_by_xpath(const std::string& xpath) override;
    void click_element(const WebElement& element) override;
    void click_at_offset(int x, int y) override;
    void quit() override;

    const std::string& session_id() const { return _session_id; }
    pid_t driver_pid() const { return _driver_pid; }
    // The browser's main process as ChromeDriver reports it; 0 when unknown.
    pid_t browser_pid() const { return _browser_pid; }
    // The temporary folder of ChromeDriver and the browser (removed when they end).
    const std::filesystem::path& temp_dir() const { return _temp_dir; }

private:
    WebDriver() = default;
    nlohmann::json _command(const std::string& method, const std::string& path,
                            const nlohmann::json* body, std::chrono::milliseconds timeout);
    nlohmann::json _session_command(const std::string& method, const std::string& path,
                                    const nlohmann::json* body, std::chrono::milliseconds timeout);
    // Ends ChromeDriver and whatever is left in its process group; waits first for a browser
    // that is closing.
    void _end_processes(bool browser_closing);

    std::string _base_url;
    std::string _session_id;
    pid_t _driver_pid = 0;
    pid_t _browser_pid = 0;
    std::filesystem::path _temp_dir;
    std::mutex _quit_mutex;
    std::atomic<bool> _ended{false};
};
