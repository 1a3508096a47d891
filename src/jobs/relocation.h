#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/safe_queue.h"

// Moving the workspace to another directory: the worker that closes the log, stops the
// database server, moves the browser, data and log folders, and starts both again there.
// Nothing here touches a widget; the settings page drains the task queue on its UI timer.

enum class TaskKind { progress, success, error };

struct TaskMessage {
    TaskKind kind;
    std::string text;  // progress: the busy window's text; error: the failure's text
};

using TaskQueue = SafeQueue<TaskMessage>;

// What the worker calls around the move. The real ones act on the process's log, its database
// server manager and the clock; tests put recorders in their place.
struct RelocationSteps {
    std::function<void()> close_logging;
    std::function<void()> stop_database;
    std::function<void(const std::filesystem::path& db_dir, const std::filesystem::path& db_log)>
        update_environment;
    std::function<void()> start_database;
    std::function<void()> setup_logging;
    std::function<void(std::chrono::milliseconds)> pause;
    // Take the cross-volume path (copy, verify, then delete) even where a rename would do.
    bool force_copy = false;
};

// close_logging / setup_logging, dbm() (its stop also makes sure the port is free before any
// database file moves), and a real sleep.
RelocationSteps default_relocation_steps();

// The worker's body: the six steps, each reported on `queue` before it acts. The first failure
// ends it with an `error` message; nothing done before is undone. A destination inside one of
// the folders, or an earlier move still unsettled, is refused before anything stops. From the
// first folder on, the move is recorded in the journal (relocation_journal_file), which stays
// until the settings file names the new workspace (forget_relocation), so that a move cut
// short is settled at the next start.
void migrate_workspace(const std::filesystem::path& directory, TaskQueue& queue,
                       const RelocationSteps& steps);

// Beside the settings file.
std::filesystem::path relocation_journal_file();
// Removes the journal once the settings file records the move's outcome. Throws on failure.
void forget_relocation();

// A move recorded in the journal, and where its folders stand now.
struct UnfinishedRelocation {
    std::filesystem::path from;
    std::filesystem::path to;
    std::vector<std::string> moved;    // folder names now in `to`
    std::vector<std::string> unmoved;  // still in `from`
};
// Nothing when there is no journal. Throws std::runtime_error when it cannot be read.
std::optional<UnfinishedRelocation> read_relocation_journal();
// Moves the journal's remaining folders into `to` (finish) or its moved ones back into
// `from` (undo), makes that the workspace, writes the settings file and removes the journal.
// Each step is recorded as the move's own are, so a failure or a kill leaves a journal that
// says where every folder is. Throws std::runtime_error.
void finish_relocation();
void undo_relocation();

// Throws DatabaseError when something still accepts connections on the database's address:
// its files must not move while a server may be writing them.
void ensure_database_stopped(const std::string& host, int port);

// Whether the two paths name the same directory, whatever the spelling: repeated or trailing
// separators, "." and "..", symbolic links.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// Moves `source` into the directory `into`, keeping its name. A rename where possible; across
// volumes the folder is copied under a temporary name, compared with the source, renamed into
// place, and only then is the source deleted. A failure leaves the source whole and no partial
// copy behind. Throws std::runtime_error with a Chinese text.
void move_folder(const std::filesystem::path& source, const std::filesystem::path& into,
                 bool force_copy = false);
