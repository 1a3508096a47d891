#include "ui/frame/search_frame.h"

SearchFrame::SearchFrame(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("search"));
}
