/*
 * Shows an archive's topic and file figures with two bar charts, and can fetch missing files
 * again. Counting and repairing run on worker threads that share nothing with the page but a
 * queue; two timers on the UI thread drain those queues and update the widgets. A count answers in
 * two stages, first the topic charts and then the file check, and carries a request number so that
 * an answer for a group no longer selected is dropped. The last figures shown are kept in _stats,
 * and a repair starts from them once their files have been counted. A finished repair triggers a
 * new count.
 */
#include "ui/frame/stats_frame.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLegend>
#include <QPainter>
#include <QVBoxLayout>
#include <QValueAxis>

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utils.h"
#include "core/workers.h"
#include "store/repository.h"
#include "ui/messagebox/messagebox.h"
#include "ui/theme.h"
#include "ui/widget/button.h"

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("stats_frame"); }

// First entry of the group menu. It matches no saved link, so selected_group() gives 0 for it, and
// 0 means the whole archive throughout this page.
const QString kAllGroups = QStringLiteral("全部星球");

// Width given to each month, so that a long span scrolls instead of crowding its labels.
constexpr int kMonthWidth = 18;
constexpr int kChartHeight = 280;

// Accepts a string made wholly of digits that fits 64 bits, and gives 0 otherwise. "123" gives
// 123, while "12ab" stops before the end, "-5" is negative and an empty or too long number sets
// ec, so these give 0.
std::int64_t to_group_id(const std::string& digits) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size() || id < 0) return 0;
    return id;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The figures that need the file check.
constexpr const char* kFileFigures[] = {"pictures",        "thumbnail",   "large",      "original",
                                        "member_pictures", "attachments", "files_bytes"};

// Steps up a unit at each power of 1024 and keeps plain bytes whole: 1023 gives "1023 B", 1536
// gives "1.5 KB" and 3 * 1024^3 gives "3.00 GB".
QString bytes_text(std::int64_t bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
    if (b < 1024.0 * 1024) return QStringLiteral("%1 KB").arg(b / 1024, 0, 'f', 1);
    if (b < 1024.0 * 1024 * 1024) return QStringLiteral("%1 MB").arg(b / 1024 / 1024, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(b / 1024 / 1024 / 1024, 0, 'f', 2);
}

// Reads as referenced, then on disk, then missing.
QString count_text(const FileCount& c) {
    return QStringLiteral("%1 (已存 %2, 缺失 %3)")
        .arg(c.referenced)
        .arg(c.on_disk)
        .arg(c.missing());
}

// The dash is the same text that _init_ui puts in a figure before the first count.
QString date_text(const std::optional<QDateTime>& dt) {
    return dt ? qs(format_datetime(*dt)) : QStringLiteral("—");
}

// The view takes ownership of the chart. The title doubles as the accessible name, which
// _save_chart later puts into the suggested file name. The custom context menu policy makes a
// right click emit the signal that _init_ui connects to chart_menu.
QChartView* make_chart_view(QWidget* parent, const QString& name, const QString& title) {
    auto* chart = new QChart;
    chart->setTitle(title);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->setMargins(QMargins(4, 4, 4, 4));
    auto* view = new QChartView(chart, parent);
    view->setObjectName(name);
    view->setAccessibleName(title);
    view->setRenderHint(QPainter::Antialiasing);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    view->setFocusPolicy(Qt::NoFocus);
    return view;
}

// The chart's series and axes, gone before new ones come.
void clear_chart(QChart* chart) {
    // This deletes the series too, so _month_series and _member_series point at freed objects
    // until the fill methods assign new ones.
    chart->removeAllSeries();
    for (QAbstractAxis* axis : chart->axes()) {
        // removeAxis hands ownership back to the caller, so without the delete each refill would
        // leak its old axes. axes() returns its own list, which stays valid while axes are
        // removed.
        chart->removeAxis(axis);
        delete axis;
    }
}

// Both charts use the first two colours: blue for topics started, amber for questions or answers.
// The red marks months without topics.
const QColor kTalkColor(0x3b, 0x82, 0xf6);
const QColor kQaColor(0xf5, 0x9e, 0x0b);
const QColor kGapColor(0xdc, 0x26, 0x26);

}  // namespace

// The queues are shared pointers because a worker holds its own reference and can still put its
// answer after the page is destroyed.
StatsFrame::StatsFrame(QWidget* parent)
    : QFrame(parent),
      _stats_queue(std::make_shared<SafeQueue<StatsReply>>()),
      _repair_queue(std::make_shared<SafeQueue<RepairReport>>()) {
    setObjectName(QStringLiteral("stats"));
    // Kept as a replaceable function so that the system dialog can be swapped out. An empty result
    // means that the user cancelled.
    choose_save_file = [](QWidget* owner, const QString& title, const QString& suggested) {
        return QFileDialog::getSaveFileName(owner, title, suggested,
                                            QStringLiteral("PNG 图片 (*.png)"));
    };
    // Only runs while counting; a short wait keeps the answer from idling before it is shown.
    _poll_timer.setInterval(20);
    connect(&_poll_timer, &QTimer::timeout, this, &StatsFrame::_poll_stats_queue);
    _repair_timer.setInterval(100);
    connect(&_repair_timer, &QTimer::timeout, this, &StatsFrame::_poll_repair_queue);
    // The widgets must exist before the next steps, which fill the group menu and colour the
    // charts.
    _init_ui();
    try {
        _refresh_planet_options();
    } catch (const std::exception&) {
        // Built during start-up; the list can be loaded again with the button.
        log_exception(*logger(), "读取星球列表失败");
    }
    _apply_theme();
}

// Builds the fixed group bar on top and the scrolling body below it, then connects the signals
// last, when the widgets they refer to exist.
void StatsFrame::_init_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The group bar: group, refresh, busy state.
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("group_bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 15, 20, 10);
    row->setSpacing(10);
    _planet_menu = new QComboBox(bar);
    _planet_menu->setObjectName(QStringLiteral("planet_menu"));
    _planet_menu->setAccessibleName(QStringLiteral("星球"));
    _planet_menu->setFixedWidth(200);
    _refresh_btn = make_button(bar, QStringLiteral("refresh"), QStringLiteral("刷新星球列表"),
                               {.fixed_height = 30});
    _repair_btn = make_button(bar, QStringLiteral("repair"), QStringLiteral("补全缺失文件"),
                              {.fixed_height = 30});
    _busy_bar = new QProgressBar(bar);
    _busy_bar->setObjectName(QStringLiteral("busy_bar"));
    _busy_bar->setAccessibleName(QStringLiteral("正在统计"));
    // An empty range makes the bar show activity without a percentage, as the length of a count is
    // not known.
    _busy_bar->setRange(0, 0);
    _busy_bar->setTextVisible(false);
    _busy_bar->setFixedSize(80, 10);
    _busy_label = new QLabel(QStringLiteral("正在统计，请稍候..."), bar);
    _busy_label->setObjectName(QStringLiteral("busy_label"));
    row->addWidget(_planet_menu);
    row->addWidget(_refresh_btn);
    row->addWidget(_repair_btn);
    row->addSpacing(10);
    row->addWidget(_busy_bar);
    row->addWidget(_busy_label);
    row->addStretch(1);
    outer->addWidget(bar);
    _set_busy(false);

    // Everything else scrolls vertically.
    _body = new QScrollArea(this);
    _body->setObjectName(QStringLiteral("body"));
    _body->setAccessibleName(QStringLiteral("统计"));
    _body->setWidgetResizable(true);
    _body->setFrameShape(QFrame::NoFrame);
    _body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent because setWidget() below gives it to the scroll area.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 0, 20, 20);
    column->setSpacing(10);

    // Figures: two columns of name and value.
    auto* figures = new QWidget(content);
    figures->setObjectName(QStringLiteral("figures"));
    auto* grid = new QGridLayout(figures);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    // The keys are the contract with _fill_figures and kFileFigures, which index _figures by them
    // without a check. A key used there but absent here would yield a null label and crash.
    const std::vector<std::pair<std::string, QString>> names{
        {"topics", QStringLiteral("帖子")},
        {"talks", QStringLiteral("话题")},
        {"questions", QStringLiteral("问答")},
        {"answered", QStringLiteral("已回答")},
        {"unanswered", QStringLiteral("未回答")},
        {"digests", QStringLiteral("精华")},
        {"comments", QStringLiteral("评论")},
        {"first_topic", QStringLiteral("最早帖子")},
        {"last_topic", QStringLiteral("最新帖子")},
        {"last_saved", QStringLiteral("最近抓取")},
        {"pictures", QStringLiteral("图片")},
        {"thumbnail", QStringLiteral("  缩略图")},
        {"large", QStringLiteral("  大图")},
        {"original", QStringLiteral("  原图")},
        {"member_pictures", QStringLiteral("成员头像")},
        {"attachments", QStringLiteral("附件")},
        {"files_bytes", QStringLiteral("文件占用")},
        {"database_bytes", QStringLiteral("数据库占用")},
    };
    // Rounded up so that an odd count still fits in two columns. The 18 names give 9 rows, filled
    // downwards: index 10 goes to row 1, grid column 2, with its value in column 3.
    const int rows = static_cast<int>((names.size() + 1) / 2);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int r = static_cast<int>(i) % rows;
        const int c = static_cast<int>(i) / rows * 2;
        auto* name = new QLabel(names[i].second + QStringLiteral(":"), figures);
        auto* value = new QLabel(QStringLiteral("—"), figures);
        value->setObjectName(qs("figure_" + names[i].first));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        name->setBuddy(value);
        grid->addWidget(name, r, c);
        grid->addWidget(value, r, c + 1);
        // The label belongs to the grid's widget; the map just finds it again by key.
        _figures[names[i].first] = value;
    }
    // The value columns take the spare width, so the names stay next to their figures.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    column->addWidget(figures);

    _gap_label = new QLabel(content);
    _gap_label->setObjectName(QStringLiteral("gaps"));
    _gap_label->setWordWrap(true);
    column->addWidget(_gap_label);

    // The month chart scrolls sideways when the span is long.
    _month_chart =
        make_chart_view(nullptr, QStringLiteral("month_chart"), QStringLiteral("每月帖子数"));
    _month_scroll = new QScrollArea(content);
    _month_scroll->setObjectName(QStringLiteral("month_scroll"));
    _month_scroll->setFrameShape(QFrame::NoFrame);
    // Resizable lets a short chart fill the viewport, while the minimum width set in
    // _fill_month_chart keeps a long one from being squeezed and brings up the sideways scroll
    // bar.
    _month_scroll->setWidgetResizable(true);
    _month_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area becomes the chart view's owner, which is why the view was made without a
    // parent.
    _month_scroll->setWidget(_month_chart);
    _month_scroll->setFixedHeight(kChartHeight + 20);
    _month_chart->setMinimumHeight(kChartHeight);
    column->addWidget(_month_scroll);

    _member_chart = make_chart_view(content, QStringLiteral("member_chart"),
                                    QStringLiteral("最活跃的十位成员"));
    _member_chart->setFixedHeight(kChartHeight + 40);
    column->addWidget(_member_chart);
    column->addStretch(1);
    _body->setWidget(content);
    outer->addWidget(_body, 1);

    for (QChartView* view : {_month_chart, _member_chart})
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& at) {
            // The menu is shown with popup(), which returns at once, so it has to delete itself on
            // closing.
            QMenu* menu = chart_menu(view);
            menu->popup(view->mapToGlobal(at));
        });
    connect(_planet_menu, &QComboBox::currentIndexChanged, this, &StatsFrame::_on_option_menu);
    // Reloading the list blocks the menu's signal, so the recount has to be asked for here. When
    // the list can't be read, the old list and figures stay as they are.
    connect(_refresh_btn, &QPushButton::clicked, this, [this] {
        try {
            _refresh_planet_options();
        } catch (const std::exception& e) {
            log_exception(*logger(), "读取星球列表失败");
            showerror(window(), QStringLiteral("错误"),
                      QStringLiteral("操作失败: ") + qs(e.what()));
            return;
        }
        refresh_stats();
    });
    connect(_repair_btn, &QPushButton::clicked, this, &StatsFrame::_on_repair);
}

// Puts the first count off until the page is first shown. Later shows keep the figures; the flag
// is set by refresh_stats even when its worker fails to start, so showing the page again does not
// retry.
void StatsFrame::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    if (!_counted_once) refresh_stats();
}

// Chart colours are set by hand and don't follow the palette by themselves, so a switch of
// appearance has to apply them again.
void StatsFrame::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        _apply_theme();
    QFrame::changeEvent(event);
}

// ---- groups ----

void StatsFrame::_refresh_planet_options() {
    const QString selected = _planet_menu->currentText();
    // Loaded into a local before the menu is touched: if reading throws, _links and the menu still
    // agree with each other.
    std::vector<PlanetLink> links = list_planet_links();
    _links = std::move(links);
    // Clearing and refilling changes the current index, and without the blocker those changes
    // would start counts of their own through _on_option_menu.
    const QSignalBlocker quiet(_planet_menu);
    _planet_menu->clear();
    _planet_menu->addItem(kAllGroups);
    for (const PlanetLink& link : _links) _planet_menu->addItem(qs(link.name));
    // The group shown stays selected while it is still saved.
    const int keep = _planet_menu->findText(selected);
    // Falls back to the entry for all groups when the earlier one is gone, and also on the first
    // fill, when nothing was selected.
    _planet_menu->setCurrentIndex(keep >= 0 ? keep : 0);
}

// An index of -1 means that nothing is selected. While the page is hidden and has not counted yet,
// the choice is left for showEvent to count, which saves a count nobody sees.
void StatsFrame::_on_option_menu(int index) {
    if (index >= 0 && (isVisible() || _counted_once)) refresh_stats();
}

// Finds the group by the menu text. The result is 0 when no link has that name, as for the first
// entry, or when the link's id is not a usable number.
std::int64_t StatsFrame::selected_group() const {
    const std::string selected = _planet_menu->currentText().toStdString();
    for (const PlanetLink& link : _links)
        if (link.name == selected) return to_group_id(link.group_id());
    return 0;
}

// ---- counting ----

void StatsFrame::refresh_stats() {
    _counted_once = true;
    // A newer number makes the answers still on their way stale. With request 3 running, a change
    // of group makes this 4, and _poll_stats_queue drops what request 3 delivers.
    const int request = ++_request;
    try {
        // The captures are copies taken on the UI thread, so the worker never reads the menu or
        // another member of the page, which may be gone before it ends.
        start_worker([request, group = selected_group(), pause = before_file_check,
                      queue = _stats_queue] { _count(request, group, pause, queue); });
    } catch (const std::exception& e) {
        log_exception(*logger(), "无法开始统计");
        showerror(window(), QStringLiteral("错误"), QStringLiteral("操作失败: ") + qs(e.what()));
        // Sent on failure too, so that a listener waiting for the end of the count is not left
        // waiting. _pending is untouched, as no worker will answer.
        emit stats_shown();
        return;
    }
    // Raised after the start, which is no race: replies are taken off on this same thread, so none
    // can be handled before this line.
    ++_pending;
    _set_busy(true);
    if (!_poll_timer.isActive()) _poll_timer.start();
}

// Runs on the worker thread and uses nothing but its arguments. It puts a partial reply once the
// topics are counted, then one final reply, for failure as for success; _pending would stay too
// high without the final one.
void StatsFrame::_count(int request, std::int64_t group_id, std::function<void()> pause,
                        std::shared_ptr<SafeQueue<StatsReply>> queue) {
    name_this_thread("stats_thread");
    StatsReply reply;
    reply.request = request;
    try {
        // The charts first: checking every file on disk takes longer than counting topics.
        reply.stats = count_group_topics(group_id);
        // A copy, because the original is filled further by the file check while the UI thread may
        // already be reading the charts.
        StatsReply charts = reply;
        charts.partial = true;
        queue->put(std::move(charts));
        // An optional hook between the two stages, called on the worker thread.
        if (pause) pause();
        count_group_files(reply.stats);
    } catch (const std::exception& e) {
        log_exception(*logger(), "统计失败");
        reply.failed = true;
        reply.error = e.what();
    } catch (...) {
        log_exception(*logger(), "统计失败");
        reply.failed = true;
        reply.error = "未知错误";
    }
    queue->put(std::move(reply));
}

// Drains what has arrived without waiting. Partial replies leave _pending alone, because their
// final reply is still to come; each final one lowers it, stale or not.
void StatsFrame::_poll_stats_queue() {
    while (auto reply = _stats_queue->get_nowait()) {
        if (reply->partial) {
            if (reply->request != _request) continue;
            _show_stats(reply->stats);
            emit charts_shown();
            continue;
        }
        --_pending;
        if (reply->request != _request) continue;  // the user has asked for another group
        // The bar can stay on after the current answer. If request 2 answers before request 1,
        // _pending is still 1 here, and the bar goes off once the stale reply has been taken.
        _set_busy(_pending > 0);
        // The message box and the slots of stats_shown can run code that destroys the page, so
        // members may be touched afterwards only while this pointer is still set.
        QPointer<StatsFrame> self(this);
        if (reply->failed) {
            // The charts may stand already; their files were never counted.
            if (_has_stats && !_stats.files_counted)
                for (const char* key : kFileFigures)
                    _figures[key]->setText(QStringLiteral("未能统计"));
            showerror(window(), QStringLiteral("错误"),
                      QStringLiteral("操作失败: ") + qs(reply->error));
            if (!self) return;
        } else {
            _show_stats(reply->stats);
        }
        emit stats_shown();
        if (!self) return;
    }
    // Outside the loop so that it also runs when the last reply was a stale one that was skipped.
    if (_pending == 0) {
        _poll_timer.stop();
        _set_busy(false);
    }
}

void StatsFrame::_set_busy(bool busy) {
    _busy_bar->setVisible(busy);
    _busy_label->setVisible(busy);
}

// ---- showing ----

void StatsFrame::_show_stats(const GroupStats& stats) {
    _stats = stats;
    _has_stats = true;
    _fill_figures(stats);
    _fill_month_chart(stats);
    _fill_member_chart(stats);
    _apply_theme();
}

// Looks up with find(), since indexing would add a null label for an unknown key. Such a key gives
// an empty string.
QString StatsFrame::figure(const std::string& key) const {
    auto it = _figures.find(key);
    return it == _figures.end() ? QString() : it->second->text();
}

// Sets the text of the labels made in _init_ui. File figures wait for the second stage; the rest
// is known after the first.
void StatsFrame::_fill_figures(const GroupStats& s) {
    auto set = [this](const std::string& key, const QString& text) {
        _figures[key]->setText(text);
    };
    set("topics", QString::number(s.topics()));
    set("talks", QString::number(s.talks));
    set("questions", QString::number(s.questions));
    set("answered", QString::number(s.answered));
    set("unanswered", QString::number(s.unanswered()));
    set("digests", QString::number(s.digests));
    set("comments", QString::number(s.comments));
    set("first_topic", date_text(s.first_topic));
    set("last_topic", date_text(s.last_topic));
    set("last_saved", date_text(s.last_saved));
    if (s.files_counted) {
        set("pictures", count_text(s.all_pictures()));
        set("thumbnail", count_text(s.pictures[0]));
        set("large", count_text(s.pictures[1]));
        set("original", count_text(s.pictures[2]));
        set("member_pictures", count_text(s.member_pictures));
        set("attachments", count_text(s.attachments));
        set("files_bytes", bytes_text(s.files_bytes));
    } else {
        for (const char* key : kFileFigures) set(key, QStringLiteral("正在检查..."));
    }
    set("database_bytes",
        s.database_bytes ? bytes_text(*s.database_bytes) : QStringLiteral("外部数据库, 未统计"));

    // Months without topics are told apart from a group with no topics at all, for which the list
    // of months itself is empty.
    const auto gaps = s.gap_months();
    if (s.months.empty()) {
        _gap_label->setText(QStringLiteral("这个星球还没有帖子"));
    } else if (gaps.empty()) {
        _gap_label->setText(QStringLiteral("存档期间每个月都有帖子"));
    } else {
        QStringList months;
        for (const auto& m : gaps) months << qs(m);
        _gap_label->setText(QStringLiteral("没有帖子的月份 (可能漏抓): ") +
                            months.join(QStringLiteral(", ")));
    }
}

// Rebuilds the chart from nothing: one stacked bar for each month, with topics and questions on
// top of each other and a red marker where there are none.
void StatsFrame::_fill_month_chart(const GroupStats& s) {
    QChart* chart = _month_chart->chart();
    clear_chart(chart);
    auto* talks = new QBarSet(QStringLiteral("话题"));
    auto* questions = new QBarSet(QStringLiteral("问答"));
    auto* gaps = new QBarSet(QStringLiteral("无帖子 (可能漏抓)"));
    talks->setColor(kTalkColor);
    questions->setColor(kQaColor);
    gaps->setColor(kGapColor);
    QStringList months;
    std::int64_t highest = 0;
    // The tallest stacked bar sets both the axis and the size of the gap marker. A highest month
    // of 100 gives a marker of 100 / 25 = 4; a highest of 10 would give 0.4 and is raised to 1.
    for (const MonthBar& m : s.months) highest = std::max(highest, m.talks + m.questions);
    // A gap's bar is a marker, not a count: a sliver of the tallest month.
    const double marker = std::max(1.0, static_cast<double>(highest) / 25.0);
    for (const MonthBar& m : s.months) {
        months << qs(m.month);
        *talks << static_cast<double>(m.talks);
        *questions << static_cast<double>(m.questions);
        *gaps << (m.gap() ? marker : 0.0);
    }
    _month_series = new QStackedBarSeries;
    _month_series->setObjectName(QStringLiteral("month_series"));
    _month_series->append(talks);
    _month_series->append(questions);
    // Added only when there is a gap, so the legend has no entry for something not shown. A set
    // that was not appended has no owner and must be deleted here.
    if (!s.gap_months().empty())
        _month_series->append(gaps);
    else
        delete gaps;
    _month_series->setBarWidth(0.8);
    chart->addSeries(_month_series);
    auto* x = new QBarCategoryAxis;
    x->append(months);
    x->setLabelsAngle(-90);
    // An axis has to be added to the chart before the series can be attached to it. The chart then
    // owns it, until clear_chart takes it back.
    chart->addAxis(x, Qt::AlignBottom);
    _month_series->attachAxis(x);
    auto* y = new QValueAxis;
    y->setLabelFormat(QStringLiteral("%d"));
    // The upper end is at least 1, so that an empty chart still has a range with some height.
    // applyNiceNumbers then widens the range to round tick values.
    y->setRange(0, std::max<double>(1, static_cast<double>(highest)));
    y->applyNiceNumbers();
    chart->addAxis(y, Qt::AlignLeft);
    _month_series->attachAxis(y);
    chart->legend()->setVisible(!s.months.empty());
    // Wider than the page when the span is long: the scroll area lets it slide.
    const int wanted = 80 + static_cast<int>(s.months.size()) * kMonthWidth;
    // 60 months want 80 + 60 * 18 = 1160 pixels, so in a viewport of 900 the chart keeps that
    // width and scrolls. 10 months want 260, and the minimum of 0 lets the chart fill the
    // viewport. The width is judged when the figures arrive, not on a later resize.
    _month_chart->setMinimumWidth(wanted > _month_scroll->viewport()->width() ? wanted : 0);
}

// Draws one horizontal bar per member, stacking topics started and questions answered.
void StatsFrame::_fill_member_chart(const GroupStats& s) {
    QChart* chart = _member_chart->chart();
    clear_chart(chart);
    auto* talks = new QBarSet(QStringLiteral("发表话题"));
    auto* answers = new QBarSet(QStringLiteral("回答问题"));
    talks->setColor(kTalkColor);
    answers->setColor(kQaColor);
    // Names may repeat; the axis needs each once.
    std::map<std::string, int> seen;
    // Counted before the labels are made, since the first of two equal names must already know
    // that another follows.
    for (const MemberBar& m : s.members) ++seen[m.name];
    QStringList names;
    std::int64_t highest = 0;
    // The most active at the top: a horizontal chart draws its first category lowest.
    for (auto it = s.members.rbegin(); it != s.members.rend(); ++it) {
        QString name = it->name.empty() ? QStringLiteral("(无名)") : qs(it->name);
        // Two members called "A" with ids 7 and 9 become "A (7)" and "A (9)". Nameless members
        // share the empty key, so several of them get their ids too.
        if (seen[it->name] > 1) name += QStringLiteral(" (%1)").arg(it->user_id);
        names << name;
        *talks << static_cast<double>(it->talks);
        *answers << static_cast<double>(it->answers);
        // Kept along the way to size the value axis, as the members' bars are stacked and their
        // totals decide the length.
        highest = std::max(highest, it->total());
    }
    _member_series = new QHorizontalStackedBarSeries;
    _member_series->setObjectName(QStringLiteral("member_series"));
    _member_series->append(talks);
    _member_series->append(answers);
    _member_series->setBarWidth(0.7);
    chart->addSeries(_member_series);
    auto* y = new QBarCategoryAxis;
    y->append(names);
    chart->addAxis(y, Qt::AlignLeft);
    _member_series->attachAxis(y);
    auto* x = new QValueAxis;
    x->setLabelFormat(QStringLiteral("%d"));
    x->setRange(0, std::max<double>(1, static_cast<double>(highest)));
    x->applyNiceNumbers();
    chart->addAxis(x, Qt::AlignBottom);
    _member_series->attachAxis(x);
    chart->legend()->setVisible(!s.members.empty());
}

// Has to run after each refill as well as on a palette change, because the axes it colours are
// replaced with the data.
void StatsFrame::_apply_theme() {
    const QColor text = pick(gray(10), gray(90));
    const QColor grid = pick(gray(80), gray(30));
    for (QChartView* view : {_month_chart, _member_chart}) {
        // Lets a palette change that arrives before the charts exist pass without harm.
        if (!view) continue;
        QChart* chart = view->chart();
        // The page's own background shows through; text and grid follow the appearance.
        chart->setBackgroundVisible(false);
        chart->setTitleBrush(text);
        chart->legend()->setLabelColor(text);
        for (QAbstractAxis* axis : chart->axes()) {
            axis->setLabelsColor(text);
            axis->setGridLineColor(grid);
            axis->setLinePenColor(grid);
        }
        view->setBackgroundBrush(Qt::NoBrush);
    }
}

// ---- saving a chart ----

QMenu* StatsFrame::chart_menu(QChartView* view) {
    auto* menu = new QMenu(view);
    menu->setObjectName(QStringLiteral("chart_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* save = menu->addAction(QStringLiteral("保存图片"));
    save->setObjectName(QStringLiteral("save_image"));
    connect(save, &QAction::triggered, this, [this, view] { _save_chart(view); });
    return menu;
}

// Renders at twice the size: a view of 600 x 320 gives an image of 1200 x 640 pixels. With the
// pixel ratio of 2 the painter still works in 600 x 320 units, so the layout is unchanged and just
// sharper.
void StatsFrame::save_chart_png(QChartView* view, const QString& path) {
    QImage image(view->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    // The chart's own background is switched off in _apply_theme; without this fill the picture
    // would start from undefined pixels.
    image.fill(view->palette().color(QPalette::Window));
    {
        // The inner scope ends the painter before the image is saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        view->render(&painter);
    }
    if (!image.save(path, "PNG"))
        throw std::runtime_error(fmt::format("无法写入图片 {}", path.toStdString()));
}

void StatsFrame::_save_chart(QChartView* view) {
    const std::string group =
        selected_group() == 0 ? "全部星球" : _planet_menu->currentText().toStdString();
    // The group name is free text and may hold characters that a file name can't, so the whole
    // name is passed through safe_file_name.
    const std::string name = safe_file_name(fmt::format(
        "{}-{}-{}.png", group, view->accessibleName().toStdString(), current_datetime_str_2()));
    const QString suggested = path_to_qstring(config().export_dir() / name);
    // The chooser can keep its own event loop running, and the page or the chart may be gone when
    // it returns.
    QPointer<StatsFrame> self(this);
    QPointer<QChartView> target(view);
    const QString path = choose_save_file(window(), QStringLiteral("保存图片"), suggested);
    if (!self || !target || path.isEmpty()) return;
    try {
        // mkpath also succeeds when the directory is already there, so a false result is a real
        // failure. The throw sends it through the same message as a failed write.
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            throw std::runtime_error(fmt::format("无法创建目录 {}", path.toStdString()));
        save_chart_png(target, path);
    } catch (const std::exception& e) {
        log_exception(*logger(), "保存图片失败");
        showerror(window(), QStringLiteral("错误"), QStringLiteral("操作失败: ") + qs(e.what()));
        return;
    }
    showinfo(window(), QStringLiteral("提示"), QStringLiteral("图片已保存: ") + path);
}

// ---- getting missing files back ----

void StatsFrame::_on_repair() {
    if (_repair_running) {
        showinfo(window(), QStringLiteral("提示"), QStringLiteral("补全正在进行中, 请稍后再试"));
        return;
    }
    if (busy() || !_has_stats || !_stats.files_counted) {
        showinfo(window(), QStringLiteral("提示"), QStringLiteral("正在统计, 请稍后再试"));
        return;
    }
    // A copy, so that the worker repairs exactly what the question listed, even if a new count
    // replaces _stats meanwhile.
    const GroupStats stats = _stats;
    const std::int64_t pictures = stats.all_pictures().missing();
    if (pictures == 0 && stats.member_pictures.missing() == 0 && stats.attachments.missing() == 0) {
        showinfo(window(), QStringLiteral("提示"), QStringLiteral("没有缺失的文件"));
        return;
    }
    const QString question =
        QStringLiteral(
            "缺失的文件:\n缩略图 %1 张, 大图 %2 张, 原图 %3 张\n成员头像 %4 个\n附件 %5 个\n\n"
            "图片和成员头像将重新下载; 附件需要在浏览器中下载, 清单将写入星球的下载目录。"
            "\n确定开始吗?")
            .arg(stats.pictures[0].missing())
            .arg(stats.pictures[1].missing())
            .arg(stats.pictures[2].missing())
            .arg(stats.member_pictures.missing())
            .arg(stats.attachments.missing());
    QPointer<StatsFrame> self(this);
    const Answer answer = askyesno(window(), QStringLiteral("提示"), question);
    if (!self || answer != Answer::YES) return;

    // The folder offered by the window is the group's own, named by its id, or the download root
    // when the figures cover all groups.
    const std::filesystem::path folder =
        stats.group_id == 0 ? config().download_dir()
                            : config().download_dir() / std::to_string(stats.group_id);
    _repair_window = new ExportProgressWindow(this, folder);
    _repair_window->setWindowTitle(QStringLiteral("补全缺失文件"));
    _repair_window->setAccessibleName(QStringLiteral("补全缺失文件"));
    // The window is borrowed from exporting, so its button is found by object name and relabelled;
    // if there is no such button, the step is skipped.
    if (auto* open = _repair_window->findChild<QPushButton*>(QStringLiteral("open"))) {
        open->setText(QStringLiteral("打开下载位置"));
        open->setAccessibleName(QStringLiteral("打开下载位置"));
    }
    _repair_window->set_label(QStringLiteral("正在补全缺失文件..."));
    _repair_window->show();
    // Undone by unlock() in _poll_repair_queue when the finished report arrives.
    _repair_window->lock();
    _repair_running = true;
    _repair_btn->setEnabled(false);
    try {
        start_worker([stats, queue = _repair_queue] { _repair(stats, queue); });
    } catch (const std::exception& e) {
        log_exception(*logger(), "无法开始补全");
        // A worker that could not start is reported through the queue as a finished, failed
        // repair. The poll then unlocks the window, enables the button and shows the error, just
        // as for a failure during the work.
        RepairReport failed;
        failed.finished = failed.failed = true;
        failed.error = e.what();
        _repair_queue->put(std::move(failed));
    }
    _repair_timer.start();
}

// Runs on the worker thread with its own copy of the figures. Progress goes out as unfinished
// reports, and the one marked finished comes last, after a caught failure too, because it alone
// makes the page leave its repairing state.
void StatsFrame::_repair(GroupStats stats, std::shared_ptr<SafeQueue<RepairReport>> queue) {
    name_this_thread("repair_thread");
    RepairReport end;
    end.finished = true;
    end.fraction = 1;
    try {
        end.summary =
            repair_missing_files(stats, [&queue](double fraction, const std::string& text) {
                RepairReport step;
                step.fraction = fraction;
                step.text = "正在补全: " + text;
                queue->put(std::move(step));
            });
    } catch (const std::exception& e) {
        log_exception(*logger(), "补全缺失文件失败");
        end.failed = true;
        end.error = e.what();
    }
    queue->put(std::move(end));
}

// Passes progress on to the window until the finished report comes, then resets the state, tells
// the user the result and counts again.
void StatsFrame::_poll_repair_queue() {
    while (auto report = _repair_queue->get_nowait()) {
        if (!report->finished) {
            // The window may have been closed and destroyed while the worker was still going.
            if (_repair_window) {
                _repair_window->set_progress(report->fraction);
                _repair_window->set_label(qs(report->text));
            }
            continue;
        }
        // Timer, flag and button are reset before a message box opens: its event loop would
        // otherwise let the timer fire into this method again, and the page may not survive the
        // box.
        _repair_timer.stop();
        _repair_running = false;
        _repair_btn->setEnabled(true);
        if (_repair_window) {
            _repair_window->set_progress(1.0);
            _repair_window->set_label(report->failed ? QStringLiteral("补全失败")
                                                     : QStringLiteral("补全完成"));
            _repair_window->unlock();
        }
        QPointer<StatsFrame> self(this);
        if (report->failed) {
            showerror(window(), QStringLiteral("错误"),
                      QStringLiteral("操作失败: ") + qs(report->error));
        } else {
            const RepairSummary& s = report->summary;
            QString text = QStringLiteral("已重新下载图片 %1 张, 成员头像 %2 个。")
                               .arg(s.pictures_fetched)
                               .arg(s.members_fetched);
            if (!s.failures.empty()) {
                text += QStringLiteral("\n仍然失败 %1 个:").arg(s.failures.size());
                constexpr std::size_t kShown = 10;
                // Lists at most ten reasons: 13 failures give ten lines and a last one saying that
                // 3 more exist. Both texts go into one arg() call, so a "%1" inside a file name is
                // not taken for a placeholder.
                for (std::size_t i = 0; i < s.failures.size() && i < kShown; ++i)
                    text += QStringLiteral("\n%1: %2")
                                .arg(qs(s.failures[i].what), qs(s.failures[i].reason));
                if (s.failures.size() > kShown)
                    text += QStringLiteral("\n…… 另有 %1 个").arg(s.failures.size() - kShown);
            }
            // Attachments are not fetched by the repair itself; the user gets the paths of the
            // written lists to work through in a browser.
            if (s.attachments_listed > 0) {
                QStringList lists;
                for (const auto& path : s.attachment_lists) lists << path_to_qstring(path);
                text += QStringLiteral("\n附件 %1 个需要在浏览器中下载, 清单已写入:\n")
                            .arg(s.attachments_listed) +
                        lists.join(QLatin1Char('\n'));
            }
            showinfo(window(), QStringLiteral("提示"), text);
        }
        // Checked after the box and again after the signal, as either can lead to the page being
        // destroyed.
        if (!self) return;
        emit repair_done();
        if (!self) return;
        // The files on disk have changed, so the figures shown are out of date. This also runs
        // after a failure, since part of the files may have arrived before it.
        refresh_stats();
        return;
    }
}
