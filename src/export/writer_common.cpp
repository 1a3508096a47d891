/*
 * Helps to write exported documents: it names and cleans up files, and prepares links, text and
 * picture sizes. partial_file builds temporary names that carry the process id, and the sweep
 * finds such names again and removes those whose process has ended, so the two must agree on the
 * form. links_in_piece cuts an article's links to a stretch of its text and passes each address
 * through link_target, which returns it percent-encoded, or empty when it is refused. The text and
 * picture helpers at the end keep no state.
 */
#include "export/writer_common.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "core/errors.h"
#include "core/utils.h"

namespace fs = std::filesystem;

fs::path join_name(const fs::path& base, const std::string& name) {
    return base / utf8_to_path(safe_file_name(name));
}

// The extension is added after the cleaning and has to bring its own dot.
fs::path document_file(const fs::path& folder, const std::string& stem,
                       const std::string& extension) {
    return folder / utf8_to_path(safe_file_name(stem) + extension);
}

namespace {

#if !defined(_WIN32)
// Signal 0 sends nothing and only tests for the process. A failure with another error, such as
// EPERM for another user's process, means that it exists.
bool process_gone(long long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}
#else
// Counts every process as running, so on Windows the sweep removes nothing.
bool process_gone(long long) { return false; }
#endif

}  // namespace

// A file is left over if its name looks like "report.pdf.4711-0.part", a folder if it looks like
// ".epub-4711-a1B2c3", and process 4711 is gone. If a new process has since got that number, the
// entry stays. Errors are swallowed: an unreadable folder ends the loop, and a failed removal
// leaves the entry in place.
void remove_dead_runs_leftovers(const fs::path& folder_or_empty) {
    static const QRegularExpression kPart(QStringLiteral(
        "^.+\\.(?:pdf|docx|epub)\\.([0-9]{1,10})-[0-9]+\\.part(?:\\.[A-Za-z0-9]{6})?$"));
    static const QRegularExpression kScratch(
        QStringLiteral("^\\.epub-([0-9]{1,10})-[A-Za-z0-9]{6}$"));
    const fs::path folder = folder_or_empty.empty() ? fs::path(".") : folder_or_empty;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        const bool directory = it->is_directory(kind_ec) && !it->is_symlink(kind_ec);
        if (!directory && !it->is_regular_file(kind_ec)) continue;
        const QString name = QString::fromStdU16String(it->path().filename().u16string());
        const QRegularExpressionMatch match = (directory ? kScratch : kPart).match(name);
        if (!match.hasMatch()) continue;
        const long long pid = match.captured(1).toLongLong();
        // A pid of 0 would make kill ask about this program's process group, not about one
        // process.
        if (pid <= 0 || pid == QCoreApplication::applicationPid() || !process_gone(pid)) continue;
        std::error_code ignored;
        if (directory) {
            fs::remove_all(it->path(), ignored);
        } else {
            fs::remove(it->path(), ignored);
        }
    }
}

namespace {

void remove_leftovers_below(const fs::path& folder, int depth) {
    remove_dead_runs_leftovers(folder);
    if (depth <= 0) return;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        // Links to folders are not followed, which keeps the sweep below the export folder and out
        // of cycles.
        if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) {
            remove_leftovers_below(it->path(), depth - 1);
        }
    }
}

}  // namespace

void sweep_dead_runs_leftovers(const fs::path& export_folder) {
    static std::mutex mutex;
    static std::set<fs::path> swept;
    {
        std::lock_guard lock(mutex);
        // The lock covers only the entry in the set, not the sweep, so a second caller can return
        // while the first is still removing files.
        if (!swept.insert(export_folder).second) return;
    }
    // The export folder, its batches, and their topic, day, month and column folders.
    remove_leftovers_below(export_folder, 2);
}

// "report.pdf" becomes "report.pdf.4711-0.part" in the same folder. The process id keeps programs
// that run at the same time apart, the atomic counter the threads of one.
fs::path partial_file(const fs::path& file) {
    static std::atomic<unsigned> counter{0};
    fs::path temp = file;
    temp += utf8_to_path("." + std::to_string(QCoreApplication::applicationPid()) + "-" +
                         std::to_string(counter++) + ".part");
    return temp;
}

void create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        throw ExportError("无法创建文件夹 " + path_to_utf8(folder) + ": " + system_error_text(ec));
    }
}

bool image_in_documents(const Image& image) { return image.usable(); }

bool link_address_allowed(std::string_view address) {
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon + 1 >= address.size()) return false;
    std::string scheme(address.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return false;
    return std::none_of(address.begin(), address.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

namespace {

const char kHex[] = "0123456789ABCDEF";

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

void percent_encode(std::string& out, char c) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

// Path, query and fragment (or userinfo, with `in_userinfo`): what the address syntax allows
// there stays, a valid escape stays, anything else is percent-encoded; only the first "#"
// starts the fragment.
void append_encoded(std::string& out, std::string_view part, bool in_userinfo) {
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@";
    bool in_fragment = false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        const bool escape =
            c == '%' && i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2]);
        const bool structural =
            !in_userinfo && (c == '/' || c == '?' || (c == '#' && !in_fragment));
        // Set after `structural` is worked out, or the first "#" would be encoded as well.
        if (c == '#' && !in_userinfo) in_fragment = true;
        if (is_alnum(c) || kAllowed.find(c) != std::string_view::npos || escape || structural) {
            out += c;
        } else {
            percent_encode(out, c);
        }
    }
}

// A host as a URL holds it: letters, digits, "-", "." and "_" once an international name is in
// its ASCII form, or an IPv6 literal in brackets. Empty when it is no such host.
std::string ascii_host(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const bool ipv6 = std::all_of(host.begin() + 1, host.end() - 1,
                                      [](char c) { return is_hex(c) || c == ':' || c == '.'; });
        return ipv6 ? std::string(host) : std::string();
    }
    std::string ascii(host);
    if (std::any_of(host.begin(), host.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        // toAce gives an empty string for a name it cannot convert, which the check below turns
        // down.
        ascii = QUrl::toAce(QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size())))
                    .toStdString();
    }
    const bool valid = !ascii.empty() && std::all_of(ascii.begin(), ascii.end(), [](char c) {
        return is_alnum(c) || c == '-' || c == '.' || c == '_';
    });
    return valid ? ascii : std::string();
}

}  // namespace

std::string link_target(std::string_view address) {
    if (!link_address_allowed(address)) return {};
    const std::size_t colon = address.find(':');
    std::string scheme(address.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest = address.substr(colon + 1);
    // The scheme keeps the case it was written in; the lower-case copy serves for comparing.
    std::string out(address.substr(0, colon + 1));
    out.reserve(address.size() + 16);
    if (scheme == "http" || scheme == "https") {
        // A web address names its host after "//"; "http:/x" names none.
        if (rest.substr(0, 2) != "//") return {};
        const std::size_t end = std::min(rest.find_first_of("/?#", 2), rest.size());
        const std::string_view authority = rest.substr(2, end - 2);
        const std::size_t at = authority.rfind('@');
        std::string_view host_port =
            at == std::string_view::npos ? authority : authority.substr(at + 1);
        std::string_view port;
        const std::size_t port_colon = host_port.rfind(':');
        // A "]" after the last colon means that the colon belongs to an IPv6 literal. "[::1]:80"
        // splits into "[::1]" and "80".
        if (port_colon != std::string_view::npos &&
            host_port.find(']', port_colon) == std::string_view::npos) {
            port = host_port.substr(port_colon + 1);
            host_port = host_port.substr(0, port_colon);
            if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return {};
        }
        const std::string host = ascii_host(host_port);
        if (host.empty()) return {};
        out += "//";
        if (at != std::string_view::npos) {
            append_encoded(out, authority.substr(0, at), true);
            out += '@';
        }
        out += host;
        if (port_colon != std::string_view::npos) out += ":" + std::string(port);
        rest = rest.substr(end);
    }
    append_encoded(out, rest, false);
    return out;
}

std::vector<TextLink> links_in_piece(const ArticleEntity& article, std::size_t start,
                                     std::size_t size) {
    std::vector<TextLink> out;
    const std::size_t end = start + size;
    std::size_t previous_end = 0;
    // Links must come in order of their start, as one that begins before the end of the last
    // accepted link is dropped. `previous_end` moves on even if the link lies outside this piece
    // or its address is refused, so each piece of a text drops the same links. The size is
    // compared by subtraction because start + size could overflow.
    for (const TextLink& link : article.links) {
        if (link.size == 0 || link.start > article.text.size() ||
            link.size > article.text.size() - link.start || link.start < previous_end) {
            continue;  // out of the text, or overlapping the one before
        }
        previous_end = link.start + link.size;
        // A link at 10 of size 8 and a piece at 12 of size 4 give a link at 0 of size 4. A link
        // that crosses pieces appears in each of them.
        const std::size_t a = std::max(link.start, start);
        const std::size_t b = std::min(previous_end, end);
        if (a >= b) continue;
        std::string target = link_target(link.address);
        if (!target.empty()) out.push_back({a - start, b - a, std::move(target)});
    }
    return out;
}

// Gives at least one piece, and text that ends in a newline has an empty last one. The pieces
// point into `text`, so its characters must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

namespace {

bool is_space_code_point(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

// Decodes UTF-8 and stops at the first character that is no space; an empty piece is blank. The
// bytes E3 80 80 give 3, then 0xC0, then 0x3000, the ideographic space.
bool is_blank(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size()) {
        const auto b = static_cast<unsigned char>(piece[i]);
        char32_t c;
        std::size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            return false;  // not UTF-8: something visible will stand in for it
        }
        if (i + len > piece.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(piece[i + k]) & 0x3F);
        }
        if (!is_space_code_point(c)) return false;
        i += len;
    }
    return true;
}

// Fits a picture into 456 by 636, nearly keeping its proportions; one that fits already keeps its
// pixel size. 912 by 456 is limited by its width and becomes 456 by 228, 500 by 1000 by its height
// and becomes 318 by 636.
PictureSize pdf_picture_size(int pixel_width, int pixel_height, bool truncate_scaled_height) {
    const double w = pixel_width;
    const double h = pixel_height;
    PictureSize size{w, h};
    if (w > 456 || h > 636) {
        const double r = h / w;
        if (w / 456 > h / 636) {
            const double height = 456 * r;
            size = {456, truncate_scaled_height ? std::trunc(height) : height};
        } else {
            size = {std::trunc(636 / r), 636};
        }
    }
    // A very thin picture can shrink to less than 1, as the height of 4560 by 1 does, and a side
    // of 0 also ends up as 1.
    size.width = std::max(size.width, 1.0);
    size.height = std::max(size.height, 1.0);
    return size;
}
