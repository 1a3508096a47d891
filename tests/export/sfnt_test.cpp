#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QPainterPath>
#include <QRawFont>
#include <QString>
#include <QTextLayout>

#include <string>
#include <vector>

#include "export/pdf.h"
#include "export/sfnt.h"

namespace {

QRawFont raw_font(const QString& family) {
    QFont font(family);
    font.setPixelSize(40);
    return QRawFont::fromFont(font);
}

std::vector<std::uint32_t> glyphs_of(const QRawFont& raw, const QString& text) {
    std::vector<std::uint32_t> glyphs;
    for (const quint32 g : raw.glyphIndexesForString(text)) {
        if (g != 0 && std::find(glyphs.begin(), glyphs.end(), g) == glyphs.end()) {
            glyphs.push_back(g);
        }
    }
    return glyphs;
}

// Whether the glyph's outline is made of other glyphs.
bool composite(const QRawFont& raw, std::uint32_t glyph) {
    const QByteArray head = raw.fontTable("head"), loca = raw.fontTable("loca"),
                     glyf = raw.fontTable("glyf");
    auto u16 = [](const QByteArray& t, qsizetype at) {
        return static_cast<std::uint16_t>((static_cast<uchar>(t[at]) << 8) |
                                          static_cast<uchar>(t[at + 1]));
    };
    const bool long_loca = u16(head, 50) == 1;
    const qsizetype at = long_loca
                             ? (qsizetype(u16(loca, 4 * glyph)) << 16 | u16(loca, 4 * glyph + 2))
                             : 2 * qsizetype(u16(loca, 2 * glyph));
    return static_cast<std::int16_t>(u16(glyf, at)) < 0;
}

// A subset holds every glyph asked for under its new number, outline and advance unchanged,
// composites included (their parts come along and are renumbered).
TEST(FontSubset, EveryGlyphKeepsItsOutlineAndAdvance) {
    register_pdf_font();
    struct Case {
        QString family;
        QString text;
        bool must_have_composite;  // so that renumbering parts is exercised
    };
    const Case cases[] = {
        {QStringLiteral("DejaVu Sans"), QStringLiteral("Aé Åǅṩ ﻻ ׁשָׁ%"), true},
        {QStringLiteral("Droid Sans Fallback"), QStringLiteral("墨舟星球，。abc"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family.toStdString());
        const QRawFont raw = raw_font(c.family);
        ASSERT_TRUE(raw.isValid());
        ASSERT_EQ(raw.familyName(), c.family);
        const auto sfnt = SfntFont::of(raw);
        ASSERT_TRUE(sfnt->truetype());
        std::vector<std::uint32_t> glyphs = glyphs_of(raw, c.text);
        ASSERT_GE(glyphs.size(), 5u);
        // A glyph drawn for two texts is asked for twice: both copies are whole.
        glyphs.push_back(glyphs.front());
        if (c.must_have_composite) {
            EXPECT_TRUE(std::any_of(glyphs.begin(), glyphs.end(),
                                    [&](std::uint32_t g) { return composite(raw, g); }));
        }

        const std::string bytes = sfnt->subset(glyphs);
        const QRawFont subset(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())),
                              raw.pixelSize());
        ASSERT_TRUE(subset.isValid());
        EXPECT_LT(bytes.size(), 40000u);  // the glyphs used, not the whole font
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            SCOPED_TRACE(glyphs[i]);
            const quint32 old_glyph = glyphs[i];
            const quint32 new_glyph = static_cast<quint32>(i + 1);
            const QPainterPath before = raw.pathForGlyph(old_glyph);
            const QPainterPath after = subset.pathForGlyph(new_glyph);
            EXPECT_FALSE(after.isEmpty() && !before.isEmpty());
            EXPECT_EQ(after.elementCount(), before.elementCount());
            EXPECT_TRUE(after == before);
            EXPECT_DOUBLE_EQ(subset.advancesForGlyphIndexes({new_glyph}).value(0).x(),
                             raw.advancesForGlyphIndexes({old_glyph}).value(0).x());
        }
    }
}

// Glyphs map back to the characters that the font's character map gives them, in the Basic
// Multilingual Plane and above it.
TEST(FontSubset, GlyphsMapBackToTheirCharacters) {
    register_pdf_font();
    struct Case {
        QString family;
        char32_t character;
    };
    const Case cases[] = {
        {QStringLiteral("DejaVu Sans"), U'A'},
        {QStringLiteral("DejaVu Sans"), U'ש'},
        {QStringLiteral("Droid Sans Fallback"), U'墨'},
        {QStringLiteral("Droid Sans Fallback"), U'，'},
        {QStringLiteral("HanaMinB"), U'𠀀'},
        {QStringLiteral("HanaMinB"), U'𪚥'},
    };
    for (const Case& c : cases) {
        const QRawFont raw = raw_font(c.family);
        if (!raw.isValid() || raw.familyName() != c.family) {
            ADD_FAILURE() << "font missing: " << c.family.toStdString();
            continue;
        }
        const QString text = QString::fromUcs4(&c.character, 1);
        const QList<quint32> glyphs = raw.glyphIndexesForString(text);
        ASSERT_EQ(glyphs.size(), 1);
        ASSERT_NE(glyphs[0], 0u) << c.family.toStdString();
        EXPECT_EQ(SfntFont::of(raw)->unicode_of(glyphs[0]), c.character)
            << c.family.toStdString() << " U+" << std::hex << static_cast<unsigned>(c.character);
    }
}

// Qt shapes the scripts of South Asia, Khmer, Syriac and Thaana only with a font that names
// the script in its substitution table. A copy of a font that covers one without naming it
// keeps every glyph and is used for the script, shaped: a vowel sign written after its
// consonant is drawn before it.
TEST(ScriptNaming, ACopyNamesTheScriptsTheFontCovers) {
    struct Case {
        QString family;
        QString text;
        int leading_sign;  // the code unit whose glyph the shaping puts first, or -1
    };
    const Case cases[] = {
        {QStringLiteral("Noto Sans Thaana"), QStringLiteral("ދިވެހި"), -1},
        {QStringLiteral("Unifont"), QStringLiteral("कि"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family.toStdString());
        const QRawFont raw = raw_font(c.family);
        if (!raw.isValid() || raw.familyName() != c.family) {
            ADD_FAILURE() << "font missing: " << c.family.toStdString();
            continue;
        }
        const QString family = c.family + QStringLiteral(" Test Copy");
        const QByteArray data = font_naming_its_scripts(raw, family);
        ASSERT_FALSE(data.isEmpty());
        const int id = QFontDatabase::addApplicationFontFromData(data);
        ASSERT_GE(id, 0);
        ASSERT_EQ(QFontDatabase::applicationFontFamilies(id).value(0), family);

        QFont font(family);
        font.setPixelSize(40);
        font.setStyleStrategy(QFont::NoFontMerging);
        QTextLayout layout(c.text, font);
        layout.beginLayout();
        layout.createLine().setLineWidth(10000);
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        ASSERT_EQ(runs.size(), 1);
        const QRawFont copy = runs[0].rawFont();
        ASSERT_FALSE(copy.fontTable("head").isEmpty()) << "drawn as boxes";
        EXPECT_EQ(copy.familyName(), family);
        const QList<quint32> glyphs = runs[0].glyphIndexes();
        for (const quint32 g : glyphs) {
            EXPECT_NE(g, 0u);
            EXPECT_TRUE(copy.pathForGlyph(g) == raw.pathForGlyph(g)) << g;
        }
        if (c.leading_sign >= 0) {
            EXPECT_EQ(glyphs.value(0),
                      raw.glyphIndexesForString(c.text.mid(c.leading_sign, 1)).value(0));
        }
        // The copy names them all already.
        EXPECT_TRUE(font_naming_its_scripts(copy, family).isEmpty());
    }
}

}  // namespace
