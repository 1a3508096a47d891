/*
 * Turns an error code into Chinese text for the user: known errno values share a fixed table, and
 * the rest fall through to a line with the number and the system's wording.
 */
#include "core/errors.h"

#include <cerrno>

std::string system_error_text(const std::error_code& ec) {
    // Other categories may use the same integers for other meanings, so their codes skip the
    // table. For example, value 2 in an unrelated category must not be reported as a missing file.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        switch (ec.value()) {
            case ENOENT:
                return "文件或目录不存在";
            case EACCES:
            case EPERM:
                return "没有权限";
            case ENOSPC:
                return "磁盘空间不足";
            case EDQUOT:
                return "超出磁盘配额";
            case EROFS:
                return "文件系统是只读的";
            case EISDIR:
                return "目标是一个目录";
            case ENOTDIR:
                return "路径中有一部分不是目录";
            case ENAMETOOLONG:
                return "文件名过长";
            case EEXIST:
                return "目标已存在";
            case ENOTEMPTY:
                return "目录不是空的";
            case EXDEV:
                return "不能跨文件系统移动";
            case EBUSY:
                return "文件或目录正被占用";
            case EIO:
                return "读写设备出错";
            case EMFILE:
            case ENFILE:
                return "打开的文件过多";
            case ELOOP:
                return "符号链接层数过多";
            default:
                break;
        }
    }
    return "系统错误 " + std::to_string(ec.value()) + " (" + ec.message() + ")";
}
