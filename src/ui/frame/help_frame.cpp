/*
 * Builds the help page and carries out its two actions: opening the manual in a browser and
 * uploading the end of the log. An upload reads and posts on a worker thread, which puts a
 * SendResult into a shared queue. A 100 ms timer on the UI thread takes the results out and shows
 * a message box for each. `_pending` counts uploads started but not yet reported, so the timer
 * runs only while one is outstanding.
 */
#include "ui/frame/help_frame.h"

#include <QHBoxLayout>
#include <QPixmap>
#include <QVBoxLayout>

#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/httpclient.h"
#include "core/config.h"
#include "core/log.h"
#include "core/schemas.h"
#include "core/utils.h"
#include "core/workers.h"
#include "media/utils_image.h"
#include "ui/messagebox/messagebox.h"
#include "ui/widget/button.h"

namespace fs = std::filesystem;

const char* const terms_content = R"(
软件使用协议

凡下载、安装、使用或访问本软件者，即表示已阅读并同意接受以下全部条款；如不同意，请勿使用本软件。

# 1. 许可授权

本软件仅供个人用于知识学习和备份学习资料，严禁将本软件用于任何形式的商业用途。

# 2. 使用限制

使用本软件时，您不得：
1) 侵犯他人的知识产权，或以任何违法方式使用本软件；
2) 对本软件进行逆向工程、破解或修改；
3) 将本软件用于任何非法或不正当的目的。

# 3. 免责声明

本软件按“现状”提供，开发者不保证其不存在缺陷或错误。因使用本软件而造成的任何直接或间接损失，开发者均不承担责任。

# 4. 知识产权

本软件及其内容的知识产权归开发者所有。未经授权，不得复制、修改或再分发本软件。

# 5. 法律责任

用户利用本软件违反法律或侵犯他人权益的，由用户自行承担全部责任，开发者不承担任何责任。

# 6. 更新与修改

开发者可随时更新本软件，并有权修改本协议条款；修改后的条款经用户接受后方才生效。

# 7. 争议解决

本协议适用中华人民共和国法律。因本协议产生的争议，由开发者所在地有管辖权的人民法院解决。
)";

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("help_frame"); }

constexpr std::size_t kLogLines = 1000;

// `widget` centred in its own row, with space around it.
void add_centred(QVBoxLayout* column, QWidget* widget, int horizontal, int vertical) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(horizontal, vertical, horizontal, vertical);
    row->addStretch(1);
    row->addWidget(widget);
    row->addStretch(1);
    column->addLayout(row);
}

const ButtonLook help_button{.fixed_width = 100, .hand_cursor = true};

}  // namespace

// Works in two passes: blocks are read backwards until they hold enough line breaks, then the
// joined text is searched from its end for the exact cut. For "a\nb\nc\n" and a count of 2, the
// final break is ignored, the breaks at offsets 3 and 1 are found, and the text from offset 2 on,
// "b\nc\n", is returned.
std::string read_last_lines(const fs::path& file, std::size_t count) {
    // Binary mode keeps offsets and byte counts equal to those on disk; with translated line
    // endings the length check after each read could fail.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // The error code matters: `_on_send_log` turns it into `Kind::missing`, while a file that
        // exists but cannot be opened ends as `Kind::failed`.
        if (!fs::exists(file, ec))
            throw fs::filesystem_error("日志文件不存在", file,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        throw std::runtime_error("无法打开日志文件: " + file.string());
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("无法读取日志文件: " + file.string());
    // Stands after the open and size checks, so a missing file throws even for a count of 0.
    if (count == 0) return {};

    // Blocks from the end until `count` line breaks stand before the last line's own one.
    constexpr std::streamoff kBlock = 64 * 1024;
    std::vector<std::string> blocks;
    std::streamoff start = size;
    std::size_t breaks = 0;
    while (start > 0 && breaks < count) {
        // The last block read may be shorter. A file of 150000 bytes that needs reading whole is
        // taken from offsets 84464, 18928 and 0, with lengths 65536, 65536 and 18928.
        const std::streamoff n = std::min(kBlock, start);
        start -= n;
        std::string block(static_cast<std::size_t>(n), '\0');
        in.seekg(start);
        in.read(block.data(), n);
        // A short read, for instance because the file shrank meanwhile, throws rather than leaving
        // zero bytes in the text.
        if (in.gcount() != n) throw std::runtime_error("读取日志文件失败: " + file.string());
        // `start` is already the block's own offset, so `start + i` is the position in the file
        // and can be compared with its last byte. The whole block is scanned, so `breaks` may pass
        // `count`; the second pass finds the exact place.
        for (std::size_t i = 0; i < block.size(); ++i)
            if (block[i] == '\n' && start + static_cast<std::streamoff>(i) != size - 1) ++breaks;
        blocks.push_back(std::move(block));
    }
    std::string tail;
    // Blocks were collected last first, so they are joined in reverse. A multi-byte character
    // split between two blocks becomes whole again here.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) tail += *it;

    std::size_t limit = tail.size();
    // Leaves out the final break, which ends the last line and does not separate two lines.
    if (limit > 0 && tail.back() == '\n') --limit;
    std::size_t found = 0;
    for (std::size_t i = limit; i > 0; --i) {
        if (tail[i - 1] == '\n' && ++found == count) return tail.substr(i);
    }
    // Fewer breaks than asked for means the first pass went back to offset 0, so this is the whole
    // file; an empty file gives an empty string.
    return tail;
}

HelpFrame::HelpFrame(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("help"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch(1);
    auto* container = new QWidget(this);
    container->setObjectName(QStringLiteral("container"));
    auto* column = new QVBoxLayout(container);
    column->setContentsMargins(0, 10, 0, 10);
    column->setSpacing(0);
    auto* centre = new QHBoxLayout;
    centre->addStretch(1);
    centre->addWidget(container);
    centre->addStretch(1);
    outer->addLayout(centre);
    outer->addStretch(1);

    const QString app_name = QString::fromStdString(config().app_name);
    _logo = new QLabel(container);
    _logo->setObjectName(QStringLiteral("logo"));
    _logo->setAccessibleName(app_name + QStringLiteral(" 标志"));
    _logo->setFixedSize(130, 130);
    try {
        const QImage image = open_builtin_image("logo-trans-no-font.png");
        // Scaled to exactly the label's 130 by 130 size, so an image that is not square is
        // stretched.
        _logo->setPixmap(QPixmap::fromImage(
            image.scaled(130, 130, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    } catch (const std::exception& e) {
        // The page is still usable without its picture.
        logger()->error("无法加载标志图片: {}", e.what());
    }
    add_centred(column, _logo, 0, 20);

    _terms_text = new QTextEdit(container);
    _terms_text->setObjectName(QStringLiteral("terms_text"));
    _terms_text->setAccessibleName(QStringLiteral("软件使用协议"));
    _terms_text->setPlainText(QString::fromUtf8(terms_content));
    _terms_text->setReadOnly(true);
    // Read-only, yet reachable and scrollable from the keyboard.
    _terms_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _terms_text->setFixedSize(400, 200);
    add_centred(column, _terms_text, 20, 10);

    _open_manual_btn = make_button(container, QStringLiteral("open_manual"),
                                   QStringLiteral("打开入门手册"), help_button);
    add_centred(column, _open_manual_btn, 0, 10);
    _send_log_btn =
        make_button(container, QStringLiteral("send_log"), QStringLiteral("发送日志"), help_button);
    add_centred(column, _send_log_btn, 0, 10);

    connect(_open_manual_btn, &QPushButton::clicked, this, &HelpFrame::_open_manual);
    connect(_send_log_btn, &QPushButton::clicked, this, &HelpFrame::_on_send_log);
    setTabOrder(_terms_text, _open_manual_btn);
    setTabOrder(_open_manual_btn, _send_log_btn);

    _poll_timer.setInterval(100);
    connect(&_poll_timer, &QTimer::timeout, this, &HelpFrame::_poll_send_results);
}

void HelpFrame::_open_manual() {
    // Exceptions are caught here because Qt does not support letting them pass from a slot into
    // its event loop.
    try {
        open_in_browser(config().quick_start_page());
    } catch (const std::exception& e) {
        log_exception(*logger(), std::string("操作失败: ") + e.what());
        showerror(window(), QStringLiteral("错误"),
                  QStringLiteral("操作失败: ") + QString::fromStdString(e.what()));
    }
}

void HelpFrame::_on_send_log() {
    const Config& c = config();
    // Read and sent on a worker: the window stays responsive however slow the service is.
    start_worker(
        [results = _results, file = c.log_file(), url = c.send_log_url(), product = c.app_name] {
            // Starts out as sent, and that stands unless something below throws.
            SendResult result{SendResult::Kind::sent, {}};
            try {
                // The whole tail is in hand before anything is sent.
                const LogRequest request{product, read_last_lines(file, kLogLines)};
                http_post(url, request.to_json());
            } catch (const fs::filesystem_error& e) {
                // The order of the handlers matters, as filesystem_error is itself a
                // std::exception. A missing file and an HTTP failure are reported without a log
                // entry here; the other failures are logged too.
                if (e.code() == std::errc::no_such_file_or_directory) {
                    result = {SendResult::Kind::missing, {}};
                } else {
                    log_exception(*logger(), std::string("发送日志失败: ") + e.what());
                    result = {SendResult::Kind::failed, e.what()};
                }
            } catch (const HttpRequestException& e) {
                result = {SendResult::Kind::failed, e.what()};
            } catch (const std::exception& e) {
                log_exception(*logger(), std::string("发送日志失败: ") + e.what());
                result = {SendResult::Kind::failed, e.what()};
            }
            results->put(std::move(result));
        });
    // Counting after the start is fine, since `_poll_send_results` runs on this same thread and
    // cannot run before this method returns. The button stays enabled, so several uploads may
    // overlap.
    ++_pending;
    _poll_timer.start();
}

void HelpFrame::_poll_send_results() {
    while (std::optional<SendResult> result = _results->get_nowait()) {
        // With two uploads out, the first result lowers the count to 1 and the timer goes on; the
        // second brings it to 0 and stops it. This comes before the message box, so the count is
        // already right if events are handled while the box is open.
        if (--_pending <= 0) _poll_timer.stop();
        QWidget* owner = window();
        switch (result->kind) {
            case SendResult::Kind::sent:
                showsuccess(owner, QStringLiteral("提示"), QStringLiteral("日志发送成功"));
                break;
            case SendResult::Kind::missing:
                showerror(owner, QStringLiteral("错误"), QStringLiteral("日志文件不存在"));
                break;
            case SendResult::Kind::failed:
                showerror(
                    owner, QStringLiteral("错误"),
                    QStringLiteral("发送日志失败: ") + QString::fromStdString(result->reason));
                break;
        }
    }
}
