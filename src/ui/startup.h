#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "jobs/update_job.h"

class App;
class QWidget;

// How the program comes up. The program itself passes the defaults; tests point the hosts,
// the home directory and the database port elsewhere and look at the window once it is up.
struct AppOptions {
    ConfigOptions config;
    // Added after the browser's own arguments (tests: host rules, headless mode).
    std::vector<std::string> extra_browser_args;
    // Runs once the main window is shown and the old files are migrated, before the loop.
    std::function<void(App&)> on_window;
    // Runs once the settings window that follows an unreachable external archive is shown.
    std::function<void(QWidget&)> on_settings_window;
    // The page shown first ("search": every group's newest topics); empty: the download page.
    std::string first_page;
    // How an update in the window captures a group (tests); empty: the download page's engine.
    GroupCapture update_capture;
};

// Start-up, event loop and shutdown, on the thread of the QApplication that must exist. Returns
// the process's exit status: 0 after a normal quit, 1 when start-up failed.
int run_app(const AppOptions& options = {});

// Files of earlier versions: the settings file moves into the settings directory, the old log
// files of the workspace root go.
void migrate();
