#pragma once

#include <QPointer>
#include <QWidget>

#include <string>

class App;
class CTkCommentWindow;
class ExportProgressWindow;

// Seeded scenes of the search and reading windows, for screenshots and the tests that check
// them. They use the current config() and repository client, which must reach a database.
namespace search_scenes {

// Stores a group of talks with pictures and comments (thumbnails written into images_dir)
// and a saved link "读书会" to it; returns the link's name.
std::string seed_archive();

// The main window on the search page after a search in the seeded group: ten cards, their
// thumbnails, the count label. Waits until the cards are shown.
App* search_page();

// The comment window of the first card of `app`'s search page, with its rows.
CTkCommentWindow* comment_window(App* app);

// A batch export's progress window over `app`, locked halfway through.
ExportProgressWindow* progress_window(App* app);

}  // namespace search_scenes
