#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QSize>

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

// Logs that `file` is passed over for the not-found picture.
void log_replaced_picture(const std::filesystem::path& file, const std::string& reason);
