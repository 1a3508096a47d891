#pragma once

#include <QFrame>

class SettingFrame : public QFrame {
    Q_OBJECT
public:
    explicit SettingFrame(QWidget* parent);
};
