#include "store/provision.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <system_error>

#if defined(__linux__)
#include <signal.h>
#include <sys/prctl.h>
#endif

#include "core/log.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCredential = "zsxq.credential";

// What the provisioner leaves when it is interrupted: its server's log and the password it
// has not confirmed yet (it picks that one up again on the next run).
bool left_by_provisioning(const fs::path& name) {
    return name == "provision.log" || name == std::string(kCredential) + ".tmp";
}

bool has_credential(const fs::path& dbpath) {
    std::error_code ec;
    const auto size = fs::file_size(dbpath / kCredential, ec);
    return !ec && size > 0;
}

QString text(const fs::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

bool database_has_data(const fs::path& dbpath) {
    std::error_code ec;
    for (fs::directory_iterator it(dbpath, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (name == kCredential || left_by_provisioning(name)) continue;
        return true;
    }
    return false;
}

bool ensure_database_user(const fs::path& provisioner, const fs::path& mongod,
                          const fs::path& dbpath, int timeout_ms) {
    if (has_credential(dbpath)) return false;
    auto logger = get_logger("dbms");
    // With a password still pending, the data is an unfinished provisioning's own: the
    // provisioner finishes it, and never resets anything.
    std::error_code ec;
    const bool pending = fs::exists(dbpath / (std::string(kCredential) + ".tmp"), ec);
    if (!pending && database_has_data(dbpath)) {
        logger->error("数据库目录 {} 中有数据, 但缺少凭据文件 {}", dbpath.string(), kCredential);
        throw DatabaseError("数据库目录 " + dbpath.string() + " 中已有数据, 但缺少凭据文件 " +
                            kCredential + ", 请从备份中恢复该文件");
    }
    if (!fs::exists(provisioner, ec))
        throw DatabaseError("数据库尚未初始化, 缺少初始化程序 " + provisioner.string());

    logger->info("正在初始化数据库");
    fs::create_directories(dbpath);
    QProcess process;
    process.setProgram(text(provisioner));
    process.setArguments(
        {QStringLiteral("--mongod"), text(mongod), QStringLiteral("--dbpath"), text(dbpath)});
    process.setStandardInputFile(QProcess::nullDevice());
#if defined(__linux__)
    // Ends with this program, however it ends.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
    process.start();
    if (!process.waitForStarted(10000))
        throw DatabaseError("数据库初始化失败: " + process.errorString().toStdString());
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(5000);
        throw DatabaseError("数据库初始化超时");
    }
    // The provisioner's messages name paths and failures, never the password.
    const std::string errors =
        QString::fromUtf8(process.readAllStandardError()).trimmed().toStdString();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 ||
        !has_credential(dbpath)) {
        logger->error("数据库初始化失败: {}", errors);
        throw DatabaseError("数据库初始化失败: " + errors);
    }
    logger->info("数据库已初始化");
    return true;
}
