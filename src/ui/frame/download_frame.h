#pragma once

#include <QFrame>

#include "capture/spider.h"

class DownloadFrame : public QFrame {
    Q_OBJECT
public:
    explicit DownloadFrame(QWidget* parent);

    // The application's one capture engine; the main window stops it when the program quits.
    Spider spider;
};
