/*
 * Builds a scrolling settings page, fills it from the configuration, and carries out what its
 * buttons ask. The save button moves the field values into the configuration one by one, writes
 * the settings file once they have all passed, and then brings the systemd user timer into line.
 * The external database has its own buttons and its own save. Changing the workspace is the one
 * long job: a worker moves the data and posts messages to a queue, which a 100 ms timer empties on
 * the UI thread until a success or an error ends the move. The small display methods read the
 * configuration again each time, so the labels follow what it holds and not what is half typed.
 */
#include "ui/frame/setting_frame.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <charconv>
#include <optional>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utils.h"
#include "core/workers.h"
#include "jobs/update_job.h"
#include "store/repository.h"
#include "ui/messagebox/messagebox.h"
#include "ui/theme.h"
#include "ui/widget/button.h"
#include "ui/widget/loading_window.h"

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("setting_frame"); }

// A decimal integer with an optional sign; blanks around it are allowed. Nothing else, and
// nothing outside the range of the setting.
std::optional<int> whole_number(const QString& text) {
    // The string has to outlive the parsing, because `first`, `last` and `end` all point into it.
    const std::string digits = text.trimmed().toStdString();
    const char* first = digits.data();
    const char* last = first + digits.size();
    // std::from_chars takes a minus sign but no plus, so a leading plus is skipped by hand. The
    // next character is then checked, or "+-5" would be read as -5. "+5" gives 5, and a lone "+"
    // gives nothing.
    if (first != last && *first == '+') {
        ++first;
        if (first == last || *first == '-') return std::nullopt;
    }
    int value = 0;
    // An empty text and a number too large for int both come back as an error. "12a" parses as 12
    // but stops before the end, so the comparison with `last` turns it down.
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// A row of the page: 20 px either side, its own space above and below.
QHBoxLayout* add_row(QVBoxLayout* column, QWidget* parent, const QString& name, int above,
                     int below) {
    // Controls are created with the page's content as their parent; adding them to this layout
    // moves them under the row widget, which then owns them.
    auto* row = new QWidget(parent);
    row->setObjectName(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(20, above, 20, below);
    layout->setSpacing(0);
    column->addWidget(row);
    return layout;
}

// Adds a row with a label, a 5 px gap and a line edit of fixed width, and returns the edit so the
// caller can fill it and keep it. The row and the label take their object names from `name`:
// "caught_up_rounds" also gives "caught_up_rounds_row" and "caught_up_rounds_label". `spacing` is
// used both above and below the row.
QLineEdit* add_entry_row(QVBoxLayout* column, QWidget* parent, const QString& name,
                         const QString& label_text, const QString& placeholder, int width,
                         int spacing) {
    QHBoxLayout* row = add_row(column, parent, name + QStringLiteral("_row"), spacing, spacing);
    auto* label = new QLabel(label_text, parent);
    label->setObjectName(name + QStringLiteral("_label"));
    auto* entry = new QLineEdit(parent);
    entry->setObjectName(name);
    entry->setPlaceholderText(placeholder);
    entry->setFixedWidth(width);
    QString accessible = label_text;
    // The colon belongs to the visible caption only, so the accessible name is the caption without
    // it.
    if (accessible.endsWith(QLatin1Char(':'))) accessible.chop(1);
    entry->setAccessibleName(accessible);
    // The buddy link ties the caption to its field for keyboard mnemonics and assistive tools.
    label->setBuddy(entry);
    row->addWidget(label);
    row->addSpacing(5);
    row->addWidget(entry);
    row->addStretch(1);
    return entry;
}

// Adds a row that holds a single check box, whose own text doubles as its accessible name. The
// trailing stretch keeps the box at its natural width on the left.
QCheckBox* add_check(QVBoxLayout* column, QWidget* parent, const QString& name, const QString& text,
                     bool checked) {
    QHBoxLayout* row = add_row(column, parent, name + QStringLiteral("_row"), 5, 5);
    auto* check = new QCheckBox(text, parent);
    check->setObjectName(name);
    check->setAccessibleName(text);
    check->setChecked(checked);
    row->addWidget(check);
    row->addStretch(1);
    return check;
}

const ButtonLook setting_button{.hand_cursor = true};

}  // namespace

// The directory dialog and the systemd access are held as replaceable functions. `user_systemd`
// has to be set before _build_ui, which already calls it through _show_daily_update when the daily
// update is on. The timer is only prepared here: _choose_workspace starts it and _end_move stops
// it.
SettingFrame::SettingFrame(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("setting"));
    choose_directory = [](QWidget* owner, const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(owner, title, start);
    };
    // The object is made anew at each call, so it uses the home directory the configuration gives
    // at that moment.
    user_systemd = [] { return UserSystemd(user_unit_dir(config().home_dir())); };
    _poll_timer.setInterval(100);
    connect(&_poll_timer, &QTimer::timeout, this, &SettingFrame::_poll_task_queue);
    _build_ui();
}

// Creates the rows from top to bottom and gives each control its saved value. The display methods
// called on the way write into labels, so each call has to come after its label is created. The
// tab order is set last, when all the controls exist.
void SettingFrame::_build_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content widget follows the width of the view, which lets the row stretches and the
    // wrapped labels work; a scroll bar appears when the rows need more room.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outer->addWidget(scroll);

    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("content"));
    // The page's own "gray95" shows through.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // One copy of the settings fills the whole page, so the fields agree with each other even if
    // the configuration changes meanwhile.
    const Setting s = config().setting();

    // 1: the workspace.
    QHBoxLayout* workspace_row = add_row(column, content, QStringLiteral("workspace_row"), 20, 10);
    _workspace_button = make_button(content, QStringLiteral("workspace_button"),
                                    QStringLiteral("选择数据目录"), setting_button);
    _workspace_button->setMinimumWidth(80);
    _workspace_label = new QLabel(content);
    _workspace_label->setObjectName(QStringLiteral("workspace_label"));
    _workspace_label->setMinimumWidth(200);
    _workspace_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // White behind dark text in either appearance, so the path stays readable.
    _workspace_label->setStyleSheet(
        QStringLiteral("QLabel { background: white; color: black; border-radius: 6px; "
                       "padding: 5px 10px; }"));
    workspace_row->addWidget(_workspace_button);
    workspace_row->addSpacing(10);
    workspace_row->addWidget(_workspace_label);
    workspace_row->addStretch(1);
    connect(_workspace_button, &QPushButton::clicked, this, &SettingFrame::_choose_workspace);
    _show_workspace();

    // 2: the divider.
    QHBoxLayout* divider_row = add_row(column, content, QStringLiteral("divider_row"), 10, 10);
    // Replaces the 20 px side margins that add_row sets, so the line runs across the full width.
    divider_row->setContentsMargins(0, 10, 0, 10);
    auto* divider = new QFrame(content);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFixedHeight(2);
    divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(gray(90))));
    divider_row->addWidget(divider);

    const QString integer_hint = QStringLiteral("输入整数");
    // 3, 4
    _font_size_entry = add_entry_row(column, content, QStringLiteral("text_font_size"),
                                     QStringLiteral("帖子显示字体大小:"), integer_hint, 100, 5);
    _font_size_entry->setText(QString::number(s.text_font_size));
    _login_wait_entry = add_entry_row(column, content, QStringLiteral("time_login_wait"),
                                      QStringLiteral("等待登录时间(秒):"), integer_hint, 100, 5);
    _login_wait_entry->setText(QString::number(s.time_login_wait));

    // 5 to 8
    _allow_duplicates_check =
        add_check(column, content, QStringLiteral("allow_download_duplicates"),
                  QStringLiteral("允许重复下载相同名称的文件"), s.allow_download_duplicates);
    _skip_files_check = add_check(column, content, QStringLiteral("skip_download_files"),
                                  QStringLiteral("跳过下载帖子的附件"), s.skip_download_files);
    _skip_images_check = add_check(column, content, QStringLiteral("skip_download_images"),
                                   QStringLiteral("跳过下载帖子的图片"), s.skip_download_images);
    _skip_comment_images_check =
        add_check(column, content, QStringLiteral("skip_download_images_in_comments"),
                  QStringLiteral("跳过下载帖子评论中的图片"), s.skip_download_images_in_comments);

    // 9
    _sift_types_entry = add_entry_row(column, content, QStringLiteral("sift_file_types"),
                                      QStringLiteral("只下载指定文件类型:"),
                                      QStringLiteral("输入文件扩展名,例如.pdf,.docx"), 200, 10);
    // The list is shown as one comma-separated text, and _on_save splits it at the commas again:
    // ".pdf" and ".docx" become ".pdf,.docx". The separator has to stay the same in both places.
    QStringList types;
    for (const std::string& type : s.sift_file_types) types << QString::fromStdString(type);
    _sift_types_entry->setText(types.join(QLatin1Char(',')));

    // 10, 11
    _automatic_download_check =
        add_check(column, content, QStringLiteral("allow_automatic_download"),
                  QStringLiteral("打开星球后自动下载"), s.allow_automatic_download);
    _interval_entry = add_entry_row(column, content, QStringLiteral("time_wait_scratch"),
                                    QStringLiteral("下载间隔时间(秒):"), integer_hint, 100, 10);
    _interval_entry->setText(QString::number(s.time_wait_scratch));

    // 12, 13
    _refresh_latest_check =
        add_check(column, content, QStringLiteral("enable_automatic_refresh_latest"),
                  QStringLiteral("启用自动抓新"), s.enable_automatic_refresh_latest);
    _threshold_entry =
        add_entry_row(column, content, QStringLiteral("threshold_automatic_refresh_latest"),
                      QStringLiteral("自动抓新前N条:"), integer_hint, 100, 5);
    _threshold_entry->setText(QString::number(s.threshold_automatic_refresh_latest));

    // A daily update stops descending once it meets only what the archive holds.
    _stop_caught_up_check = add_check(column, content, QStringLiteral("stop_when_caught_up"),
                                      QStringLiteral("追上存档后停止下载"), s.stop_when_caught_up);
    _caught_up_rounds_entry = add_entry_row(column, content, QStringLiteral("caught_up_rounds"),
                                            QStringLiteral("连续几轮无新内容视为追上:"),
                                            QStringLiteral("输入正整数"), 100, 5);
    _caught_up_rounds_entry->setText(QString::number(s.caught_up_rounds));

    // The documents an export writes, whichever page starts it.
    QHBoxLayout* formats_row = add_row(column, content, QStringLiteral("export_formats_row"), 5, 5);
    auto* formats_label = new QLabel(QStringLiteral("导出格式:"), content);
    formats_label->setObjectName(QStringLiteral("export_formats_label"));
    formats_row->addWidget(formats_label);
    // Adds one format box to the shared row. The gap goes in before the box, which also sets the
    // first box apart from the caption. The lambda captures by reference, so it may only be used
    // while this method runs.
    const auto format_check = [&](const QString& name, const QString& text, bool checked) {
        auto* check = new QCheckBox(text, content);
        check->setObjectName(name);
        // A screen reader would otherwise announce just "PDF" or "DOCX", with no hint that it is
        // an export format.
        check->setAccessibleName(QStringLiteral("导出格式 ") + text);
        check->setChecked(checked);
        formats_row->addSpacing(10);
        formats_row->addWidget(check);
        return check;
    };
    _export_markdown_check = format_check(QStringLiteral("export_markdown"),
                                          QStringLiteral("Markdown"), s.export_formats.markdown);
    _export_docx_check =
        format_check(QStringLiteral("export_docx"), QStringLiteral("DOCX"), s.export_formats.docx);
    _export_pdf_check =
        format_check(QStringLiteral("export_pdf"), QStringLiteral("PDF"), s.export_formats.pdf);
    _export_epub_check =
        format_check(QStringLiteral("export_epub"), QStringLiteral("EPUB"), s.export_formats.epub);
    formats_row->addStretch(1);
    // Only the Markdown changes: the other formats always carry their links.
    _markdown_links_check = add_check(column, content, QStringLiteral("markdown_link_addresses"),
                                      QStringLiteral("Markdown 导出时保留链接地址"),
                                      s.export_formats.markdown_link_addresses);
    _markdown_links_check->setToolTip(
        QStringLiteral("只影响 Markdown: 链接写成 [标题](地址); PDF、DOCX、EPUB 中的链接总可点击"));

    // The daily update: a systemd user timer where the user's systemd runs, else the window.
    QHBoxLayout* daily_row = add_row(column, content, QStringLiteral("daily_update_row"), 10, 5);
    _daily_update_check = new QCheckBox(QStringLiteral("每天自动更新"), content);
    _daily_update_check->setObjectName(QStringLiteral("daily_update"));
    _daily_update_check->setAccessibleName(QStringLiteral("每天自动更新"));
    _daily_update_check->setChecked(s.daily_update);
    _daily_time_entry = new QLineEdit(content);
    _daily_time_entry->setObjectName(QStringLiteral("daily_update_time"));
    _daily_time_entry->setAccessibleName(QStringLiteral("每天自动更新的时间"));
    _daily_time_entry->setPlaceholderText(QStringLiteral("HH:MM"));
    _daily_time_entry->setFixedWidth(60);
    _daily_time_entry->setText(QString::fromStdString(s.daily_update_time));
    daily_row->addWidget(_daily_update_check, 0, Qt::AlignTop);
    daily_row->addSpacing(10);
    daily_row->addWidget(_daily_time_entry, 0, Qt::AlignTop);
    daily_row->addStretch(1);
    QHBoxLayout* status_row = add_row(column, content, QStringLiteral("daily_status_row"), 0, 5);
    _daily_status_label = new QLabel(content);
    _daily_status_label->setObjectName(QStringLiteral("daily_update_status"));
    _daily_status_label->setWordWrap(true);
    // The stretch factor gives the label the whole row, so long status texts wrap at the page's
    // width.
    status_row->addWidget(_daily_status_label, 1);
    QHBoxLayout* last_row = add_row(column, content, QStringLiteral("last_update_row"), 0, 5);
    _last_update_label = new QLabel(content);
    _last_update_label->setObjectName(QStringLiteral("last_update"));
    _last_update_label->setWordWrap(true);
    _last_update_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    last_row->addWidget(_last_update_label, 1);
    _notifications_check = add_check(column, content, QStringLiteral("notifications"),
                                     QStringLiteral("更新后发送桌面通知"), s.notifications);
    // Both calls write into labels created just above. The daily status follows the saved
    // settings, so ticking the box changes nothing in it until the settings are saved.
    _show_daily_update();
    _show_last_update();

    // The archive in a deployment of the user's own: the host part is all that is shown; a new
    // connection string is typed in full and applied on its own.
    QHBoxLayout* archive_row = add_row(column, content, QStringLiteral("archive_row"), 10, 5);
    auto* archive_caption = new QLabel(QStringLiteral("外部数据库:"), content);
    archive_caption->setObjectName(QStringLiteral("archive_caption"));
    _archive_label = new QLabel(content);
    _archive_label->setObjectName(QStringLiteral("archive_hosts"));
    _archive_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    archive_row->addWidget(archive_caption);
    archive_row->addSpacing(5);
    archive_row->addWidget(_archive_label);
    archive_row->addStretch(1);
    QHBoxLayout* archive_edit = add_row(column, content, QStringLiteral("archive_edit_row"), 5, 5);
    _archive_entry = new QLineEdit(content);
    _archive_entry->setObjectName(QStringLiteral("archive_uri"));
    _archive_entry->setPlaceholderText(
        QStringLiteral("mongodb://用户名:密码@主机1,主机2/?replicaSet=rs0&authSource=admin"));
    _archive_entry->setAccessibleName(QStringLiteral("外部数据库连接地址"));
    // The text holds a password: shown only while it is typed.
    _archive_entry->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    _archive_entry->setMinimumWidth(300);
    _archive_button = make_button(content, QStringLiteral("archive_button"),
                                  QStringLiteral("使用外部数据库"), setting_button);
    _bundled_button = make_button(content, QStringLiteral("bundled_button"),
                                  QStringLiteral("使用内置数据库"), setting_button);
    // Tops in one line, as the other rows' controls.
    archive_edit->addWidget(_archive_entry, 1, Qt::AlignTop);
    archive_edit->addSpacing(10);
    archive_edit->addWidget(_archive_button, 0, Qt::AlignTop);
    archive_edit->addSpacing(10);
    archive_edit->addWidget(_bundled_button, 0, Qt::AlignTop);
    // An empty field is refused here because _apply_archive takes an empty string as the order to
    // go back to the bundled database. Without this check, a click with nothing typed would do
    // what the other button does.
    connect(_archive_button, &QPushButton::clicked, this, [this] {
        const std::string uri = _archive_entry->text().trimmed().toStdString();
        if (uri.empty()) {
            showerror(window(), QStringLiteral("错误"),
                      QStringLiteral("请输入外部数据库的连接地址"));
            return;
        }
        _apply_archive(uri);
    });
    // The empty string selects the bundled database, whatever is typed in the field.
    connect(_bundled_button, &QPushButton::clicked, this, [this] { _apply_archive({}); });
    _show_archive();

    // 14
    QHBoxLayout* buttons = add_row(column, content, QStringLiteral("buttons_row"), 10, 10);
    _save_button = make_button(content, QStringLiteral("save_button"), QStringLiteral("保存设置"),
                               setting_button);
    _save_button->setFixedWidth(120);
    _help_button = make_button(content, QStringLiteral("help_button"),
                               QStringLiteral("打开设置帮助"), setting_button);
    _help_button->setFixedWidth(120);
    buttons->addWidget(_save_button);
    buttons->addSpacing(10);
    buttons->addWidget(_help_button);
    buttons->addStretch(1);
    connect(_save_button, &QPushButton::clicked, this, &SettingFrame::_on_save);
    connect(_help_button, &QPushButton::clicked, this, &SettingFrame::_open_setting_help);

    // Takes up the spare height, so the rows stay together at the top when the window is taller
    // than the page.
    column->addStretch(1);
    // The scroll area takes ownership of the content, which already has its layout by now.
    scroll->setWidget(content);

    // Reading order, top to bottom.
    const std::vector<QWidget*> order{_workspace_button,
                                      _font_size_entry,
                                      _login_wait_entry,
                                      _allow_duplicates_check,
                                      _skip_files_check,
                                      _skip_images_check,
                                      _skip_comment_images_check,
                                      _sift_types_entry,
                                      _automatic_download_check,
                                      _interval_entry,
                                      _refresh_latest_check,
                                      _threshold_entry,
                                      _stop_caught_up_check,
                                      _caught_up_rounds_entry,
                                      _export_markdown_check,
                                      _export_docx_check,
                                      _export_pdf_check,
                                      _export_epub_check,
                                      _markdown_links_check,
                                      _daily_update_check,
                                      _daily_time_entry,
                                      _notifications_check,
                                      _archive_entry,
                                      _archive_button,
                                      _bundled_button,
                                      _save_button,
                                      _help_button};
    // setTabOrder links two widgets at a time, so the loop starts at 1 and chains each control to
    // the one before it. A new control needs a place in the list above to be reached in reading
    // order.
    for (size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

// Puts the label back to the configured workspace, which is also how a cancelled choice is undone.
// The text is input as well: _on_save turns it back into a path, so the label must hold the bare
// path and nothing else.
void SettingFrame::_show_workspace() {
    const QString text = path_to_qstring(config().workspace());
    _workspace_label->setText(text);
    _workspace_label->setAccessibleName(QStringLiteral("工作目录: ") + text);
}

// Passes the connection string through archive_hosts, so the label and its accessible name show
// that result and not the string itself.
void SettingFrame::_show_archive() {
    const std::string uri = config().setting().archive_uri;
    const QString text = uri.empty() ? QStringLiteral("未使用(数据保存在内置数据库中)")
                                     : QString::fromStdString(archive_hosts(uri));
    _archive_label->setText(text);
    _archive_label->setAccessibleName(QStringLiteral("外部数据库: ") + text);
}

// Switches the archive to `uri`, or to the bundled database when it is empty, and saves at once
// without reading the page's other fields. A string that archive_uri_problem objects to is
// reported before the configuration is touched. The user is told to restart in both cases.
void SettingFrame::_apply_archive(const std::string& uri) {
    QWidget* owner = window();
    if (!uri.empty()) {
        const std::string problem = archive_uri_problem(uri);
        if (!problem.empty()) {
            showerror(owner, QStringLiteral("错误"),
                      QStringLiteral("外部数据库设置失败: ") + QString::fromStdString(problem));
            return;
        }
    }
    Config& c = config();
    try {
        c.set_external_archive(uri);
        c.save_setting();
    } catch (const std::exception& e) {
        // The text names files, never the connection string.
        log_exception(*logger(), std::string("外部数据库设置失败: ") + e.what());
        showerror(owner, QStringLiteral("错误"),
                  QStringLiteral("外部数据库设置失败: ") + QString::fromStdString(e.what()));
        return;
    }
    // Cleared only after the save succeeded: the connection string does not stay in the field,
    // while after a failure the typed text is still there to be corrected.
    _archive_entry->clear();
    _show_archive();
    logger()->info(uri.empty() ? std::string("已改用内置数据库")
                               : "已设置外部数据库 " + archive_hosts(uri));
    showsuccess(owner, QStringLiteral("提示"),
                uri.empty() ? QStringLiteral("已改用内置数据库，请重启软件")
                            : QStringLiteral("外部数据库设置已保存，请重启软件"));
}

// Reads the fields in order, stops with a message at the first bad one, and reaches save_setting
// only when all the checks have passed. The timer comes after the file, because
// _apply_daily_update works from the configuration that was just updated.
void SettingFrame::_on_save() {
    QWidget* owner = window();
    Config& c = config();
    try {
        // Each field is assigned as soon as it is read; a bad one stops the rest.
        const fs::path workspace = qstring_to_path(_workspace_label->text());
        c.update_setting([&workspace](Setting& s) { s.workspace = workspace; });

        // The member pointer names the setting to write, so one lambda serves all the plain
        // integer fields. It returns false and assigns nothing when the text is no whole number,
        // or is below zero while `non_negative` is set: "0" then passes and "-1" does not.
        auto assign_number = [&c](QLineEdit* entry, int Setting::*field, bool non_negative) {
            const std::optional<int> value = whole_number(entry->text());
            if (!value || (non_negative && *value < 0)) return false;
            c.update_setting([&](Setting& s) { s.*field = *value; });
            return true;
        };
        auto assign_flag = [&c](QCheckBox* check, bool Setting::*field) {
            const bool value = check->isChecked();
            c.update_setting([&](Setting& s) { s.*field = value; });
        };
        // The lambda returns void, as _on_save does, which lets the checks below show the message
        // and leave in a single `return invalid();`.
        auto invalid = [owner] {
            showerror(owner, QStringLiteral("错误"),
                      QStringLiteral("请输入有效的整数作为间隔时间"));
        };

        if (!assign_number(_font_size_entry, &Setting::text_font_size, false)) return invalid();
        if (!assign_number(_login_wait_entry, &Setting::time_login_wait, false)) return invalid();
        assign_flag(_allow_duplicates_check, &Setting::allow_download_duplicates);
        assign_flag(_skip_files_check, &Setting::skip_download_files);
        assign_flag(_skip_images_check, &Setting::skip_download_images);
        assign_flag(_skip_comment_images_check, &Setting::skip_download_images_in_comments);

        // Pieces are kept as typed, lower-cased; only the whole text is trimmed.
        const QString sift = _sift_types_entry->text().trimmed();
        std::vector<std::string> types;
        // An empty field must give an empty list. Splitting an empty text would yield one empty
        // piece, which would be stored as a file type.
        if (!sift.isEmpty())
            for (const QString& piece : sift.split(QLatin1Char(',')))
                types.push_back(piece.toLower().toStdString());
        // The list is moved into the settings, so `types` must not be read after this.
        c.update_setting([&types](Setting& s) { s.sift_file_types = std::move(types); });

        assign_flag(_automatic_download_check, &Setting::allow_automatic_download);
        if (!assign_number(_interval_entry, &Setting::time_wait_scratch, true)) return invalid();
        assign_flag(_refresh_latest_check, &Setting::enable_automatic_refresh_latest);
        if (!assign_number(_threshold_entry, &Setting::threshold_automatic_refresh_latest, false))
            return invalid();
        assign_flag(_stop_caught_up_check, &Setting::stop_when_caught_up);
        // Handled apart from the other numbers because it must be at least 1 and has its own
        // message: "0" is a whole number but is turned down here.
        const std::optional<int> rounds = whole_number(_caught_up_rounds_entry->text());
        if (!rounds || *rounds < 1) {
            showerror(owner, QStringLiteral("错误"),
                      QStringLiteral("请输入大于0的整数作为追上存档的轮数"));
            return;
        }
        c.update_setting([&rounds](Setting& s) { s.caught_up_rounds = *rounds; });

        // The values go in by position: Markdown, DOCX, PDF, EPUB, then the link addresses. All
        // five are bool, so the compiler would not notice two of them swapped.
        const ExportFormats formats{_export_markdown_check->isChecked(),
                                    _export_docx_check->isChecked(), _export_pdf_check->isChecked(),
                                    _export_epub_check->isChecked(),
                                    _markdown_links_check->isChecked()};
        if (!formats.any()) {
            showerror(owner, QStringLiteral("错误"), QStringLiteral("请至少选择一种导出格式"));
            return;
        }
        c.update_setting([&formats](Setting& s) { s.export_formats = formats; });

        const bool daily = _daily_update_check->isChecked();
        // The time is checked even when the daily update is off, so an unreadable one stops the
        // save in either case.
        const QTime at = parse_time_of_day(_daily_time_entry->text().toStdString());
        if (!at.isValid()) {
            showerror(owner, QStringLiteral("错误"),
                      QStringLiteral("请输入有效的每天自动更新时间 (HH:MM)"));
            return;
        }
        const std::string time = time_of_day_text(at);
        // The field then shows the time in the form in which it is stored, which may differ from
        // what was typed.
        _daily_time_entry->setText(QString::fromStdString(time));
        const bool notify = _notifications_check->isChecked();
        c.update_setting([&](Setting& s) {
            s.daily_update = daily;
            s.daily_update_time = time;
            s.notifications = notify;
        });

        c.save_setting();
    } catch (const std::exception& e) {
        log_exception(*logger(), std::string("保存设置失败: ") + e.what());
        showerror(owner, QStringLiteral("错误"),
                  QStringLiteral("保存设置失败: ") + QString::fromStdString(e.what()));
        return;
    }
    // The settings are on disk by now, so a failure here gets a message of its own that says so.
    // An empty text means that nothing went wrong.
    if (const std::string problem = _apply_daily_update(); !problem.empty()) {
        showerror(owner, QStringLiteral("错误"),
                  QStringLiteral("设置已保存，但每天自动更新设置失败: ") +
                      QString::fromStdString(problem));
        return;
    }
    showsuccess(owner, QStringLiteral("提示"), QStringLiteral("所有设置已保存"));
}

// Makes the systemd timer match the saved settings and returns the failure's text, or an empty
// one. With the update on and systemd available, the timer is installed with the current time. In
// any other case a timer that is still installed is removed, and with none installed nothing is
// done.
std::string SettingFrame::_apply_daily_update() {
    const Setting s = config().setting();
    const UserSystemd systemd = user_systemd();
    std::string problem;
    try {
        if (s.daily_update && systemd.available()) {
            systemd.install(parse_time_of_day(s.daily_update_time),
                            config().app_dir() / "quillbrook");
        } else if (systemd.installed()) {
            // Off, or a timer that nothing would run any more: the window takes over.
            systemd.remove();
        }
    } catch (const std::exception& e) {
        log_exception(*logger(), std::string("每天自动更新设置失败: ") + e.what());
        problem = e.what();
    }
    // Runs after a failure too, so the status line tells what is really installed and not what was
    // asked for.
    _show_daily_update();
    return problem;
}

// Chooses between three texts: the update is off; a timer is installed and does it; or it is on
// without a timer, and the application updates while it is open. The choice rests on installed(),
// so a timer that could not be set up is not announced.
void SettingFrame::_show_daily_update() {
    const Setting s = config().setting();
    QString text;
    if (!s.daily_update) {
        text = QStringLiteral("每天自动更新未开启");
    } else if (user_systemd().installed()) {
        text = QStringLiteral(
                   "每天 %1 由 systemd 用户定时器自动更新，不必打开墨舟；"
                   "错过的更新在下次登录后进行")
                   .arg(QString::fromStdString(s.daily_update_time));
    } else {
        text = QStringLiteral("系统的 systemd 用户服务不可用：墨舟打开时，在每天 %1 自动更新")
                   .arg(QString::fromStdString(s.daily_update_time));
    }
    _daily_status_label->setText(text);
    _daily_status_label->setAccessibleName(text);
}

void SettingFrame::_show_last_update() {
    const std::optional<UpdateRun> last = read_update_record();
    QString text = QStringLiteral("上次自动更新: 还没有进行过");
    if (last) {
        // Both values go into one arg() call, which fills the two places in a single pass. With
        // chained calls, a percent sign and digit inside the first value could be taken for a
        // place to fill.
        text = QStringLiteral("上次自动更新: %1, %2")
                   .arg(QString::fromStdString(format_datetime(last->started)),
                        QString::fromStdString(update_run_summary(*last)));
    }
    _last_update_label->setText(text);
    _last_update_label->setAccessibleName(text);
}

void SettingFrame::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // An automatic update may have run since the page was last shown.
    _show_last_update();
}

// Exceptions are caught here because this runs as a slot, and Qt does not support exceptions that
// pass through its event loop.
void SettingFrame::_open_setting_help() {
    try {
        open_in_browser(config().setting_help_page());
    } catch (const std::exception& e) {
        log_exception(*logger(), std::string("操作失败: ") + e.what());
        showerror(window(), QStringLiteral("错误"),
                  QStringLiteral("操作失败: ") + QString::fromStdString(e.what()));
    }
}

// Asks for a directory, turns down the current one, has the user confirm that the bundled browser
// is closed, and then starts the move on a worker. It returns while the move is still running;
// _poll_task_queue takes over from there.
void SettingFrame::_choose_workspace() {
    if (moving()) return;
    QWidget* owner = window();
    const fs::path current = config().workspace();
    const QString chosen =
        choose_directory(owner, QStringLiteral("选择工作目录"), path_to_qstring(current));
    // The dialog returns an empty string when the user cancels it.
    if (chosen.isEmpty()) return;
    const fs::path directory = qstring_to_path(chosen);
    if (same_directory(directory, current)) {
        showerror(owner, QStringLiteral("错误"), QStringLiteral("工作目录未更改，不进行任何操作"));
        return;
    }
    // The new path is already on show while the question is open; a cancel puts the configured one
    // back.
    _workspace_label->setText(chosen);
    const Answer answer = askokcancel(
        owner, QStringLiteral("注意"),
        QStringLiteral("软件自带的浏览器是否处于关闭状态？若未关闭，可通过“下载”界面中的“退出下载”"
                       "关闭，否则可能会导致工作目录无法修改。"));
    if (answer == Answer::CANCEL) {
        _show_workspace();
        return;
    }

    _loading = new LoadingWindow(owner, QStringLiteral("正在处理，请稍候..."));
    // A second move or a save while this one runs would race the worker for the workspace.
    _workspace_button->setEnabled(false);
    _save_button->setEnabled(false);
    // Each move gets a fresh queue, so no message left from an earlier one can reach it. The page
    // and the worker share ownership, and the queue lives until both have let go.
    _task_queue = std::make_shared<TaskQueue>();
    // The lambda holds copies and no `this`, so the worker never touches the page or its widgets.
    // The steps are fetched here, on the UI thread, before the worker starts.
    start_worker([queue = _task_queue, directory, steps = relocation_steps()] {
        migrate_workspace(directory, *queue, steps);
    });
    _poll_timer.start();
}

// Brings the page back to rest after a move, whether it worked or failed. The label is read from
// the configuration again, so it shows the workspace in force and not merely the one that was
// chosen. Dropping the queue also tells _poll_task_queue that nothing is under way.
void SettingFrame::_end_move() {
    _poll_timer.stop();
    if (_loading) _loading->close();
    _loading = nullptr;
    _task_queue.reset();
    _workspace_button->setEnabled(true);
    _save_button->setEnabled(true);
    _show_workspace();
}

// Takes every message waiting at this tick, so several progress texts may pass at once and the
// last one stays visible. A success or an error ends the move and leaves the method.
void SettingFrame::_poll_task_queue() {
    if (!_task_queue) return;
    QWidget* owner = window();
    while (std::optional<TaskMessage> message = _task_queue->get_nowait()) {
        // The text is copied out of the message first, so it stays valid after _end_move has
        // dropped the queue.
        const QString text = QString::fromStdString(message->text);
        switch (message->kind) {
            case TaskKind::progress:
                if (_loading) _loading->update_text(text);
                break;
            case TaskKind::success: {
                // The move is ended before any message box opens: the timer is stopped and the
                // loading window is gone by then. From here each path has to return, because
                // `_task_queue` is now null and the loop condition would dereference it.
                _end_move();
                try {
                    config().save_setting();
                } catch (const std::exception& e) {
                    log_exception(*logger(), std::string("保存设置失败: ") + e.what());
                    // The data has moved but the settings file could not be written, so the
                    // message names the new place and asks for another save; the save button is
                    // enabled again by now.
                    showerror(owner, QStringLiteral("错误"),
                              QStringLiteral("工作目录已成功移动到: %1\n但保存设置失败: %2\n"
                                             "请再点击“保存设置”，否则下次启动仍会使用原来的"
                                             "工作目录。")
                                  .arg(path_to_qstring(config().workspace()),
                                       QString::fromStdString(e.what())));
                    // Leaves before forget_relocation, so the record of the move stays until the
                    // settings file names the new workspace.
                    return;
                }
                // The settings file names the new workspace: nothing is left to settle. A journal
                // that stays only makes the next start confirm the finished move.
                try {
                    forget_relocation();
                } catch (const std::exception& e) {
                    // Only logged, because the move is complete and saved, and the user still gets
                    // the success message.
                    logger()->warn("{}", e.what());
                }
                showsuccess(owner, QStringLiteral("提示"), QStringLiteral("操作成功，请重启软件"));
                return;
            }
            case TaskKind::error:
                // The loading window closes and the buttons come back before the worker's error
                // text is shown, so the user can try again afterwards.
                _end_move();
                showerror(owner, QStringLiteral("错误"), QStringLiteral("操作失败: ") + text);
                return;
        }
    }
}
