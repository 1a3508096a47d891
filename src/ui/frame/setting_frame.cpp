#include "ui/frame/setting_frame.h"

SettingFrame::SettingFrame(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("setting"));
}
