/*
 * Builds the export form, checks what was entered, counts the matching topics and hands an
 * ExportJob to a worker thread. Reading the saved links, counting and the export itself run off
 * the UI thread. Links and export progress come back through shared queues, each drained by its
 * own 100 ms timer, while the count is awaited in a nested event loop. `_links_loading`,
 * `_checking` and the shared running flag decide whether a click on the export button is taken.
 * Such a click goes through validation, counting, confirmation and folder creation before the
 * worker starts, and each of these can end it.
 */
#include "ui/frame/export_frame.h"

#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/config.h"
#include "core/log.h"
#include "core/utils.h"
#include "core/workers.h"
#include "store/repository.h"
#include "ui/messagebox/messagebox.h"
#include "ui/widget/button.h"

namespace fs = std::filesystem;

namespace {

// Serves both as the drop-down's placeholder and as `_selected` when the list is empty.
// `_resolve_group_id` then matches no link and yields 0, unless a link bears this very name.
const QString kNoPlanet = QStringLiteral("请先新增星球链接");

std::shared_ptr<spdlog::logger> logger() { return get_logger("export_frame"); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// An exception_ptr cannot be inspected directly, so it is rethrown here to sort it by type.
// Anything not derived from std::exception gets a fixed text.
std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

// Runs `work` on a thread of its own while the UI thread keeps handling events, and returns
// its result or throws its failure. The caller must check that it still exists afterwards.
template <class T, class F>
T wait_off_ui(F work) {
    // Shared by the worker and the waiting caller, and kept alive by whichever lets go last. The
    // worker stores a value or a failure first and sets `done` last, so whoever sees `done` finds
    // the outcome in place.
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        std::exception_ptr failure;
        std::atomic<bool> done{false};
    };
    auto state = std::make_shared<State>();
    start_worker([state, work = std::move(work)]() mutable {
        try {
            // The work runs before the lock is taken, so the mutex is held just long enough to
            // store the result.
            T value = work();
            std::lock_guard lock(state->mutex);
            state->value = std::move(value);
        } catch (...) {
            std::lock_guard lock(state->mutex);
            state->failure = std::current_exception();
        }
        state->done.store(true);
    });
    QEventLoop loop;
    QTimer timer;
    // The loop polls `done` instead of being woken by the worker, which therefore needs no pointer
    // to these stack objects. The price is a delay of about 10 ms after the work ends.
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (state->done.load()) loop.quit();
    });
    timer.start();
    // Work that has already finished skips the loop. If it finishes between this check and exec(),
    // nothing is missed, because the timer repeats and the next tick sees `done`.
    if (!state->done.load()) loop.exec();
    std::lock_guard lock(state->mutex);
    if (state->failure) std::rethrow_exception(state->failure);
    return std::move(*state->value);
}

// The row's layout is a QHBoxLayout, and `_build_ui` relies on that when it casts the layout back
// to add a stretch. The parent owns the row.
QFrame* make_row(QWidget* parent, const char* name) {
    auto* row = new QFrame(parent);
    row->setObjectName(QString::fromLatin1(name));
    row->setFrameShape(QFrame::NoFrame);
    row->setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(10);
    return row;
}

// The choice travels in the button's "value" property, which `_on_export` reads back and parses,
// so the visible text can change without affecting the job. `row` must already have its layout.
// `name` is only the object name and may differ from the value, as with "qa" and "q&a".
QRadioButton* add_radio(QFrame* row, QButtonGroup* group, const QString& text, const char* value,
                        const char* name) {
    auto* button = new QRadioButton(text, row);
    button->setObjectName(QString::fromLatin1(name));
    button->setAccessibleName(text);
    button->setProperty("value", QString::fromLatin1(value));
    row->layout()->addWidget(button);
    group->addButton(button);
    return button;
}

}  // namespace

ExportFrame::ExportFrame(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("export"));
    // Comes first because `_load_links` disables widgets that exist only once this has run.
    _build_ui();
    _progress_timer.setInterval(100);
    connect(&_progress_timer, &QTimer::timeout, this, &ExportFrame::_watch_progress_queue);
    _links_timer.setInterval(100);
    connect(&_links_timer, &QTimer::timeout, this, &ExportFrame::_poll_links);
    // Passing false keeps a failed first load out of a message box; it is only logged.
    _load_links(false);
}

// A running worker keeps its own share of the queue and the flag.
ExportFrame::~ExportFrame() = default;

void ExportFrame::_build_ui() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 20, 0, 20);
    column->setSpacing(0);

    QFrame* row1 = make_row(this, "row_planet");
    auto* planet_label = new QLabel(QStringLiteral("星球: "), row1);
    _planet_menu = new QComboBox(row1);
    _planet_menu->setObjectName(QStringLiteral("planet_menu"));
    _planet_menu->setAccessibleName(QStringLiteral("星球"));
    _planet_menu->setFixedWidth(150);
    _planet_menu->setPlaceholderText(kNoPlanet);
    planet_label->setBuddy(_planet_menu);
    _refresh_button = make_button(row1, QStringLiteral("refresh"), QStringLiteral("刷新星球列表"),
                                  {.min_width = 50});
    row1->layout()->addWidget(planet_label);
    row1->layout()->addWidget(_planet_menu);
    row1->layout()->addWidget(_refresh_button);

    QFrame* row2 = make_row(this, "row_months");
    _start_entry = new QLineEdit(row2);
    _start_entry->setObjectName(QStringLiteral("start_month"));
    _start_entry->setPlaceholderText(QStringLiteral("起始月份 (YYYY-MM)"));
    _start_entry->setAccessibleName(QStringLiteral("起始月份 (YYYY-MM)"));
    _start_entry->setFixedWidth(150);
    _end_entry = new QLineEdit(row2);
    _end_entry->setObjectName(QStringLiteral("end_month"));
    _end_entry->setPlaceholderText(QStringLiteral("结束月份 (YYYY-MM)"));
    _end_entry->setAccessibleName(QStringLiteral("结束月份 (YYYY-MM)"));
    _end_entry->setFixedWidth(150);
    row2->layout()->addWidget(_start_entry);
    row2->layout()->addWidget(_end_entry);

    QFrame* row3 = make_row(this, "row_merge");
    _merge_group = new QButtonGroup(this);
    add_radio(row3, _merge_group, QStringLiteral("按专栏合并"), "merge_column", "merge_column");
    add_radio(row3, _merge_group, QStringLiteral("按月合并"), "merge_month", "merge_month");
    add_radio(row3, _merge_group, QStringLiteral("按天合并"), "merge_day", "merge_day");
    // One button of each group starts checked, here and in the type group below. `_on_export`
    // dereferences checkedButton() without a null test, so that default must stay.
    add_radio(row3, _merge_group, QStringLiteral("不合并"), "no_merge", "no_merge")
        ->setChecked(true);

    QFrame* row4 = make_row(this, "row_type");
    _type_group = new QButtonGroup(this);
    add_radio(row4, _type_group, QStringLiteral("导出话题"), "talk", "talk")->setChecked(true);
    add_radio(row4, _type_group, QStringLiteral("导出问答"), "q&a", "qa");

    QFrame* row5 = make_row(this, "row_owner");
    _owner_check = new QCheckBox(QStringLiteral("仅导出星主帖子"), row5);
    _owner_check->setObjectName(QStringLiteral("only_owner"));
    _owner_check->setAccessibleName(QStringLiteral("仅导出星主帖子"));
    row5->layout()->addWidget(_owner_check);

    QFrame* row6 = make_row(this, "row_export");
    _export_button = make_button(row6, QStringLiteral("export_button"), QStringLiteral("导出"),
                                 {.fixed_width = 100});
    row6->layout()->addWidget(_export_button);

    for (QFrame* row : {row1, row2, row3, row4, row5, row6}) {
        // The cast holds because `make_row` installed the layout, and it is needed because
        // addStretch belongs to the box layouts, not to QLayout.
        static_cast<QHBoxLayout*>(row->layout())->addStretch(1);
        row->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        column->addWidget(row, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);

    // Reading order, row by row.
    QWidget* order[] = {_planet_menu, _refresh_button, _start_entry, _end_entry};
    // Links neighbours pairwise: four widgets give three calls, menu to refresh, refresh to start
    // month, start month to end month.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
    QWidget* previous = _end_entry;
    for (QButtonGroup* group : {_merge_group, _type_group}) {
        // buttons() lists them in the order they were added, so Tab follows the order on screen,
        // and `previous` carries the chain from the merge group into the type group.
        for (QAbstractButton* b : group->buttons()) {
            setTabOrder(previous, b);
            previous = b;
        }
    }
    setTabOrder(previous, _owner_check);
    setTabOrder(_owner_check, _export_button);

    // textActivated fires for a user's pick but not for setCurrentIndex, which is why
    // `_apply_links` calls `_select_planet` itself.
    connect(_planet_menu, &QComboBox::textActivated, this, &ExportFrame::_select_planet);
    connect(_refresh_button, &QPushButton::clicked, this, [this] { _load_links(true); });
    connect(_export_button, &QPushButton::clicked, this, &ExportFrame::_on_export);
}

void ExportFrame::_refresh_planet_options() { _load_links(false); }

// One load runs at a time and a request made meanwhile is dropped. Each load therefore puts
// exactly one result into the queue, which lets `_poll_links` stop its timer at the first one it
// gets.
void ExportFrame::_load_links(bool asked) {
    if (_links_loading) return;
    _links_loading = true;
    _set_busy(true);
    start_worker([queue = _links_queue, asked] {
        LinksResult result;
        result.asked = asked;
        try {
            result.links = list_planet_links();
        } catch (...) {
            log_exception(*logger(), "读取星球列表失败");
            // The failure travels as text in the result, since message boxes have to be shown from
            // the UI thread.
            result.error = failure_text(std::current_exception());
        }
        queue->put(std::move(result));
    });
    _links_timer.start();
}

void ExportFrame::_poll_links() {
    std::optional<LinksResult> result = _links_queue->get_nowait();
    if (!result) return;
    _links_timer.stop();
    // Must be cleared before `_set_busy(false)`, which would otherwise still see a load in
    // progress and leave the controls disabled.
    _links_loading = false;
    _set_busy(false);
    if (result->error.empty()) {
        _apply_links(std::move(result->links));
    } else if (result->asked) {
        _error(QStringLiteral("操作失败: ") + qtext(result->error));
    }
}

// Replaces the list and puts the selection on the first link, whatever was chosen before.
// `_selected` is set along with the menu index because the index change does not reach
// `_select_planet`.
void ExportFrame::_apply_links(std::vector<PlanetLink> links) {
    _links = std::move(links);
    _planet_menu->clear();
    for (const PlanetLink& link : _links) _planet_menu->addItem(qtext(link.name));
    if (_links.empty()) {
        _planet_menu->setCurrentIndex(-1);
        _select_planet(kNoPlanet);
    } else {
        _planet_menu->setCurrentIndex(0);
        _select_planet(qtext(_links.front().name));
    }
}

void ExportFrame::_select_planet(const QString& name) { _selected = name; }

void ExportFrame::_set_busy(bool busy) {
    // Passing false is a request, not a guarantee: if a count ends while a list load is still
    // under way, `_links_loading` keeps the controls disabled until `_poll_links` calls this
    // again.
    const bool idle = !busy && !_links_loading && !_checking;
    _planet_menu->setEnabled(idle);
    _refresh_button->setEnabled(idle);
    _export_button->setEnabled(idle);
}

std::optional<std::int64_t> ExportFrame::_resolve_group_id() const {
    for (const PlanetLink& link : _links) {
        if (qtext(link.name) != _selected) continue;
        // The id must be a positive number using up the whole text. "123" gives 123; "12a" stops
        // at the 'a' and is refused; "0" and "-5" fail the `id <= 0` test; a number too large for
        // 64 bits sets `ec`. The first link of the selected name decides, even if a later one
        // shares it.
        const std::string digits = link.group_id();
        std::int64_t id = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || id <= 0)
            return std::nullopt;
        return id;
    }
    return 0;
}

std::vector<std::string> ExportFrame::_list_current_columns() const {
    // An unusable id is treated like a missing link here. The query runs on the caller's thread,
    // unlike the column check in `_on_export`.
    return list_columns(_resolve_group_id().value_or(0));
}

bool ExportFrame::_validate_date_format(const QString& text) {
    return parse_month(text).has_value();
}

void ExportFrame::_error(const QString& message) {
    showerror(window(), QStringLiteral("错误"), message);
}

void ExportFrame::_on_export() {
    if (_checking || _links_loading) return;
    QWidget* main = window();
    // The button is not disabled during an export, as `_set_busy` ignores this flag, so a second
    // click gets this notice instead.
    if (_export_running->load()) {
        showinfo(main, QStringLiteral("提示"), QStringLiteral("导出正在进行中, 请稍后再试"));
        return;
    }
    const std::optional<QDate> start_month = parse_month(_start_entry->text());
    const std::optional<QDate> end_month = parse_month(_end_entry->text());
    if (!start_month || !end_month) {
        _error(QStringLiteral("请输入正确的月份格式 (YYYY-MM)"));
        return;
    }
    _start_date = cst_day_start(*start_month);
    _end_date = cst_day_start(*end_month);
    // The comparison is strict, so the same month in both fields is accepted. It uses the two
    // start values; the end is extended by `end_of_month` only when the job is filled.
    if (_start_date > _end_date) {
        _error(QStringLiteral("起始月份不能晚于结束月份"));
        return;
    }
    const MergeOptions mode =
        merge_options_from_string(
            _merge_group->checkedButton()->property("value").toString().toStdString())
            .value_or(MergeOptions::NoMerge);
    const TopicType type =
        topic_type_from_string(
            _type_group->checkedButton()->property("value").toString().toStdString())
            .value_or(TopicType::TALK);
    // No value stops the export here, while 0, meaning no saved link of that name, goes on into
    // the job.
    const std::optional<std::int64_t> group_id = _resolve_group_id();
    if (!group_id) {
        _error(QStringLiteral("星球链接无效: ") + _selected);
        return;
    }

    ExportJob job;
    job.start = _start_date;
    job.end = end_of_month(_end_date);
    job.group_id = *group_id;
    job.only_owner = _owner_check->isChecked();
    job.type = type;
    job.mode = mode;

    // The queries run off the UI thread; the page takes no second click meanwhile.
    QPointer<ExportFrame> self(this);
    _checking = true;
    _set_busy(true);
    // Ends the checking phase. Returns false without touching the page if it was destroyed while a
    // wait was handling events, and the caller must then return at once.
    auto done_checking = [&] {
        if (!self) return false;
        _checking = false;
        _set_busy(false);
        return true;
    };
    try {
        // Merging by column needs columns and the talk type. The columns are tested first, so a
        // Q&A export from a group without columns reports the missing columns, not the type.
        if (mode == MergeOptions::ByColumn) {
            const std::int64_t id = job.group_id;
            const auto columns =
                wait_off_ui<std::vector<std::string>>([id] { return list_columns(id); });
            if (!self) return;
            if (columns.empty()) {
                done_checking();
                _error(QStringLiteral("该星球不存在专栏"));
                return;
            }
            if (type != TopicType::TALK) {
                done_checking();
                _error(QStringLiteral("只有话题类型帖子才存在专栏"));
                return;
            }
        }
        _end_date = job.end;
        _group_id = job.group_id;
        _only_owner = job.only_owner;
        _topic_count = wait_off_ui<std::int64_t>([job] { return count_topics(job); });
    } catch (...) {
        // Logged before the page is checked, so the failure is recorded even when no page is left
        // to show it.
        log_exception(*logger(), "统计导出帖子失败");
        if (!done_checking()) return;
        _error(QStringLiteral("导出失败: ") + qtext(failure_text(std::current_exception())));
        return;
    }
    if (!done_checking()) return;
    job.count = _topic_count;
    // Read after the count, whereas the months, owner filter, type and merge mode were fixed
    // before it.
    job.formats = config().setting().export_formats;

    if (_topic_count == 0) {
        showinfo(main, QStringLiteral("提示"), QStringLiteral("没有找到任何帖子"));
        return;
    }
    const Answer answer = askyesno(main, QStringLiteral("确认"),
                                   QStringLiteral("共有%1个帖子导出，确定吗？").arg(_topic_count));
    if (!self || answer == Answer::NO) return;

    try {
        // Requested only after the confirmation, so declining never reaches `new_batch_dir`.
        job.batch_dir = new_batch_dir(config().export_dir());
    } catch (...) {
        log_exception(*logger(), "创建导出目录失败");
        _error(QStringLiteral("导出失败: ") + qtext(failure_text(std::current_exception())));
        return;
    }
    _job = job;

    _progress_window = new ExportProgressWindow(this, _job.batch_dir);
    _progress_window->lock();
    // The flag is raised before the worker and the timer start. Otherwise a tick could find it
    // false with the queue empty, and would stop the timer and unlock the window during the
    // export. The opening message is queued before the worker starts, so it comes out ahead of the
    // worker's own.
    _export_running->store(true);
    _progress_queue->put({0.0, fmt::format("正在导出{}个帖子，请稍候...", _topic_count)});
    _start_worker();
    _progress_timer.start();
}

void ExportFrame::_start_worker() {
    // The job is copied and the rest captured as shared pointers, so a later change to `_job` or a
    // new topic source does not affect a running export.
    start_worker([job = _job, source = _source, queue = _progress_queue,
                  running = _export_running] { run_export(job, *source, *queue, *running); });
}

void ExportFrame::_watch_progress_queue() {
    while (std::optional<ProgressMessage> message = _progress_queue->get_nowait()) {
        // Messages are still taken out when the window is gone, because the timer stops only once
        // the queue is empty. With several waiting, the window ends the tick on the newest.
        if (!_progress_window) continue;
        _progress_window->set_progress(message->first);
        _progress_window->set_label(qtext(message->second));
    }
    // The flag first: the worker queues its last message before it clears the flag.
    if (_export_running->load() || !_progress_queue->empty()) return;
    _progress_timer.stop();
    if (_progress_window) _progress_window->unlock();
}
