#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/models.h"
#include "core/safe_queue.h"
#include "jobs/export_jobs.h"
#include "ui/widget/export_window.h"

// The export page: a group's topics of a range of months into a new batch folder, one document
// set per topic or merged by column, month or day, on a worker thread behind a progress window.
class ExportFrame : public QFrame {
    Q_OBJECT
public:
    explicit ExportFrame(QWidget* parent);
    ~ExportFrame() override;

    // Loads the saved groups into the drop-down, off the UI thread; the drop-down, "刷新星球列表"
    // and "导出" wait until the list is in.
    void _refresh_planet_options();
    void _select_planet(const QString& name);
    // The columns of the selected group (every group's none when no saved link matches).
    std::vector<std::string> _list_current_columns() const;
    static bool _validate_date_format(const QString& text);
    void _on_export();
    void _watch_progress_queue();

    // The drop-down's current text: a group's name or "请先新增星球链接".
    QString selected_planet() const { return _selected; }
    bool loading_links() const { return _links_loading; }
    bool export_running() const { return _export_running->load(); }
    ExportProgressWindow* progress_window() const { return _progress_window; }
    const ExportJob& last_job() const { return _job; }

    // Where the workers read topics; the archive unless a test replaces it.
    void set_topic_source(std::shared_ptr<TopicSource> source) { _source = std::move(source); }

private:
    struct LinksResult {
        std::vector<PlanetLink> links;
        std::string error;   // empty on success
        bool asked = false;  // the user pressed "刷新星球列表"
    };

    void _build_ui();
    void _load_links(bool asked);
    void _poll_links();
    void _apply_links(std::vector<PlanetLink> links);
    void _set_busy(bool busy);
    // The group id of the selected name: 0 when no saved link has that name, nothing when the
    // matching link holds no usable id.
    std::optional<std::int64_t> _resolve_group_id() const;
    void _error(const QString& message);
    void _start_worker();

    std::vector<PlanetLink> _links;
    QString _selected;
    QDateTime _start_date;
    QDateTime _end_date;
    bool _only_owner = false;
    std::int64_t _group_id = 0;
    std::int64_t _topic_count = 0;
    std::shared_ptr<std::atomic<bool>> _export_running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ProgressQueue> _progress_queue = std::make_shared<ProgressQueue>();
    QPointer<ExportProgressWindow> _progress_window;
    QTimer _progress_timer;
    ExportJob _job;
    std::shared_ptr<TopicSource> _source = archive_source();

    bool _links_loading = false;
    bool _checking = false;
    std::shared_ptr<SafeQueue<LinksResult>> _links_queue =
        std::make_shared<SafeQueue<LinksResult>>();
    QTimer _links_timer;

    QComboBox* _planet_menu = nullptr;
    QPushButton* _refresh_button = nullptr;
    QLineEdit* _start_entry = nullptr;
    QLineEdit* _end_entry = nullptr;
    QButtonGroup* _merge_group = nullptr;
    QButtonGroup* _type_group = nullptr;
    QCheckBox* _owner_check = nullptr;
    QPushButton* _export_button = nullptr;
};
