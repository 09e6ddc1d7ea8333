// The main window (dialog 208): the four tasks, help and About as round picture buttons, and a
// notice strip that carries the balloons when the desktop has no notification area.
#pragma once

#include <QLabel>
#include <QPushButton>

#include <array>

#include "ui/dialog_base.h"
#include "ui/round_button.h"

namespace quor::app {

class ApplicationBase;

class MainWindow : public ui::DialogBase {
    Q_OBJECT
  public:
    static constexpr int kCreate = 1153;
    static constexpr int kExplore = 1152;
    static constexpr int kManage = 1155;
    static constexpr int kOptions = 1156;
    static constexpr int kHelp = 9;
    static constexpr int kAbout = 10;
    static constexpr int kNotice = 2001;

    explicit MainWindow(ApplicationBase& app);

    // Shows a balloon's title and text in the window itself.
    // drive: the drive letter the notice announces (0: none); its removal takes the notice away.
    void showNotice(const QString& title, const QString& text, char16_t drive = 0);
    void driveRemoved(char16_t drive);
    QString notice() const { return notice_->text(); }
    // Without a notification area the window is the program's only door: closing it asks to end
    // the program instead of hiding it where nobody can reach it.
    void setStandalone(bool standalone) { standalone_ = standalone; }
    bool standalone() const { return standalone_; }

  protected:
    bool onInitDialog() override;
    bool onCommand(int id) override;
    bool onClose(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void hideNotice();
    ApplicationBase& app_;
    std::array<QPushButton*, 6> buttons_{};
    std::array<ui::RoundButton, 6> round_;
    QLabel* notice_;
    char16_t noticeDrive_ = 0;
    bool standalone_ = false;
    bool taskClose_ = false;
};

}  // namespace quor::app
