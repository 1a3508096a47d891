#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include <filesystem>

// The window of a batch export: a bar, a line of text, "关闭" and "打开导出位置". It refuses to
// close while locked and deletes itself when closed; hold it in a QPointer.
class ExportProgressWindow : public QWidget {
    Q_OBJECT
public:
    ExportProgressWindow(QWidget* parent, std::filesystem::path export_dir);
    ~ExportProgressWindow() override;

    void lock() { _close_locked = true; }
    void unlock() { _close_locked = false; }
    bool locked() const { return _close_locked; }
    // 0 is empty, 1 full; beyond 1 stays full.
    void set_progress(double fraction);
    void set_label(const QString& text);

    static QRect geometry_for(const QRect& main_window);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _on_close();
    void _open_export_dir();

    std::filesystem::path _export_dir;
    bool _close_locked = false;
    bool _closing = false;
    QLabel* _label;
    QProgressBar* _bar;
};
