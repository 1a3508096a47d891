#pragma once

#include <QString>
#include <QWidget>

#include <memory>

// The answer a box was closed with; `Empty` when it was closed from its title bar.
enum class Answer { Empty, OK, CANCEL, YES, NO };

// Which picture of icons/ the box shows.
enum class Icon { INFO, SUCCESS, ERROR, QUESTION };

// Which buttons the box shows, left to right.
enum class ButtonSet { Ok, OkCancel, YesNo };

// A small always-on-top window with an icon, a message and English buttons. Construction shows
// it and returns at once; get() waits, while the UI thread keeps handling events, until the box
// is gone and returns its answer. It takes the application's input grab 150 ms after it opens.
class MessageBox : public QWidget {
    Q_OBJECT
public:
    MessageBox(QWidget* owner, const QString& title, const QString& message, Icon icon,
               ButtonSet buttons);
    ~MessageBox() override;

    // Waits until the box has been destroyed and returns its answer. Call it once.
    Answer get();
    // Releases the grab and destroys the box.
    void close();

    // The size and place of a box for this owner geometry and message.
    static QRect geometry_for(const QRect& owner, const QString& message);

    QString message() const { return _message; }
    // Whether the box asks a question (two answers) rather than tells something.
    bool asks() const { return _asks; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _make_modal();
    void _answer(Answer answer);

    QString _message;
    bool _asks = false;
    std::shared_ptr<Answer> _result = std::make_shared<Answer>(Answer::Empty);
    bool _closing = false;
};

Answer showinfo(QWidget* owner, const QString& title, const QString& message);
Answer showsuccess(QWidget* owner, const QString& title, const QString& message);
Answer showerror(QWidget* owner, const QString& title, const QString& message);
Answer askyesno(QWidget* owner, const QString& title, const QString& message);
Answer askokcancel(QWidget* owner, const QString& title, const QString& message);
