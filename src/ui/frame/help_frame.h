#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>

#include "core/safe_queue.h"

// The usage agreement shown on the help page.
extern const char* const terms_content;

// The last `count` lines of the file, in file order, each with its line break (the last one
// keeps whatever ending it has). The file is read from its end, so a large log costs little.
// Throws std::filesystem::filesystem_error (no_such_file_or_directory) when nothing is there
// and std::runtime_error when it cannot be read whole.
std::string read_last_lines(const std::filesystem::path& file, std::size_t count);

// The help page: logo, usage agreement, the quick-start guide and the log upload.
class HelpFrame : public QFrame {
    Q_OBJECT
public:
    explicit HelpFrame(QWidget* parent);

    // How an upload ended, reported by its worker.
    struct SendResult {
        enum class Kind { sent, missing, failed } kind;
        std::string reason;
    };

private:
    void _on_send_log();
    void _open_manual();
    void _poll_send_results();

    QLabel* _logo = nullptr;
    QTextEdit* _terms_text = nullptr;
    QPushButton* _open_manual_btn = nullptr;
    QPushButton* _send_log_btn = nullptr;

    // Shared with the upload workers, which may outlive the page.
    std::shared_ptr<SafeQueue<SendResult>> _results = std::make_shared<SafeQueue<SendResult>>();
    int _pending = 0;  // uploads not yet reported
    QTimer _poll_timer;
};
