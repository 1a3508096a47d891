#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "capture/webdriver.h"
#include "core/clock.h"
#include "core/models.h"
#include "core/schemas.h"
#include "files/storage.h"
#include "store/repository.h"

// An attachment's link or download button could not be clicked in the page.
class FileLocateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The repository operations the engine uses; tests and benchmarks put their own in.
struct SpiderStore {
    std::function<SavedTopics(nlohmann::json&)> bulk_save_topics;
    std::function<bool(std::int64_t)> account_exist;
    std::function<void(const Account&)> save_account;
    // Whether the archive holds any topic of the group. Unset: every session counts as a
    // group's first capture, which never stops early.
    std::function<bool(std::int64_t)> group_stored;
    // Whether a session has once read the group's feed to its end, and the record of it.
    // Unset: a group the archive holds counts as whole.
    std::function<bool(std::int64_t)> history_complete;
    std::function<void(std::int64_t)> mark_history_complete;

    // The real repository.
    static SpiderStore repository();
};

// An XPath string literal that matches `text` character for character, whatever quotes it
// holds (concat() when it holds both kinds).
std::string xpath_literal(std::string_view text);

// The part of `name` from its last "." on, "" when that dot is the first or last character
// or there is none.
std::string file_extension(std::string_view name);

// Whether an attachment passes the sift_file_types setting (empty: every one does).
bool file_type_wanted(std::string_view name, const std::vector<std::string>& sift_file_types);

// The name under which the browser saves a download it is told to save as `suggested` (the
// attachment's name), by Chromium's rules for a suggested name: dots trimmed from both ends,
// path separators, quotes and the other characters it forbids ('"*/:<>?\|', control and
// format characters, noncharacters) made "_", and so are white space and "~" at either end;
// nothing left gives "download". One plain file name, never "." or "..". (An extension that
// the browser adds from a MIME type is not foreseen.)
std::string browser_download_name(std::string_view suggested);

// The arguments of the program's browser, in order.
std::vector<std::string> browser_arguments(const std::filesystem::path& profile_dir);
// The browser preferences for a session saving into `download_dir`.
nlohmann::json browser_preferences(const std::filesystem::path& download_dir);

// The capture engine: one browser session at a time, its capture loop and downloads.
class Spider {
public:
    // How long a round may go on saving topics once the program quits.
    static constexpr std::chrono::seconds kQuitGrace{3};

    // `handler` (may be null) also receives every record of the engine's logger.
    explicit Spider(spdlog::sink_ptr handler = nullptr);
    // Stops the session and waits until its capture thread has left the engine.
    ~Spider();
    Spider(const Spider&) = delete;
    Spider& operator=(const Spider&) = delete;

    // One whole session on the calling thread; returns when it has ended. Every failure is
    // logged. A call while a session is active is refused, unless that session is stopping and
    // no other call waits yet: then it waits for the session to end and runs next, unless a
    // stop() comes first, which cancels it.
    void start(const std::string& url,
               std::optional<std::filesystem::path> download_dir = std::nullopt);
    // Waits for the round in progress (and for a browser that is starting), then quits the
    // browser and waits until it has closed; also cancels a start() that waits. Logs one
    // "等待退出浏览器"/"退出浏览器" pair per session however many calls come. With
    // `program_quitting` the round skips the downloads after the one in progress and is cut
    // between two topic lists once kQuitGrace has passed. Not on the capture thread.
    void stop(bool program_quitting = false);
    void pause();
    void resume();
    // The open browser, or null.
    std::shared_ptr<Browser> browser() const;
    // Whether a session (including one winding down) is still running.
    bool session_active() const;
    // Whether a start() waits for the stopping session to close its browser.
    bool start_waiting() const;

    // Test hooks: where the engine's browser and repository come from, and arguments added
    // after the program's own (headless mode, host rules).
    using BrowserFactory = std::function<std::shared_ptr<Browser>(const ChromeLaunch&)>;
    void set_browser_factory(BrowserFactory factory) { _browser_factory = std::move(factory); }
    void set_store(SpiderStore store) { _store = std::move(store); }
    void set_clock(WaitClock clock) { _clock = std::move(clock); }
    void set_extra_browser_args(std::vector<std::string> args) { _extra_args = std::move(args); }

    // The capture of one round's log entries and its downloads (run on the capture thread;
    // public so tests and benchmarks can drive them with a fake browser).
    std::size_t _process_events(const nlohmann::json& events);
    void _process_single_event(const nlohmann::json& event);

    void _download_images(const nlohmann::json& topics);
    void _download_images_in_comments(const nlohmann::json& topics);
    void _download_single_image(const Image& image);
    void _download_image_list(const std::vector<Image>& images);
    std::vector<std::string> _extract_files(const nlohmann::json& topics) const;
    void _download_files(const nlohmann::json& topics);
    void _download_single_file(const std::string& file_name,
                               const std::filesystem::path& file_path);
    void _download_accounts(const nlohmann::json& topics);
    void _download_account_from_qa(const nlohmann::json& topic);
    void _download_account_from_talk(const nlohmann::json& topic);

    // State that tests look at or set up.
    std::vector<std::string> sticky_files() const;
    void set_session_for_testing(std::shared_ptr<Browser> driver, std::string group_id,
                                 std::filesystem::path download_dir);

private:
    std::shared_ptr<Browser> _init_browser();
    void _scratch();
    void _refresh_page();
    void _quit_browser();
    std::shared_ptr<Browser> _browser_or_fail() const;
    // Sleeps, waking early when the engine is stopped.
    void _sleep(double seconds);
    // Sleeps whatever happens meanwhile.
    void _sleep_through(WaitClock::duration length);
    // Sets the stop flag (clearing the pause flag) and wakes a sleeping capture thread.
    void _raise_stop_flag();
    // Clears _is_scratching and tells a waiting stop().
    void _end_round();
    // The program is quitting: no new download starts.
    bool _skip_downloads();
    // The program is quitting and the round's grace has run out.
    bool _round_cut() const;
    nlohmann::json _response_body(Browser& driver, const std::string& request_id);
    // Catching up with the archive: whether this session may stop descending, then the count
    // of a finished round.
    void _begin_catch_up();
    void _count_catch_up_round(bool round_completed);
    // At the feed's end: a session that read the whole feed without a gap records it.
    void _mark_history_complete();
    // One pass once caught up: reloads the newest topics when automatic refresh is on, waits,
    // and returns what the log gathered meanwhile (empty when stopped or paused meanwhile).
    nlohmann::json _wait_caught_up(Browser& driver);

    std::shared_ptr<spdlog::logger> _logger;
    spdlog::sink_ptr _handler;
    std::atomic<bool> _suspend_flag{false};
    std::atomic<bool> _stop_flag{false};
    std::atomic<bool> _is_scratching{false};
    std::atomic<bool> _hurry{false};
    std::atomic<std::chrono::steady_clock::rep> _cut_at{0};
    std::atomic<bool> _grace_restarted{false};

    mutable std::mutex _driver_mutex;
    std::shared_ptr<Browser> _driver;

    std::filesystem::path _download_dir;
    std::filesystem::path _cache_dir;
    mutable std::mutex _sticky_mutex;
    std::vector<std::string> _sticky_files;
    std::string _group_id;

    // The session's catch-up (capture thread only).
    struct CatchUp {
        bool armed = false;  // the archive held the group's whole history when the session began
        std::int64_t group = 0;   // 0: the link names no group
        bool feed_end = false;    // the group's feed answered with an empty page
        bool gap = false;         // a round or a topic list failed: the history may lack some
        bool feed_entry = false;  // the log entry being processed is a topic list
        bool history_marked = false;
        bool reached = false;  // caught up: no more scrolling down
        int known_rounds = 0;  // rounds in a row whose topics were all stored and unchanged
        std::int64_t added = 0;
        std::int64_t updated = 0;
        std::int64_t round_topics = 0;
        std::int64_t round_changed = 0;
        bool round_failed = false;
    };
    CatchUp _catch_up;

    // Sessions: one runs at a time, at most one start() waits for it, stop() cancels that one.
    mutable std::mutex _state_mutex;
    std::condition_variable _state_changed;
    bool _running = false;
    bool _start_waiting = false;
    bool _closing = false;        // the engine is being destroyed
    bool _launching = false;      // the session's browser is starting
    bool _stop_announced = true;  // the current session has logged its stop (none: true)
    int _stoppers = 0;            // stop() calls under way
    int _quitting = 0;            // browsers being closed
    unsigned long long _stops = 0;

    // The flags are written under this mutex too, so a sleeper cannot miss its wake-up.
    std::mutex _sleep_mutex;
    std::condition_variable _wake;

    BrowserFactory _browser_factory;
    SpiderStore _store;
    WaitClock _clock;
    std::vector<std::string> _extra_args;
    BaseStorage _storage;
};
