#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <map>
#include <string>
#include <vector>

class DownloadFrame;
class SearchFrame;
class ExportFrame;
class SettingFrame;
class HelpFrame;
class StatsFrame;

// A root window that can centre itself on the screen.
class BaseApp : public QWidget {
    Q_OBJECT
public:
    explicit BaseApp(QWidget* parent = nullptr);
    // Geometry `width` × `height` at ((screen − size) div 2) on both axes.
    void center_window(int width, int height);
};

// An invisible root window: the owner of the fatal database error box before the main window
// exists.
class HiddenApp : public BaseApp {
    Q_OBJECT
public:
    HiddenApp();
};

// Frameless window with a text and a progress bar, shown while the main window is built.
class SplashScreen : public QWidget {
    Q_OBJECT
public:
    SplashScreen(QWidget* parent, const QString& text);
    void update_progress(double fraction);
    void set_text(const QString& text);

private:
    QLabel* _label;
    QProgressBar* _bar;
};

// The main window: a sidebar of six buttons and the six pages behind it.
class App : public BaseApp {
    Q_OBJECT
public:
    // `splash`: the start-up's own splash window, already on screen, which the build goes on
    // filling; without one the window makes its own.
    explicit App(SplashScreen* splash = nullptr);

    // The close request: hides the window at once; a capture that runs is stopped in the
    // background (its round cut short, its browser closed), and the window is destroyed, which
    // ends the program's loop, once it has ended.
    void on_quit();
    // Shows the page `name` ("download", "search", "export", "stats", "setting", "help"); the
    // others are hidden with their state kept.
    void select_frame_by_name(const std::string& name);
    std::string selected_frame() const { return _selected; }

    DownloadFrame* download_frame = nullptr;
    SearchFrame* search_frame = nullptr;
    ExportFrame* export_frame = nullptr;
    SettingFrame* setting_frame = nullptr;
    HelpFrame* help_frame = nullptr;
    StatsFrame* stats_frame = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _build_ui(SplashScreen& splash);
    void _build_sidebar();
    void _place_page(QWidget* page);
    void _paint_sidebar();

    struct Entry {
        std::string name;
        QPushButton* button;
        QWidget* page;
    };
    std::vector<Entry> _entries;  // in sidebar order
    QWidget* _sidebar = nullptr;
    QLabel* _heading = nullptr;
    std::string _selected;
    bool _quitting = false;
};
