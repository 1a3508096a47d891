/*
 * Reads the big-endian tables of a font file, keeps what a PDF needs of them, and writes font
 * files back. SfntFont::of looks a font up in a process-wide cache and has from_tables parse it
 * the first time; from then on the object is const and needs no raw font. subset renumbers the
 * wanted glyphs and rebuilds the tables that depend on the numbers, while font_naming_its_scripts
 * copies a font's tables and replaces its substitution and naming tables. Both end in write_sfnt,
 * which takes pointers, so the strings behind them must live until it returns.
 */
#include "export/sfnt.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>

namespace {

// A read past the end gives 0 instead of failing, and s16 and u32 inherit this, so the parsers see
// a truncated table as ending in zeros. The casts keep bytes from 0x80 up from being
// sign-extended.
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

// Overwrites in place and never lengthens `t`; a position that does not fit is skipped without
// notice.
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

// Adds up big-endian 32-bit words modulo 2^32. A last partial word is filled with zeros, so 01 02
// 03 counts as 0x01020300 and padding a table does not change its sum.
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
        // The flags are read before `f` runs, since `f` may rewrite the glyph index in the same
        // data. It must not change the length.
        const std::uint16_t flags = u16(data, at);
        f(at + 2);
        // A component is flags and glyph index (4 bytes), two arguments of one or two bytes each,
        // then at most one form of scale. Word arguments with an x and y scale make 4 + 4 + 4 = 12
        // bytes.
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
            // The format stores twice the segment count, which is also the byte length of each of
            // the four parallel arrays. Two padding bytes follow the end codes, hence the + 2.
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
                        // The range offset counts from the place where it is stored itself. For an
                        // entry at byte 100 holding 8, the second code of the segment reads its
                        // glyph at 100 + 8 + 2 = 110. A 0 found there means no glyph and must not
                        // get the delta added.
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
                // Clamped to the last Unicode code point, which also keeps `c <= end` from holding
                // forever if the font says 0xFFFFFFFF.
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

// Keeps the lowest code point of each glyph, whatever order the subtables come in: if U+0020 and
// U+00A0 both lead to glyph 3, entry 3 holds U+0020. `reverse` must already have one zero entry
// per glyph, as its size serves as the glyph count.
void read_cmap(const std::string& cmap, std::vector<char32_t>& reverse) {
    walk_cmap(cmap, reverse.size(), [&reverse](char32_t c, std::uint32_t glyph) {
        if (glyph == 0 || glyph >= reverse.size() || c == 0) return;
        if (reverse[glyph] == 0 || c < reverse[glyph]) reverse[glyph] = c;
    });
}

}  // namespace

// Needs `_raw`, which from_tables clears at its end, so this is of use only while the font is
// being parsed.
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
    // The lock is held through the parsing, so threads that ask for the same new font at once
    // parse it once and share the object.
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
    // The sizes cover the fields that subset patches, at byte 50 of 'head', 34 of 'hhea' and 4 of
    // 'maxp'. put16 would skip a write past the end and leave the old numbers in the new font.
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
        // "My Font 2" becomes "MyFont2"; a name with none of these characters falls back to
        // "Font".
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

// Glyphs past the last full metric share its advance. With 3 metrics, glyph 7 reads entry 2 at
// byte 8. Without metrics the width is 0.
int SfntFont::advance(std::uint32_t glyph) const {
    if (_metric_count == 0) return 0;
    const std::uint32_t i = std::min<std::uint32_t>(glyph, _metric_count - 1);
    return u16(_hmtx, 4 * static_cast<std::size_t>(i));
}

char32_t SfntFont::unicode_of(std::uint32_t glyph) const {
    return glyph < _reverse_cmap.size() ? _reverse_cmap[glyph] : 0;
}

namespace {

// A font file of `tables` (tag, data), sorted by tag, with checksums and the whole-file
// adjustment in 'head'.
std::string write_sfnt(std::vector<std::pair<std::string, const std::string*>> tables,
                       std::uint32_t version) {
    // The adjustment counts as 0 in every checksum.
    std::string head;
    // 'head' is swapped for a local copy with the adjustment field zeroed, so the caller's string
    // stays untouched.
    for (auto& [tag, table] : tables) {
        if (tag != "head") continue;
        head = *table;
        put32(head, 8, 0);
        table = &head;
    }
    std::sort(tables.begin(), tables.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto count = static_cast<std::uint16_t>(tables.size());
    // The search fields of the header come from the largest power of two not above the table
    // count. Nine tables give power 8 and log2 3, written as 128, 3 and 9 * 16 - 128 = 16.
    std::uint16_t power = 1, log2 = 0;
    while (power * 2 <= count) power *= 2, ++log2;
    std::string out;
    append32(out, version);
    append16(out, count);
    append16(out, power * 16);
    append16(out, log2);
    append16(out, count * 16 - power * 16);
    std::size_t offset = 12 + 16 * static_cast<std::size_t>(count);
    std::size_t head_at = 0;
    // The directory holds each table's true length, while the offset moves on by the length
    // rounded up to 4: a 5-byte table takes 8 bytes. The loop that writes the data must keep the
    // same order and padding, or the offsets are wrong.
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
    // Has to come last, as the sum covers the finished file with this field still 0. Tables start
    // after the header, so a `head_at` of 0 means that there is no 'head'.
    if (head_at != 0) put32(out, head_at + 8, 0xB1B0AFBAu - checksum(out));
    return out;
}

}  // namespace

// Settles the glyph order first, following composites, and only then writes 'glyf', 'loca' and
// 'hmtx' in that order, so that they agree on the new numbers. The result has no 'cmap': its
// glyphs are reached by number.
std::string SfntFont::subset(const std::vector<std::uint32_t>& glyphs) const {
    auto glyph_data = [this](std::uint32_t glyph) -> std::string {
        if (glyph >= static_cast<std::uint32_t>(_glyph_count)) return {};
        std::size_t from, to;
        if (_long_loca) {
            from = u32(_loca, 4 * static_cast<std::size_t>(glyph));
            to = u32(_loca, 4 * static_cast<std::size_t>(glyph) + 4);
        } else {
            // Short offsets are stored halved, so an entry of 50 means byte 100.
            from = 2 * static_cast<std::size_t>(u16(_loca, 2 * static_cast<std::size_t>(glyph)));
            to = 2 * static_cast<std::size_t>(u16(_loca, 2 * static_cast<std::size_t>(glyph) + 2));
        }
        // Equal offsets are how a font stores an empty glyph, such as a space. Offsets out of
        // range are treated alike: the glyph keeps its number and draws nothing.
        if (to <= from || to > _glyf.size()) return {};
        return _glyf.substr(from, to - from);
    };

    // New order: .notdef, the glyphs asked for (a glyph asked for twice is there twice), then
    // the components they need. A component refers to a glyph's first place.
    std::vector<std::uint32_t> order{0};
    std::unordered_map<std::uint32_t, std::uint32_t> new_id{{0, 0}};
    for (const std::uint32_t g : glyphs) {
        // emplace leaves an existing entry alone. For {5, 9, 5} the order is 0, 5, 9, 5, and the
        // map leads 5 to 1 and 9 to 2.
        new_id.emplace(g, static_cast<std::uint32_t>(order.size()));
        order.push_back(g);
    }
    std::vector<std::string> data;
    // `order` grows while this runs, so components of components are found too. A glyph is added
    // as a component at most once, which ends the loop even if composites refer to each other. If
    // glyph 9 above uses glyph 40, that one gets number 4, and the index in the copied data
    // changes from 40 to 4.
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
        // An empty glyph leaves the next offset equal to its own. The entry after the loop closes
        // the last glyph, so 'loca' has one entry more than there are glyphs.
        append32(loca, static_cast<std::uint32_t>(glyf.size()));
        glyf += data[i];
        while (glyf.size() % 4 != 0) glyf += '\0';
        const std::uint32_t old = order[i];
        append16(hmtx, static_cast<std::uint32_t>(advance(old)));
        std::int16_t lsb = 0;
        // Past the full metrics, 'hmtx' goes on with bare side bearings of 2 bytes. With 3
        // metrics, glyph 5 has its bearing at 4 * 3 + 2 * 2 = 16. The new table gives every glyph
        // a full metric, so 'hhea' gets the whole glyph count below.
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
    put16(head, 50, 1);  // long offsets
    std::string hhea = _hhea;
    put16(hhea, 34, static_cast<std::uint32_t>(order.size()));
    std::string maxp = _maxp;
    put16(maxp, 4, static_cast<std::uint32_t>(order.size()));

    std::vector<std::pair<std::string, const std::string*>> tables = {
        {"glyf", &glyf}, {"head", &head}, {"hhea", &hhea},
        {"hmtx", &hmtx}, {"loca", &loca}, {"maxp", &maxp}};
    for (const auto& [tag, table] : _hinting) tables.emplace_back(tag, &table);
    return write_sfnt(std::move(tables), 0x00010000);
}

namespace {

// The OpenType script tags of each script that Qt draws only with a font naming it in its
// substitution table, the first one being the tag to add; and a letter of the script.
struct ShapedScript {
    std::array<const char*, 3> tags;
    char32_t letter;
};
const ShapedScript kShapedScripts[] = {
    {{"syrc", nullptr, nullptr}, U'\u0710'}, {{"thaa", nullptr, nullptr}, U'\u0780'},
    {{"dev2", "deva", "dev3"}, U'\u0915'},   {{"bng2", "beng", "bng3"}, U'\u0995'},
    {{"gur2", "guru", "gur3"}, U'\u0A15'},   {{"gjr2", "gujr", "gjr3"}, U'\u0A95'},
    {{"ory2", "orya", "ory3"}, U'\u0B15'},   {{"tml2", "taml", "tml3"}, U'\u0B95'},
    {{"tel2", "telu", "tel3"}, U'\u0C15'},   {{"knd2", "knda", "knd3"}, U'\u0C95'},
    {{"mlm2", "mlym", "mlm3"}, U'\u0D15'},   {{"sinh", nullptr, nullptr}, U'\u0D9A'},
    {{"khmr", nullptr, nullptr}, U'\u1780'}, {{"nko ", nullptr, nullptr}, U'\u07CA'},
};

// Reads the tags in a layout table's script list, whose offset is at byte 4. An absent or very
// short table gives none, a list that is cut off gives those before the cut.
std::vector<std::string> script_tags(const std::string& layout) {
    std::vector<std::string> tags;
    if (layout.size() < 10) return tags;
    const std::size_t list = u16(layout, 4);
    const std::uint16_t count = u16(layout, list);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t at = list + 2 + 6 * static_cast<std::size_t>(i);
        if (at + 4 > layout.size()) break;
        tags.push_back(layout.substr(at, 4));
    }
    return tags;
}

// A substitution table that names `added` beside what `gsub` holds: the new scripts have a
// default language system without features, so nothing is substituted for them but the
// shaper's own work (reordering, joining) is done.
std::string gsub_with_scripts(const std::string& gsub, std::vector<std::string> added) {
    std::sort(added.begin(), added.end());
    constexpr std::size_t kScript = 10;  // a Script table with an empty default LangSys
    auto script_table = [](std::string& out) {
        append16(out, 4);       // default LangSys, right after
        append16(out, 0);       // no other language systems
        append16(out, 0);       // lookupOrder
        append16(out, 0xFFFF);  // no required feature
        append16(out, 0);       // no features
    };
    const bool usable = gsub.size() >= 10 && u16(gsub, 0) == 1 && u16(gsub, 2) <= 1;
    if (usable) {
        const std::size_t header = u16(gsub, 2) == 1 ? 14 : 10;
        const std::size_t old_list = u16(gsub, 4);
        std::vector<std::pair<std::string, std::size_t>> records;  // tag, absolute old offset
        const std::uint16_t count = u16(gsub, old_list);
        for (std::uint16_t i = 0; i < count; ++i) {
            const std::size_t at = old_list + 2 + 6 * static_cast<std::size_t>(i);
            records.emplace_back(gsub.substr(at, 4), old_list + u16(gsub, at + 4));
        }
        // With one old script, two added ones and a 10-byte header, the list takes 2 + 6 * 3 = 20
        // bytes and `shift` is 30. An old Script table at byte 18 moves to 48, which is 38 from
        // the new list at byte 10. Offsets inside the moved tables count from those tables and
        // stay valid.
        const std::size_t list_size = 2 + 6 * (records.size() + added.size());
        // The old table from its header's end follows the new list and the new Script table.
        const std::size_t shift = list_size + kScript;
        const std::size_t features = u16(gsub, 6) + shift;
        const std::size_t lookups = u16(gsub, 8) + shift;
        // Offsets here are 16 bits wide. If the move pushes one over 0xFFFF, control falls through
        // to a fresh table, which holds none of the old substitutions.
        bool fits = gsub.size() >= header && features <= 0xFFFF && lookups <= 0xFFFF;
        for (const auto& r : records) fits = fits && r.second + shift - header <= 0xFFFF;
        if (fits) {
            std::vector<std::pair<std::string, std::size_t>> all;  // tag, offset from the list
            for (const auto& r : records) all.emplace_back(r.first, r.second + shift - header);
            for (const std::string& tag : added) all.emplace_back(tag, list_size);
            // The format wants script records in tag order, old and new ones mixed.
            std::sort(all.begin(), all.end());
            std::string out = gsub.substr(0, header);
            put16(out, 4, static_cast<std::uint32_t>(header));
            put16(out, 6, static_cast<std::uint32_t>(features));
            put16(out, 8, static_cast<std::uint32_t>(lookups));
            if (header == 14 && u32(gsub, 10) != 0)
                put32(out, 10, u32(gsub, 10) + static_cast<std::uint32_t>(shift));
            append16(out, static_cast<std::uint32_t>(all.size()));
            for (const auto& [tag, offset] : all) {
                out += tag;
                append16(out, static_cast<std::uint32_t>(offset));
            }
            script_table(out);
            out.append(gsub, header, std::string::npos);
            return out;
        }
    }
    // No table, or one this cannot extend: a table of the new scripts alone.
    std::string out;
    // For one tag the list takes 8 bytes, so features start at 10 + 8 + 10 = 28, lookups at 30,
    // and the table ends at 32.
    append32(out, 0x00010000);
    const std::size_t list_size = 2 + 6 * added.size();
    append16(out, 10);
    append16(out, static_cast<std::uint32_t>(10 + list_size + kScript));      // features
    append16(out, static_cast<std::uint32_t>(10 + list_size + kScript + 2));  // lookups
    append16(out, static_cast<std::uint32_t>(added.size()));
    for (const std::string& tag : added) {
        out += tag;
        append16(out, static_cast<std::uint32_t>(list_size));
    }
    script_table(out);
    append16(out, 0);  // no features
    append16(out, 0);  // no lookups
    return out;
}

// A naming table that gives the font the family `family` (regular style).
std::string name_table(const QString& family) {
    // A PostScript name allows printable ASCII without blanks and these delimiters. A family
    // written wholly in other characters leaves it empty.
    QString postscript;
    for (const QChar c : family) {
        if (c.unicode() > 32 && c.unicode() < 127 && !QStringLiteral("[](){}<>/%").contains(c))
            postscript += c;
    }
    const std::pair<int, QString> names[] = {
        {1, family}, {2, QStringLiteral("Regular")}, {3, family}, {4, family}, {6, postscript}};
    std::string records, strings;
    for (const auto& [id, text] : names) {
        std::string utf16;
        for (const QChar c : text) append16(utf16, c.unicode());
        append16(records, 3);       // Windows
        append16(records, 1);       // Unicode BMP
        append16(records, 0x0409);  // English
        append16(records, static_cast<std::uint32_t>(id));
        // Length and offset are in bytes, and the offset counts from the start of the strings, not
        // of the table. The records go in rising name ID, as the format wants them sorted.
        append16(records, static_cast<std::uint32_t>(utf16.size()));
        append16(records, static_cast<std::uint32_t>(strings.size()));
        strings += utf16;
    }
    std::string out;
    append16(out, 0);
    append16(out, static_cast<std::uint32_t>(std::size(names)));
    append16(out, static_cast<std::uint32_t>(6 + records.size()));
    return out + records + strings;
}

}  // namespace

QByteArray font_naming_its_scripts(const QRawFont& raw, const QString& family) {
    if (!raw.isValid() || raw.fontTable("head").size() < 54) return {};
    auto table = [&raw](const char* tag) {
        const QByteArray data = raw.fontTable(tag);
        return std::string(data.constData(), static_cast<std::size_t>(data.size()));
    };
    const std::string gsub = table("GSUB");
    const std::vector<std::string> named = script_tags(gsub);
    std::vector<std::string> added;
    // A script is added if the font has its sample letter but names none of its tags. A font with
    // "beng" alone thus gets no "bng2".
    for (const ShapedScript& script : kShapedScripts) {
        if (!raw.supportsCharacter(script.letter)) continue;
        const bool has = std::any_of(script.tags.begin(), script.tags.end(), [&](const char* t) {
            return t && std::find(named.begin(), named.end(), t) != named.end();
        });
        if (!has) added.emplace_back(script.tags.front());
    }
    if (added.empty()) return {};

    // These go over as they are. 'GSUB' and 'name' are written anew below, and a table not listed
    // is dropped.
    static const char* const kKept[] = {
        "OS/2", "cmap", "head", "hhea", "hmtx", "maxp", "post", "glyf", "loca", "CFF ", "CFF2",
        "cvt ", "fpgm", "prep", "gasp", "GDEF", "GPOS", "kern", "vhea", "vmtx", "VORG", "BASE",
        "CBDT", "CBLC", "COLR", "CPAL", "sbix", "fvar", "gvar", "avar", "HVAR", "MVAR", "STAT"};
    std::vector<std::string> kept;
    std::vector<std::pair<std::string, const std::string*>> tables;
    // `tables` points into `kept`, which must therefore not reallocate. The 2 are for 'GSUB' and
    // 'name'; a further push_back needs a larger reserve.
    kept.reserve(std::size(kKept) + 2);
    for (const char* tag : kKept) {
        std::string data = table(tag);
        if (data.empty()) continue;
        kept.push_back(std::move(data));
        tables.emplace_back(tag, &kept.back());
    }
    kept.push_back(gsub_with_scripts(gsub, added));
    tables.emplace_back("GSUB", &kept.back());
    kept.push_back(name_table(family));
    tables.emplace_back("name", &kept.back());
    // Decided before `tables` is moved away. A file with CFF outlines starts with the signature
    // 'OTTO', one with TrueType outlines with version 1.0.
    const bool cff = std::any_of(tables.begin(), tables.end(),
                                 [](const auto& t) { return t.first.rfind("CFF", 0) == 0; });
    const std::string file = write_sfnt(std::move(tables), cff ? 0x4F54544Fu : 0x00010000u);
    return QByteArray(file.data(), static_cast<qsizetype>(file.size()));
}
