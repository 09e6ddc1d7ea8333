// Creating a 100 MiB volume file through the create wizard against `quorctl create` of the same
// size, both on one real driver host in a temporary root:
//   wizard  - the create wizard offscreen, from Next on the Summary page to the completion (file
//             written and synced, header, FAT, drive letter, decoration);
//   quorctl - `quorctl create --pin-stdin` of the same size, run before and after each wizard run;
// the ratio is of the means. --quick: 32 MiB.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "../tests/client/real_host.h"
#include "app/gui/create_wizard.h"
#include "app/gui/keypad_dialog.h"
#include "app/vidavez_open.h"
#include "quor/client/control_device.h"
#include "quor/client/registry_key.h"
#include "quor/client/settings_store.h"
#include "ui/font_cache.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quor;
using namespace quor::app;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct QuietUi : OpenUi {
  void showError(const std::u16string&) override {}
  bool runKeypad(const KeypadLayout&, const std::u16string&, const std::u16string&, const std::string&,
                 PinValidator&) override {
    return false;
  }
};

void click(QWidget& root, int id) {
  QTest::mouseClick(root.findChild<QPushButton*>(QString::number(id)), Qt::LeftButton);
}

void enterTwice(KeypadDialog& keypad) {
  for (int round = 0; round < 2; ++round) {
    for (int k : {2, 4, 6, 8})
      QTest::mouseClick(keypad.findChild<QPushButton*>(QString::number(KeypadDialog::kFirstKeyId + k)), Qt::LeftButton);
    QTest::mouseClick(keypad.findChild<QPushButton*>(QString::number(KeypadDialog::kFirstKeyId + KeypadDialog::kOkKey)),
                      Qt::LeftButton);
  }
}

// Seconds from Next on Summary to the wizard's completion; -1 on failure.
double timeWizard(WizardEnvironment& env, const fs::path& target, std::uint64_t mib) {
  CreateWizard wizard(env);
  QSignalSpy finished(&wizard, &CreateWizard::creationFinished);
  double elapsed = -1;
  QTimer::singleShot(0, &wizard, [&] {
    wizard.findChild<QRadioButton*>("1123")->click();
    click(wizard, 1158);
    wizard.findChild<QLineEdit*>("1133")->setText(QString::fromStdString(target.string()));
    click(wizard, 1158);
    wizard.findChild<QRadioButton*>("1097")->click();
    auto* other = wizard.page(CreateWizard::kSelectSize)->findChild<QLineEdit*>("1100");
    other->setText(QString::number(mib));
    click(wizard, 1158);
    QTimer::singleShot(50, [&] {
      if (auto* keypad = qobject_cast<KeypadDialog*>(QApplication::activeModalWidget())) enterTwice(*keypad);
    });
    click(wizard, 1120);
    click(wizard, 1158);
    const auto start = Clock::now();
    click(wizard, 1158);
    if ((finished.count() > 0 || finished.wait(600000)) && finished.front().front().toBool()) elapsed = seconds(start);
    wizard.closeWith(0);
  });
  wizard.run(nullptr);
  return elapsed;
}

double timeQuorctl(const fs::path& target, std::uint64_t mib) {
  const std::string command = "printf '2468\\n' | '" + std::string(QUORCTL_PATH) + "' create --name Bench --size " +
                              std::to_string(mib) + "M --pin-stdin '" + target.string() + "' > /dev/null 2>&1";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double elapsed = seconds(start);
  return status == 0 ? elapsed : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::uint64_t mib = quick ? 32 : 100;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  client::test::RealHost& host = client::test::RealHost::instance();
  client::ControlDevice control;
  control.open();
  ui::FontCache fonts;
  fonts.initialize({}, {}, QStringLiteral("Arial"), ui::FontCache::kBold);
  QuietUi openUi;
  client::RecentList recent(client::kRecentItemsMaximum, client::kUserSettingsKey, u"RecentItems");
  const std::u16string folder = platform::utf8ToUtf16(host.scratch().string());
  WizardEnvironment env{fonts, control, openUi, recent, [](int) { return false; }, folder, folder, {}, {}, {}, {}, {}};
  env.useSystemDialogs();

  const fs::path target = host.scratch() / "bench.vol";
  std::vector<double> wizard, quorctl;
  const int rounds = quick ? 2 : 3;
  for (int i = 0; i <= rounds; ++i) {
    const double q = timeQuorctl(target, mib);
    control.removeAllDisks();
    fs::remove(target);
    if (q < 0) {
      std::fprintf(stderr, "quorctl create failed\n");
      return 1;
    }
    quorctl.push_back(q);
    if (i == rounds) break;
    const double w = timeWizard(env, target, mib);
    control.removeAllDisks();
    fs::remove(target);
    if (w < 0) {
      std::fprintf(stderr, "the wizard's creation failed\n");
      return 1;
    }
    wizard.push_back(w);
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  std::printf("%llu MiB volume file, %d wizard runs between %d quorctl runs\n", static_cast<unsigned long long>(mib),
              rounds, rounds + 1);
  std::printf("wizard  (Summary Next to completion): %.3f s\n", mean(wizard));
  std::printf("quorctl create                      : %.3f s\n", mean(quorctl));
  std::printf("ratio wizard / quorctl              : %.2f\n", mean(wizard) / mean(quorctl));
  return 0;
}
