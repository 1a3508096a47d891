#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The type of a topic: the `type` field of stored topics and the pages' topic-type choices.
enum class TopicType { TALK, QA };

std::string_view to_string(TopicType type);  // "talk", "q&a"
std::optional<TopicType> topic_type_from_string(std::string_view value);

// How the export page combines topics into documents.
enum class MergeOptions { ByColumn, ByMonth, ByDay, NoMerge };

// "merge_column", "merge_month", "merge_day", "no_merge"
std::string_view to_string(MergeOptions option);
std::optional<MergeOptions> merge_options_from_string(std::string_view value);

// One image of a topic, answer, question or comment.
struct Image {
    std::int64_t image_id = 0;
    std::string thumbnail_url;
    std::string large_url;
    std::string original_url;
    std::string type;  // the service's file type, used unchanged as the file extension

    // From the web app's image object { image_id, type, thumbnail{url}, large{url},
    // original{url} }. Never throws: a missing, null or wrongly typed part gives 0 or "".
    // image_id may come as an integer or as a string of decimal digits.
    static Image from_dict(const nlohmann::json& object);

    // False when `type` holds a path separator ("/" or "\\"): such an image is never fetched
    // or written, and its size paths are empty.
    bool usable() const;

    // images_dir/{image_id}/{size}.{type}, from the workspace current at the call; the file
    // name passes through safe_file_name (utils.h), so an odd type still names one file of the
    // image's folder.
    std::filesystem::path thumbnail_file() const;
    std::filesystem::path large_file() const;
    std::filesystem::path original_file() const;
    // resource/img/not-found-image.jpg of the application directory, the same for every image.
    std::filesystem::path not_found_file() const;

    bool operator==(const Image&) const = default;
};

// A web link in flattened text: the bytes [start, start + size) show its title, `address` is
// where it leads (percent-decoded, not yet checked: the writers decide what becomes a link).
struct TextLink {
    std::size_t start = 0;
    std::size_t size = 0;
    std::string address;

    bool operator==(const TextLink&) const = default;
};

// One topic normalised for the document writers.
struct ArticleEntity {
    std::string title;
    std::string author;
    std::string date;
    std::string text;  // already flattened to plain text
    std::vector<Image> images;
    std::vector<TextLink> links = {};  // in `text`, in order, never overlapping
    // The words that name the topic in contents (a Q&A's question); empty: the text's first
    // line.
    std::string opening = {};

    // "作者: {author}, 发布时间: {date}", "作者: {author}", " 发布时间: {date}" or "".
    std::string subtitle() const;
};

// The body of the log upload.
struct LogRequest {
    std::string product;
    std::string content;

    // Exactly {"product": ..., "content": ...}, in this order.
    nlohmann::ordered_json to_json() const;
    // The compact JSON text; bytes of `content` that are not UTF-8 become U+FFFD.
    std::string dump() const;
};
