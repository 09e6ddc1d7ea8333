/*
 * Shows a rich-text message with one round OK button. The constructor builds the label and button
 * under ids 1204 and 1; onInitDialog finds them again by those ids and fills them in before sizing
 * and centring the dialog. A click on OK ends in onCommand, and a click on a link goes through
 * openUrl.
 */
#include "ui/link_message_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/font_cache.h"
#include "ui/resources.h"

namespace quor::ui {

LinkMessageDialog::LinkMessageDialog(FontCache& fonts, std::optional<QString> caption, QString text, QWidget* parent)
    : DialogBase(246, parent), fonts_(fonts), caption_(std::move(caption)), text_(std::move(text)) {
    setWindowTitle(QStringLiteral("Message"));
    auto* link = withId(new QLabel(this), 1204);
    link->setTextFormat(Qt::RichText);
    link->setWordWrap(true);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // With this off, QLabel emits linkActivated instead of opening the address itself, so the
    // handler below gets it.
    link->setOpenExternalLinks(false);
    // A link that cannot be opened is ignored.
    connect(link, &QLabel::linkActivated, this, [](const QString& href) { openUrl(QUrl(href)); });

    auto* okButton = withId(new QPushButton(this), 1);
    okButton->setFixedSize(48, 48);
    okButton->setAutoDefault(false);
    bindCommand(okButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(link);
    layout->addWidget(okButton, 0, Qt::AlignHCenter);
}

bool LinkMessageDialog::onInitDialog() {
    applyFont(fonts_.getFont(833, FontCache::kDefaultStyle));
    if (caption_) setText(*caption_);
    // The cast is unchecked and relies on the constructor giving id 1204 to a QLabel.
    static_cast<QLabel*>(control(1204))->setText(text_);
    // attach has to come before setImage, which can shape the button only once it has a window.
    ok_.attach(control(1));
    ok_.setImage(bitmap(188));
    adjustSize();
    centreOverOwner();
    return false;
}

bool LinkMessageDialog::onCommand(int id) {
    if (id != 1) return false;
    done(0);
    return true;
}

}  // namespace quor::ui
