#pragma once

#include <QDialog>
#include <QString>

class QAbstractButton;

namespace quor::ui {

// The base of every window of the programs: a white dialog whose controls carry their numeric
// ids as object names, whose buttons report commands by id, and whose close box hides it when it
// runs modeless.
class DialogBase : public QDialog {
    Q_OBJECT
  public:
    explicit DialogBase(int templateId, QWidget* parent = nullptr);

    int templateId() const { return templateId_; }

    // Runs the dialog modally over `owner`; returns the result it ended with.
    int runModal(QWidget* owner);
    // Makes the dialog modeless over `owner` (a child widget when `child` is set) and shows it
    // when asked.
    void createModeless(QWidget* owner, bool show = true, bool child = false);
    // Asks the dialog to close with a result, as its close box does with 0. False when refused.
    bool closeWith(int result);
    // Gives every descendant the font.
    void applyFont(const QFont& font);
    // Centres the dialog over the nearest visible, non-minimised owner, else the work area.
    void centreOverOwner();
    // The control with the given id.
    QWidget* control(int id) const;
    // Reports the button's clicks to onCommand under the id it is named by.
    void bindCommand(QAbstractButton* button);

    virtual void setText(const QString& text);
    virtual QString text() const { return title_; }
    bool runsModal() const { return modal_; }

    // Dispatches a command to onCommand (buttons, Enter as 1, Escape as 2).
    virtual bool command(int id);

  protected:
    virtual bool onInitDialog() { return false; }
    virtual bool onCommand(int) { return false; }
    virtual bool onClose(int) { return true; }

    void closeEvent(QCloseEvent* event) override;
    void accept() override;
    void reject() override;

  private:
    void initDialog();

    int templateId_;
    QString title_;
    bool modal_ = false;
};

// Names a widget by its control id, the name the dialogs and tests look it up by.
template <typename W>
W* withId(W* widget, int id) {
    widget->setObjectName(QString::number(id));
    return widget;
}

}  // namespace quor::ui
