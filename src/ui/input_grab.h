#pragma once

#include <QPointer>
#include <QWidget>

// The application's input grab: while a window holds it, mouse and keyboard input meant for any
// other window is dropped. Grabs nest: the newest holder gets the input, and when it lets go
// (or is destroyed) the one before it has the grab again. Windows that the holder owns, such
// as the drop-down list of one of its menus, count as the holder.
namespace input_grab {

void take(QWidget* window);
void release(QWidget* window);
// The window that receives input now; nullptr when nobody holds the grab.
QWidget* holder();

}  // namespace input_grab
