/*
 * Runs the bar that picks, adds and deletes saved links, and the dialog that adds one. The
 * repository holds the links and `_links` is the bar's copy: adding and deleting write to the
 * repository first and then reread the list through `refresh_options`. The current choice is kept
 * as text in `_selected_planet_var`, and `selected_link` looks it up in the copy. The dialog is a
 * child of the bar and calls back into it after saving.
 */
#include "ui/frame/planet_links_frame.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QShowEvent>
#include <QVBoxLayout>

#include <stdexcept>

#include "core/config.h"
#include "core/log.h"
#include "store/repository.h"
#include "ui/accessibility.h"
#include "ui/input_grab.h"
#include "ui/messagebox/messagebox.h"
#include "ui/widget/button.h"

namespace {

constexpr int kDialogWidth = 400;
constexpr int kDialogHeight = 250;

std::shared_ptr<spdlog::logger> logger() { return get_logger("planet_links_frame"); }

QString text_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

const QString PlanetLinksFrame::hint = QStringLiteral("请先新增星球链接");

// ---- AddLinkWindow ----

QRect AddLinkWindow::geometry_for(const QRect& main_window) {
    // Truncated toward zero, as the halves may be fractional.
    const int left = static_cast<int>(main_window.x() + (main_window.width() - kDialogWidth) / 2.0);
    // A main window at (100, 50) sized 1001 by 700 gives 100 + 300.5 = 400.5, cut to 400, for the
    // left edge and 50 + 225 = 275 for the top. A main window smaller than the dialog makes the
    // offset negative, so the dialog sticks out evenly on both sides.
    const int top =
        static_cast<int>(main_window.y() + (main_window.height() - kDialogHeight) / 2.0);
    return {left, top, kDialogWidth, kDialogHeight};
}

AddLinkWindow::AddLinkWindow(PlanetLinksFrame* bar)
    : QWidget(bar, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), _bar(bar) {
    install_accessible_roles();
    // Closing the dialog, from the title bar or from code, also deletes it, so nothing may rely on
    // it after close().
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("AddLinkWindow"));
    setWindowTitle(QStringLiteral("新增星球链接"));
    setAccessibleName(QStringLiteral("新增星球链接"));
    // Centred on the top-level window that contains the bar, not on the bar itself.
    setGeometry(geometry_for(bar->window()->geometry()));
    setFixedSize(kDialogWidth, kDialogHeight);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto add_centred = [column](QWidget* widget, int above) {
        column->addSpacing(above);
        column->addWidget(widget, 0, Qt::AlignHCenter);
    };

    name_entry = new QLineEdit(this);
    name_entry->setObjectName(QStringLiteral("name_entry"));
    name_entry->setPlaceholderText(QStringLiteral("输入星球名称"));
    name_entry->setAccessibleName(QStringLiteral("星球名称"));
    name_entry->setFixedWidth(200);
    add_centred(name_entry, 40);

    link_entry = new QLineEdit(this);
    link_entry->setObjectName(QStringLiteral("link_entry"));
    link_entry->setPlaceholderText(QStringLiteral("输入星球链接"));
    link_entry->setAccessibleName(QStringLiteral("星球链接"));
    link_entry->setFixedWidth(200);
    add_centred(link_entry, 10 + 10);

    auto* add = make_button(this, QStringLiteral("add"), QStringLiteral("添加"));
    add_centred(add, 10 + 10);

    auto* cancel = make_button(this, QStringLiteral("cancel"), QStringLiteral("取消"));
    add_centred(cancel, 5 + 10);
    column->addStretch(1);

    connect(add, &QPushButton::clicked, this, &AddLinkWindow::_on_add);
    connect(cancel, &QPushButton::clicked, this, &QWidget::close);
    // Enter in either field does the same as the add button.
    connect(name_entry, &QLineEdit::returnPressed, this, &AddLinkWindow::_on_add);
    connect(link_entry, &QLineEdit::returnPressed, this, &AddLinkWindow::_on_add);
}

// Covers a dialog destroyed without a close event, such as together with its parent. After a
// normal close this is the second release, so `input_grab::release` has to accept a widget that
// has already let go.
AddLinkWindow::~AddLinkWindow() { input_grab::release(this); }

void AddLinkWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The grab and the focus come after the base class has handled the show event; `closeEvent`
    // gives the grab back.
    input_grab::take(this);
    name_entry->setFocus(Qt::OtherFocusReason);
}

void AddLinkWindow::closeEvent(QCloseEvent* event) {
    input_grab::release(this);
    QWidget::closeEvent(event);
}

// Has three stages that fail differently. Input that `PlanetLink::create` refuses and a save that
// fails both leave the dialog open with the text in place, so it can be corrected. Once the link
// is saved the dialog closes, even if the bar could not be refreshed.
void AddLinkWindow::_on_add() {
    const QString name = name_entry->text().trimmed();
    const QString address = link_entry->text().trimmed();
    PlanetLink link;
    try {
        link = PlanetLink::create(name.toStdString(), address.toStdString());
    } catch (const std::exception&) {
        log_exception(*logger(), "星球链接不合规则");
        const QString example = QString::fromStdString(config().web_base_url()) +
                                QStringLiteral("group/51122255812424");
        showinfo(this, QStringLiteral("提示"),
                 QStringLiteral("1. 名字必须长于1个字符\n2. 链接的正确格式类似 ") + example);
        return;
    }
    try {
        add_planet_link(link);
    } catch (const std::invalid_argument& e) {
        // The repository's own message: the name or the address is already saved.
        log_exception(*logger(), e.what());
        showerror(this, QStringLiteral("提示"), text_of(e));
        return;
    } catch (const std::exception& e) {
        log_exception(*logger(), "新增星球链接失败");
        showerror(this, QStringLiteral("提示"), QStringLiteral("系统错误: ") + text_of(e));
        return;
    }
    try {
        _bar->refresh_options();
        // `refresh_options` has just selected the first link, so the new one is selected
        // afterwards, by the name held in the link rather than the text of the field.
        _bar->select_option(QString::fromStdString(link.name));
    } catch (const std::exception& e) {
        // Saved, but the menu could not be read back: it shows the link after the next refresh.
        log_exception(*logger(), "刷新星球链接失败");
        showerror(this, QStringLiteral("错误"), QStringLiteral("操作失败: ") + text_of(e));
    }
    close();
}

// ---- PlanetLinksFrame ----

PlanetLinksFrame::PlanetLinksFrame(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("links_bar"));
    setFixedHeight(50);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    _option_menu = new QComboBox(this);
    _option_menu->setObjectName(QStringLiteral("option_menu"));
    _option_menu->setAccessibleName(QStringLiteral("星球"));
    _option_menu->setPlaceholderText(hint);
    _option_menu->setFixedWidth(155);
    row->addSpacing(20);
    row->addWidget(_option_menu);

    _add_btn = make_button(this, QStringLiteral("add_planet"), QStringLiteral("新增星球"));
    row->addSpacing(10 + 10);
    row->addWidget(_add_btn);

    _delete_btn = make_button(this, QStringLiteral("delete_planet"), QStringLiteral("删除星球"));
    row->addSpacing(10 + 10);
    row->addWidget(_delete_btn);
    row->addStretch(1);

    // activated fires only when the user picks an entry, even the current one again, so filling
    // the menu or selecting from code never reaches `_on_option_menu`.
    connect(_option_menu, &QComboBox::activated, this,
            [this](int index) { _on_option_menu(_option_menu->itemText(index)); });
    connect(_add_btn, &QPushButton::clicked, this, &PlanetLinksFrame::_open_addlink_window);
    connect(_delete_btn, &QPushButton::clicked, this, &PlanetLinksFrame::_on_delete);

    // A failure here fails the page's construction, as any failure while pages are built.
    refresh_options();
}

// Wraps the repository calls made from slots: a failure is logged and shown instead of passing
// into Qt's event loop. `refresh_options` is not wrapped itself, so each caller decides what its
// failure means.
template <class F>
void PlanetLinksFrame::_guarded(F&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        log_exception(*logger(), "星球链接操作失败");
        showerror(window(), QStringLiteral("错误"), QStringLiteral("操作失败: ") + text_of(e));
    }
}

void PlanetLinksFrame::refresh_options() {
    // Read before anything else changes: if this throws, the old links, menu and selection all
    // stay as they were.
    _links = list_planet_links();
    _fill_menu();
    select_option(_links.empty() ? hint : QString::fromStdString(_links.front().name));
}

void PlanetLinksFrame::_fill_menu() {
    // Clearing and refilling can move the current index. Blocking the signals hides these passing
    // states from listeners until `select_option` sets the final index.
    const QSignalBlocker quiet(_option_menu);
    _option_menu->clear();
    for (const PlanetLink& link : _links) _option_menu->addItem(QString::fromStdString(link.name));
}

void PlanetLinksFrame::select_option(const QString& name) {
    // The text is stored even when the menu has no such entry; `selected_link` then finds nothing.
    _selected_planet_var = name;
    const QSignalBlocker quiet(_option_menu);
    // -1 (no entry of that name, such as the hint) shows the placeholder.
    _option_menu->setCurrentIndex(_option_menu->findText(name, Qt::MatchExactly));
}

std::optional<PlanetLink> PlanetLinksFrame::selected_link() const {
    const std::string shown = _selected_planet_var.toStdString();
    for (const PlanetLink& link : _links) {
        if (link.name == shown) return link;
    }
    return std::nullopt;
}

void PlanetLinksFrame::_on_option_menu(const QString& choice) {
    // Set before the repository call, so the choice stands even if updating the time fails. The
    // list is not reread here, so the menu keeps its order until the next refresh.
    _selected_planet_var = choice;
    _guarded([&] { update_planet_link_time(choice.toStdString()); });
}

void PlanetLinksFrame::_on_delete() {
    // This is a copy, which matters because `refresh_options` replaces `_links` below. With only
    // the hint showing there is no link and the click does nothing.
    const auto link = selected_link();
    if (!link) return;
    _guarded([&] {
        // Both steps share one guard: if the deletion throws, the refresh is skipped and the link
        // stays in the menu.
        delete_planet_link(link->name);
        refresh_options();
    });
}

void PlanetLinksFrame::_open_addlink_window() {
    // While `_addlink_window` is set, another click opens no second dialog.
    if (_addlink_window) return;
    _addlink_window = new AddLinkWindow(this);
    _addlink_window->show();
}
