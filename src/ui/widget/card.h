#pragma once

#include <QColor>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QToolButton>

#include <array>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/models.h"
#include "export/export.h"
#include "ui/widget/highlight.h"

// A label of wrapped text, set once, whose layout answers are remembered: a layout asks the
// same questions several times, and each answer lays the whole text out again.
class WrapLabel : public QLabel {
    Q_OBJECT
public:
    WrapLabel(const QString& text, QWidget* parent);

    // The text as shown, whichever form the label holds it in.
    const QString& plain_text() const { return _plain; }
    // Marks these ranges of the text (ordered, apart); none shows it plain again.
    void set_highlights(const std::vector<TextRange>& ranges);
    const std::vector<TextRange>& highlights() const { return _highlights; }

    int heightForWidth(int width) const override;
    // The width is the layout's to give; the height of one line.
    QSize minimumSizeHint() const override;
    // At the wrap width, or 400 without one.
    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    struct Answer {
        int width;
        int height;
    };
    mutable std::array<Answer, 4> _answers;
    mutable std::size_t _next = 0;
    QString _plain;
    std::vector<TextRange> _highlights;
};

// What both topic cards share: the owner line with its four buttons, the time, the text labels
// whose wrap width follows the card's width, and the thumbnail strip.
class TopicCard : public QFrame {
    Q_OBJECT
public:
    static constexpr QSize thumbnail_size{60, 60};

    // The wrap width of the text labels of a card this wide: its width less 50, at least 100.
    static int wraplength_for(int card_width);
    // The wrap width in force on a text label; 0 means no wrapping.
    static int wraplength_of(const QLabel* label);

    QLabel* _owner_label = nullptr;
    QToolButton* _export_btn = nullptr;
    QToolButton* _copy_btn = nullptr;
    QToolButton* _link_btn = nullptr;
    QToolButton* _comments_btn = nullptr;
    QLabel* _time_label = nullptr;
    QScrollArea* _images_frame = nullptr;  // only when the topic has images
    QLabel* _group_label = nullptr;        // only when the search covers every group

    // Names the topic's group (its `group` object) at the right of the time line.
    void show_group(const nlohmann::json& group);
    // Marks where the search's keyword occurs in the topic's shown text; the text itself
    // stays as it is.
    virtual void highlight(const std::string& keyword) = 0;

protected:
    TopicCard(QWidget* parent, const QColor& fg_color);

    // Row 0: owner and the four buttons; row 1: the time across `span` columns.
    void _build_header(const QString& owner, const QString& ctime, int span);
    WrapLabel* _make_text_label(const QString& text, const QColor& color, const QString& name,
                                int wraplength);
    void _build_images(int row, int span, bool transparent);

    // The card's width less 50.
    int _calc_wraplength() const;
    void _on_resize();
    void _on_show_comments(const std::vector<Comment>& comments);
    // Writes the topic into the export folder with `write`, asks `question`, and on YES shows
    // the folder that holds the PDF.
    void _export_with(const std::function<ExportPaths(const std::filesystem::path&)>& write,
                      const QString& question);
    void _open_link();

    void resizeEvent(QResizeEvent* event) override;

    static void _set_wraplength(QLabel* label, int wraplength);

    QGridLayout* _grid;
    int _header_span = 1;
    QString _link;
    std::vector<Image> _images;
    std::vector<QLabel*> _wrapped;  // the labels whose wrap width follows the card's width
};

// One talk topic.
class CTkTalkCard : public TopicCard {
    Q_OBJECT
public:
    CTkTalkCard(QWidget* parent, Talk talk, const QColor& fg_color);

    const Talk& talk() const { return _talk; }
    void highlight(const std::string& keyword) override;

    WrapLabel* _text_label = nullptr;

private:
    void _init_ui();
    void _on_export();
    void _on_copy_text();

    Talk _talk;
    std::int64_t _topic_id;
    QString _owner;
    QString _ctime;
    QString _text;  // as stored; the label shows it flattened
};

// One question-and-answer topic.
class CTkQaCard : public TopicCard {
    Q_OBJECT
public:
    CTkQaCard(QWidget* parent, Qa qa, const QColor& fg_color);

    const Qa& qa() const { return _qa; }
    void highlight(const std::string& keyword) override;

    WrapLabel* _question_label = nullptr;
    WrapLabel* _answer_label = nullptr;

private:
    void _init_ui();
    void _on_export();
    void _on_copy_text();

    Qa _qa;
    std::int64_t _topic_id;
    QString _owner;
    QString _ctime;
    QString _question;
    QString _answer;
};
