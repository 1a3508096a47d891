#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct zip;
struct zip_source;

// A zip package written in one go (DOCX, EPUB): entries are added in order and the file is
// written by close(). Every failure is an ExportError "{kind} 写入失败: {file}: ..." with the
// system's reason in Chinese where it gave one. Dropped unclosed, nothing is written.
class ZipPackage {
public:
    ZipPackage(const std::filesystem::path& file, std::string kind);
    ~ZipPackage();
    ZipPackage(const ZipPackage&) = delete;
    ZipPackage& operator=(const ZipPackage&) = delete;

    // `data` is copied. Stored entries are not deflated (pictures, an EPUB's mimetype).
    void add_buffer(const std::string& name, std::string_view data, bool compress = true);
    // The source file is read only when the package is written.
    void add_file(const std::string& name, const std::filesystem::path& source, bool compress);
    void close();

private:
    [[noreturn]] void _fail(const std::string& what) const;
    void _add(const std::string& name, zip_source* src, bool compress);

    struct Closer {
        void operator()(zip* z) const;
    };
    std::filesystem::path _file;
    std::string _kind;
    std::unique_ptr<zip, Closer> _zip;
};
