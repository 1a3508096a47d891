/*
 * Builds a zip archive through libzip, which only collects entries until close() writes them all
 * out. Each entry starts as a libzip source, made from a memory copy or a file path, and passes
 * through _add into the archive. The handle is shared by all steps, and failures become an
 * ExportError carrying libzip's reason.
 */
#include "export/zip_package.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "core/errors.h"
#include "export/writer_common.h"

namespace {

// The reason in Chinese where the system gave one (no space, no permission, name too long).
std::string zip_reason(zip_error_t* ze) {
    if (zip_error_system_type(ze) == ZIP_ET_SYS)
        return system_error_text(
            std::error_code(zip_error_code_system(ze), std::generic_category()));
    return zip_error_strerror(ze);
}

}  // namespace

void ZipPackage::Closer::operator()(zip* z) const {
    // Discarding drops the collected entries unwritten, which is what happens when an exception
    // unwinds past an unclosed package.
    if (z) zip_discard(z);
}

ZipPackage::ZipPackage(const std::filesystem::path& file, std::string kind)
    : _file(file), _kind(std::move(kind)) {
    int error = 0;
    _zip.reset(zip_open(path_to_utf8(_file).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!_zip) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        // The text from libzip can belong to ze, so it is copied before zip_error_fini releases
        // it.
        const std::string reason = zip_reason(&ze);
        zip_error_fini(&ze);
        throw ExportError(_kind + " 写入失败: " + path_to_utf8(_file) + ": " + reason);
    }
}

ZipPackage::~ZipPackage() = default;

void ZipPackage::_fail(const std::string& what) const {
    throw ExportError(_kind + " 写入失败: " + path_to_utf8(_file) + ": " + what + ": " +
                      (_zip ? zip_reason(zip_get_error(_zip.get())) : std::string("unknown")));
}

// Takes the source: it is freed here if the entry cannot be added.
void ZipPackage::_add(const std::string& name, zip_source* src, bool compress) {
    // On success the archive owns src; an entry of the same name is replaced.
    const zip_int64_t index =
        zip_file_add(_zip.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(src);
        _fail(name);
    }
    if (!compress)
        zip_set_file_compression(_zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
}

void ZipPackage::add_buffer(const std::string& name, std::string_view data, bool compress) {
    // libzip releases this buffer with free(), hence malloc; one byte is requested for empty data
    // because malloc(0) may return null.
    void* copy = std::malloc(data.empty() ? 1 : data.size());
    if (!copy) throw std::bad_alloc();
    if (!data.empty()) std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(_zip.get(), copy, data.size(), 1);
    if (!src) {
        std::free(copy);
        _fail(name);
    }
    _add(name, src, compress);
}

void ZipPackage::add_file(const std::string& name, const std::filesystem::path& source,
                          bool compress) {
    // Start 0 and length 0 take the whole file, which must stay in place until close().
    zip_source_t* src = zip_source_file(_zip.get(), path_to_utf8(source).c_str(), 0, 0);
    if (!src) _fail(path_to_utf8(source));
    _add(name, src, compress);
}

void ZipPackage::close() {
    // A failed zip_close leaves the archive open, so _fail can still read its error and the
    // destructor discards it.
    if (zip_close(_zip.get()) != 0) _fail("close");
    _zip.release();  // zip_close freed it
}
