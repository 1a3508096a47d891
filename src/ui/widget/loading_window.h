#pragma once

#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <array>

// The busy window: a short text and a spinning character, modal for as long as it is open.
// It deletes itself when closed, by close() or from its title bar; hold it in a QPointer.
class LoadingWindow : public QWidget {
    Q_OBJECT
public:
    LoadingWindow(QWidget* owner, const QString& text);
    ~LoadingWindow() override;

    // Replaces the text and repaints at once, so the change shows while the caller keeps the
    // UI thread busy.
    void update_text(const QString& text);
    // Stops the spinner and destroys the window, which ends its grab.
    void close();

    bool is_running() const { return _is_running; }

    // Where a window over this owner geometry goes.
    static QRect geometry_for(const QRect& owner);

    QLabel* label;
    QLabel* animation_label;
    static constexpr std::array<char16_t, 4> animation_chars{u'|', u'/', u'\u2014', u'\\'};

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void animate();

    int _animation_index = 0;
    bool _is_running = true;
    QTimer _timer;
};
