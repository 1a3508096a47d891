#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/workers.h"
#include "dbserver_fixture.h"
#include "store/repository.h"
#include "temp_home.h"

// Header-only: for test programs that link qb_store.
// A fresh provisioned database served by the bundled server, one per test suite; a config
// whose workspace and database port point at it, and the repository's client rebuilt for it.
class StoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        _skip_reason = BundledDbServer::unavailable_reason();
        if (!_skip_reason.empty()) return;
        _home = std::make_unique<TempHome>();
        Config& c = _home->make_config({.db_port = free_loopback_port()});
        _skip_reason = BundledDbServer::provision(c.db_dir());
        if (!_skip_reason.empty()) return;
        _server = std::make_unique<BundledDbServer>();
        _skip_reason = _server->start(c.db_dir(), c.db_log_file(), c.db_port);
        if (!_skip_reason.empty()) return;
        init_client();
        ensure_indexes();
    }

    static void TearDownTestSuite() {
        // A page's worker may still be asking the server: it ends before the client goes.
        EXPECT_TRUE(wait_for_workers(std::chrono::seconds(60))) << "a worker outlived the suite";
        close_client();
        _server.reset();
        _home.reset();
    }

    void SetUp() override {
        if (!_skip_reason.empty()) GTEST_FAIL() << "no database server: " << _skip_reason;
    }

    // A group id of this test's own, so tests of one suite never see each other's topics.
    static std::int64_t new_group() { return 880000000000LL + (++_groups); }
    static std::int64_t new_topic_id() { return 4455000000000000LL + (++_topics); }

    static nlohmann::json talk_topic(
        std::int64_t topic_id, std::int64_t group_id, const std::string& text,
        const std::string& create_time = "2024-05-01T18:30:00.000+0800") {
        return {{"topic_id", topic_id},
                {"group", {{"group_id", group_id}, {"name", "测试星球"}}},
                {"type", "talk"},
                {"talk",
                 {{"owner", {{"user_id", 1000 + topic_id % 7}, {"name", "作者"}}},
                  {"text", text},
                  {"images", nlohmann::json::array()}}},
                {"likes_count", 1},
                {"create_time", create_time}};
    }

    static nlohmann::json qa_topic(
        std::int64_t topic_id, std::int64_t group_id, const std::string& question,
        const std::string& answer,
        const std::string& create_time = "2024-05-01T18:30:00.000+0800") {
        return {{"topic_id", topic_id},
                {"group", {{"group_id", group_id}}},
                {"type", "q&a"},
                {"question", {{"text", question}, {"owner", {{"user_id", 1}, {"name", "问"}}}}},
                {"answer", {{"text", answer}, {"owner", {{"user_id", 2}, {"name", "答"}}}}},
                {"answered", true},
                {"create_time", create_time}};
    }

    // A CST time text, minutes after 2024-05-01 00:00 +0800.
    static std::string cst_time(int minutes) {
        char text[64];
        std::snprintf(text, sizeof text, "2024-05-%02dT%02d:%02d:00.000+0800", 1 + minutes / 1440,
                      (minutes / 60) % 24, minutes % 60);
        return text;
    }

    static inline std::string _skip_reason;
    static inline std::unique_ptr<TempHome> _home;
    static inline std::unique_ptr<BundledDbServer> _server;
    static inline std::atomic<std::int64_t> _groups{0};
    static inline std::atomic<std::int64_t> _topics{0};
};
