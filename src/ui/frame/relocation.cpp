/*
 * Moves the workspace's browser, data and log folders to another directory and points the setting
 * and the database at the new place. migrate_workspace drives it all: it runs the injected steps
 * in a fixed order (close logging, stop the database, move, save the setting, start the database,
 * set up logging) and reports through the task queue. Each folder goes through move_folder, which
 * tries a rename and falls back to a checked copy when the target is on another file system. The
 * helpers throw on failure, and migrate_workspace turns the exception into a single error item.
 */
#include "ui/frame/relocation.h"

#include <array>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "store/dbms.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("relocation"); }

// The failure's own words: for a file-system failure the system's reason and the path.
std::string reason_of(const std::exception& e) {
    // A file-system exception's what() mixes the call, the reason and the paths, so the text is
    // rebuilt from the error code and the first path. Other exceptions give their what()
    // unchanged.
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
        std::string text = fe->code().message();
        if (!fe->path1().empty()) text += ": " + fe->path1().string();
        return text;
    }
    return e.what();
}

// Without a trailing separator, so that "/a/b/" and "/a/b" are one workspace.
fs::path tidy(const fs::path& path) {
    // Normalizing "/a/b/" keeps an empty last component, which the loop strips by going to the
    // parent. The root has no relative part, so the loop stops there.
    fs::path result = fs::absolute(path).lexically_normal();
    while (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical follows the links of the part that exists and keeps the rest as written, so
    // a directory not created yet can be resolved too. On an error the unresolved path serves.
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
    // Compared by component, not by character: "/w/data/x" is within "/w/data", but "/w/database"
    // is not, because "database" differs from "data". An `inner` that ends before `outer` does is
    // not within it.
    for (; oi != o.end(); ++oi, ++ii) {
        if (ii == i.end() || *oi != *ii) return false;
    }
    return true;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    // Different sizes settle the question without reading either file.
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream in_a(a, std::ios::binary);
    std::ifstream in_b(b, std::ios::binary);
    if (!in_a || !in_b) throw std::runtime_error("无法读取文件以核对: " + a.string());
    std::vector<char> buf_a(1 << 20), buf_b(1 << 20);
    // Reads blocks of 1 MiB. A file of 2.5 MiB takes three reads, and gcount() limits the last
    // comparison to the 524288 bytes that were read. Two empty files reach the end at the first
    // read and count as equal.
    while (in_a && in_b) {
        in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
        in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
        if (in_a.gcount() != in_b.gcount()) return false;
        if (!std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin())) return false;
    }
    if (in_a.bad() || in_b.bad()) throw std::runtime_error("读取文件失败: " + a.string());
    // Equal blocks are not enough: both streams must have stopped at the end of the file.
    return in_a.eof() && in_b.eof();
}

// Sockets, pipes and device files hold nothing of the workspace's (a browser's lock socket at
// most), so neither the copy nor the check takes them.
void copy_entry(const fs::path& from, const fs::path& to) {
    // The status is that of the entry itself, so a link is recreated as a link. Following it would
    // copy what it points to, and a link to a parent folder would never end.
    const fs::file_status status = fs::symlink_status(from);
    if (fs::is_symlink(status)) {
        fs::copy_symlink(from, to);
    } else if (fs::is_directory(status)) {
        // Passing `from` gives the new directory the attributes of the old one.
        fs::create_directory(to, from);
        for (const fs::directory_entry& entry : fs::directory_iterator(from))
            copy_entry(entry.path(), to / entry.path().filename());
    } else if (fs::is_regular_file(status)) {
        fs::copy_file(from, to);
        // The modification time is set explicitly, as copy_file does not promise to carry it over.
        fs::last_write_time(to, fs::last_write_time(from));
    }
}

// Walks the source tree and throws at the first entry whose kind, link text or bytes differ in the
// copy. Kinds that copy_entry passes over match no branch, so `same` stays true for them.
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
    // For "/new/data" the candidates are "/new/.data.moving", "/new/.data.moving-1" and so on. The
    // name is in the target's own directory so that the final rename stays on one file system. A
    // broken link also counts as a used name.
    for (int n = 0;; ++n) {
        fs::path candidate = target.parent_path() / ("." + target.filename().string() + ".moving" +
                                                     (n ? "-" + std::to_string(n) : std::string()));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

// The copy gets its real name only after verify_entry has passed, so a half-made folder does not
// appear as `target`. Until that rename the source is untouched, and a failure removes the partial
// copy and throws.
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

}  // namespace

// Throws when something still answers on the port. It runs before any folder is moved, because
// data files must not be moved under a running server.
void ensure_database_stopped(const std::string& host, int port) {
    if (MongoManager::port_in_use(host, port))
        throw DatabaseError("数据库端口仍有程序在响应，数据库可能仍在运行，未移动任何数据");
}

bool same_directory(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // equivalent() compares what is on the disk, so two spellings or a link to the same directory
    // match. Only when it reports an error, as for two paths that do not exist, are the resolved
    // paths compared.
    if (fs::equivalent(a, b, ec)) return true;
    if (!ec) return false;
    return resolved(a) == resolved(b);
}

// Moves `source` under its own name into `into`: "/old/data" into "/new" becomes "/new/data". The
// directory `into` has to exist already; migrate_workspace creates it.
void move_folder(const fs::path& source, const fs::path& into, bool force_copy) {
    const fs::path target = into / source.filename();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(source, ec)))
        throw std::runtime_error("要移动的文件夹不存在: " + source.string());
    // A rename would silently replace an empty folder of that name.
    if (fs::exists(fs::symlink_status(target, ec)))
        throw std::runtime_error("目标目录中已有同名文件夹: " + target.string());
    // A copy into its own source would meet its own output while walking the tree.
    if (is_within(into, source))
        throw std::runtime_error("目标目录位于要移动的文件夹之内: " + source.string());

    if (!force_copy) {
        fs::rename(source, target, ec);
        if (!ec) return;
        // Only a rename across file systems leads to the copy. Other errors, such as missing
        // permission, are reported as they are.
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
        // Mirrors stop_database: a server that was not stopped here is not started here.
        if (!dbm().external()) dbm().start();
    };
    steps.setup_logging = [] { setup_logging(); };
    steps.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return steps;
}

// Exceptions end in the queue, not in the caller. Progress items come first, then one success or
// error item closes the run.
void migrate_workspace(const fs::path& directory, TaskQueue& queue, const RelocationSteps& steps) {
    auto progress = [&queue](const char* text) { queue.put({TaskKind::progress, text}); };
    try {
        progress("正在日志服务...");
        // The log folder is among those moved, so logging has to let go of its files first.
        steps.close_logging();
        steps.pause(500ms);

        progress("正在停止数据库...");
        steps.stop_database();
        steps.pause(500ms);

        progress("正在移动数据...");
        Config& c = config();
        // Made absolute, so the saved workspace does not depend on the current directory of a
        // later run.
        const fs::path target = tidy(directory);
        const std::array<fs::path, 3> folders{c.chrome_dir(), c.data_dir(), c.log_dir()};
        fs::create_directories(target);
        for (const fs::path& folder : folders) move_folder(folder, target, steps.force_copy);
        steps.pause(500ms);

        progress("正在启动数据库...");
        // Saved only after all three moves have returned. The database paths are read after this
        // change and handed over before the server starts.
        c.update_setting([&target](Setting& s) { s.workspace = target; });
        steps.update_environment(c.db_dir(), c.db_log_file());
        steps.start_database();

        progress("正在重新配置日志服务...");
        steps.setup_logging();
        steps.pause(500ms);

        queue.put({TaskKind::success, {}});
    } catch (const std::exception& e) {
        const std::string text = reason_of(e);
        log_exception(*logger(), "操作失败: " + text);
        queue.put({TaskKind::error, text});
    } catch (...) {
        log_exception(*logger(), "操作失败: 未知错误");
        queue.put({TaskKind::error, "未知错误"});
    }
}
