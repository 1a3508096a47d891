#pragma once

#include <QByteArray>
#include <QRawFont>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The tables of one font file that the PDF writer needs: metrics, the reverse character map,
// and for TrueType outlines a subsetter. Read once per font and process, then shared
// read-only between threads.
class SfntFont {
public:
    // The font behind `raw`, read on first use. Null when no font file stands behind it.
    static std::shared_ptr<const SfntFont> of(const QRawFont& raw);

    // Whether the outlines are TrueType (a 'glyf' table), which the subsetter handles.
    bool truetype() const { return _truetype; }
    // Colour pictures for glyphs (CBDT or sbix tables), as emoji fonts keep them: their
    // outlines, if any, are empty.
    bool bitmap_glyphs() const { return _bitmap_glyphs; }
    int units_per_em() const { return _units_per_em; }
    int glyph_count() const { return _glyph_count; }
    // In font units: xMin, yMin, xMax, yMax; then ascent and descent (negative).
    const std::array<int, 4>& bbox() const { return _bbox; }
    int ascent() const { return _ascent; }
    int descent() const { return _descent; }
    // The family name without blanks, usable as a PDF name.
    const std::string& base_name() const { return _base_name; }

    // Advance width in font units.
    int advance(std::uint32_t glyph) const;
    // The lowest code point that the font maps to `glyph`, 0 when none does.
    char32_t unicode_of(std::uint32_t glyph) const;

    // A TrueType font holding glyph 0 and `glyphs` as glyphs 1..n in that order (a glyph may
    // come more than once, each time under its own number), then any glyphs their composites
    // need. Only for truetype() fonts.
    std::string subset(const std::vector<std::uint32_t>& glyphs) const;

    // Parses a font file's bytes; the raw font is used for nothing else. Exposed for tests.
    static std::shared_ptr<const SfntFont> from_tables(const QRawFont& raw);

private:
    std::string _table(const char* tag) const;

    QRawFont _raw;
    bool _truetype = false;
    int _units_per_em = 1000;
    int _glyph_count = 0;
    int _metric_count = 0;
    std::array<int, 4> _bbox{0, 0, 0, 0};
    int _ascent = 0;
    int _descent = 0;
    std::string _base_name;
    std::string _head, _hhea, _maxp, _hmtx, _loca, _glyf;
    std::vector<std::pair<std::string, std::string>> _hinting;  // cvt, fpgm, prep as present
    bool _long_loca = false;
    bool _bitmap_glyphs = false;
    std::vector<char32_t> _reverse_cmap;
    std::string _cmap;  // the table, for every code point of a glyph
};

// Qt draws the scripts that need shaping (Indic, Sinhala, Khmer, Syriac, Thaana, N'Ko) only with
// a font whose substitution table names the script, and passes over a font that covers one
// without naming it (one that needs positioning alone, or one without any layout of its own).
// Returns that font as a file under the family name `family`, naming every such script it
// covers; empty when it names them all already.
QByteArray font_naming_its_scripts(const QRawFont& raw, const QString& family);
