#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/schemas.h"
#include "export/document.h"

// Markdown: the article as text, its pictures copied into "assets" beside the file. The file is
// written in place, article by article, so a failure keeps the articles written before it.
class MarkdownFormat : public FormatWriter {
public:
    // With `link_addresses`, links show as [title](address); without, the text is as it stands.
    explicit MarkdownFormat(bool link_addresses);

private:
    void _begin(const std::filesystem::path& target) override;
    void _add(const ArticleEntity& article) override;
    void _finish() override;

    bool _link_addresses;
    std::filesystem::path _file;
    std::ofstream _out;
};

// "{image_id}.{type}", made safe: the image's file in "assets".
std::string markdown_asset_name(const Image& image);
// "assets/" and the asset's name.
std::string markdown_asset_link(const Image& image);

// The article rendered as Markdown, with LF line ends.
std::string render_markdown(const ArticleEntity& article, bool link_addresses = false);
// A Markdown link to `target` (a link_target) showing `title`, escaped so neither can end it
// early and a CommonMark reader finds the target exactly.
std::string markdown_link(std::string_view title, std::string_view target);
// LF line ends as the platform writes text files.
std::string to_platform_line_ends(std::string text);
