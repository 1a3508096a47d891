#pragma once

#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/schemas.h"

// Shared set-up of the writer tests: one configuration whose application directory is the
// build's (font and not-found picture) and whose workspace lies in a temporary home.
namespace export_test {

// A fresh empty directory that lives until the test ends.
class TempDir {
public:
    TempDir();
    const std::filesystem::path& path() const { return _path; }

private:
    std::unique_ptr<QTemporaryDir> _dir;
    std::filesystem::path _path;
};

std::string read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, const std::string& bytes);

// Writes a w × h picture (PNG or JPEG by the file's extension), creating parents.
void write_picture(const std::filesystem::path& file, int width, int height);

// An image record of type `type`; when w and h are positive, its large size is stored.
Image stored_image(std::int64_t id, const std::string& type, int width = 0, int height = 0);

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs a program to its end (two minutes at most).
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          int timeout_ms = 120000);
// Whether the program is on PATH.
bool have_program(const std::string& program);

// Debian's python with python-docx; the script gets the arguments as sys.argv[1:].
ProcessResult run_python(const std::string& script, const std::vector<std::string>& args);

}  // namespace export_test
