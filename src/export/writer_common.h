#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/schemas.h"

// Pieces shared by the single and the merged writers.

// A failure of a writer that the caller reports with its text (bad picture, missing font).
class ExportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// base / the name made safe (safe_file_name of utils.h): titles, column names and the
// caller's names are shown text, never paths.
std::filesystem::path join_name(const std::filesystem::path& base, const std::string& name);
// folder / "{stem}{extension}" with the stem made safe the same way.
std::filesystem::path document_file(const std::filesystem::path& folder, const std::string& stem,
                                    const std::string& extension);
// What writers killed before they could clean up left in the folder: partial documents
// ("{name}.pdf|docx|epub.{pid}-{n}.part", and the zip library's temporary beside one) and EPUB
// scratch folders (".epub-{pid}-XXXXXX"). Only names of these forms, only of processes that are
// gone; what cannot be removed is left for the next try.
void remove_dead_runs_leftovers(const std::filesystem::path& folder);
// The same for an export folder and the batch and topic folders below it, once per folder in
// a run of the program: a run killed during a batch leaves its leftovers in folders that no
// later export writes into. Only folders are followed, never links.
void sweep_dead_runs_leftovers(const std::filesystem::path& export_folder);
// "{file}.{pid}-{n}.part": where a document is written before it takes its name.
std::filesystem::path partial_file(const std::filesystem::path& file);

// Creates the folder and its parents; throws ExportError with the reason in Chinese.
void create_folder(const std::filesystem::path& folder);

// Whether the image takes part in the documents: its type must not lead out of its folder.
bool image_in_documents(const Image& image);
// Whether a link's address may become a link in a document: http, https or mailto (any letter
// case) with something after the colon, and no control character. Anything else (javascript:,
// data:, file:, relative or empty) stays plain text.
bool link_address_allowed(std::string_view address);
// The address as a link's target in every format: ASCII, what the address syntax does not allow
// where it stands percent-encoded (a second "#", brackets outside an IPv6 host, blanks, quotes,
// bytes beyond ASCII), an international host in its ASCII form. Empty when the address may not
// become a link, or names no host where its scheme needs one ("http:/x").
std::string link_target(std::string_view address);
// The links of the article that fall in the piece [start, start + size) of its text and may
// become links, cut to the piece, with places relative to it; their addresses as link_target
// gives them.
std::vector<TextLink> links_in_piece(const ArticleEntity& article, std::size_t start,
                                     std::size_t size);
// Where `piece`, a view into `text`, starts in it.
inline std::size_t piece_offset(std::string_view text, std::string_view piece) {
    return static_cast<std::size_t>(piece.data() - text.data());
}

// The text split at line feeds; an empty text gives one empty piece.
std::vector<std::string_view> split_lines(std::string_view text);
// Whether the piece holds nothing but white space (Unicode white space included).
bool is_blank(std::string_view piece);

// The drawn size of a w × h pixel picture inside the 456 × 636 point frame. The merged
// writer truncates the height of a picture scaled to the frame's width; the single one keeps
// the fraction. Neither side is ever less than one point, so no picture disappears.
struct PictureSize {
    double width = 0;
    double height = 0;
};
PictureSize pdf_picture_size(int pixel_width, int pixel_height, bool truncate_scaled_height);
