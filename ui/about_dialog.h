#pragma once

#include <QLineEdit>
#include <QString>
#include <optional>

#include "ui/dialog_base.h"

namespace quor::ui {

class FontCache;

// What the About box shows; compiled into the programs.
struct VersionInfo {
    QString copyright;
    QString company;
    QString product;
    QString version;

    static VersionInfo compiledIn();
};

// The maker's support address, shown behind "mailto://".
QString supportAddress();

// The About box (dialog 204). Made without version information, its caption is "About " and its
// fields stay empty.
class AboutDialog : public DialogBase {
    Q_OBJECT
  public:
    AboutDialog(FontCache& fonts, std::optional<VersionInfo> info = VersionInfo::compiledIn(),
                QWidget* parent = nullptr);

    const VersionInfo& info() const { return info_; }

  protected:
    bool onInitDialog() override;
    bool onCommand(int id) override;

  private:
    FontCache& fonts_;
    VersionInfo info_;
};

}  // namespace quor::ui
