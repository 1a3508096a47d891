#include "export/sfnt.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

namespace {

std::uint16_t u16(const std::string& t, std::size_t at) {
    if (at + 2 > t.size()) return 0;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(t[at]) << 8) |
                                      static_cast<unsigned char>(t[at + 1]));
}

std::int16_t s16(const std::string& t, std::size_t at) {
    return static_cast<std::int16_t>(u16(t, at));
}

std::uint32_t u32(const std::string& t, std::size_t at) {
    return (static_cast<std::uint32_t>(u16(t, at)) << 16) | u16(t, at + 2);
}

void put16(std::string& t, std::size_t at, std::uint32_t v) {
    if (at + 2 > t.size()) return;
    t[at] = static_cast<char>((v >> 8) & 0xFF);
    t[at + 1] = static_cast<char>(v & 0xFF);
}

void put32(std::string& t, std::size_t at, std::uint32_t v) {
    put16(t, at, v >> 16);
    put16(t, at + 2, v & 0xFFFF);
}

void append16(std::string& t, std::uint32_t v) {
    t += static_cast<char>((v >> 8) & 0xFF);
    t += static_cast<char>(v & 0xFF);
}

void append32(std::string& t, std::uint32_t v) {
    append16(t, v >> 16);
    append16(t, v & 0xFFFF);
}

std::uint32_t checksum(const std::string& t) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < t.size(); i += 4) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            word = (word << 8) | (i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0);
        }
        sum += word;
    }
    return sum;
}

// Composite glyph flags.
constexpr std::uint16_t kArgsAreWords = 0x0001;
constexpr std::uint16_t kHaveScale = 0x0008;
constexpr std::uint16_t kMoreComponents = 0x0020;
constexpr std::uint16_t kHaveXYScale = 0x0040;
constexpr std::uint16_t kHaveTwoByTwo = 0x0080;

// Calls `f(offset_of_glyph_index)` for every component of a composite glyph's data.
template <typename F>
void for_each_component(const std::string& data, F f) {
    if (data.size() < 10 || s16(data, 0) >= 0) return;
    std::size_t at = 10;
    while (at + 4 <= data.size()) {
        const std::uint16_t flags = u16(data, at);
        f(at + 2);
        at += 4 + ((flags & kArgsAreWords) ? 4 : 2);
        if (flags & kHaveScale) {
            at += 2;
        } else if (flags & kHaveXYScale) {
            at += 4;
        } else if (flags & kHaveTwoByTwo) {
            at += 8;
        }
        if (!(flags & kMoreComponents)) break;
    }
}

// Calls assign(code point, glyph) for every mapping of the font's Unicode subtables, a glyph
// past `glyph_count` left out of format 12 ranges.
template <typename Assign>
void walk_cmap(const std::string& cmap, std::size_t glyph_count, Assign assign) {
    // Every Unicode subtable adds what it maps: a font may keep its supplementary planes in a
    // format 12 table beside a format 4 one.
    const std::uint16_t count = u16(cmap, 2);
    std::vector<std::uint32_t> seen;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t rec = 4 + 8 * static_cast<std::size_t>(i);
        const std::uint16_t platform = u16(cmap, rec);
        const std::uint16_t encoding = u16(cmap, rec + 2);
        const std::uint32_t offset = u32(cmap, rec + 4);
        const bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
        if (!unicode || offset >= cmap.size()) continue;
        if (std::find(seen.begin(), seen.end(), offset) != seen.end()) continue;
        seen.push_back(offset);
        const std::uint16_t format = u16(cmap, offset);
        if (format == 4) {
            const std::size_t seg2 = u16(cmap, offset + 6);
            const std::size_t ends = offset + 14;
            const std::size_t starts = ends + seg2 + 2;
            const std::size_t deltas = starts + seg2;
            const std::size_t ranges = deltas + seg2;
            for (std::size_t s = 0; s < seg2; s += 2) {
                const std::uint32_t end = u16(cmap, ends + s);
                const std::uint32_t start = u16(cmap, starts + s);
                const std::uint16_t delta = u16(cmap, deltas + s);
                const std::uint16_t range = u16(cmap, ranges + s);
                for (std::uint32_t c = start; c <= end && c != 0xFFFF; ++c) {
                    std::uint32_t glyph;
                    if (range == 0) {
                        glyph = (c + delta) & 0xFFFF;
                    } else {
                        const std::size_t at = ranges + s + range + 2 * (c - start);
                        glyph = u16(cmap, at);
                        if (glyph != 0) glyph = (glyph + delta) & 0xFFFF;
                    }
                    assign(c, glyph);
                }
            }
        } else if (format == 12) {
            const std::uint32_t groups = u32(cmap, offset + 12);
            for (std::uint32_t g = 0; g < groups; ++g) {
                const std::size_t at = offset + 16 + 12 * static_cast<std::size_t>(g);
                if (at + 12 > cmap.size()) break;
                const std::uint32_t start = u32(cmap, at);
                const std::uint32_t end = std::min<std::uint32_t>(u32(cmap, at + 4), 0x10FFFF);
                const std::uint32_t glyph = u32(cmap, at + 8);
                // A range that runs past the last glyph maps nothing further.
                for (std::uint32_t c = start; c <= end; ++c) {
                    if (glyph + (c - start) >= glyph_count) break;
                    assign(c, glyph + (c - start));
                }
            }
        }
    }
}

void read_cmap(const std::string& cmap, std::vector<char32_t>& reverse) {
    walk_cmap(cmap, reverse.size(), [&reverse](char32_t c, std::uint32_t glyph) {
        if (glyph == 0 || glyph >= reverse.size() || c == 0) return;
        if (reverse[glyph] == 0 || c < reverse[glyph]) reverse[glyph] = c;
    });
}

}  // namespace

std::string SfntFont::_table(const char* tag) const {
    const QByteArray data = _raw.fontTable(tag);
    return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

std::shared_ptr<const SfntFont> SfntFont::of(const QRawFont& raw) {
    // Qt's stand-in engines (boxes for scripts it cannot shape) have no tables, and asking
    // them for their family name crashes.
    if (!raw.isValid() || raw.fontTable("head").size() < 54 || raw.fontTable("maxp").isEmpty() ||
        raw.fontTable("hhea").isEmpty()) {
        return nullptr;
    }
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const SfntFont>> cache;
    const std::string key =
        QString(raw.familyName() + u'|' + raw.styleName() + u'|' + QString::number(raw.weight()) +
                u'|' + QString::number(static_cast<int>(raw.style())))
            .toStdString();
    std::lock_guard lock(mutex);
    auto& slot = cache[key];
    if (!slot) slot = from_tables(raw);
    return slot;
}

std::shared_ptr<const SfntFont> SfntFont::from_tables(const QRawFont& raw) {
    auto font = std::make_shared<SfntFont>();
    font->_raw = raw;
    font->_head = font->_table("head");
    font->_hhea = font->_table("hhea");
    font->_maxp = font->_table("maxp");
    font->_hmtx = font->_table("hmtx");
    font->_units_per_em = std::max<int>(16, u16(font->_head, 18));
    font->_bbox = {s16(font->_head, 36), s16(font->_head, 38), s16(font->_head, 40),
                   s16(font->_head, 42)};
    font->_long_loca = s16(font->_head, 50) == 1;
    font->_ascent = s16(font->_hhea, 4);
    font->_descent = s16(font->_hhea, 6);
    font->_metric_count = u16(font->_hhea, 34);
    font->_glyph_count = u16(font->_maxp, 4);
    font->_glyf = font->_table("glyf");
    font->_loca = font->_table("loca");
    font->_truetype = !font->_glyf.empty() && !font->_loca.empty() && font->_head.size() >= 54 &&
                      font->_hhea.size() >= 36 && font->_maxp.size() >= 6;
    if (font->_truetype) {
        for (const char* tag : {"cvt ", "fpgm", "prep"}) {
            std::string table = font->_table(tag);
            if (!table.empty()) font->_hinting.emplace_back(tag, std::move(table));
        }
    }
    std::string name;
    for (const QChar c : raw.familyName()) {
        const char16_t u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            u == '-' || u == '_') {
            name += static_cast<char>(u);
        }
    }
    font->_base_name = name.empty() ? "Font" : name;
    font->_reverse_cmap.assign(static_cast<std::size_t>(font->_glyph_count), 0);
    font->_cmap = font->_table("cmap");
    font->_bitmap_glyphs = !font->_table("CBDT").empty() || !font->_table("sbix").empty();
    read_cmap(font->_cmap, font->_reverse_cmap);
    // The raw font belongs to the calling thread's font engines; the tables are all kept.
    font->_raw = QRawFont();
    return font;
}

int SfntFont::advance(std::uint32_t glyph) const {
    if (_metric_count == 0) return 0;
    const std::uint32_t i = std::min<std::uint32_t>(glyph, _metric_count - 1);
    return u16(_hmtx, 4 * static_cast<std::size_t>(i));
}

char32_t SfntFont::unicode_of(std::uint32_t glyph) const {
    return glyph < _reverse_cmap.size() ? _reverse_cmap[glyph] : 0;
}

std::vector<std::vector<char32_t>> SfntFont::code_points(
    const std::vector<std::uint32_t>& glyphs) const {
    std::unordered_map<std::uint32_t, std::size_t> wanted;
    for (std::size_t i = 0; i < glyphs.size(); ++i) wanted.emplace(glyphs[i], i);
    std::vector<std::vector<char32_t>> out(glyphs.size());
    walk_cmap(_cmap, static_cast<std::size_t>(_glyph_count), [&](char32_t c, std::uint32_t glyph) {
        if (c == 0) return;
        if (auto it = wanted.find(glyph); it != wanted.end()) out[it->second].push_back(c);
    });
    for (auto& list : out) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return out;
}

std::string SfntFont::subset(const std::vector<std::uint32_t>& glyphs) const {
    auto glyph_data = [this](std::uint32_t glyph) -> std::string {
        if (glyph >= static_cast<std::uint32_t>(_glyph_count)) return {};
        std::size_t from, to;
        if (_long_loca) {
            from = u32(_loca, 4 * static_cast<std::size_t>(glyph));
            to = u32(_loca, 4 * static_cast<std::size_t>(glyph) + 4);
        } else {
            from = 2 * static_cast<std::size_t>(u16(_loca, 2 * static_cast<std::size_t>(glyph)));
            to = 2 * static_cast<std::size_t>(u16(_loca, 2 * static_cast<std::size_t>(glyph) + 2));
        }
        if (to <= from || to > _glyf.size()) return {};
        return _glyf.substr(from, to - from);
    };

    // New order: .notdef, the glyphs asked for, then the components they need.
    std::vector<std::uint32_t> order{0};
    std::unordered_map<std::uint32_t, std::uint32_t> new_id{{0, 0}};
    for (const std::uint32_t g : glyphs) {
        if (new_id.emplace(g, static_cast<std::uint32_t>(order.size())).second) order.push_back(g);
    }
    std::vector<std::string> data;
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::string d = glyph_data(order[i]);
        for_each_component(d, [&](std::size_t at) {
            const std::uint32_t component = u16(d, at);
            auto [it, added] = new_id.emplace(component, static_cast<std::uint32_t>(order.size()));
            if (added) order.push_back(component);
            put16(d, at, it->second);
        });
        data.push_back(std::move(d));
    }

    std::string glyf, loca, hmtx;
    for (std::size_t i = 0; i < order.size(); ++i) {
        append32(loca, static_cast<std::uint32_t>(glyf.size()));
        glyf += data[i];
        while (glyf.size() % 4 != 0) glyf += '\0';
        const std::uint32_t old = order[i];
        append16(hmtx, static_cast<std::uint32_t>(advance(old)));
        std::int16_t lsb = 0;
        if (old < static_cast<std::uint32_t>(_metric_count)) {
            lsb = s16(_hmtx, 4 * static_cast<std::size_t>(old) + 2);
        } else {
            lsb = s16(_hmtx, 4 * static_cast<std::size_t>(_metric_count) +
                                 2 * static_cast<std::size_t>(old - _metric_count));
        }
        append16(hmtx, static_cast<std::uint16_t>(lsb));
    }
    append32(loca, static_cast<std::uint32_t>(glyf.size()));

    std::string head = _head;
    put32(head, 8, 0);   // checkSumAdjustment, set below
    put16(head, 50, 1);  // long offsets
    std::string hhea = _hhea;
    put16(hhea, 34, static_cast<std::uint32_t>(order.size()));
    std::string maxp = _maxp;
    put16(maxp, 4, static_cast<std::uint32_t>(order.size()));

    std::vector<std::pair<std::string, const std::string*>> tables = {
        {"glyf", &glyf}, {"head", &head}, {"hhea", &hhea},
        {"hmtx", &hmtx}, {"loca", &loca}, {"maxp", &maxp}};
    for (const auto& [tag, table] : _hinting) tables.emplace_back(tag, &table);
    std::sort(tables.begin(), tables.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    const std::uint16_t count = static_cast<std::uint16_t>(tables.size());
    std::uint16_t power = 1, log2 = 0;
    while (power * 2 <= count) power *= 2, ++log2;
    std::string out;
    append32(out, 0x00010000);
    append16(out, count);
    append16(out, power * 16);
    append16(out, log2);
    append16(out, count * 16 - power * 16);
    std::size_t offset = 12 + 16 * static_cast<std::size_t>(count);
    std::size_t head_at = 0;
    for (const auto& [tag, table] : tables) {
        out += tag;
        append32(out, checksum(*table));
        append32(out, static_cast<std::uint32_t>(offset));
        append32(out, static_cast<std::uint32_t>(table->size()));
        if (tag == "head") head_at = offset;
        offset += (table->size() + 3) & ~std::size_t{3};
    }
    for (const auto& [tag, table] : tables) {
        out += *table;
        while (out.size() % 4 != 0) out += '\0';
    }
    put32(out, head_at + 8, 0xB1B0AFBAu - checksum(out));
    return out;
}
