#pragma once

// Tells screen readers what the program's own windows are. They are plain widgets with window
// flags, which assistive technology would otherwise present as anonymous "filler": a message
// box becomes an alert (a question a dialog) and every other secondary window a dialog, named
// by its title. Call it once the application object exists; calling it again does nothing.
void install_accessible_roles();
