#include "ui/frame/help_frame.h"

HelpFrame::HelpFrame(QWidget* parent) : QFrame(parent) { setObjectName(QStringLiteral("help")); }
