#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/models.h"
#include "core/safe_queue.h"
#include "core/schemas.h"
#include "jobs/search_jobs.h"
#include "ui/widget/export_window.h"
#include "ui/widget/loading_window.h"

// The search page: pick a group, the topic type and owner-only, type a keyword, and page
// through the matches ten at a time as topic cards; or write every match into a batch folder.
// Counts, page fetches and the batch export run on worker threads that report through queues
// polled every 100 ms: a database that does not answer never holds the window.
// Lets a page-fetch worker wake its page's poll. It lives on the UI thread; the page clears
// `wake` when it goes, and the object is deleted there once nobody holds it.
class PollWaker : public QObject {
public:
    std::function<void()> wake;
};

class SearchFrame : public QFrame {
    Q_OBJECT
public:
    explicit SearchFrame(QWidget* parent);
    ~SearchFrame() override;

    // What a request asks, read from the controls.
    using QueryParams = SearchQuery;

    // One count's answer, and what it was asked for.
    struct CountResult {
        bool for_export = false;  // the batch export's count, else a search's
        QueryParams params;
        std::int64_t count = 0;
        bool failed = false;
        std::string error;             // the failure's text when failed
        std::int64_t skip_before = 0;  // a search's offset before the request
    };

    // One page fetch's answer.
    struct PageResult {
        TopicType type = TopicType::TALK;
        std::vector<Talk> talks;
        std::vector<Qa> qas;
        bool name_groups = false;  // the cards say which group each topic is from
        std::string keyword;       // what the cards mark in their texts
        bool failed = false;
        std::string error;             // the failure's text when failed
        std::int64_t skip_before = 0;  // the offset before the request, restored on failure
        std::chrono::steady_clock::time_point fetched_at;   // when the database answered
        std::chrono::steady_clock::time_point prepared_at;  // thumbnails decoded too
    };

    // Milliseconds of the last page shown: from the database's answer to the cards laid out,
    // and its parts (thumbnails on the worker, waiting for the UI thread, building the cards).
    struct PageTiming {
        double total = 0;
        double thumbnails = 0;
        double waiting = 0;
        double building = 0;
    };

    // Every group's newest topics: the group list reloaded, "全部星球", talks of everyone, no
    // keyword, and the search run (newest first).
    void show_newest();

    QueryParams _get_query_params() const;
    std::int64_t skip() const { return _skip; }
    const std::vector<QFrame*>& cards() const { return _cards; }
    bool export_running() const { return _export_running->load(); }
    ExportProgressWindow* progress_window() const { return _progress_window; }
    PageTiming last_page_timing() const { return _last_page_timing; }

protected:
    void showEvent(QShowEvent* event) override;

signals:
    // A page's cards are laid out (or the page ended without cards).
    void page_shown();

private:
    void _init_ui();
    void _refresh_planet_options();
    void _on_option_menu(int index);
    void _start_count(const QueryParams& params, bool for_export, std::int64_t skip_before);
    void _watch_count_result();
    // Goes on with the oldest finished count, if there is one.
    bool _take_count_result();
    void _on_count(const CountResult& result);
    void _on_export_count(const CountResult& result);
    void _on_search();
    void _on_search_next();
    void _on_search_last();
    void _on_search_first();
    void _start_page_fetch(std::int64_t skip_before);
    static void _search(QueryParams params, std::int64_t skip, std::int64_t limit,
                        std::int64_t skip_before, std::shared_ptr<SafeQueue<PageResult>> queue,
                        std::shared_ptr<PollWaker> waker);
    void _watch_search_result();
    // Shows the oldest fetched page, if there is one and a request waits for it.
    bool _show_search_result();
    void _clear_cards();
    void _reset_pagination();
    void _on_export();
    void _watch_progress_queue();
    void _open_loading_window();
    void _close_loading_window();
    // Logs the failure and shows "操作失败: {reason}".
    void _report_failure(const std::string& what, const std::exception& e);
    void _show_failure(const std::string& reason);

    std::vector<PlanetLink> _links;
    QString _selected_planet_var;
    bool _all_planets = false;  // the menu's first entry, "全部星球", is chosen
    std::string _selected_radio = "talk";
    bool _only_owner_var = false;
    std::int64_t _skip = 0;
    std::int64_t _limit = 10;
    bool _reach_first_page = false;
    std::vector<QFrame*> _cards;
    std::shared_ptr<SafeQueue<CountResult>> _count_queue;
    int _pending_counts = 0;
    std::shared_ptr<SafeQueue<PageResult>> _data_queue;
    std::shared_ptr<SearchExportProgress> _progress_queue;
    std::shared_ptr<std::atomic<bool>> _export_running;
    QPointer<LoadingWindow> _loading_window;
    QPointer<ExportProgressWindow> _progress_window;
    std::shared_ptr<PollWaker> _waker;
    int _pending_fetches = 0;  // page fetches whose result has not been shown
    PageTiming _last_page_timing;

public:
    // The controls, by the names tests and screen readers know them.
    QComboBox* _planet_menu = nullptr;
    QPushButton* _refresh_btn = nullptr;
    QRadioButton* _qa_radio = nullptr;
    QRadioButton* _talk_radio = nullptr;
    QCheckBox* _only_owner_check = nullptr;
    QLineEdit* _keyword_entry = nullptr;
    QPushButton* _search_btn = nullptr;
    QLabel* _count_label = nullptr;
    QPushButton* _last_btn = nullptr;
    QPushButton* _next_btn = nullptr;
    QPushButton* _first_btn = nullptr;
    QPushButton* _export_btn = nullptr;
    QScrollArea* _card_list = nullptr;

private:
    QWidget* _card_body = nullptr;
    QVBoxLayout* _card_layout = nullptr;
};
