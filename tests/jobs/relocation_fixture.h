/*
 * Builds a small workspace on disk and runs the workspace move against it without touching a real
 * database or log. RelocationTest fills the configured workspace in SetUp; a test takes
 * snapshot_folders() before and after a move and compares the two. StepRecorder hands
 * migrate_workspace() steps that only note their name and the progress text showing at that
 * moment, and that can be told to fail. Its queue, messages and calls are shared state which keeps
 * growing if one recorder is run twice.
 */
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "capture_sockets.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "dbserver_fixture.h"
#include "jobs/relocation.h"
#include "store/dbms.h"
#include "store/repository.h"
#include "temp_home.h"

// A workspace with its three folders, and the move worker run with recording steps: shared by
// the move's own tests and the settings page's.

namespace relocation_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void write_file(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of the statement, so the content can be read back
    // as soon as this returns.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry below `root` (not following links) with its type, permissions and content.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    // The link itself is looked at, not its target. A root that does not exist gives the same
    // empty map as an empty folder.
    if (!fs::exists(fs::symlink_status(root, ec))) return entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::file_status status = it->symlink_status();
        // Taken from the path text alone: fs::relative would resolve links and list a link under
        // its target's name. Being relative, the keys of the old and the new place can be
        // compared.
        const std::string name = it->path().lexically_relative(root).string();
        const std::string perms = std::to_string(static_cast<int>(status.permissions()));
        if (fs::is_symlink(status)) {
            entries[name] = "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            entries[name] = "dir " + perms;
        } else if (fs::is_regular_file(status)) {
            // Size and hash stand in for the content, which keeps a failed comparison readable.
            // Permissions print in decimal: a 16-byte file with mode 0600 starts with "file 384 16
            // bytes". std::hash need only agree within one run of the program, so snapshots must
            // not be stored.
            const std::string bytes = read_bytes(it->path());
            entries[name] = "file " + perms + " " + std::to_string(bytes.size()) + " bytes #" +
                            std::to_string(std::hash<std::string>{}(bytes));
        } else {
            entries[name] = "other";
        }
    }
    return entries;
}

inline const std::vector<std::string> kFolders{"chrome-linux64", "data", "log"};

// A workspace with the three folders and something of the user's beside them.
inline void make_workspace(const fs::path& ws) {
    write_file(ws / "chrome-linux64" / "chrome", "#!/bin/sh\necho chrome\n");
    fs::permissions(ws / "chrome-linux64" / "chrome", fs::perms::owner_all);
    // The target may not exist on the test machine; the snapshot records only the link's text, so
    // the move has to keep it as a link.
    fs::create_symlink("/usr/bin/chromium", ws / "chrome-linux64" / "chromium");
    write_file(ws / "data" / "mongo" / "zsxq.credential", "0123456789abcdef");
    fs::permissions(ws / "data" / "mongo" / "zsxq.credential",
                    fs::perms::owner_read | fs::perms::owner_write);
    std::string database(300000, '\0');
    // The values run 0, 7, 14 and so on, and repeat after 251 bytes. That length does not divide a
    // power-of-two block, so a block copied to the wrong place changes the hash.
    for (size_t i = 0; i < database.size(); ++i) database[i] = static_cast<char>(i * 7 % 251);
    write_file(ws / "data" / "mongo" / "archive.db", database);
    write_file(ws / "data" / "download" / "images" / "1" / "large.jpg", "jpeg bytes");
    write_file(ws / "data" / "download" / "某星球" / "附件.pdf", "%PDF-1.4");
    // Left empty on purpose of the comparison: a move that only carried files would lose this
    // folder.
    fs::create_directories(ws / "data" / "export");
    write_file(ws / "log" / "app.log", "2024-05-01 10:11:12,345 - INFO   - 正在启动数据库\n");
    // Lies outside kFolders, so snapshot_folders() does not cover it and a test must look at it
    // separately.
    write_file(ws / "其他文件.txt", "stays where it is");
}

inline std::map<std::string, std::map<std::string, std::string>> snapshot_folders(
    const fs::path& ws) {
    std::map<std::string, std::map<std::string, std::string>> all;
    for (const std::string& f : kFolders) all[f] = snapshot(ws / f);
    return all;
}

// Runs the worker's body on this thread with recording steps in place of the real ones.
struct StepRecorder {
    TaskQueue queue;
    std::vector<TaskMessage> messages;
    std::vector<std::string> calls;  // "name@the progress text shown when it ran"
    std::string fail_at;

    void drain() {
        while (auto m = queue.get_nowait()) messages.push_back(*m);
    }
    // Drains first, so the text includes progress queued right up to the call, then searches from
    // the newest message back. Without any progress the result is empty.
    std::string last_progress() {
        drain();
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->kind == TaskKind::progress) return it->text;
        return {};
    }
    void act(const std::string& name, const std::string& detail = {}) {
        // Recorded before the throw, so a step that fails still appears in calls. fail_at is
        // compared with the bare name, without the detail.
        calls.push_back(name + detail + "@" + last_progress());
        if (name == fail_at) throw std::runtime_error(name + " 失败");
    }
    RelocationSteps steps() {
        RelocationSteps s;
        // The steps capture this recorder by pointer, so it must stay in place and outlive them.
        s.close_logging = [this] { act("close_logging"); };
        s.stop_database = [this] { act("stop_database"); };
        s.update_environment = [this](const fs::path& db, const fs::path& log) {
            act("update_environment", " " + db.string() + " " + log.string());
        };
        s.start_database = [this] { act("start_database"); };
        s.setup_logging = [this] { act("setup_logging"); };
        // Returns at once, so tests do not wait, and bypasses act(), so fail_at has no effect on
        // it.
        s.pause = [this](std::chrono::milliseconds d) {
            calls.push_back("pause " + std::to_string(d.count()) + "@" + last_progress());
        };
        return s;
    }
    void run(const fs::path& directory, bool force_copy = false) {
        RelocationSteps s = steps();
        s.force_copy = force_copy;
        migrate_workspace(directory, queue, s);
        // Picks up what was queued after the last step, such as the closing message.
        drain();
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const TaskMessage& m : messages) {
            const char* kind = m.kind == TaskKind::progress  ? "progress:"
                               : m.kind == TaskKind::success ? "success:"
                                                             : "error:";
            out.push_back(kind + m.text);
        }
        return out;
    }
    // Call names without their details and progress texts.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // Cuts at the first space or @, whichever comes first: "pause 500@text" becomes "pause".
        for (const std::string& c : calls) out.push_back(c.substr(0, c.find_first_of(" @")));
        return out;
    }
};

class RelocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        _root = _home.path();
        Config& c = _home.make_rooted_config({.app_dir = QB_APP_DIR});
        // The folder is filled only after the configuration exists, since that decides where the
        // workspace lies.
        _old = c.workspace();
        make_workspace(_old);
    }

    TempHome _home;
    fs::path _root;
    fs::path _old;
};

}  // namespace relocation_test
