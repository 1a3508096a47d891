/*
 * Builds the topic cards, their wrapped text labels, and the actions behind their buttons. The
 * base card supplies the header, labels, thumbnail strip and export flow; a derived constructor
 * stores its topic, link and images, then assembles these parts in a grid. A resize sends a new
 * wrap width to the registered labels, which set their own maximum width and remember the heights
 * they work out. Highlighting changes only how a label renders its text, so copying and searching
 * keep working on the plain text. Exports, links and comment windows report through message boxes
 * owned by the card's window.
 */
#include "ui/widget/card.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPixmap>
#include <QPointer>
#include <QResizeEvent>
#include <QUrl>

#include <algorithm>
#include <system_error>

#include "core/config.h"
#include "core/log.h"
#include "core/utils.h"
#include "ui/messagebox/messagebox.h"
#include "ui/theme.h"
#include "ui/widget/comments.h"
#include "ui/widget/thumbnails.h"

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("card"); }

QString qs(const std::string& text) { return QString::fromStdString(text); }

const QString kQuestionMark = QStringLiteral("❝ ");

// Sets the three roles in which labels and buttons look up their text colour, so one helper serves
// both kinds of widget.
void set_text_color(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QToolButton* small_button(QWidget* parent, const QString& text, const QString& name,
                          const QString& accessible) {
    // autoRaise: transparent, with the style's highlight under the pointer.
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setObjectName(name);
    button->setAccessibleName(accessible);
    button->setToolTip(accessible);
    button->setAutoRaise(true);
    button->setFixedWidth(30);
    button->setCursor(Qt::PointingHandCursor);
    set_text_color(button, gray(50));
    return button;
}

}  // namespace

// ---- wrapped text ----

WrapLabel::WrapLabel(const QString& text, QWidget* parent) : QLabel(text, parent), _plain(text) {
    // Width -1 marks an unused slot, so that no real width finds an answer in it.
    _answers.fill({-1, 0});
}

// Swaps the label between plain and rich text. _plain is left alone, so ranges worked out on
// plain_text() still fit after earlier marks, and an empty list brings the unmarked text back. The
// format is set before the text, so that the HTML is read as markup and the plain text is not.
void WrapLabel::set_highlights(const std::vector<TextRange>& ranges) {
    _highlights = ranges;
    if (ranges.empty()) {
        setTextFormat(Qt::PlainText);
        setText(_plain);
    } else {
        setTextFormat(Qt::RichText);
        setText(highlighted_html(_plain, ranges));
    }
    // Marks change no line, but the text is another one to the layout.
    _answers.fill({-1, 0});
}

// Looks for the width among four remembered answers before asking QLabel. A new answer goes into
// slot _next, which runs 0, 1, 2, 3 and back to 0, so a fifth distinct width replaces the oldest.
// The cache is mutable because layouts call this on a const label.
int WrapLabel::heightForWidth(int width) const {
    for (const Answer& a : _answers)
        if (a.width == width) return a.height;
    const int height = QLabel::heightForWidth(width);
    _answers[_next] = {width, height};
    _next = (_next + 1) % _answers.size();
    return height;
}

// Width 0 lets a layout make the label narrower than its longest word.
QSize WrapLabel::minimumSizeHint() const { return {0, fontMetrics().height() + 2 * margin()}; }

QSize WrapLabel::sizeHint() const {
    // QWIDGETSIZE_MAX is Qt's value for "no maximum". For a text label with wrap width 600, margin
    // 5 and indent 10 the maximum is 620, so the height is asked for at 620.
    const int width = maximumWidth() < QWIDGETSIZE_MAX ? maximumWidth() : 400;
    return {width, heightForWidth(width)};
}

void WrapLabel::changeEvent(QEvent* event) {
    // Another font or style can break the lines elsewhere, which makes the remembered heights
    // wrong. They go before the base class handles the event, so that a layout it sets off cannot
    // read them.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        _answers.fill({-1, 0});
    QLabel::changeEvent(event);
}

// ---- shared ----

TopicCard::TopicCard(QWidget* parent, const QColor& fg_color) : QFrame(parent) {
    // A child widget paints its Window colour only with this set; without it the card's colour
    // would not show.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, fg_color);
    setPalette(palette);
    _grid = new QGridLayout(this);
    _grid->setContentsMargins(5, 5, 5, 5);
    _grid->setHorizontalSpacing(0);
    _grid->setVerticalSpacing(0);
    // Column 0 takes all spare width, which keeps the header buttons at the right edge.
    _grid->setColumnStretch(0, 1);
}

// A card 600 wide wraps at 550; one 120 wide gives 70 and is raised to 100.
int TopicCard::wraplength_for(int card_width) { return std::max(card_width - 50, 100); }

// A label that never got the property yields an invalid variant, which reads as 0.
int TopicCard::wraplength_of(const QLabel* label) { return label->property("wraplength").toInt(); }

// Stores the wrap width as a property and turns it into a maximum width that includes the padding.
// With margin 5 and indent 10 the padding is 2 * 5 + 10 = 20, so a wrap width of 550 allows 570. A
// wrap width of 0 lifts the limit.
void TopicCard::_set_wraplength(QLabel* label, int wraplength) {
    label->setProperty("wraplength", wraplength);
    const int padding = 2 * label->margin() + label->indent();
    label->setMaximumWidth(wraplength > 0 ? wraplength + padding : QWIDGETSIZE_MAX);
}

int TopicCard::_calc_wraplength() const { return width() - 50; }

// The lower bound is applied here, since _calc_wraplength() returns the bare difference: a card 90
// wide gives 40, and its labels get 100. Each registered label loses the width it was created
// with.
void TopicCard::_on_resize() {
    const int wraplength = std::max(_calc_wraplength(), 100);
    for (QLabel* label : _wrapped) _set_wraplength(label, wraplength);
}

void TopicCard::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    _on_resize();
}

// Creates the buttons and sets _header_span, so it has to run before a derived card connects the
// buttons and before show_group() is called. Only the link button is connected here; the other
// three depend on the kind of topic.
void TopicCard::_build_header(const QString& owner, const QString& ctime, int span) {
    const int font_size = config().setting().text_font_size;

    _owner_label = new QLabel(owner, this);
    _owner_label->setObjectName(QStringLiteral("owner"));
    _owner_label->setTextFormat(Qt::PlainText);
    _owner_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Padding by indent and margin: a frame's contents margins are reset when it is polished.
    _owner_label->setIndent(5);
    // With the Ignored policy a long owner name does not force the card wider.
    _owner_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _owner_label->setMaximumWidth(600 + 5);
    QFont font = _owner_label->font();
    font.setPixelSize(font_size);
    _owner_label->setFont(font);
    set_text_color(_owner_label, QColor(Qt::red));
    _grid->addWidget(_owner_label, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);

    _export_btn = small_button(this, QStringLiteral("➡️"), QStringLiteral("export"),
                               QStringLiteral("导出"));
    _copy_btn =
        small_button(this, QStringLiteral("📋"), QStringLiteral("copy"), QStringLiteral("复制"));
    _link_btn =
        small_button(this, QStringLiteral("🔗"), QStringLiteral("link"), QStringLiteral("打开链接"));
    _comments_btn = small_button(this, QStringLiteral("🗨"), QStringLiteral("comments"),
                                 QStringLiteral("查看评论"));
    int column = 1;
    // The owner is in column 0, so the buttons take columns 1 to 4 in this order.
    for (QToolButton* b : {_export_btn, _copy_btn, _link_btn, _comments_btn})
        _grid->addWidget(b, 0, column++, Qt::AlignRight);
    connect(_link_btn, &QToolButton::clicked, this, &TopicCard::_open_link);

    // Kept for show_group(), which may come later and uses the same cells as the time.
    _header_span = span;
    _time_label = new QLabel(ctime, this);
    _time_label->setObjectName(QStringLiteral("time"));
    _time_label->setTextFormat(Qt::PlainText);
    _time_label->setIndent(5);
    set_text_color(_time_label, gray(70));
    _grid->addWidget(_time_label, 1, 0, 1, span, Qt::AlignLeft);
}

// Takes the trimmed name, or the integer group_id when the name is missing, blank or not a string,
// or a fixed text when neither is usable. So a name of two spaces with group_id 42 shows "42". The
// label is made on the first call and only gets new text on later ones.
void TopicCard::show_group(const nlohmann::json& group) {
    QString name;
    if (group.is_object()) {
        const auto it = group.find("name");
        if (it != group.end() && it->is_string()) name = qs(it->get<std::string>()).trimmed();
        const auto id = group.find("group_id");
        if (name.isEmpty() && id != group.end() && id->is_number_integer())
            name = QString::number(id->get<std::int64_t>());
    }
    if (name.isEmpty()) name = QStringLiteral("未知星球");
    if (!_group_label) {
        _group_label = new QLabel(this);
        _group_label->setObjectName(QStringLiteral("group"));
        _group_label->setTextFormat(Qt::PlainText);
        _group_label->setIndent(5);
        set_text_color(_group_label, gray(40));
        // Shares its cells with the time label; the opposite alignments put them at the two ends
        // of the row.
        _grid->addWidget(_group_label, 1, 0, 1, _header_span, Qt::AlignRight);
    }
    _group_label->setText(QStringLiteral("星球：") + name);
    _group_label->setAccessibleName(QStringLiteral("所属星球"));
}

// Makes a wrapped label and registers it in _wrapped, so the given wrap width holds only until the
// card is next resized. The caller places the label in the grid.
WrapLabel* TopicCard::_make_text_label(const QString& text, const QColor& color,
                                       const QString& name, int wraplength) {
    auto* label = new WrapLabel(text, this);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // 5 around the label, and 10 more before the text.
    label->setMargin(5);
    label->setIndent(10);
    // The wrap width decides the width, not the longest line.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont font = label->font();
    font.setPixelSize(config().setting().text_font_size);
    label->setFont(font);
    set_text_color(label, color);
    // Has to follow setMargin() and setIndent(), because the padding added to the wrap width is
    // read from the label.
    _set_wraplength(label, wraplength);
    _wrapped.push_back(label);
    return label;
}

// Reads _images, which the derived constructor fills beforehand. Without images no frame is made,
// and _images_frame stays null.
void TopicCard::_build_images(int row, int span, bool transparent) {
    if (_images.empty()) return;
    _images_frame = new QScrollArea(this);
    _images_frame->setObjectName(QStringLiteral("images"));
    _images_frame->setAccessibleName(QStringLiteral("图片"));
    // Thumbnails of 60 and strip margins of 5 above and below need 70, which fits the height of
    // 80; a longer strip scrolls sideways.
    _images_frame->setFixedSize(550, 80);
    _images_frame->setFrameShape(QFrame::NoFrame);
    _images_frame->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _images_frame->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* strip = new QWidget;
    strip->setObjectName(QStringLiteral("strip"));
    if (transparent) {
        _images_frame->viewport()->setAutoFillBackground(false);
        strip->setAutoFillBackground(false);
    } else {
        _images_frame->viewport()->setAutoFillBackground(true);
        QPalette palette = _images_frame->viewport()->palette();
        palette.setColor(QPalette::Window, pick(gray(86), gray(17)));
        _images_frame->viewport()->setPalette(palette);
    }
    auto* row_layout = new QHBoxLayout(strip);
    row_layout->setContentsMargins(10, 5, 10, 5);
    row_layout->setSpacing(20);
    int n = 0;
    for (const Image& image : _images) {
        // Missing pictures count too, so the spoken numbers match the positions in the topic: if
        // the second of three is missing, the last is still number 3.
        ++n;
        const auto thumbnail = thumbnails::load(image.thumbnail_file(), thumbnail_size);
        if (!thumbnail) {
            // No file, or none that can be decoded: the placeholder, with nothing to open.
            auto* label = new QLabel(strip);
            label->setObjectName(QStringLiteral("thumbnail_missing"));
            label->setAccessibleName(QStringLiteral("图片 %1 不存在").arg(n));
            label->setPixmap(QPixmap::fromImage(thumbnails::not_found(thumbnail_size)));
            label->setFixedSize(thumbnail_size);
            row_layout->addWidget(label);
            continue;
        }
        auto* button = new QToolButton(strip);
        button->setObjectName(QStringLiteral("thumbnail"));
        button->setAccessibleName(QStringLiteral("打开图片 %1").arg(n));
        button->setIcon(QIcon(QPixmap::fromImage(*thumbnail)));
        button->setIconSize(thumbnail_size);
        button->setFixedSize(thumbnail_size);
        button->setAutoRaise(true);
        button->setCursor(Qt::PointingHandCursor);
        // The lambda holds its own copy of the path, since it runs long after this loop has ended.
        const fs::path large = image.large_file();
        connect(button, &QToolButton::clicked, this, [large] { explore_image(large); });
        row_layout->addWidget(button);
    }
    row_layout->addStretch(1);
    // Done last: the scroll area takes ownership of the strip and, not being set to resize it,
    // gives it the size its filled layout asks for at this point.
    _images_frame->setWidget(strip);
    _grid->addWidget(_images_frame, row, 0, 1, span, Qt::AlignLeft);
}

// The window gets its own copy of the comments and the card's top-level window as parent, so it
// stays open and usable if the card is replaced. No pointer is kept, because it deletes itself on
// closing.
void TopicCard::_on_show_comments(const std::vector<Comment>& comments) {
    if (comments.empty()) {
        showinfo(window(), QStringLiteral("错误"), QStringLiteral("该帖子没有评论"));
        return;
    }
    auto* comment_window = new CTkCommentWindow(comments, window());
    comment_window->show();
    comment_window->raise();
    comment_window->activateWindow();
}

// Runs in two guarded steps: writing the files, then showing their folder. A failed write is
// logged and reported, and ends the export before the question is asked.
void TopicCard::_export_with(const std::function<ExportPaths(const fs::path&)>& write,
                             const QString& question) {
    // The page may replace its cards while a box waits: nothing below touches the card after
    // a box has opened.
    QWidget* owner = window();
    fs::path folder;
    try {
        // The folder to show is the one holding the first path that the writer returns.
        folder = write(config().export_dir()).first().parent_path();
    } catch (const fs::filesystem_error& e) {
        log_exception(*logger(), "导出失败");
        if (e.code() == std::errc::no_such_file_or_directory) {
            showerror(owner, QStringLiteral("错误"),
                      QStringLiteral("导出失败: 该帖子的图片不存在, 请重新下载后再试"));
        } else {
            showerror(owner, QStringLiteral("错误"), QStringLiteral("导出失败: ") + qs(e.what()));
        }
        return;
    } catch (const std::exception& e) {
        log_exception(*logger(), "导出失败");
        showerror(owner, QStringLiteral("错误"), QStringLiteral("导出失败: ") + qs(e.what()));
        return;
    }
    // With any other answer the exported files simply stay where they are.
    if (askyesno(owner, QStringLiteral("提示"), question) != Answer::YES) return;
    // Guarded separately because the export has already succeeded: an error here concerns only
    // showing the folder, and its message says so.
    try {
        reveal_dir(folder);
    } catch (const std::exception& e) {
        log_exception(*logger(), "打开导出位置失败");
        showerror(owner, QStringLiteral("错误"), QStringLiteral("操作失败: ") + qs(e.what()));
    }
}

void TopicCard::_open_link() {
    // openUrl() reports failure by its return value, not by an exception.
    if (QDesktopServices::openUrl(QUrl(_link))) return;
    logger()->error("无法打开链接: {}", _link.toStdString());
    showerror(window(), QStringLiteral("错误"), QStringLiteral("操作失败: 无法打开链接 ") + _link);
}

// ---- talk ----

CTkTalkCard::CTkTalkCard(QWidget* parent, Talk talk, const QColor& fg_color)
    : TopicCard(parent, fg_color),
      _talk(std::move(talk)),
      _topic_id(_talk.topic_id),
      _owner(qs(_talk.owner_name())),
      _ctime(qs(_talk.ctime_cst())),
      _text(qs(_talk.text())) {
    setObjectName(QStringLiteral("talk_card"));
    _link = qs(_talk.topic_link());
    // Must be set before _init_ui(), which builds the thumbnail strip from it.
    _images = _talk.images();
    _init_ui();
}

// Row 0 holds the header, row 1 the time, row 3 the text and row 4 the images. Row 2 stays empty
// and, with no vertical spacing, takes no height.
void CTkTalkCard::_init_ui() {
    _build_header(_owner, _ctime, 4);
    // Not laid out yet: a width of 50 or less means no wrapping until the first resize.
    const int initial = _calc_wraplength();
    _text_label = _make_text_label(format_topic_text(_text), gray(10), QStringLiteral("text"),
                                   isVisible() && initial > 0 ? initial : 0);
    _grid->addWidget(_text_label, 3, 0, 1, 4);
    _build_images(4, 4, true);
    connect(_export_btn, &QToolButton::clicked, this, &CTkTalkCard::_on_export);
    connect(_copy_btn, &QToolButton::clicked, this, &CTkTalkCard::_on_copy_text);
    connect(_comments_btn, &QToolButton::clicked, this,
            [this] { _on_show_comments(_talk.comments()); });
}

void CTkTalkCard::_on_export() {
    // The writer works on its own copy of the topic and so does not depend on the card.
    const Talk talk = _talk;
    _export_with(
        [talk](const fs::path& dir) {
            return export_talk(dir, talk, config().setting().export_formats);
        },
        QStringLiteral("导出成功，打开导出位置？"));
}

// Searches the flattened text the label shows, not _text: the positions in the two can differ.
void CTkTalkCard::highlight(const std::string& keyword) {
    _text_label->set_highlights(keyword_ranges(_text_label->plain_text(), keyword));
}

void CTkTalkCard::_on_copy_text() {
    // Takes the plain text, so highlight markup never reaches the clipboard.
    QGuiApplication::clipboard()->setText(_text_label->plain_text());
}

// ---- question and answer ----

CTkQaCard::CTkQaCard(QWidget* parent, Qa qa, const QColor& fg_color)
    : TopicCard(parent, fg_color),
      _qa(std::move(qa)),
      _topic_id(_qa.topic_id),
      _owner(qs(_qa.answer_owner_name())),
      _ctime(qs(format_datetime(_qa.create_time))),
      _question(qs(_qa.question_text())),
      _answer(qs(_qa.answer_text())) {
    setObjectName(QStringLiteral("qa_card"));
    _link = qs(config().topic_url() + "/" + std::to_string(_topic_id));
    // As in the talk card, needed before _init_ui() builds the strip.
    _images = _qa.images();
    _init_ui();
}

// The question is in row 2 and the answer in row 3, each across three columns. The answer starts
// with a wrap width of 600, but it is registered like the question, so the first resize gives both
// the same width.
void CTkQaCard::_init_ui() {
    _build_header(_owner, _ctime, 3);
    const int initial = _calc_wraplength();
    _question_label =
        _make_text_label(kQuestionMark + format_topic_text(_question), gray(50),
                         QStringLiteral("question"), isVisible() && initial > 0 ? initial : 0);
    _answer_label =
        _make_text_label(format_topic_text(_answer), gray(10), QStringLiteral("answer"), 600);
    _grid->addWidget(_question_label, 2, 0, 1, 3);
    _grid->addWidget(_answer_label, 3, 0, 1, 3);
    _build_images(4, 3, false);
    connect(_export_btn, &QToolButton::clicked, this, &CTkQaCard::_on_export);
    connect(_copy_btn, &QToolButton::clicked, this, &CTkQaCard::_on_copy_text);
    connect(_comments_btn, &QToolButton::clicked, this,
            [this] { _on_show_comments(_qa.comments()); });
}

void CTkQaCard::highlight(const std::string& keyword) {
    // The mark before the question is the card's, not the topic's.
    const qsizetype mark = kQuestionMark.size();
    std::vector<TextRange> question =
        keyword_ranges(_question_label->plain_text().mid(mark), keyword);
    // Moves the ranges from the bare question to the shown text. The mark is two characters long,
    // so a hit at position 0 of the question is marked from position 2.
    for (TextRange& r : question) r.start += mark;
    _question_label->set_highlights(question);
    _answer_label->set_highlights(keyword_ranges(_answer_label->plain_text(), keyword));
}

void CTkQaCard::_on_export() {
    const Qa qa = _qa;
    _export_with(
        [qa](const fs::path& dir) { return export_qa(dir, qa, config().setting().export_formats); },
        QStringLiteral("导出成功，是否打开导出位置？"));
}

void CTkQaCard::_on_copy_text() {
    // The copied question keeps its mark; a blank line separates it from the answer, and a line
    // break ends the text.
    QGuiApplication::clipboard()->setText(_question_label->plain_text() + QStringLiteral("\n\n") +
                                          _answer_label->plain_text() + QStringLiteral("\n"));
}
