#include "core/utils.h"

#include <QDate>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"

#if defined(__linux__)
#include <pthread.h>
#endif

#if defined(_WIN32)
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#endif

namespace fs = std::filesystem;

QTimeZone UTC() { return QTimeZone::utc(); }

QTimeZone CST() {
    static const QByteArray id = QByteArrayLiteral("Asia/Shanghai");
    return QTimeZone(id);
}

namespace {

// The clock value of dt, whatever its zone; a zone-less value keeps it even in a local gap.
bool has_clock(const QDateTime& dt) { return dt.date().isValid() && dt.time().isValid(); }

// A date-time with a new clock value and the zone of `like` (UTC for a zone-less `like`).
QDateTime with_clock(const QDateTime& like, QDate date, QTime time) {
    switch (like.timeSpec()) {
        case Qt::TimeZone:
            return QDateTime(date, time, like.timeZone());
        case Qt::OffsetFromUTC:
            return QDateTime(date, time, Qt::OffsetFromUTC, like.offsetFromUtc());
        case Qt::UTC:
        case Qt::LocalTime:
            break;
    }
    return QDateTime(date, time, Qt::UTC);
}

std::string format_as_cst(const QDateTime& dt, const QString& format) {
    if (!has_clock(dt)) return {};
    // The clock value is taken as UTC: the zone dt carries is replaced, not converted from.
    const QDateTime utc(dt.date(), dt.time(), Qt::UTC);
    return utc.toTimeZone(CST()).toString(format).toStdString();
}

}  // namespace

QDateTime with_zone(const QDateTime& dt) {
    if (!has_clock(dt)) return {};
    if (dt.timeSpec() != Qt::LocalTime) return dt;
    return QDateTime(dt.date(), dt.time(), Qt::UTC);
}

QDateTime start_of_next_month(const QDateTime& dt) {
    if (!has_clock(dt)) return {};
    const QDate d = dt.date();
    return with_clock(dt, QDate(d.year(), d.month(), 1).addMonths(1), QTime(0, 0));
}

QDateTime end_of_month(const QDateTime& dt) {
    if (!has_clock(dt)) return {};
    const QDate d = dt.date();
    return with_clock(dt, QDate(d.year(), d.month(), d.daysInMonth()),
                      QTime(23, 59, 59, dt.time().msec()));
}

std::string current_datetime_str_2() {
    return QDateTime::currentDateTime()
        .toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"))
        .toStdString();
}

std::string format_datetime(const QDateTime& dt) {
    return format_as_cst(dt, QStringLiteral("yyyy-MM-dd HH:mm"));
}

std::string format_datetime_2(const QDateTime& dt) {
    return format_as_cst(dt, QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
}

std::string format_datetime_3(const QDateTime& dt) {
    return format_as_cst(dt, QStringLiteral("yyyy-MM-dd"));
}

std::string format_datetime_4(const QDateTime& dt) {
    return format_as_cst(dt, QStringLiteral("yyyy-MM"));
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// How many continuation bytes a lead byte takes and the range its first one must lie in
// (the others lie in 80..BF); none for a byte that cannot start a sequence.
struct Utf8Lead {
    std::size_t need;
    unsigned char lo, hi;
};
std::optional<Utf8Lead> utf8_lead(unsigned char b) {
    if (b < 0x80) return Utf8Lead{0, 0x80, 0xBF};
    if (b >= 0xC2 && b <= 0xDF) return Utf8Lead{1, 0x80, 0xBF};
    if (b == 0xE0) return Utf8Lead{2, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return Utf8Lead{2, 0x80, 0xBF};
    if (b == 0xED) return Utf8Lead{2, 0x80, 0x9F};
    if (b == 0xF0) return Utf8Lead{3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return Utf8Lead{3, 0x80, 0xBF};
    if (b == 0xF4) return Utf8Lead{3, 0x80, 0x8F};
    return std::nullopt;
}

// Copies well-formed UTF-8 and puts one U+FFFD for each maximal ill-formed subsequence,
// the replacement practice of the Unicode standard.
std::string repair_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const std::optional<Utf8Lead> lead = utf8_lead(b);
        if (!lead) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        const int need = static_cast<int>(lead->need);
        const unsigned char lo = lead->lo, hi = lead->hi;
        size_t j = i + 1;
        int got = 0;
        for (; got < need && j < n; ++got, ++j) {
            const auto c = static_cast<unsigned char>(bytes[j]);
            const bool ok = got == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
        }
        if (got == need) {
            out.append(bytes.substr(i, j - i));
        } else {
            out.append(kReplacement);
        }
        i = j;
    }
    return out;
}

const std::array<QRegularExpression, 4>& topic_patterns() {
    // One set per thread: the export workers flatten text on their own threads.
    thread_local const std::array<QRegularExpression, 4> patterns{
        QRegularExpression(
            QStringLiteral(R"re(<e type="[^"]+" title="([^"]+)"(?: style="([^"]+)")? />)re")),
        QRegularExpression(QStringLiteral(
            R"re(<e type="web" href="(?<href>[^"]+)" title="(?<title>[^"]+)"(?: style="([^"]+)")? />)re")),
        QRegularExpression(QStringLiteral(
            R"re(<e type="mention" uid="[^"]+" title="([^"]+)"(?: style="([^"]+)")? />)re")),
        QRegularExpression(QStringLiteral(
            R"re(<e type="hashtag" hid="[^"]+" title="([^"]+)"(?: style="([^"]+)")? />)re")),
    };
    return patterns;
}

// A link's place in UTF-16 units while the text is being flattened.
struct LinkSpan {
    qsizetype start;
    qsizetype end;
    std::string address;
};

QString percent_decoded(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return QString::fromStdString(
        percent_decode(std::string_view(bytes.constData(), size_t(bytes.size()))));
}

// Every match replaced by its decoded title. With `spans`, the links found so far move with
// the text around them (one that a match cuts into is dropped, its text stays), and each web
// element's title becomes a link.
QString replace_with_titles(const QString& text, const QRegularExpression& pattern,
                            std::vector<LinkSpan>* spans = nullptr) {
    auto it = pattern.globalMatch(text);
    if (!it.hasNext()) return text;
    const bool web = pattern.namedCaptureGroups().contains(QStringLiteral("href"));
    struct Replaced {
        qsizetype start, end, shift_after;  // shift_after: total change up to this match's end
    };
    std::vector<Replaced> replaced;
    std::vector<LinkSpan> found;
    QString out;
    qsizetype last = 0;
    qsizetype shift = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype start = m.capturedStart(0);
        const qsizetype end = m.capturedEnd(0);
        out += QStringView(text).mid(last, start - last);
        const QString title = percent_decoded(web ? m.captured(u"title") : m.captured(1));
        if (web && spans) {
            found.push_back({out.size(), out.size() + title.size(),
                             percent_decoded(m.captured(u"href")).toStdString()});
        }
        out += title;
        shift += title.size() - (end - start);
        replaced.push_back({start, end, shift});
        last = end;
    }
    out += QStringView(text).mid(last);
    if (!spans) return out;

    // The change in length of everything that ends at or before `at`.
    auto shift_at = [&replaced](qsizetype at) {
        auto past = std::upper_bound(replaced.begin(), replaced.end(), at,
                                     [](qsizetype p, const Replaced& r) { return p < r.end; });
        return past == replaced.begin() ? qsizetype(0) : std::prev(past)->shift_after;
    };
    auto cuts = [&replaced](qsizetype start, qsizetype end) {
        auto first = std::upper_bound(replaced.begin(), replaced.end(), start,
                                      [](qsizetype p, const Replaced& r) { return p < r.end; });
        for (; first != replaced.end() && first->start < end; ++first) {
            if (first->start < start || first->end > end) return true;
        }
        return false;
    };
    std::vector<LinkSpan> moved;
    for (LinkSpan& s : *spans) {
        if (cuts(s.start, s.end)) continue;
        s.end += shift_at(s.end);
        s.start += shift_at(s.start);
        moved.push_back(std::move(s));
    }
    moved.insert(moved.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
    *spans = std::move(moved);
    return out;
}

bool is_picture_extension(const fs::path& path) {
    static const QStringList kPictures = {
        QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"),
        QStringLiteral("gif"),  QStringLiteral("webp"), QStringLiteral("bmp"),
        QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("avif"),
        QStringLiteral("tif"),  QStringLiteral("tiff"), QStringLiteral("ico")};
    const QString ext = path_to_qstring(path.extension()).mid(1).toLower();
    return kPictures.contains(ext);
}

#if !defined(_WIN32)
const QString& desktop_opener() {
#if defined(__APPLE__)
    static const QString program = QStringLiteral("open");
#else
    static const QString program = QStringLiteral("xdg-open");
#endif
    return program;
}
#endif

}  // namespace

std::string percent_decode(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return repair_utf8(text);
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return repair_utf8(bytes);
}

QString format_topic_text(const QString& text) {
    QString result = text;
    for (const QRegularExpression& pattern : topic_patterns()) {
        result = replace_with_titles(result, pattern);
    }
    return result;
}

std::string format_topic_text(std::string_view text) {
    const QString in = QString::fromUtf8(text.data(), qsizetype(text.size()));
    return format_topic_text(in).toStdString();
}

std::string format_topic_text(std::string_view text, std::vector<TextLink>& links) {
    links.clear();
    QString result = QString::fromUtf8(text.data(), qsizetype(text.size()));
    std::vector<LinkSpan> spans;
    for (const QRegularExpression& pattern : topic_patterns()) {
        result = replace_with_titles(result, pattern, &spans);
    }
    // UTF-16 places to UTF-8 ones, converting the text piece by piece between them.
    std::string out;
    out.reserve(static_cast<std::size_t>(result.size()) * 3 / 2);
    qsizetype done = 0;
    auto append_up_to = [&](qsizetype at) {
        out += QStringView(result).mid(done, at - done).toUtf8().toStdString();
        done = at;
    };
    for (LinkSpan& span : spans) {
        if (span.start < done || span.end <= span.start) continue;
        append_up_to(span.start);
        const std::size_t start = out.size();
        append_up_to(span.end);
        links.push_back({start, out.size() - start, std::move(span.address)});
    }
    append_up_to(result.size());
    return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
    const std::optional<Utf8Lead> lead = utf8_lead(static_cast<unsigned char>(s[at]));
    if (!lead) return 0;
    const std::size_t need = lead->need;
    const unsigned char lo = lead->lo, hi = lead->hi;
    if (at + need >= s.size()) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        const auto c = static_cast<unsigned char>(s[at + k]);
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return need + 1;
}

bool reserved_device_name(std::string_view name) {
    // The part before the first dot, without trailing blanks, is what Windows compares.
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
           base[3] >= '1' && base[3] <= '9';
}

std::string name_hash(std::string_view name) {
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    static const char hex[] = "0123456789abcdef";
    auto folded = static_cast<std::uint32_t>(h ^ (h >> 32));
    std::string out(8, '0');
    for (std::size_t i = 8; i > 0; --i, folded >>= 4) out[i - 1] = hex[folded & 0xF];
    return out;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
    static constexpr std::string_view kForbidden = "/\\:*?\"<>|";
    std::string out;
    out.reserve(name.size() + 10);
    bool changed = false;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = utf8_sequence(name, i);
        const auto b = static_cast<unsigned char>(name[i]);
        if (n == 0 || b < 0x20 || b == 0x7F ||
            (n == 1 && kForbidden.find(name[i]) != std::string_view::npos)) {
            out += '_';
            changed = true;
            i += n == 0 ? 1 : n;
            continue;
        }
        out.append(name.substr(i, n));
        i += n;
    }
    if (out.empty()) {
        out = "_";
        changed = true;
    }
    for (std::size_t i = 0; i < out.size() && (out[i] == '.' || out[i] == ' '); ++i) {
        out[i] = '_';
        changed = true;
    }
    for (std::size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i) {
        out[i - 1] = '_';
        changed = true;
    }
    if (reserved_device_name(out)) {
        out.insert(0, 1, '_');
        changed = true;
    }
    const std::size_t suffix = 9;  // "~" and eight hex digits
    if (out.size() > kMaxSafeNameBytes) {
        std::size_t keep = 0;
        for (std::size_t i = 0; i < out.size();) {
            const std::size_t n = utf8_sequence(out, i);
            if (i + n > kMaxSafeNameBytes - suffix) break;
            i += n;
            keep = i;
        }
        out.resize(keep);
        changed = true;
    }
    if (changed) out += "~" + name_hash(name);
    return out;
}

fs::path open_builtin_font(const std::string& name) {
    return config().resource_dir() / "font" / name;
}

fs::path builtin_image_path(const std::string& name) {
    return config().resource_dir() / "img" / name;
}

fs::path not_found_image_path() { return builtin_image_path("not-found-image.jpg"); }

void explore_image(const fs::path& image_path) {
    auto logger = get_logger("utils");
    try {
        std::error_code ec;
        if (!fs::exists(image_path, ec)) {
            logger->error("Image file not found: {}", image_path.string());
            return;
        }
        // The extension comes from the service; the desktop would run a program or script
        // handed to it, so only picture types are passed on.
        if (!is_picture_extension(image_path)) {
            throw std::runtime_error("not a picture type: " + image_path.filename().string());
        }
        const fs::path target = fs::absolute(image_path);
#if defined(_WIN32)
        const auto rc = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (rc <= 32) {
            throw std::runtime_error("ShellExecute failed with code " + std::to_string(rc));
        }
#else
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(desktop_opener(), {path_to_qstring(target)});
        if (!process.waitForStarted(-1)) {
            throw std::runtime_error(process.errorString().toStdString());
        }
        process.waitForFinished(-1);
        if (process.exitStatus() != QProcess::NormalExit) {
            throw std::runtime_error(desktop_opener().toStdString() + " crashed");
        }
        if (process.exitCode() != 0) {
            throw std::runtime_error(desktop_opener().toStdString() + " exited with code " +
                                     std::to_string(process.exitCode()));
        }
#endif
    } catch (const std::exception& e) {
        logger->error("Failed to open image: {}", e.what());
    }
}

void reveal_dir(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        throw std::runtime_error("Directory not found: " + path.string());
    }
    // Absolute, so that no name is taken for an option of the launcher.
    const fs::path target = fs::absolute(path);
#if defined(_WIN32)
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) {
        throw std::runtime_error("ShellExecute failed with code " + std::to_string(rc));
    }
#else
    // Not waited for: some file managers keep the launcher running as long as the window.
    if (!QProcess::startDetached(desktop_opener(), {path_to_qstring(target)})) {
        throw std::runtime_error("Failed to start " + desktop_opener().toStdString() + " for " +
                                 path.string());
    }
#endif
}

void open_in_browser(const std::string& url) {
    // Only web and file addresses: the launcher would run anything else it is handed.
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() ||
        (scheme != QStringLiteral("http") && scheme != QStringLiteral("https") &&
         scheme != QStringLiteral("file")))
        throw std::invalid_argument("not a web or file address: " + url);
    const QString text = address.toString(QUrl::FullyEncoded);
#if defined(_WIN32)
    const std::wstring wide = text.toStdWString();
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) {
        throw std::runtime_error("ShellExecute failed with code " + std::to_string(rc));
    }
#else
    // Not waited for: a browser may keep the launcher running as long as its window.
    if (!QProcess::startDetached(desktop_opener(), {text})) {
        throw std::runtime_error("Failed to start " + desktop_opener().toStdString() + " for " +
                                 url);
    }
#endif
}

void name_this_thread([[maybe_unused]] const char* name) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name);
#endif
}
