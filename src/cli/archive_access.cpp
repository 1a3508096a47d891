#include "cli/archive_access.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <thread>

#include "cli/terminal.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "jobs/relocation.h"
#include "store/dbms.h"
#include "store/provision.h"
#include "store/repository.h"

namespace fs = std::filesystem;
using namespace instance_line;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("cli"); }

// How long a holder may take to answer one line; one that takes longer is taken for busy.
constexpr int kAnswerMs = 5000;
constexpr std::chrono::milliseconds kRetry{500};

}  // namespace

std::string busy_reason_text(const std::string& reason) {
    const auto [kind, rest] = split(reason);
    if (kind == kBusyUpdate) return "另一个更新正在进行, 等待其结束...";
    if (kind == kBusyCapture) return "墨舟窗口正在下载星球, 等待其结束...";
    if (kind == kBusyCommand) return "命令 quillbrook " + rest + " 正在运行, 等待其结束...";
    return "墨舟正在启动或退出, 等待其完成...";
}

ArchiveAccess::ArchiveAccess(std::string command, Terminal& terminal, const std::atomic<bool>& stop)
    : _command(std::move(command)),
      _terminal(terminal),
      _stop(stop),
      _instance(config().setting_dir()) {}

ArchiveAccess::~ArchiveAccess() {
    try {
        release();
    } catch (...) {
        log_exception(*logger(), "关闭数据库失败");
    }
}

ArchiveAccess::Result ArchiveAccess::acquire(const std::optional<UpdateRequest>& update,
                                             std::optional<std::chrono::minutes> limit) {
    const auto started = std::chrono::steady_clock::now();
    std::string told;
    for (;;) {
        if (_stop.load()) return _result = Result::Stopped;
        std::string reason;
        if (std::optional<Result> result = _try_once(update, reason)) {
            _result = *result;
            if (_result == Result::Own) _start_own_archive();
            if (_result == Result::Borrowed) {
                init_client();
                logger()->info("命令 {} 使用正在运行的墨舟的数据库", _command);
            }
            return _result;
        }
        const std::string text = busy_reason_text(reason);
        if (text != told) {
            _terminal.say(text);
            logger()->info("命令 {}: {}", _command, text);
            told = text;
        }
        if (limit && std::chrono::steady_clock::now() - started >= *limit)
            return _result = Result::TimedOut;
        std::this_thread::sleep_for(kRetry);
    }
}

std::optional<ArchiveAccess::Result> ArchiveAccess::_try_once(
    const std::optional<UpdateRequest>& update, std::string& reason) {
    if (_instance.try_lock()) return Result::Own;
    reason = kBusyStarting;
    if (update) {
        InstanceLink link = InstanceLink::connect_to(config().setting_dir());
        if (!link.connected()) return std::nullopt;
        link.send(std::string("update ") + update_request_text(*update));
        const std::optional<std::string> answer = link.read_line(kAnswerMs);
        if (!answer) return std::nullopt;
        if (*answer == kAccepted) {
            _link = std::move(link);
            return Result::HandedOver;
        }
        const auto [word, why] = split(*answer);
        reason = why.empty() ? std::string(kBusyStarting) : why;
        // A command holds the archive without a window: the update runs here, on its server.
        if (split(why).first != kBusyCommand) return std::nullopt;
    }
    InstanceLink link = InstanceLink::connect_to(config().setting_dir());
    if (!link.connected()) return std::nullopt;
    link.send("hold " + _command);
    const std::optional<std::string> answer = link.read_line(kAnswerMs);
    if (!answer) return std::nullopt;
    if (*answer == kHeld) {
        _link = std::move(link);
        return Result::Borrowed;
    }
    const std::string why = split(*answer).second;
    reason = why.empty() ? std::string(kBusyStarting) : why;
    return std::nullopt;
}

void ArchiveAccess::_start_own_archive() {
    // Answers at once, "busy" until the server runs: a window opened now waits and says why.
    _lender = std::make_unique<ArchiveLender>();
    _instance.listen([] { return false; });
    _instance.on_request([this](const std::string& line, int fd) { return _on_request(line, fd); });

    if (read_relocation_journal())
        throw std::runtime_error("上次移动工作目录未完成, 请先打开墨舟窗口处理后再试");
    Config& c = config();
    try {
        init_client();
    } catch (const MongoError&) {
        if (!c.external_archive()) throw;
    }
    MongoManager& manager = dbm();
    manager.stop_leftover();
    const fs::path provisioner = c.app_dir() / "bin" / "qb-provision";
    if (!manager.external() && ensure_database_user(provisioner, c.mongod_binary(), c.db_dir()))
        init_client();
    manager.set_on_keyword_indexes([this] { _terminal.say("正在建立关键词索引..."); });
    _server_started = true;
    try {
        manager.start();
    } catch (...) {
        manager.set_on_keyword_indexes({});
        throw;
    }
    manager.set_on_keyword_indexes({});
    _ready = true;
}

bool ArchiveAccess::_on_request(const std::string& line, int fd) {
    const auto [verb, rest] = split(line);
    InstanceLink link(fd);
    const std::string mine = std::string(kBusy) + " " + kBusyCommand + " " + _command;
    if (verb == "hold") {
        if (_closing) {
            link.send(std::string(kBusy) + " " + kBusyClosing);
        } else if (!_ready) {
            link.send(std::string(kBusy) + " " + kBusyStarting);
        } else if (rest == "update" && (_updating || _lender->count("update") > 0)) {
            link.send(std::string(kBusy) + " " + kBusyUpdate);
        } else {
            logger()->info("命令 {} 使用本命令的数据库", rest);
            _lender->lend(std::move(link), rest);
        }
        return true;
    }
    // "show", "show-page" and "update": there is no window here to show or to run it in.
    link.send(mine);
    return true;
}

int ArchiveAccess::relay_handed_over_update() {
    _terminal.say("墨舟窗口正在运行, 更新在窗口中进行, 其日志中可见");
    logger()->info("更新交给正在运行的墨舟窗口");
    for (;;) {
        if (_stop.load()) {
            // The window stops the update once its asker has gone.
            _link.close();
            return -1;
        }
        const std::optional<std::string> line = _link.read_line(200);
        if (!line) {
            if (_link.closed()) {
                _terminal.say("墨舟窗口在更新结束前退出");
                return 1;
            }
            continue;
        }
        const auto [kind, rest] = split(*line);
        if (kind == kLine) {
            _terminal.out(rest + "\n");
        } else if (kind == kDone) {
            try {
                return std::stoi(rest);
            } catch (const std::exception&) {
                return 1;
            }
        }
    }
}

void ArchiveAccess::release() {
    if (_released) return;
    _released = true;
    _link.close();
    if (_result != Result::Own) return;
    _closing = true;
    if (_lender && _lender->count() > 0) {
        _lender->wait_until_returned(std::chrono::hours(24), [this] {
            _terminal.say("等待使用本数据库的其他命令结束...");
            logger()->info("等待使用本数据库的其他命令结束");
        });
    }
    if (_server_started) {
        try {
            dbm().stop();
        } catch (...) {
            log_exception(*logger(), "关闭数据库失败");
        }
    }
    // Held until the server has stopped: a run that waited may now start its own.
    _instance.release();
}
