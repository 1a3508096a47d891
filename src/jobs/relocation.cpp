#include "jobs/relocation.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"
#include "store/dbms.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("relocation"); }

// The failure's own words: for a file-system failure the system's reason and the path.
std::string reason_of(const std::exception& e) {
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
        std::string text = fe->code().message();
        if (!fe->path1().empty()) text += ": " + fe->path1().string();
        return text;
    }
    return e.what();
}

// Without a trailing separator, so that "/a/b/" and "/a/b" are one workspace.
fs::path tidy(const fs::path& path) {
    fs::path result = fs::absolute(path).lexically_normal();
    while (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path result = fs::weakly_canonical(tidy(path), ec);
    return ec ? tidy(path) : tidy(result);
}

// Whether `inner` is `outer` or lies below it. The last component of `outer` is not
// followed: moving a symbolic link does not move what it points to.
bool is_within(const fs::path& inner, const fs::path& outer) {
    const fs::path tidy_outer = tidy(outer);
    const fs::path o = resolved(tidy_outer.parent_path()) / tidy_outer.filename();
    const fs::path i = resolved(inner);
    auto oi = o.begin();
    auto ii = i.begin();
    for (; oi != o.end(); ++oi, ++ii) {
        if (ii == i.end() || *oi != *ii) return false;
    }
    return true;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream in_a(a, std::ios::binary);
    std::ifstream in_b(b, std::ios::binary);
    if (!in_a || !in_b) throw std::runtime_error("无法读取文件以核对: " + a.string());
    std::vector<char> buf_a(1 << 20), buf_b(1 << 20);
    while (in_a && in_b) {
        in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
        in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
        if (in_a.gcount() != in_b.gcount()) return false;
        if (!std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin())) return false;
    }
    if (in_a.bad() || in_b.bad()) throw std::runtime_error("读取文件失败: " + a.string());
    return in_a.eof() && in_b.eof();
}

// Sockets, pipes and device files hold nothing of the workspace's (a browser's lock socket at
// most), so neither the copy nor the check takes them.
void copy_entry(const fs::path& from, const fs::path& to) {
    const fs::file_status status = fs::symlink_status(from);
    if (fs::is_symlink(status)) {
        fs::copy_symlink(from, to);
    } else if (fs::is_directory(status)) {
        fs::create_directory(to, from);
        for (const fs::directory_entry& entry : fs::directory_iterator(from))
            copy_entry(entry.path(), to / entry.path().filename());
    } else if (fs::is_regular_file(status)) {
        fs::copy_file(from, to);
        fs::last_write_time(to, fs::last_write_time(from));
    }
}

void verify_entry(const fs::path& from, const fs::path& to) {
    const fs::file_status status = fs::symlink_status(from);
    const fs::file_status copied = fs::symlink_status(to);
    bool same = true;
    if (fs::is_symlink(status)) {
        same = fs::is_symlink(copied) && fs::read_symlink(from) == fs::read_symlink(to);
    } else if (fs::is_directory(status)) {
        same = fs::is_directory(copied);
        if (same)
            for (const fs::directory_entry& entry : fs::directory_iterator(from))
                verify_entry(entry.path(), to / entry.path().filename());
    } else if (fs::is_regular_file(status)) {
        same = fs::is_regular_file(copied) && same_bytes(from, to);
    }
    if (!same) throw std::runtime_error("复制后的内容与原文件不一致: " + from.string());
}

// A name beside `target` that nothing uses yet, for the copy in progress.
fs::path partial_name(const fs::path& target) {
    for (int n = 0;; ++n) {
        fs::path candidate = target.parent_path() / ("." + target.filename().string() + ".moving" +
                                                     (n ? "-" + std::to_string(n) : std::string()));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

void copy_then_delete(const fs::path& source, const fs::path& target) {
    const fs::path partial = partial_name(target);
    try {
        copy_entry(source, partial);
        verify_entry(source, partial);
        fs::rename(partial, target);
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw std::runtime_error("无法复制 " + source.string() + " 到 " + target.string() + ": " +
                                 reason_of(e));
    }
    // The copy is whole and checked: a source that cannot be fully removed now only costs space.
    std::error_code ec;
    fs::remove_all(source, ec);
    if (ec)
        logger()->warn("{} 已复制到 {}，但原文件夹未能完全删除: {}", source.string(),
                       target.string(), ec.message());
}

void check_move(const fs::path& source, const fs::path& into) {
    const fs::path target = into / source.filename();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(source, ec)))
        throw std::runtime_error("要移动的文件夹不存在: " + source.string());
    // A rename would silently replace an empty folder of that name.
    if (fs::exists(fs::symlink_status(target, ec)))
        throw std::runtime_error("目标目录中已有同名文件夹: " + target.string());
    if (is_within(into, source))
        throw std::runtime_error("目标目录位于要移动的文件夹之内: " + source.string());
}

// ---- the journal of a move under way ----

enum class FolderState { pending, moving, moved };

const char* state_name(FolderState s) {
    switch (s) {
        case FolderState::pending:
            return "pending";
        case FolderState::moving:
            return "moving";
        case FolderState::moved:
            return "moved";
    }
    return "pending";
}

struct Journal {
    fs::path from;
    fs::path to;
    std::vector<std::pair<std::string, FolderState>> folders;

    // Whole or not at all, and on the disk before the folder it announces moves.
    void write() const {
        nlohmann::json doc = {{"from", from.string()}, {"to", to.string()}};
        doc["folders"] = nlohmann::json::array();
        for (const auto& [name, state] : folders)
            doc["folders"].push_back({{"name", name}, {"state", state_name(state)}});
        write_durably(relocation_journal_file(), doc.dump(2) + "\n");
    }

    static Journal read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("无法读取工作目录移动记录: " + file.string());
        try {
            const nlohmann::json doc = nlohmann::json::parse(in);
            Journal j;
            j.from = doc.at("from").get<std::string>();
            j.to = doc.at("to").get<std::string>();
            for (const auto& f : doc.at("folders")) {
                const std::string state = f.at("state").get<std::string>();
                j.folders.emplace_back(f.at("name").get<std::string>(),
                                       state == "moved"    ? FolderState::moved
                                       : state == "moving" ? FolderState::moving
                                                           : FolderState::pending);
            }
            if (j.from.empty() || j.to.empty() || j.folders.empty())
                throw std::runtime_error("内容不完整");
            return j;
        } catch (const std::exception& e) {
            throw std::runtime_error("工作目录移动记录已损坏: " + file.string() + ": " + e.what());
        }
    }

    static void write_durably(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        const fs::path temporary = file.string() + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw fs::filesystem_error("无法写入工作目录移动记录", temporary,
                                       std::error_code(errno, std::generic_category()));
        std::size_t done = 0;
        int error = 0;
        while (!error && done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                error = n < 0 ? errno : EIO;
            else
                done += static_cast<std::size_t>(n);
        }
        if (!error && ::fsync(fd) != 0) error = errno;
        if (::close(fd) != 0 && !error) error = errno;
        if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
        if (error) {
            ::unlink(temporary.c_str());
            throw fs::filesystem_error("无法写入工作目录移动记录", file,
                                       std::error_code(error, std::generic_category()));
        }
        const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
};

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Copies cut short by a killed program, beside the folder they were meant to become.
void remove_partial_copies(const fs::path& into, const std::string& name) {
    std::error_code ec;
    const std::string prefix = "." + name + ".moving";
    for (fs::directory_iterator it(into, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

// A folder whose copy arrived whole but whose source was only partly deleted when the program
// died: the rest of the source goes, as the move would have done.
void remove_remnant(const fs::path& source, const fs::path& copy) {
    if (!present(source) || !present(copy)) return;
    std::error_code ec;
    fs::remove_all(source, ec);
    if (ec)
        throw std::runtime_error("无法删除已复制完的原文件夹 " + source.string() + ": " +
                                 ec.message());
}

// The workspace the settings file names from now on; the journal goes last.
void record_outcome(const fs::path& from, const fs::path& to, const fs::path& workspace) {
    Config& c = config();
    c.update_setting([&workspace](Setting& s) { s.workspace = workspace; });
    c.save_setting();
    forget_relocation();
    logger()->info("未完成的工作目录移动已处理: {} -> {}, 工作目录: {}", from.string(), to.string(),
                   workspace.string());
}

// A rename is whole at once, and a copy is renamed into place only once it is checked: a
// folder under way that stands in the destination has arrived. (One that stood there before
// refused the move before it was marked under way.)
bool arrived(const Journal& journal, const std::string& name, FolderState state) {
    return state == FolderState::moved ||
           (state == FolderState::moving && present(journal.to / name));
}

}  // namespace

fs::path relocation_journal_file() { return config().setting_dir() / "relocation.json"; }

void forget_relocation() {
    std::error_code ec;
    fs::remove(relocation_journal_file(), ec);
    if (ec) throw fs::filesystem_error("无法删除工作目录移动记录", relocation_journal_file(), ec);
}

std::optional<UnfinishedRelocation> read_relocation_journal() {
    const fs::path file = relocation_journal_file();
    if (!present(file)) return std::nullopt;
    const Journal j = Journal::read(file);
    UnfinishedRelocation move{j.from, j.to, {}, {}};
    for (const auto& [name, state] : j.folders)
        (arrived(j, name, state) ? move.moved : move.unmoved).push_back(name);
    return move;
}

namespace {

// Brings every folder of the journal into `to`, recording each step as the worker does, then
// makes `to` the workspace.
void complete(Journal journal) {
    for (auto& [name, state] : journal.folders) {
        const fs::path source = journal.from / name;
        const fs::path target = journal.to / name;
        if (state == FolderState::moving && present(target)) {
            // The copy arrived whole; the program died while deleting its source.
            remove_remnant(source, target);
            state = FolderState::moved;
        }
        // A moved folder stays as it is; anything made since under its old name stays too.
        if (state == FolderState::moved) continue;
        remove_partial_copies(journal.to, name);
        check_move(source, journal.to);
        state = FolderState::moving;
        journal.write();
        move_folder(source, journal.to);
        state = FolderState::moved;
        journal.write();
    }
    record_outcome(journal.from, journal.to, journal.to);
}

}  // namespace

void finish_relocation() { complete(Journal::read(relocation_journal_file())); }

// The way back is a move of its own, from the new directory to the old one, recorded as such
// before the first folder returns.
void undo_relocation() {
    const Journal journal = Journal::read(relocation_journal_file());
    Journal back{journal.to, journal.from, {}};
    for (const auto& [name, state] : journal.folders) {
        if (arrived(journal, name, state)) {
            if (state == FolderState::moving)
                remove_remnant(journal.from / name, journal.to / name);
            back.folders.emplace_back(name, FolderState::pending);
        } else {
            remove_partial_copies(journal.to, name);
        }
    }
    if (back.folders.empty()) {
        record_outcome(journal.from, journal.to, journal.from);
        return;
    }
    back.write();
    complete(std::move(back));
}

void ensure_database_stopped(const std::string& host, int port) {
    if (MongoManager::port_in_use(host, port))
        throw DatabaseError("数据库端口仍有程序在响应，数据库可能仍在运行，未移动任何数据");
}

bool same_directory(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    if (!ec) return false;
    return resolved(a) == resolved(b);
}

void move_folder(const fs::path& source, const fs::path& into, bool force_copy) {
    check_move(source, into);
    const fs::path target = into / source.filename();
    std::error_code ec;
    if (!force_copy) {
        fs::rename(source, target, ec);
        if (!ec) return;
        if (ec != std::errc::cross_device_link)
            throw std::runtime_error("无法移动 " + source.string() + " 到 " + target.string() +
                                     ": " + ec.message());
    }
    copy_then_delete(source, target);
}

RelocationSteps default_relocation_steps() {
    RelocationSteps steps;
    steps.close_logging = [] { close_logging(); };
    // An archive in the user's own deployment is not in the workspace: the move leaves it alone.
    steps.stop_database = [] {
        if (dbm().external()) return;
        dbm().stop();
        // Also a server that the manager does not hold, such as one left from an earlier run.
        ensure_database_stopped(config().db_host, config().db_port);
    };
    steps.update_environment = [](const fs::path& db_dir, const fs::path& db_log) {
        dbm().update_environment(db_dir, db_log);
    };
    steps.start_database = [] {
        if (!dbm().external()) dbm().start();
    };
    steps.setup_logging = [] { setup_logging(); };
    steps.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return steps;
}

void migrate_workspace(const fs::path& directory, TaskQueue& queue, const RelocationSteps& steps) {
    auto progress = [&queue](const char* text) { queue.put({TaskKind::progress, text}); };
    bool journal_written = false;
    bool any_moved = false;
    try {
        Config& c = config();
        const fs::path target = tidy(directory);
        const std::array<fs::path, 3> folders{c.chrome_dir(), c.data_dir(), c.log_dir()};
        // Refused while the log and the server still run: nothing may stop for a move that
        // cannot happen.
        if (present(relocation_journal_file()))
            throw std::runtime_error("上次移动工作目录未完成，请重启软件后再试");
        for (const fs::path& folder : folders)
            if (is_within(target, folder))
                throw std::runtime_error("目标目录位于要移动的文件夹之内: " + folder.string());

        progress("正在日志服务...");
        steps.close_logging();
        steps.pause(500ms);

        progress("正在停止数据库...");
        steps.stop_database();
        steps.pause(500ms);

        progress("正在移动数据...");
        fs::create_directories(target);
        Journal journal{c.workspace(), target, {}};
        for (const fs::path& folder : folders)
            journal.folders.emplace_back(folder.filename().string(), FolderState::pending);
        journal.write();
        journal_written = true;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            check_move(folders[i], target);
            journal.folders[i].second = FolderState::moving;
            journal.write();
            move_folder(folders[i], target, steps.force_copy);
            any_moved = true;
            journal.folders[i].second = FolderState::moved;
            journal.write();
        }
        steps.pause(500ms);

        progress("正在启动数据库...");
        c.update_setting([&target](Setting& s) { s.workspace = target; });
        steps.update_environment(c.db_dir(), c.db_log_file());
        steps.start_database();

        progress("正在重新配置日志服务...");
        steps.setup_logging();
        steps.pause(500ms);

        queue.put({TaskKind::success, {}});
    } catch (...) {
        // Every folder is still where it was: there is nothing for the next start to settle.
        if (journal_written && !any_moved) {
            std::error_code ignored;
            fs::remove(relocation_journal_file(), ignored);
        }
        std::string text = "未知错误";
        try {
            throw;
        } catch (const std::exception& e) {
            text = reason_of(e);
        } catch (...) {
        }
        log_exception(*logger(), "操作失败: " + text);
        queue.put({TaskKind::error, text});
    }
}
