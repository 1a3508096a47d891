/*
 * Builds the search page: filters, keyword, paging, a list of result cards and a batch export. A
 * search counts the matches on one worker thread, then fetches a page on another, and the cards
 * are built on the UI thread. Workers do not touch the widgets: they put results in shared queues,
 * and a posted wake-up or a 100 ms timer, whichever comes first, takes them. The pending counters
 * tell the timers when nothing is left to wait for. The page offset changes before a request runs,
 * so each result carries the earlier offset, to be put back on failure. The export takes the
 * counted query, asks the user and then polls a progress queue until its worker has finished.
 */
#include "ui/frame/search_frame.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTimer>

#include <charconv>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/utils.h"
#include "core/workers.h"
#include "store/repository.h"
#include "ui/messagebox/messagebox.h"
#include "ui/theme.h"
#include "ui/widget/button.h"
#include "ui/widget/card.h"
#include "ui/widget/export_window.h"
#include "ui/widget/loading_window.h"
#include "ui/widget/thumbnails.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("search_frame"); }

const QString kNoLink = QStringLiteral("请先新增星球链接");
const QString kAllPlanets = QStringLiteral("全部星球");

QPushButton* bar_button(QWidget* parent, const QString& text, const QString& name) {
    return make_button(parent, name, text, {.min_width = 50, .fixed_height = 30});
}

// Hands back the bar and, through `layout`, its new row. The caller reuses one pointer, so widgets
// added after a call go into the latest bar.
QWidget* transparent_bar(QWidget* parent, const QString& name, QMargins margins,
                         QHBoxLayout*& layout) {
    auto* bar = new QWidget(parent);
    bar->setObjectName(name);
    layout = new QHBoxLayout(bar);
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    return bar;
}

// The group id of a link as a number; 0 (every group) when it has none.
std::int64_t to_group_id(const std::string& digits) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole text has to be a number: "123" gives 123, while "12a" stops early and gives 0. An
    // empty text, a negative number and one too large for 64 bits give 0 too.
    if (ec != std::errc() || end != digits.data() + digits.size() || id < 0) return 0;
    return id;
}

}  // namespace

// The queues, the export flag and the waker are shared with the workers, so a thread that outlives
// the page still has valid objects to write to. The widgets have to exist before the group list is
// loaded into the menu.
SearchFrame::SearchFrame(QWidget* parent)
    : QFrame(parent),
      _count_queue(std::make_shared<SafeQueue<CountResult>>()),
      _data_queue(std::make_shared<SafeQueue<PageResult>>()),
      _progress_queue(std::make_shared<SearchExportProgress>()),
      _export_running(std::make_shared<std::atomic<bool>>(false)),
      // Deleted on the UI thread whichever side lets go last.
      _waker(new PollWaker, [](PollWaker* w) { w->deleteLater(); }) {
    setObjectName(QStringLiteral("search"));
    // Takes at most one result for each wake-up, a count before a page. Each worker posts its own
    // wake-up, and the timers pick up what is left.
    _waker->wake = [this] {
        if (!_take_count_result()) _show_search_result();
    };
    _init_ui();
    try {
        _refresh_planet_options();
    } catch (const std::exception&) {
        // The page is built during start-up; the list can be loaded again with the button.
        log_exception(*logger(), "读取星球列表失败");
    }
    _reset_pagination();
    _keyword_entry->setFocus();
}

// A worker may still hold the waker and post to it after the page is gone. With `wake` empty that
// call does nothing instead of using a dangling `this`.
SearchFrame::~SearchFrame() { _waker->wake = nullptr; }

// Creates the widgets first and connects them at the end, so setting the initial states does not
// run the handlers.
void SearchFrame::_init_ui() {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    // The card list in row 1 takes all the spare height; the header keeps its own.
    grid->setRowStretch(1, 1);
    grid->setColumnStretch(0, 1);

    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("header"));
    auto* bars = new QVBoxLayout(header);
    bars->setContentsMargins(0, 0, 0, 0);
    bars->setSpacing(0);
    grid->addWidget(header, 0, 0);

    // Filter bar: group, refresh, topic type, owner-only.
    QHBoxLayout* row = nullptr;
    QWidget* filter = transparent_bar(header, QStringLiteral("filter_bar"), {10, 10, 10, 5}, row);
    filter->setFixedHeight(50 + 15);
    _planet_menu = new QComboBox(filter);
    _planet_menu->setObjectName(QStringLiteral("planet_menu"));
    _planet_menu->setAccessibleName(QStringLiteral("星球"));
    _planet_menu->setFixedWidth(200);
    row->addSpacing(10);
    row->addWidget(_planet_menu);
    row->addSpacing(10);
    _refresh_btn = bar_button(filter, QStringLiteral("刷新星球列表"), QStringLiteral("refresh"));
    row->addSpacing(10);
    row->addWidget(_refresh_btn);
    row->addSpacing(5);
    _qa_radio = new QRadioButton(QStringLiteral("问答"), filter);
    _qa_radio->setObjectName(QStringLiteral("radio_qa"));
    _qa_radio->setAccessibleName(QStringLiteral("问答"));
    _talk_radio = new QRadioButton(QStringLiteral("话题"), filter);
    _talk_radio->setObjectName(QStringLiteral("radio_talk"));
    _talk_radio->setAccessibleName(QStringLiteral("话题"));
    // The group keeps the two buttons exclusive, which the single toggled handler below relies on.
    auto* type_group = new QButtonGroup(this);
    type_group->addButton(_qa_radio);
    type_group->addButton(_talk_radio);
    _talk_radio->setChecked(true);
    row->addSpacing(10);
    row->addWidget(_qa_radio);
    row->addSpacing(10);
    row->addWidget(_talk_radio);
    row->addSpacing(10);
    _only_owner_check = new QCheckBox(QStringLiteral("仅看星主帖子"), filter);
    _only_owner_check->setObjectName(QStringLiteral("only_owner"));
    _only_owner_check->setAccessibleName(QStringLiteral("仅看星主帖子"));
    row->addWidget(_only_owner_check);
    row->addSpacing(5);
    row->addStretch(1);
    bars->addWidget(filter);

    // Keyword bar: entry, search, count.
    QWidget* keyword = transparent_bar(header, QStringLiteral("keyword_bar"), {10, 5, 10, 5}, row);
    _keyword_entry = new QLineEdit(keyword);
    _keyword_entry->setObjectName(QStringLiteral("keyword"));
    _keyword_entry->setAccessibleName(QStringLiteral("关键词"));
    _keyword_entry->setFixedSize(200, 30);
    _search_btn = bar_button(keyword, QStringLiteral("搜索"), QStringLiteral("search"));
    _count_label = new QLabel(keyword);
    _count_label->setObjectName(QStringLiteral("count"));
    _count_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (QWidget* w : std::initializer_list<QWidget*>{_keyword_entry, _search_btn, _count_label}) {
        row->addSpacing(10);
        row->addWidget(w);
        row->addSpacing(10);
    }
    row->addStretch(1);
    bars->addWidget(keyword);

    // Button bar: paging and the batch export.
    QWidget* buttons = transparent_bar(header, QStringLiteral("button_bar"), {10, 5, 10, 10}, row);
    _last_btn = bar_button(buttons, QStringLiteral("上一页"), QStringLiteral("last"));
    _next_btn = bar_button(buttons, QStringLiteral("下一页"), QStringLiteral("next"));
    _first_btn = bar_button(buttons, QStringLiteral("首页"), QStringLiteral("first"));
    _export_btn = bar_button(buttons, QStringLiteral("导出搜索结果"), QStringLiteral("export"));
    for (QPushButton* b : {_last_btn, _next_btn, _first_btn, _export_btn}) {
        row->addSpacing(10);
        row->addWidget(b);
        row->addSpacing(10);
    }
    row->addStretch(1);
    bars->addWidget(buttons);

    // The card list.
    _card_list = new QScrollArea(this);
    _card_list->setObjectName(QStringLiteral("cards"));
    _card_list->setAccessibleName(QStringLiteral("搜索结果"));
    _card_list->setWidgetResizable(true);
    _card_list->setFrameShape(QFrame::NoFrame);
    _card_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _card_body = new QWidget;
    _card_body->setObjectName(QStringLiteral("card_body"));
    // Without this a plain child widget does not paint the white window colour set in the palette.
    _card_body->setAutoFillBackground(true);
    QPalette white = _card_body->palette();
    white.setColor(QPalette::Window, Qt::white);
    _card_body->setPalette(white);
    _card_list->viewport()->setPalette(white);
    _card_layout = new QVBoxLayout(_card_body);
    // 20 left and right, 10 above and below each card.
    _card_layout->setContentsMargins(20, 10, 20, 10);
    _card_layout->setSpacing(20);
    // This stretch stays the last item and cards are inserted before it, so a short page sits at
    // the top instead of spreading over the height.
    _card_layout->addStretch(1);
    _card_list->setWidget(_card_body);
    grid->addWidget(_card_list, 1, 0);

    connect(_planet_menu, &QComboBox::currentIndexChanged, this, &SearchFrame::_on_option_menu);
    // The failure is caught here because an exception must not leave a slot and pass through Qt's
    // event loop.
    connect(_refresh_btn, &QPushButton::clicked, this, [this] {
        try {
            _refresh_planet_options();
        } catch (const std::exception& e) {
            _report_failure("读取星球列表失败", e);
        }
    });
    // One connection covers both types: checking the other button unchecks this one, which also
    // fires toggled, with `on` false.
    connect(_qa_radio, &QRadioButton::toggled, this, [this](bool on) {
        _selected_radio = std::string(to_string(on ? TopicType::QA : TopicType::TALK));
    });
    connect(_only_owner_check, &QCheckBox::toggled, this,
            [this](bool on) { _only_owner_var = on; });
    connect(_keyword_entry, &QLineEdit::returnPressed, this, &SearchFrame::_on_search);
    connect(_search_btn, &QPushButton::clicked, this, &SearchFrame::_on_search);
    connect(_last_btn, &QPushButton::clicked, this, &SearchFrame::_on_search_last);
    connect(_next_btn, &QPushButton::clicked, this, &SearchFrame::_on_search_next);
    connect(_first_btn, &QPushButton::clicked, this, &SearchFrame::_on_search_first);
    connect(_export_btn, &QPushButton::clicked, this, &SearchFrame::_on_export);
}

void SearchFrame::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // The keyword entry has the focus whenever the page comes up, unless the user is in it.
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !isAncestorOf(focus)) _keyword_entry->setFocus(Qt::OtherFocusReason);
}

// Resets the form to every group, talks, no keyword and no owner filter, then searches. If the
// groups cannot be loaded, it returns before the other fields are changed.
void SearchFrame::show_newest() {
    try {
        _refresh_planet_options();
    } catch (const std::exception& e) {
        _report_failure("读取星球列表失败", e);
        return;
    }
    if (!_links.empty()) {
        _planet_menu->setCurrentIndex(0);
        // Called directly as well, because setCurrentIndex sends no signal when the index is
        // already 0.
        _on_option_menu(0);
    }
    _keyword_entry->clear();
    _talk_radio->setChecked(true);
    _only_owner_check->setChecked(false);
    _on_search();
}

// ---- groups and query ----

void SearchFrame::_refresh_planet_options() {
    // Loaded into a local list first. On failure the links are cleared and the menu shows the
    // hint, so no stale group can be chosen, and the exception goes on to the caller, which
    // reports it.
    std::vector<PlanetLink> links;
    try {
        links = list_planet_links();
    } catch (...) {
        _links.clear();
        _planet_menu->clear();
        _planet_menu->addItem(kNoLink);
        _selected_planet_var = kNoLink;
        throw;
    }
    // Replaced before the menu is rebuilt: adding items changes the current index, which runs
    // _on_option_menu, and that reads _links.
    _links = std::move(links);
    _planet_menu->clear();
    // Every group at the top; the most recently used group stays the one chosen.
    if (!_links.empty()) _planet_menu->addItem(kAllPlanets);
    for (const PlanetLink& link : _links) _planet_menu->addItem(QString::fromStdString(link.name));
    if (_links.empty()) _planet_menu->addItem(kNoLink);
    // With groups A and B the menu holds "全部星球", A, B, and index 1 selects A. Without groups the
    // hint is the only item, at index 0.
    const int first = _links.empty() ? 0 : 1;
    _planet_menu->setCurrentIndex(first);
    _selected_planet_var = _planet_menu->itemText(first);
    // Adding the first item selects index 0 and sets this flag for a moment. It has to end false,
    // since a single group is chosen.
    _all_planets = false;
}

void SearchFrame::_on_option_menu(int index) {
    // Clearing the menu reports index -1, which selects nothing.
    if (index < 0) return;
    _selected_planet_var = _planet_menu->itemText(index);
    // By position: a saved group may itself be called "全部星球".
    _all_planets = index == 0 && !_links.empty();
}

SearchFrame::QueryParams SearchFrame::_get_query_params() const {
    // Reads the form as it stands now, so it belongs on the UI thread. The result is a plain copy
    // that a worker can keep.
    QueryParams params;
    params.keyword = _keyword_entry->text().trimmed().toStdString();
    // A text that names no topic type falls back to talks.
    params.type = topic_type_from_string(_selected_radio).value_or(TopicType::TALK);
    params.only_owner = _only_owner_var;
    // No saved group, or a name that no link has: every group, as the export page does.
    params.all_groups = _all_planets;
    if (_all_planets) return params;
    const std::string selected = _selected_planet_var.toStdString();
    for (const PlanetLink& link : _links) {
        // The first link of that name decides the group id.
        if (link.name == selected) {
            params.group_id = to_group_id(link.group_id());
            break;
        }
    }
    return params;
}

void SearchFrame::_reset_pagination() {
    _skip = 0;
    // The page size, and the step by which the paging buttons move _skip.
    _limit = 10;
}

// ---- searching and paging ----

void SearchFrame::_on_search() {
    _open_loading_window();
    const std::int64_t before = _skip;
    _skip = 0;
    _start_count(_get_query_params(), false, before);
}

// The count runs on a worker: an archive that does not answer must not hold the window.
void SearchFrame::_start_count(const QueryParams& params, bool for_export,
                               std::int64_t skip_before) {
    // The request goes to the worker and comes back as the result, so the answer carries its own
    // query, purpose and earlier offset.
    CountResult request;
    request.for_export = for_export;
    request.params = params;
    request.skip_before = skip_before;
    try {
        // Captures copies and shared pointers, not `this`, since the page may be destroyed while
        // the count runs. `mutable` lets the worker fill in the request and move it out.
        start_worker([request, queue = _count_queue, waker = _waker]() mutable {
            name_this_thread("count_thread");
            try {
                request.count = count_matches(request.params);
            } catch (const std::exception& e) {
                log_exception(*logger(), request.for_export ? "导出失败" : "搜索失败");
                request.failed = true;
                request.error = e.what();
            } catch (...) {
                log_exception(*logger(), request.for_export ? "导出失败" : "搜索失败");
                request.failed = true;
                request.error = "未知错误";
            }
            // Queued before the wake-up is posted, so the wake-up finds the result there.
            queue->put(std::move(request));
            // The raw pointer in the posted call is also its receiver: Qt drops calls still
            // pending for an object that has been deleted.
            PollWaker* target = waker.get();
            QMetaObject::invokeMethod(
                target,
                [target] {
                    if (target->wake) target->wake();
                },
                Qt::QueuedConnection);
        });
        // Counted only once the thread has started, so a failed start leaves nothing to wait for.
        // The wake-up cannot come too early, because it is queued to this same UI thread.
        ++_pending_counts;
    } catch (const std::exception& e) {
        // Only a search has changed the offset; an export leaves it alone.
        if (!for_export) _skip = skip_before;
        _close_loading_window();
        _report_failure("无法开始搜索", e);
        return;
    }
    _watch_count_result();
}

// The fallback to the wake-up: it tries at once, then again every 100 ms until a result is taken
// or none is pending.
void SearchFrame::_watch_count_result() {
    if (_pending_counts == 0) return;  // taken by the wake-up
    if (!_take_count_result()) QTimer::singleShot(100, this, &SearchFrame::_watch_count_result);
}

// Returns whether a result was taken, not whether the count succeeded; a failed one returns true
// too.
bool SearchFrame::_take_count_result() {
    if (_pending_counts == 0) return false;
    auto entry = _count_queue->get_nowait();
    if (!entry) return false;
    // Lowered before the handler runs, because the handlers open message boxes, and a poll that
    // runs meanwhile must not wait for this result.
    --_pending_counts;
    if (entry->for_export)
        _on_export_count(*entry);
    else
        _on_count(*entry);
    return true;
}

// Second stage of a search: shows the total and goes on to the page only when there are matches.
// With none the fetch is skipped.
void SearchFrame::_on_count(const CountResult& result) {
    if (result.failed) {
        _skip = result.skip_before;
        _close_loading_window();
        _show_failure(result.error);
        return;
    }
    _count_label->setText(QStringLiteral("总帖数: %1").arg(result.count));
    if (result.count == 0) {
        _close_loading_window();
        showinfo(window(), QStringLiteral("提示"), QStringLiteral("没有搜索到相关内容"));
        return;
    }
    // Passes on the offset from before the search, not the current 0, so a failed fetch also
    // returns to the offset of the cards still shown.
    _start_page_fetch(result.skip_before);
}

// Does not check for the last page. With 25 matches and offset 20 it asks for offset 30, gets an
// empty page, and _show_search_result goes back to 20.
void SearchFrame::_on_search_next() {
    _open_loading_window();
    const std::int64_t before = _skip;
    _skip += _limit;
    _start_page_fetch(before);
}

// On the first page it sets a flag and still fetches the same page again; the notice appears once
// the cards are up. Elsewhere it goes back one page, with 0 as the lower limit.
void SearchFrame::_on_search_last() {
    const std::int64_t before = _skip;
    if (_skip == 0) {
        _reach_first_page = true;
    } else {
        _skip = std::max<std::int64_t>(_skip - _limit, 0);
    }
    _open_loading_window();
    _start_page_fetch(before);
}

void SearchFrame::_on_search_first() {
    _open_loading_window();
    const std::int64_t before = _skip;
    _skip = 0;
    _start_page_fetch(before);
}

// Shared by the search and the three paging buttons. The caller has already set _skip to the
// wanted page and passes the old value for the way back.
void SearchFrame::_start_page_fetch(std::int64_t skip_before) {
    // Read again for each page, so paging follows the filters as they are now.
    const QueryParams params = _get_query_params();
    try {
        start_worker([params, skip = _skip, limit = _limit, skip_before, queue = _data_queue,
                      waker = _waker] { _search(params, skip, limit, skip_before, queue, waker); });
        ++_pending_fetches;
    } catch (const std::exception& e) {
        _skip = skip_before;
        // Cleared on this path too, or the first-page notice would appear after some later fetch.
        _reach_first_page = false;
        _close_loading_window();
        _report_failure("无法开始搜索", e);
        return;
    }
    _watch_search_result();
}

// Runs on the worker and gets all it needs as arguments, because the page may be gone before it
// ends.
void SearchFrame::_search(QueryParams params, std::int64_t skip, std::int64_t limit,
                          std::int64_t skip_before, std::shared_ptr<SafeQueue<PageResult>> queue,
                          std::shared_ptr<PollWaker> waker) {
    name_this_thread("search_thread");
    PageResult result;
    result.type = params.type;
    result.skip_before = skip_before;
    // With every group in one list each card has to name its own group; for a single group that is
    // left out.
    result.name_groups = params.all_groups;
    result.keyword = params.keyword;
    try {
        MatchPage page = fetch_matches(params, skip, limit);
        result.talks = std::move(page.talks);
        result.qas = std::move(page.qas);
        result.fetched_at = Clock::now();
        // Decoded here so that the UI thread builds the cards without reading the disk.
        auto preload = [](const std::vector<Image>& images) {
            for (const Image& image : images)
                thumbnails::load(image.thumbnail_file(), TopicCard::thumbnail_size);
        };
        for (const Talk& t : result.talks) preload(t.images());
        for (const Qa& q : result.qas) preload(q.images());
        result.prepared_at = Clock::now();
    } catch (const std::exception& e) {
        log_exception(*logger(), "搜索失败");
        // The failure may come after part of the page was filled in, for example while loading
        // thumbnails. Starting from an empty result keeps such a half page out.
        result = PageResult{};
        result.type = params.type;
        result.skip_before = skip_before;
        result.failed = true;
        result.error = e.what();
        result.fetched_at = result.prepared_at = Clock::now();
    }
    queue->put(std::move(result));
    // The poll runs every 100 ms; this lets the page take the result at once. Posting is
    // safe from any thread, and the waker outlives the post because the call holds it.
    PollWaker* target = waker.get();
    QMetaObject::invokeMethod(
        target,
        [target] {
            if (target->wake) target->wake();
        },
        Qt::QueuedConnection);
}

void SearchFrame::_watch_search_result() {
    if (_pending_fetches == 0) return;  // taken by the wake-up
    if (!_show_search_result()) QTimer::singleShot(100, this, &SearchFrame::_watch_search_result);
}

// Takes one fetched page and brings the list, the offset and the loading window in line with it.
// Returns true whenever a result was taken, also for a failed or empty one, so the timer stops.
bool SearchFrame::_show_search_result() {
    if (_pending_fetches == 0) return false;
    auto entry = _data_queue->get_nowait();
    if (!entry) return false;
    --_pending_fetches;
    const auto taken_at = Clock::now();
    // A message box can run the event loop, and the page may be deleted in that time. The guard is
    // tested before the signal is sent.
    QPointer<SearchFrame> self(this);
    if (entry->failed) {
        // The cards shown stay, and so does the offset they were fetched with.
        _skip = entry->skip_before;
        _reach_first_page = false;
        _close_loading_window();
        showerror(window(), QStringLiteral("错误"),
                  QStringLiteral("操作失败: ") + QString::fromStdString(entry->error));
        if (self) emit page_shown();
        return true;
    }
    _clear_cards();
    if (entry->talks.empty() && entry->qas.empty()) {
        // An empty page beyond the end takes back the step that _on_search_next made; at offset 0
        // there is nothing to take back.
        if (_skip > 0) _skip = std::max<std::int64_t>(_skip - _limit, 0);
        _close_loading_window();
        showinfo(window(), QStringLiteral("提示"), QStringLiteral("没有搜索到相关内容"));
        if (self) emit page_shown();
        return true;
    }
    const QColor background = gray(95);
    auto place = [this](QFrame* card) {
        // The last item is the stretch, so this adds the card below the earlier cards and above
        // the stretch.
        _card_layout->insertWidget(_card_layout->count() - 1, card);
        // Shown now, not from the event loop, so that the layout below places it.
        card->show();
        _cards.push_back(card);
    };
    if (entry->type == TopicType::QA) {
        for (Qa& qa : entry->qas) {
            auto* card = new CTkQaCard(_card_body, std::move(qa), background);
            // Read from the card, because the local object has just been moved into it.
            if (entry->name_groups) card->show_group(card->qa().group);
            card->highlight(entry->keyword);
            place(card);
        }
    } else {
        for (Talk& talk : entry->talks) {
            auto* card = new CTkTalkCard(_card_body, std::move(talk), background);
            if (entry->name_groups) card->show_group(card->talk().group);
            card->highlight(entry->keyword);
            place(card);
        }
    }
    // The cards are laid out, and their text wrapped, before the loading window goes.
    _card_layout->activate();
    // A null receiver delivers the waiting layout requests of all objects, including those inside
    // the cards, without running other events.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Done after the layout, so each new page starts at the top, whatever the scroll position of
    // the last one.
    _card_list->verticalScrollBar()->setValue(0);
    const auto ms = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    const auto done = Clock::now();
    // In order: the total since the fetch, the thumbnail loading, the wait in the queue and the
    // building of the cards. With fetched at 0, prepared at 30, taken at 35 and done at 80 ms this
    // gives 80, 30, 5 and 45; the last three add up to the first.
    _last_page_timing = {ms(entry->fetched_at, done), ms(entry->fetched_at, entry->prepared_at),
                         ms(entry->prepared_at, taken_at), ms(taken_at, done)};
    _close_loading_window();
    if (_reach_first_page) {
        _reach_first_page = false;
        showinfo(window(), QStringLiteral("提示"), QStringLiteral("已经是第一页了"));
    }
    if (self) emit page_shown();
    return true;
}

// Hiding and removing take effect at once, so cards waiting for deletion neither show nor take up
// room in the new page.
void SearchFrame::_clear_cards() {
    for (QFrame* card : _cards) {
        card->hide();
        _card_layout->removeWidget(card);
        // Later: a card's own handler may be what runs the event loop now.
        card->deleteLater();
    }
    _cards.clear();
}

// ---- batch export ----

void SearchFrame::_on_export() {
    // One export at a time: the progress queue and the flag are shared, and two workers would mix
    // their messages.
    if (_export_running->load()) {
        showinfo(window(), QStringLiteral("提示"), QStringLiteral("导出正在进行中, 请稍后再试"));
        return;
    }
    _open_loading_window();
    _start_count(_get_query_params(), true, _skip);
}

// Uses the query that came back with the count, not the form, so the export matches the number the
// user confirms even if the filters have changed since.
void SearchFrame::_on_export_count(const CountResult& result) {
    _close_loading_window();
    if (result.failed) {
        _show_failure(result.error);
        return;
    }
    const QueryParams& params = result.params;
    const std::int64_t count = result.count;
    if (count == 0) {
        showinfo(window(), QStringLiteral("提示"), QStringLiteral("没有找到任何帖子"));
        return;
    }
    QPointer<SearchFrame> self(this);
    const Answer answer = askyesno(window(), QStringLiteral("提示"),
                                   QStringLiteral("共有%1个帖子导出, 确定吗?").arg(count));
    // The page is tested first, since it may have been deleted while the question was open.
    if (!self || answer == Answer::NO) return;
    // A box closed from its title bar goes on, as "Yes" does.
    const fs::path folder = config().export_dir() / (current_datetime_str_2() + "-批量导出");
    try {
        // The folder is made before the progress window opens and the flag is set, so a failure
        // here leaves no state to undo.
        fs::create_directories(folder);
    } catch (const std::exception& e) {
        log_exception(*logger(), "无法创建导出目录");
        showerror(window(), QStringLiteral("错误"),
                  QStringLiteral("导出失败: ") + QString::fromStdString(e.what()));
        return;
    }
    _progress_window = new ExportProgressWindow(this, folder);
    _progress_window->lock();
    // Set before the thread starts: otherwise the first poll could find the flag false and the
    // queue empty, and unlock the window while the export is starting.
    _export_running->store(true);
    try {
        start_worker(
            [params, count, folder, progress = _progress_queue, running = _export_running] {
                name_this_thread("export_thread");
                export_matches(params, count, folder, *progress, *running);
            });
    } catch (const std::exception& e) {
        // No worker exists to clear the flag, so it is cleared here. The message goes through the
        // queue, and the poll below shows it and then unlocks the window.
        _export_running->store(false);
        _progress_queue->put({0.0, std::string("导出失败: ") + e.what()});
        log_exception(*logger(), "无法开始导出");
    }
    _watch_progress_queue();
}

void SearchFrame::_watch_progress_queue() {
    while (auto item = _progress_queue->get_nowait()) {
        // Messages are still taken when the window is gone, so the queue empties and the polling
        // can end.
        if (!_progress_window) continue;
        _progress_window->set_progress(item->first);
        _progress_window->set_label(QString::fromStdString(item->second));
    }
    // The flag first: the worker queues its last message before it clears the flag.
    if (_export_running->load() || !_progress_queue->empty()) {
        QTimer::singleShot(100, this, &SearchFrame::_watch_progress_queue);
        return;
    }
    if (_progress_window) _progress_window->unlock();
}

// ---- windows and failures ----

void SearchFrame::_open_loading_window() {
    // One window serves a whole search: the count opens it and it stays up through the page fetch.
    if (_loading_window) return;
    _loading_window = new LoadingWindow(window(), QStringLiteral("正在处理，请稍候..."));
}

void SearchFrame::_close_loading_window() {
    if (_loading_window) _loading_window->close();
}

// Meant for use inside a catch block, as log_exception is given only the text and not the
// exception.
void SearchFrame::_report_failure(const std::string& what, const std::exception& e) {
    log_exception(*logger(), what);
    _show_failure(e.what());
}

// Also serves failures from a worker, where only the text of the error has crossed over and the
// logging was done on that thread.
void SearchFrame::_show_failure(const std::string& reason) {
    showerror(window(), QStringLiteral("错误"),
              QStringLiteral("操作失败: ") + QString::fromStdString(reason));
}
