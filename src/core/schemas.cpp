#include "core/schemas.h"

#include <charconv>
#include <limits>

#include "core/config.h"
#include "core/paths.h"
#include "core/utils.h"

namespace fs = std::filesystem;

std::string_view to_string(TopicType type) {
    switch (type) {
        case TopicType::TALK:
            return "talk";
        case TopicType::QA:
            return "q&a";
    }
    return "talk";
}

std::optional<TopicType> topic_type_from_string(std::string_view value) {
    for (TopicType t : {TopicType::TALK, TopicType::QA}) {
        if (to_string(t) == value) return t;
    }
    return std::nullopt;
}

std::string_view to_string(MergeOptions option) {
    switch (option) {
        case MergeOptions::ByColumn:
            return "merge_column";
        case MergeOptions::ByMonth:
            return "merge_month";
        case MergeOptions::ByDay:
            return "merge_day";
        case MergeOptions::NoMerge:
            return "no_merge";
    }
    return "no_merge";
}

std::optional<MergeOptions> merge_options_from_string(std::string_view value) {
    for (MergeOptions o : {MergeOptions::ByColumn, MergeOptions::ByMonth, MergeOptions::ByDay,
                           MergeOptions::NoMerge}) {
        if (to_string(o) == value) return o;
    }
    return std::nullopt;
}

namespace {

std::string string_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string url_of(const nlohmann::json& object, const char* size) {
    const auto it = object.find(size);
    if (it == object.end() || !it->is_object()) return {};
    return string_member(*it, "url");
}

std::int64_t id_of(const nlohmann::json& object) {
    const auto it = object.find("image_id");
    if (it == object.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::int64_t(v) : 0;
    }
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && end == s.data() + s.size()) return v;
    }
    // A float would already have lost digits of a 64-bit id: treat it as no id.
    return 0;
}

}  // namespace

Image Image::from_dict(const nlohmann::json& object) {
    Image image;
    if (!object.is_object()) return image;
    image.image_id = id_of(object);
    image.thumbnail_url = url_of(object, "thumbnail");
    image.large_url = url_of(object, "large");
    image.original_url = url_of(object, "original");
    image.type = string_member(object, "type");
    return image;
}

bool Image::usable() const { return type.find_first_of("/\\") == std::string::npos; }

namespace {

fs::path size_file(const Image& image, const char* size) {
    if (!image.usable()) return {};
    return config().images_dir() / std::to_string(image.image_id) /
           utf8_to_path(safe_file_name(std::string(size) + "." + image.type));
}

}  // namespace

fs::path Image::thumbnail_file() const { return size_file(*this, "thumbnail"); }
fs::path Image::large_file() const { return size_file(*this, "large"); }
fs::path Image::original_file() const { return size_file(*this, "original"); }
fs::path Image::not_found_file() const { return not_found_image_path(); }

std::string ArticleEntity::subtitle() const {
    if (!author.empty() && !date.empty()) return "作者: " + author + ", 发布时间: " + date;
    if (!author.empty()) return "作者: " + author;
    if (!date.empty()) return " 发布时间: " + date;
    return {};
}

nlohmann::ordered_json LogRequest::to_json() const {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["product"] = product;
    body["content"] = content;
    return body;
}

std::string LogRequest::dump() const {
    // The log text comes from a file and may hold broken UTF-8; it must not stop the upload.
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
