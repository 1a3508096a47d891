#pragma once

#include <QFrame>

class SearchFrame : public QFrame {
    Q_OBJECT
public:
    explicit SearchFrame(QWidget* parent);
};
