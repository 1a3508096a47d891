#pragma once

#include <QFrame>

class ExportFrame : public QFrame {
    Q_OBJECT
public:
    explicit ExportFrame(QWidget* parent);
};
