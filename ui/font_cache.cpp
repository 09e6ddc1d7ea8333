/*
 * Builds fonts on first request and keeps them by size and style. initialize chooses the face,
 * either an installed one or one loaded from a resource into Qt's font database, and getFont
 * combines it with the fallback face and the default style. A loaded font stays registered until
 * the next initialize or the cache's destruction.
 */
#include "ui/font_cache.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

#include "quor/client/quor_error.h"
#include "quor/platform/win_error.h"

namespace quor::ui {

FontCache::~FontCache() { removeMemoryFont(); }

void FontCache::removeMemoryFont() {
    if (memoryFont_ >= 0) QFontDatabase::removeApplicationFont(memoryFont_);
    memoryFont_ = -1;
}

bool FontCache::initialize(const QString& resourceName, const QString& faceName, const QString& fallbackFace,
                           std::uint32_t defaultStyle) {
    defaultStyle_ = defaultStyle;
    removeMemoryFont();
    // The kept fonts were built from the former face. References from earlier getFont calls end
    // here, so callers must fetch their fonts again.
    fonts_.clear();
    fallbackFace_ = fallbackFace;

    const QString face = faceName.left(32);
    // An empty face counts as installed; getFont then uses the fallback alone.
    const bool installed = face.isEmpty() || QFontDatabase::families().contains(face, Qt::CaseInsensitive);
    if (!installed) {
        if (resourceName.isEmpty()) {
            throw client::QuorError(
                platform::ERROR_FILE_NOT_FOUND,
                u"The font \"" + face.toStdU16String() + u"\" is not installed and no font resource was named");
        }
        QFile file(resourceName);
        if (!file.exists() || !file.open(QIODevice::ReadOnly)) return false;
        const int id = QFontDatabase::addApplicationFontFromData(file.readAll());
        if (id < 0) return false;
        // Stored before the family check, so a font without families is still unregistered later.
        memoryFont_ = id;
        if (QFontDatabase::applicationFontFamilies(id).isEmpty()) return false;
    }
    faceName_ = faceName;
    return true;
}

// The size is in hundredths of a point and adding 50 rounds to the nearest pixel: 1000 at 96 dpi
// gives 96000 / 72 = 1333, then 1383 / 100 = 13.
int FontCache::pixelHeight(int size, int dotsPerInch) { return (dotsPerInch * size / 72 + 50) / 100; }

const QFont& FontCache::getFont(int size, std::uint32_t style) {
    // Resolved before the key is made, so the default style shares its entry with the style it
    // stands for. Left at 255, it would set the bold, italic and underline bits together.
    if (style == kDefaultStyle) style = defaultStyle_;
    const auto key = std::make_pair(size, style);
    if (auto it = fonts_.find(key); it != fonts_.end()) return it->second;

    int dpi = 96;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        dpi = static_cast<int>(screen->logicalDotsPerInchY() + 0.5);
    QFont font;
    // The fallback face stands in whenever the preferred one cannot be matched.
    if (!faceName_.isEmpty())
        font.setFamilies({faceName_.left(32), fallbackFace_});
    else
        font.setFamilies({fallbackFace_});
    if (const int height = pixelHeight(size, dpi); height > 0) font.setPixelSize(height);
    font.setWeight((style & kBold) ? QFont::Bold : QFont::Normal);
    font.setItalic(style & kItalic);
    font.setUnderline(style & kUnderline);
    // Map entries do not move when others are added, so the returned reference stays valid as the
    // cache grows.
    return fonts_.emplace(key, font).first->second;
}

}  // namespace quor::ui
