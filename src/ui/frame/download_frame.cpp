#include "ui/frame/download_frame.h"

DownloadFrame::DownloadFrame(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("download"));
}
