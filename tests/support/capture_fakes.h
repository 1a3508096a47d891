/*
 * Test doubles for code that drives a browser and logs through spdlog. The fake browser answers
 * body requests from a table or hook and appends what it is asked to plain vectors, which a test
 * reads afterwards. The sink stores log records under the mutex inherited from its base, so other
 * threads may log while a test queries it. A free function builds log entries in the nested JSON
 * form that a performance-log reader has to unpack.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <nlohmann/json.hpp>

#include "capture/webdriver.h"
#include "virtual_clock.h"

// A browser that answers from tables and records what was asked of it.
class FakeBrowser : public Browser {
public:
    // requestId -> body text, or a failure to raise for it.
    std::map<std::string, std::string> bodies;
    // When set, this replaces the `bodies` table entirely. `call` is the running total over all
    // ids, starting at 1: after requests for a, b and a again, the third arrives as ("a", 3).
    std::function<nlohmann::json(const std::string& request_id, int call)> cdp_hook;
    std::vector<std::string> cdp_requests;
    // XPath expressions that match, and what clicks happened.
    std::vector<std::string> present_xpaths;
    // Holds one line per action in call order, such as "get <url>" or "offset 3,4", so a test can
    // compare whole sequences.
    std::vector<std::string> calls;
    bool quit_called = false;

    void get(const std::string& url) override { calls.push_back("get " + url); }
    void refresh() override { calls.push_back("refresh"); }
    nlohmann::json execute_script(const std::string&) override { return 0; }
    nlohmann::json get_log(const std::string&) override { return nlohmann::json::array(); }
    nlohmann::json execute_cdp_cmd(const std::string& cmd, const nlohmann::json& params) override {
        // Every command needs a "requestId" here; `at` throws when it is missing, before anything
        // is recorded.
        const std::string id = params.at("requestId").get<std::string>();
        // Recorded before the answer is chosen, so requests that end in an exception are counted
        // too.
        cdp_requests.push_back(id);
        if (cdp_hook) return cdp_hook(id, int(cdp_requests.size()));
        const auto it = bodies.find(id);
        if (it == bodies.end()) {
            throw WebDriverException("unknown error",
                                     "unknown error: No resource with given identifier found");
        }
        (void)cmd;
        return {{"body", it->second}};
    }
    WebElement find_element_by_xpath(const std::string& xpath) override {
        calls.push_back("find " + xpath);
        for (const auto& p : present_xpaths) {
            // Matching is plain string equality, with no XPath evaluation. The element's id is the
            // expression itself, so a later click is logged as "click <xpath>".
            if (p == xpath) return WebElement{xpath};
        }
        throw NoSuchElementException("no such element", "no such element: " + xpath);
    }
    void click_element(const WebElement& e) override { calls.push_back("click " + e.id); }
    void click_at_offset(int x, int y) override {
        calls.push_back("offset " + std::to_string(x) + "," + std::to_string(y));
    }
    void quit() override { quit_called = true; }
};

// Keeps every formatted record: "LEVEL message".
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy made under the lock. The mutex is not recursive, so `contains` and `count`
    // call this without holding it.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return _lines;
    }
    bool contains(const std::string& level, const std::string& text) {
        for (const auto& l : lines()) {
            // The whole record must match, not a part of it.
            if (l == level + " " + text) return true;
        }
        return false;
    }
    size_t count(const std::string& level, const std::string& text) {
        size_t n = 0;
        for (const auto& l : lines()) n += (l == level + " " + text);
        return n;
    }

protected:
    // The base class calls this with `mutex_` already held, so locking here would deadlock. The
    // raw payload is stored, without the sink's pattern.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        _lines.push_back(std::string(level.data(), level.size()) + " " +
                         std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> _lines;
};

// One performance-log entry as the WebDriver log read returns it.
inline nlohmann::json perf_entry(const std::string& method, const std::string& type,
                                 const std::string& url, const std::string& request_id) {
    nlohmann::json params = {{"response", {{"url", url}}}};
    // An empty argument leaves its key out, which lets a test build entries that lack a type or
    // request id.
    if (!type.empty()) params["type"] = type;
    if (!request_id.empty()) params["requestId"] = request_id;
    const nlohmann::json message = {{"message", {{"method", method}, {"params", params}}}};
    // The inner message is serialised to a string, so a reader must parse it a second time to
    // reach "method" and "params".
    return {{"level", "INFO"}, {"message", message.dump()}, {"timestamp", 0}};
}
