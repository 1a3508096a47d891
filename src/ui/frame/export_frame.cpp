#include "ui/frame/export_frame.h"

ExportFrame::ExportFrame(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("export"));
}
