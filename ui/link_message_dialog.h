#pragma once

#include <QString>
#include <optional>

#include "ui/dialog_base.h"
#include "ui/round_button.h"

namespace quor::ui {

class FontCache;

// A message with links (dialog 246, "Message"): each link opens its address in the browser.
class LinkMessageDialog : public DialogBase {
    Q_OBJECT
  public:
    LinkMessageDialog(FontCache& fonts, std::optional<QString> caption, QString text, QWidget* parent = nullptr);

  protected:
    bool onInitDialog() override;
    bool onCommand(int id) override;

  private:
    FontCache& fonts_;
    std::optional<QString> caption_;
    QString text_;
    RoundButton ok_;
};

}  // namespace quor::ui
