#pragma once

#include <filesystem>
#include <string>

// Writes `text` to `file`, readable by its owner only from the first byte: a temporary file of
// its own beside the target (0600), synced, then renamed over it, so a reader never sees half
// a secret and a link at the target is replaced, not followed. Nothing is left behind when a
// step fails. Throws std::system_error.
void write_secret_file(const std::filesystem::path& file, const std::string& text);
