#pragma once

#include <QFrame>

class HelpFrame : public QFrame {
    Q_OBJECT
public:
    explicit HelpFrame(QWidget* parent);
};
