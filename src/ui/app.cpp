#include "ui/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

#include <memory>

#include "core/config.h"
#include "core/paths.h"
#include "core/utils.h"
#include "ui/accessibility.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/export_frame.h"
#include "ui/frame/help_frame.h"
#include "ui/frame/search_frame.h"
#include "ui/frame/setting_frame.h"
#include "ui/frame/stats_frame.h"
#include "ui/theme.h"

namespace {

QRect screen_geometry() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect(0, 0, 800, 600);
}

QRect centred(int width, int height) {
    const QRect screen = screen_geometry();
    return {(screen.width() - width) / 2, (screen.height() - height) / 2, width, height};
}

void process_pending() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

// Every page: no rounding, "gray95" behind it.
void style_page(QWidget* page) {
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, gray(95));
    page->setPalette(palette);
}

}  // namespace

BaseApp::BaseApp(QWidget* parent) : QWidget(parent, Qt::Window) { install_accessible_roles(); }

void BaseApp::center_window(int width, int height) { setGeometry(centred(width, height)); }

HiddenApp::HiddenApp() {
    setObjectName(QStringLiteral("HiddenApp"));
    center_window(800, 600);
    hide();
}

SplashScreen::SplashScreen(QWidget* parent, const QString& text)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("SplashScreen"));
    setGeometry(centred(400, 150));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _label = new QLabel(text, this);
    _label->setObjectName(QStringLiteral("label"));
    _label->setAlignment(Qt::AlignCenter);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("progress"));
    _bar->setAccessibleName(text);
    _bar->setRange(0, 1000);
    _bar->setValue(0);
    _bar->setTextVisible(false);
    _bar->setFixedSize(300, 20);
    // Label and bar each with 10 px above and 20 px below.
    layout->addStretch(1);
    layout->addSpacing(10);
    layout->addWidget(_label);
    layout->addSpacing(20 + 10);
    layout->addWidget(_bar, 0, Qt::AlignHCenter);
    layout->addSpacing(20);
    layout->addStretch(1);
}

void SplashScreen::update_progress(double fraction) {
    _bar->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000));
}

void SplashScreen::set_text(const QString& text) {
    _label->setText(text);
    _bar->setAccessibleName(text);
}

App::App(SplashScreen* given) {
    hide();
    std::unique_ptr<SplashScreen> own;
    if (!given) {
        own = std::make_unique<SplashScreen>(this, QStringLiteral("正在启动..."));
        own->show();
        process_pending();
    }
    SplashScreen& splash = given ? *given : *own;
    _build_ui(splash);
    splash.close();
    process_pending();
    show();
    select_frame_by_name("download");
}

void App::_build_ui(SplashScreen& splash) {
    auto progress = [&splash](double fraction) {
        splash.update_progress(fraction);
        process_pending();
    };

    center_window(800, 600);
    setWindowTitle(QString::fromStdString(config().app_name));
    setMinimumSize(800, 600);
    setMaximumSize(800, std::max(600, screen_geometry().height()));

    // The default icon of this and every later window.
    const char* icon = config().platform() == Platform::MacOS ? "logo.icns" : "logo.jpg";
    QApplication::setWindowIcon(QIcon(path_to_qstring(builtin_image_path(icon))));

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(1, 1);

    _build_sidebar();
    progress(0.1);

    auto make = [this](auto* page) {
        style_page(page);
        page->hide();
        return page;
    };
    download_frame = make(new DownloadFrame(this));
    progress(0.2);
    search_frame = make(new SearchFrame(this));
    progress(0.3);
    setting_frame = make(new SettingFrame(this));
    progress(0.4);
    help_frame = make(new HelpFrame(this));
    progress(0.6);
    export_frame = make(new ExportFrame(this));
    progress(0.7);
    stats_frame = make(new StatsFrame(this));
    progress(0.8);

    const std::map<std::string, QWidget*> pages{
        {"download", download_frame}, {"search", search_frame}, {"export", export_frame},
        {"setting", setting_frame},   {"help", help_frame},     {"stats", stats_frame}};
    for (Entry& e : _entries) e.page = pages.at(e.name);
    progress(1.0);
}

void App::_build_sidebar() {
    _sidebar = new QWidget(this);
    _sidebar->setObjectName(QStringLiteral("sidebar"));
    _sidebar->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(_sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _heading = new QLabel(QString::fromStdString(config().app_name), _sidebar);
    _heading->setObjectName(QStringLiteral("heading"));
    QFont font = _heading->font();
    font.setPixelSize(15);
    font.setBold(true);
    _heading->setFont(font);
    _heading->setAlignment(Qt::AlignCenter);
    // QLabel's own margin: a frame's contents margins are reset whenever the style polishes it.
    _heading->setMargin(20);
    column->addWidget(_heading);

    const std::vector<std::pair<QString, std::string>> buttons{
        {QStringLiteral("下载"), "download"}, {QStringLiteral("搜索"), "search"},
        {QStringLiteral("导出"), "export"},   {QStringLiteral("统计"), "stats"},
        {QStringLiteral("设置"), "setting"},  {QStringLiteral("帮助"), "help"}};
    for (const auto& [text, name] : buttons) {
        auto* button = new QPushButton(text, _sidebar);
        button->setObjectName(QString::fromStdString("nav_" + name));
        button->setAccessibleName(text);
        button->setFixedHeight(40);
        button->setMinimumWidth(140);  // the toolkit's default button width
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this,
                [this, name = name] { select_frame_by_name(name); });
        column->addWidget(button);
        _entries.push_back({name, button, nullptr});
    }
    column->addStretch(1);
    static_cast<QGridLayout*>(layout())->addWidget(_sidebar, 0, 0);
    _paint_sidebar();
}

void App::_paint_sidebar() {
    QPalette palette = _sidebar->palette();
    palette.setColor(QPalette::Window, gray(80));
    _sidebar->setPalette(palette);
    // A palette, not a style sheet: a style sheet would drop the heading's 20 px margins.
    QPalette heading = _heading->palette();
    heading.setColor(QPalette::WindowText, pick(gray(30), gray(90)));
    _heading->setPalette(heading);
    const QString text = css(pick(gray(10), gray(90)));
    const QString hover = css(pick(gray(70), gray(30)));
    for (Entry& e : _entries) {
        const bool selected = e.name == _selected;
        const QString background =
            selected ? css(pick(gray(75), gray(25))) : QStringLiteral("transparent");
        e.button->setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 0; "
                                               "padding: 10px; color: %1; background: %2; "
                                               "text-align: center; }"
                                               "QPushButton:hover { background: %3; }")
                                    .arg(text, background, selected ? background : hover));
    }
}

void App::select_frame_by_name(const std::string& name) {
    auto* grid = static_cast<QGridLayout*>(layout());
    for (Entry& e : _entries) {
        if (!e.page) continue;
        if (e.name == name) {
            grid->addWidget(e.page, 0, 1);
            e.page->show();
        } else {
            grid->removeWidget(e.page);
            e.page->hide();
        }
    }
    _selected = name;
    _paint_sidebar();
}

void App::on_quit() {
    if (_quitting) return;
    _quitting = true;
    // Gone from the screen at once, with the windows it opened; a capture still has its
    // round's topics to save and its browser to close, which the page does in the background.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
            if (p == this) {
                w->hide();
                break;
            }
        }
    }
    hide();
    if (download_frame && download_frame->capture_running()) {
        QPointer<App> self(this);
        download_frame->quit_capture([self] {
            if (self) self->deleteLater();
        });
        return;
    }
    deleteLater();
}

void App::closeEvent(QCloseEvent* event) {
    event->ignore();
    on_quit();
}

void App::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange && _sidebar) _paint_sidebar();
    BaseApp::changeEvent(event);
}
