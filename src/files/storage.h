#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/schemas.h"

// A write or copy of the file store that did not happen.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The stateless file store of images and exported pictures. Safe on any thread.
class BaseStorage {
public:
    // Creates missing parents, then replaces the file's content. The bytes go to a temporary
    // file beside the target that is renamed into place, so a crash never leaves a partial
    // file under the final name. Throws StorageError.
    void save_file(std::string_view file_blob, const std::filesystem::path& file_path) const;

    bool file_exists(const std::filesystem::path& file_path) const;

    // Creates missing parents of the destination, then copies content and permission bits,
    // replacing an existing file. Throws StorageError.
    void copy_file(const std::filesystem::path& src_file_path,
                   const std::filesystem::path& dst_file_path) const;

    // The largest stored size of the image (original, large, thumbnail), else its
    // not_found_file. Never throws.
    std::filesystem::path find_best_image(const Image& image) const;
};
