#pragma once

#include <QFont>
#include <QString>
#include <cstdint>
#include <map>
#include <utility>

namespace quor::ui {

// Fonts by size (hundredths of a point) and style (0x01 bold, 0x02 italic, 0x04 underline, 255 the
// default style). One cache per application object; the fonts it hands out live as long as it.
class FontCache {
  public:
    static constexpr std::uint32_t kBold = 0x01;
    static constexpr std::uint32_t kItalic = 0x02;
    static constexpr std::uint32_t kUnderline = 0x04;
    static constexpr std::uint32_t kDefaultStyle = 255;

    FontCache() = default;
    ~FontCache();
    FontCache(const FontCache&) = delete;
    FontCache& operator=(const FontCache&) = delete;

    // False when the preferred face is not installed and the font resource is missing or unusable;
    // the cache then keeps its previous face and the fallback serves. Raises QuorError
    // (code 2) when the face is missing and no resource was named.
    bool initialize(const QString& resourceName, const QString& faceName, const QString& fallbackFace,
                    std::uint32_t defaultStyle);

    const QFont& getFont(int size, std::uint32_t style);

    // The font's height in pixels on a screen of `dotsPerInch`, rounded as the dialogs expect.
    static int pixelHeight(int size, int dotsPerInch);

    const QString& faceName() const { return faceName_; }

  private:
    void removeMemoryFont();

    QString faceName_;
    QString fallbackFace_ = QStringLiteral("Arial");
    std::uint32_t defaultStyle_ = kBold;
    int memoryFont_ = -1;
    std::map<std::pair<int, std::uint32_t>, QFont> fonts_;
};

}  // namespace quor::ui
