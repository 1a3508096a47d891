#pragma once

#include <QChartView>
#include <QComboBox>
#include <QFrame>
#include <QHorizontalStackedBarSeries>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedBarSeries>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/models.h"
#include "core/safe_queue.h"
#include "jobs/stats_worker.h"
#include "ui/widget/export_window.h"

// The statistics page: for a saved group (or every group) the topics per month, the most
// active members and the archive's figures, with what is missing on disk. Counting runs on a
// worker thread that reports through a queue drained every 100 ms; the page stays usable.
class StatsFrame : public QFrame {
    Q_OBJECT
public:
    explicit StatsFrame(QWidget* parent);

    // One message of the re-fetch worker: progress, then its end.
    struct RepairReport {
        double fraction = 0;
        std::string text;
        bool finished = false;
        bool failed = false;
        std::string error;
        RepairSummary summary;
    };

    // One answer of the statistics worker.
    struct StatsReply {
        int request = 0;
        bool partial = false;  // the topics are counted, the files not yet
        bool failed = false;
        std::string error;
        GroupStats stats;
    };

    // The group the menu names: 0 for every group.
    std::int64_t selected_group() const;
    bool busy() const { return _pending > 0; }
    bool repair_running() const { return _repair_running; }
    ExportProgressWindow* repair_window() const { return _repair_window; }
    // The numbers shown now (after the last finished request).
    const GroupStats& shown_stats() const { return _stats; }
    // The text of one figure ("topics", "talks", "questions", "unanswered", ...).
    QString figure(const std::string& key) const;

    // Counts again for the selected group.
    void refresh_stats();

    // A PNG of the chart at twice its on-screen size. Throws std::runtime_error when the file
    // cannot be written.
    static void save_chart_png(QChartView* view, const QString& path);
    // The chart's context menu ("保存图片").
    QMenu* chart_menu(QChartView* view);

    // The save-file chooser (owner, title, suggested path) → the chosen path, "" for none. The
    // system's chooser unless a test puts its own here.
    std::function<QString(QWidget*, const QString&, const QString&)> choose_save_file;

    // Runs on the worker between the topics' numbers and the file check; for tests.
    std::function<void()> before_file_check;

signals:
    // The topics' numbers and charts of a request are shown; its files are still being checked.
    void charts_shown();
    // A request finished: its numbers are shown, or its failure was reported.
    void stats_shown();
    // The re-fetch ended and its summary was shown.
    void repair_done();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _init_ui();
    void _refresh_planet_options();
    void _on_option_menu(int index);
    static void _count(int request, std::int64_t group_id, std::function<void()> pause,
                       std::shared_ptr<SafeQueue<StatsReply>> queue);
    void _poll_stats_queue();
    void _show_stats(const GroupStats& stats);
    void _fill_month_chart(const GroupStats& stats);
    void _fill_member_chart(const GroupStats& stats);
    void _fill_figures(const GroupStats& stats);
    void _apply_theme();
    void _set_busy(bool busy);
    void _save_chart(QChartView* view);
    void _on_repair();
    static void _repair(GroupStats stats, std::shared_ptr<SafeQueue<RepairReport>> queue);
    void _poll_repair_queue();

    std::vector<PlanetLink> _links;
    std::shared_ptr<SafeQueue<StatsReply>> _stats_queue;
    QTimer _poll_timer;
    int _request = 0;  // the newest request; older answers are dropped
    int _pending = 0;  // requests started whose answer has not been taken
    bool _counted_once = false;
    GroupStats _stats;
    std::map<std::string, QLabel*> _figures;
    bool _has_stats = false;
    std::shared_ptr<SafeQueue<RepairReport>> _repair_queue;
    QTimer _repair_timer;
    bool _repair_running = false;
    QPointer<ExportProgressWindow> _repair_window;

public:
    // The controls, by the names tests and screen readers know them.
    QComboBox* _planet_menu = nullptr;
    QPushButton* _refresh_btn = nullptr;
    QPushButton* _repair_btn = nullptr;
    QLabel* _busy_label = nullptr;
    QProgressBar* _busy_bar = nullptr;
    QScrollArea* _body = nullptr;
    QLabel* _gap_label = nullptr;
    QScrollArea* _month_scroll = nullptr;
    QChartView* _month_chart = nullptr;
    QChartView* _member_chart = nullptr;
    QStackedBarSeries* _month_series = nullptr;
    QHorizontalStackedBarSeries* _member_series = nullptr;
};
