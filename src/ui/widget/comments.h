#pragma once

#include <QRect>
#include <QScrollArea>
#include <QSize>
#include <QWidget>

#include <vector>

#include "core/models.h"

// The comments of one topic, one row each: name, flattened text, thumbnails, copy button.
// A window of its own, not modal; it belongs to the main window only so that it closes with
// the program. It deletes itself when closed.
class CTkCommentWindow : public QWidget {
    Q_OBJECT
public:
    // Centred over `main_window`'s window (or the screen without one).
    explicit CTkCommentWindow(std::vector<Comment> comments, QWidget* main_window = nullptr);

    // Where the window goes over this main window geometry.
    static QRect geometry_for(const QRect& main_window);

    static constexpr QSize _image_size{30, 30};

private:
    void _init_ui();
    QWidget* _make_row(const Comment& comment, int index);

    std::vector<Comment> _comments;
    QScrollArea* _container = nullptr;
};
