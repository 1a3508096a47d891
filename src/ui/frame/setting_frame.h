#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <memory>

#include "desktop/daily_timer.h"
#include "jobs/relocation.h"

class LoadingWindow;

// The settings page: one control per user setting, filled once when the page is built, the
// save button, the settings help and the workspace move.
class SettingFrame : public QFrame {
    Q_OBJECT
public:
    explicit SettingFrame(QWidget* parent);

    // The directory chooser (owner, title, start directory) → the chosen directory, "" for
    // none. The system's chooser unless a test puts its own here.
    std::function<QString(QWidget*, const QString&, const QString&)> choose_directory;
    // The steps the move's worker runs; the real ones unless a test puts its own here.
    std::function<RelocationSteps()> relocation_steps = default_relocation_steps;

    // The user's systemd as the daily update reaches it; the real one unless a test puts its
    // own here.
    std::function<UserSystemd()> user_systemd;

    // Whether a move's worker has not reported its end yet.
    bool moving() const { return _poll_timer.isActive(); }

private:
    void _on_save();
    void _choose_workspace();
    void _poll_task_queue();
    void _build_ui();
    void _show_workspace();
    void _open_setting_help();
    void _end_move();
    void _apply_archive(const std::string& uri);
    void _show_archive();
    // Installs or removes the daily update's timer as the saved settings say; the reason
    // when that failed, else "".
    std::string _apply_daily_update();
    void _show_daily_update();
    void _show_last_update();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPushButton* _workspace_button = nullptr;
    QLabel* _workspace_label = nullptr;
    QLineEdit* _font_size_entry = nullptr;
    QLineEdit* _login_wait_entry = nullptr;
    QCheckBox* _allow_duplicates_check = nullptr;
    QCheckBox* _skip_files_check = nullptr;
    QCheckBox* _skip_images_check = nullptr;
    QCheckBox* _skip_comment_images_check = nullptr;
    QLineEdit* _sift_types_entry = nullptr;
    QCheckBox* _automatic_download_check = nullptr;
    QLineEdit* _interval_entry = nullptr;
    QCheckBox* _refresh_latest_check = nullptr;
    QLineEdit* _threshold_entry = nullptr;
    QCheckBox* _stop_caught_up_check = nullptr;
    QLineEdit* _caught_up_rounds_entry = nullptr;
    QCheckBox* _export_markdown_check = nullptr;
    QCheckBox* _export_docx_check = nullptr;
    QCheckBox* _export_pdf_check = nullptr;
    QCheckBox* _export_epub_check = nullptr;
    QCheckBox* _markdown_links_check = nullptr;
    QCheckBox* _daily_update_check = nullptr;
    QLineEdit* _daily_time_entry = nullptr;
    QLabel* _daily_status_label = nullptr;
    QCheckBox* _notifications_check = nullptr;
    QLabel* _last_update_label = nullptr;
    QLabel* _archive_label = nullptr;
    QLineEdit* _archive_entry = nullptr;
    QPushButton* _archive_button = nullptr;
    QPushButton* _bundled_button = nullptr;
    QPushButton* _save_button = nullptr;
    QPushButton* _help_button = nullptr;

    // Shared with the worker, which may outlive the page.
    std::shared_ptr<TaskQueue> _task_queue;
    QPointer<LoadingWindow> _loading;
    QTimer _poll_timer;
};
