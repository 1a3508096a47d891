#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QSize>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/schemas.h"

// Pictures as the document writers use them. Every picture of a document is read here and
// nowhere else, so that one bad download costs that picture only: it is replaced by the
// not-found picture, with a log line naming it, and the document goes on.

struct DocumentPicture {
    std::filesystem::path file;  // the stored size, or the not-found picture in its place
    QByteArray format;           // the decoder's name for the content: "jpeg", "png", "webp"...
    QSize size;                  // pixels as shown, the file's orientation applied
    QImageIOHandler::Transformations transformation = QImageIOHandler::TransformationNone;

    bool empty() const { return file.empty(); }
    bool rotated() const { return transformation != QImageIOHandler::TransformationNone; }
};

// Reads the picture's header: its format, size and orientation. Empty, with the reason in
// `error`, when the file is no picture the decoder reads or claims an absurd size.
DocumentPicture probe_picture(const std::filesystem::path& file, std::string* error);

// The picture that stands for `image`: its best stored size when that reads as a picture,
// else the not-found picture. Empty only when not even the not-found picture can be read.
DocumentPicture document_picture(const Image& image);

// The not-found picture, probed; empty when it cannot be read (logged).
DocumentPicture not_found_picture();

// Whether a picture drawn `drawn_width` points wide is decoded smaller than its pixels: when
// it shrinks to half its pixels or less (see decode_picture).
bool picture_decoded_smaller(const DocumentPicture& picture, double drawn_width);

// The picture decoded with its orientation applied. When `drawn_width` (points) shrinks it to
// half its pixels or less, it is decoded at twice that width (JPEG decoders scale while
// decoding); zero means full size. A null image, with the reason in `error`, on failure.
QImage decode_picture(const DocumentPicture& picture, double drawn_width, std::string* error);

// Whether the stored file's data holds together, so that a document may carry it as it stands:
// a JPEG with its end marker whose scan decodes without a complaint, a PNG (not interlaced)
// whose chunks' checksums hold and whose pixel data inflates to exactly its rows, any other
// format when it decodes. A damaged picture is decoded instead, or replaced when it cannot be.
bool picture_data_intact(const DocumentPicture& picture);
// Whether a JPEG file's whole scan decodes without a complaint (the coded data read in full,
// the samples made at an eighth of the size).
bool jpeg_scan_intact(const QByteArray& file, int width, int height);
// Whether the zlib stream holds exactly `height` rows of `row` bytes (a filter byte, 0 to 4, and
// the row's samples), and ends there.
bool png_rows_complete(const QByteArray& data, std::uint64_t row, int height);

// Logs that `file` is passed over for the not-found picture.
void log_replaced_picture(const std::filesystem::path& file, const std::string& reason);
