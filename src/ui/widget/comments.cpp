/*
 * Shows a topic's comments in a separate scrolling window. The constructor keeps the comments,
 * fixes the size limits and position, and then builds one row per comment, numbered from 1. A row
 * shows the name, the flattened text and the thumbnails, with a copy button at the far right.
 * Click handlers carry their own copies of the text or image path, so they do not refer back to
 * the comment list.
 */
#include "ui/widget/comments.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "core/utils.h"
#include "ui/accessibility.h"
#include "ui/theme.h"
#include "ui/widget/card.h"
#include "ui/widget/thumbnails.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

void set_color(QWidget* widget, QPalette::ColorRole role, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(role, color);
    widget->setPalette(palette);
}

}  // namespace

// Centres the fixed 800 by 600 size. A main window at (0, 0) of 1000 by 800 gives (100, 100); one
// only 600 wide gives x = -100, so the result can lie partly outside it. Half pixels are cut off
// by the cast.
QRect CTkCommentWindow::geometry_for(const QRect& main_window) {
    const int x = static_cast<int>(main_window.x() + (main_window.width() - kWidth) / 2.0);
    const int y = static_cast<int>(main_window.y() + (main_window.height() - kHeight) / 2.0);
    return {x, y, kWidth, kHeight};
}

CTkCommentWindow::CTkCommentWindow(std::vector<Comment> comments, QWidget* main_window)
    : QWidget(main_window ? main_window->window() : nullptr, Qt::Window),
      _comments(std::move(comments)) {
    install_accessible_roles();
    // Closing the window frees it, so it has to be created with new and not be used after it has
    // closed.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("CTkCommentWindow"));
    setWindowTitle(QStringLiteral("评论"));
    setAccessibleName(QStringLiteral("评论"));
    QScreen* screen = main_window ? main_window->screen() : QGuiApplication::primaryScreen();
    const int screen_height = screen ? screen->geometry().height() : kHeight;
    setMinimumSize(kWidth, kHeight);
    // Equal minimum and maximum widths leave only the height adjustable. The larger of the two
    // heights is used so that the maximum never falls below the minimum on a screen lower than
    // 600.
    setMaximumSize(kWidth, std::max(kHeight, screen_height));
    if (main_window) {
        setGeometry(geometry_for(main_window->window()->geometry()));
    } else if (screen) {
        const QRect s = screen->geometry();
        setGeometry(geometry_for(s));
    } else {
        resize(kWidth, kHeight);
    }
    _init_ui();
}

void CTkCommentWindow::_init_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    _container = new QScrollArea(this);
    _container->setObjectName(QStringLiteral("comments"));
    _container->setAccessibleName(QStringLiteral("评论列表"));
    // The rows follow the width of the view, and only their height scrolls.
    _container->setWidgetResizable(true);
    _container->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _container->viewport()->setAutoFillBackground(true);
    set_color(_container->viewport(), QPalette::Window, Qt::white);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("comment_rows"));
    set_color(body, QPalette::Window, Qt::white);
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    int index = 0;
    for (const Comment& comment : _comments) rows->addWidget(_make_row(comment, ++index));
    // Takes up the spare height, so that a few comments stay together at the top.
    rows->addStretch(1);
    // The scroll area now owns the body, and with it all the rows.
    _container->setWidget(body);
    layout->addWidget(_container);
}

// Returns the cell without a parent; adding it to the caller's layout hands it to the body widget.
// The index serves only the copy button's accessible name.
QWidget* CTkCommentWindow::_make_row(const Comment& comment, int index) {
    // The row sits in a margin of 5 on every side; its own grey fills the rest.
    auto* cell = new QWidget;
    auto* cell_layout = new QVBoxLayout(cell);
    cell_layout->setContentsMargins(5, 5, 5, 5);
    auto* row = new QFrame(cell);
    row->setObjectName(QStringLiteral("comment_row"));
    row->setAutoFillBackground(true);
    set_color(row, QPalette::Window, gray(95));
    cell_layout->addWidget(row);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 5, 0, 5);
    layout->setSpacing(0);

    // The label and the copy button share this flattened text, so what is copied is what is shown.
    const QString text = format_topic_text(QString::fromStdString(comment.text));

    auto* name = new QLabel(QString::fromStdString(comment.owner), row);
    name->setObjectName(QStringLiteral("name"));
    name->setTextFormat(Qt::PlainText);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    // Padding by margin and indent: a frame's contents margins are reset when it is polished.
    name->setMargin(5);
    name->setIndent(5);
    name->setFixedWidth(100 + 20);
    name->setWordWrap(true);
    layout->addWidget(name, 0, Qt::AlignVCenter);

    auto* body = new WrapLabel(text, row);
    body->setObjectName(QStringLiteral("text"));
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body->setMargin(5);
    // Wrap width 400: as wide as the longest line, up to 400.
    int widest = 0;
    // Measures line by line, because the width of the whole text is that of its longest line. A
    // longest line of 250 gives 251 plus two margins of 5, so 261; one of 700 is held to 400 and
    // wraps in a label 410 wide.
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, body->fontMetrics().horizontalAdvance(line));
    body->setFixedWidth(std::min(widest + 1, 400) + 2 * body->margin());
    layout->addWidget(body, 0, Qt::AlignVCenter);

    int n = 0;
    for (const Image& image : comment.images) {
        // Counts missing pictures too, so the numbers in the accessible names follow the order in
        // the comment.
        ++n;
        QWidget* thumb = nullptr;
        // When no thumbnail can be loaded, a placeholder label of the same size takes its place,
        // with nothing to click.
        if (const auto picture = thumbnails::load(image.thumbnail_file(), _image_size)) {
            auto* button = new QToolButton(row);
            button->setObjectName(QStringLiteral("thumbnail"));
            button->setAccessibleName(QStringLiteral("打开图片 %1").arg(n));
            button->setIcon(QIcon(QPixmap::fromImage(*picture)));
            button->setIconSize(_image_size);
            button->setFixedSize(_image_size);
            button->setAutoRaise(true);
            button->setCursor(Qt::PointingHandCursor);
            // Copied into the handler, which runs after this function has returned.
            const fs::path large = image.large_file();
            connect(button, &QToolButton::clicked, this, [large] { explore_image(large); });
            thumb = button;
        } else {
            auto* label = new QLabel(row);
            label->setObjectName(QStringLiteral("thumbnail_missing"));
            label->setAccessibleName(QStringLiteral("图片 %1 不存在").arg(n));
            label->setPixmap(QPixmap::fromImage(thumbnails::not_found(_image_size)));
            label->setFixedSize(_image_size);
            thumb = label;
        }
        layout->addSpacing(30);
        layout->addWidget(thumb, 0, Qt::AlignVCenter);
        layout->addSpacing(30);
    }
    // Pushes the copy button to the right edge, however short the text is.
    layout->addStretch(1);

    auto* copy = new QToolButton(row);
    copy->setObjectName(QStringLiteral("copy"));
    copy->setAccessibleName(QStringLiteral("复制评论 %1").arg(index));
    copy->setToolTip(QStringLiteral("复制"));
    copy->setText(QStringLiteral("📋"));
    copy->setAutoRaise(true);
    copy->setFixedWidth(30);
    copy->setCursor(Qt::PointingHandCursor);
    set_color(copy, QPalette::ButtonText, gray(50));
    // The text is captured by value, since the local variable is gone when the button is clicked.
    connect(copy, &QToolButton::clicked, this,
            [text] { QGuiApplication::clipboard()->setText(text); });
    layout->addWidget(copy, 0, Qt::AlignVCenter);
    layout->addSpacing(10);
    return cell;
}
