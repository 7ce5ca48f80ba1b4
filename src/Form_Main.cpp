#include "Form_Main.h"

#include "VX_Error.h"
#include "VX_Install.h"
#include "VX_Launcher.h"
#include "VX_Log.h"
#include "VX_Patcher.h"
#include "VX_Patchmaker.h"
#include "VX_Repairer.h"
#include "VX_UISync.h"
#include "VX_Utils.h"
#include "VX_WorkArea.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

const char* const kModule = "Form_Main";

QFont UIFont(int aPixelSize, bool aBold) {
  QFont font(QStringLiteral("Segoe UI"));
  font.setPixelSize(aPixelSize);
  font.setBold(aBold);
  return font;
}

QPushButton* NewButton(QWidget* aParent, const QString& aText, const QRect& aGeometry) {
  auto* button = new QPushButton(aText, aParent);
  button->setGeometry(aGeometry);
  return button;
}

QLabel* NewPicture(QWidget* aParent, const QString& aResource, const QRect& aGeometry) {
  auto* picture = new QLabel(aParent);
  picture->setGeometry(aGeometry);
  picture->setAlignment(Qt::AlignCenter);
  // Scaled to fit, keeping proportions, centred; sharp on high-DPI screens.
  const qreal ratio = aParent->devicePixelRatioF();
  QPixmap pixmap = QPixmap(aResource).scaled(aGeometry.size() * ratio, Qt::KeepAspectRatio,
                                             Qt::SmoothTransformation);
  pixmap.setDevicePixelRatio(ratio);
  picture->setPixmap(pixmap);
  return picture;
}

// A fraction of the bar's maximum, halves to the even neighbour. Fractions
// outside 0..1 (a server that names a smaller size than it sends) pin the bar
// to its ends instead of being ignored.
int BarPosition(int aMaximum, float aFraction) {
  const double position = aMaximum * double(aFraction);
  if (!(position > 0.0)) // NaN too
    return 0;
  return static_cast<int>(std::nearbyint(std::min(position, double(aMaximum))));
}

// The direct mode's worker: one diff made or applied between single files.
void RunDirect(const QString& aOperation, const QString& aFrom, const QString& aTo,
               const QString& aPatch, QPointer<TForm1> aForm) {
  const auto log = [aForm](const QString& aText) {
    SyncToUI([&] {
      if (aForm)
        aForm->Log(aText);
    });
  };
  try {
    PatchmakerDirectRun(aOperation, aFrom, aTo, aPatch, log);
  } catch (...) {
    // Without this line the user would be left without a reason.
    log(QStringLiteral("ERROR: ") + ErrorMessageOf(std::current_exception()));
    return;
  }
  SyncToUI([&] {
    if (aForm)
      aForm->close();
  });
}

} // namespace

TForm1::TForm1(const QStringList& aArguments, const QString& aServerAddress, QWidget* aParent,
               const TVXReleaseKeys& aReleaseKeys, const TVXServerLimits& aLimits)
    : QWidget(aParent), fServerAddress(aServerAddress), fReleaseKeys(aReleaseKeys),
      fLimits(aLimits) {
  Q_INIT_RESOURCE(assets); // the pictures live in a static library
  CreateControls();
  FormCreate(aArguments);
}

TForm1::~TForm1() {
  // The controller first; each field is cleared before its object goes.
  std::unique_ptr<TVXLauncher> launcher = std::move(fLauncher);
  launcher.reset();
  std::unique_ptr<TVXPatchmaker> patchmaker = std::move(fPatchmaker);
  patchmaker.reset();
}

void TForm1::CreateControls() {
  setWindowTitle(QStringLiteral("Launcher"));
  setFont(UIFont(12, false));
  // Fixed dialog frame with a close box only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(625, 442);

  btnLaunch = NewButton(this, QStringLiteral("Play!"), QRect(496, 384, 113, 41));
  btnLaunch->setFont(UIFont(16, true));
  btnVersionCheck = NewButton(this, QStringLiteral("Version check"), QRect(16, 384, 113, 41));

  meLog = new QPlainTextEdit(this);
  meLog->setGeometry(16, fLogTop, 593, 105);
  meLog->setReadOnly(true);
  meLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  imgFV = NewPicture(this, QStringLiteral(":/assets/fernvale.png"), QRect(16, 16, 593, 233));
  btnUpdate = NewButton(this, QStringLiteral("Update"), QRect(136, 384, 113, 41));

  btnRepair = NewButton(this, QStringLiteral("Repair"), QRect(256, 384, 113, 41));
  btnRepair->setEnabled(false);
  btnRepair->setToolTip(
      QStringLiteral("Checks the game files and repairs those that are missing or damaged"));

  pbProgress = new QProgressBar(this);
  pbProgress->setGeometry(376, 384, 113, 25);
  pbProgress->setRange(0, 100);
  pbProgress->setValue(0);
  pbProgress->setTextVisible(false);

  lbVersion = new QLabel(QStringLiteral("Current game version: -"), this);
  lbVersion->setGeometry(16, 232, 593, 25);
  lbVersion->setAlignment(Qt::AlignCenter);

  imgVXR = NewPicture(this, QStringLiteral(":/assets/vxrealms.png"), QRect(24, 24, 593, 233));

  // Under the buttons, the one strip free for a line of text.
  lbStatus = new QLabel(this);
  lbStatus->setGeometry(16, 425, 593, 17);
  lbStatus->setFont(UIFont(11, false));

  setTabOrder(btnLaunch, btnVersionCheck);
  setTabOrder(btnVersionCheck, meLog);
  setTabOrder(meLog, btnUpdate);
  setTabOrder(btnUpdate, btnRepair);
  setTabOrder(btnRepair, pbProgress);

  connect(btnLaunch, &QPushButton::clicked, this, &TForm1::btnLaunchClick);
  connect(btnVersionCheck, &QPushButton::clicked, this, &TForm1::btnVersionCheckClick);
  connect(btnUpdate, &QPushButton::clicked, this, &TForm1::btnUpdateClick);
  connect(btnRepair, &QPushButton::clicked, this, &TForm1::btnRepairClick);
}

void TForm1::FormCreate(const QStringList& aArguments) {
  Log(QStringLiteral("Commandline: ") + CommandLineText(aArguments));

  const QStringList arguments = aArguments.mid(1);
  const QString first = arguments.value(0);
  // An error here is reported like one in any handler; the window stays.
  try {
    if (first.isEmpty()) {
      InitLauncher();
    } else if (first == QLatin1String("diff") || first == QLatin1String("patch")) {
      VXAssert(arguments.size() == 4, QString(), kModule, 64);
      InitPatchmakerDirect(arguments[0], arguments[1], arguments[2], arguments[3]);
    } else {
      InitPatchmaker(first);
    }
  } catch (const EVXError& e) {
    ShowError(e.Message(), this);
  }
}

void TForm1::Log(const QString& aText) {
  for (const QString& line : LogLinesOf(aText))
    meLog->appendPlainText(line);
  fLogFile.Append(aText);
}

TVXLogEvent TForm1::LogEvent() {
  // Callbacks run on the UI thread, so the check cannot race the window's end.
  return [form = QPointer<TForm1>(this)](const QString& aText) {
    if (form)
      form->Log(aText);
  };
}

void TForm1::ShowError(const QString& aText, QWidget* aOwner) {
  auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), aText,
                              QMessageBox::Ok, aOwner);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TForm1::SetBarColor(const QColor& aColor) {
  fBarColor = aColor;
  pbProgress->setStyleSheet(
      QStringLiteral("QProgressBar::chunk { background-color: %1; }").arg(aColor.name()));
}

void TForm1::UpdateProgress(const QString& aText, float aProgress) {
  if (!aText.isEmpty())
    Log(aText);
  const int position = BarPosition(pbProgress->maximum(), aProgress);
  if (pbProgress->value() == position)
    return;
  // QProgressBar::setValue paints the bar, and whatever else waits to be
  // painted, at once; a burst of reports is drawn once, with the next paint.
  pbProgress->setUpdatesEnabled(false);
  pbProgress->setValue(position);
  pbProgress->setUpdatesEnabled(true);
}

void TForm1::closeEvent(QCloseEvent* aEvent) {
  if (fUpdating) {
    aEvent->ignore();
    if (fCloseAfterUpdate)
      return;
    // Before its commit a run can stop, if the player wants that.
    if (fLauncher->CancelPossible()) {
      CloseAsk();
      return;
    }
    // A stop already asked for: the window goes with the run.
    if (fLauncher->CancelRequested()) {
      fCloseAfterUpdate = true;
      return;
    }
    // The commit cannot stop half way: the window stays, saying why, and
    // closes itself once the update has ended.
    Log(QStringLiteral("Closing after the update has finished"));
    fCloseAfterUpdate = true;
    return;
  }
  QWidget::closeEvent(aEvent);
}

QMessageBox* TForm1::CloseQuestion() const {
  return fCloseQuestion;
}

void TForm1::CloseAsk() {
  if (fCloseQuestion) {
    fCloseQuestion->raise();
    return;
  }
  fCloseQuestion = new QMessageBox(
      QMessageBox::Question, windowTitle(),
      QStringLiteral("The %1 is not finished. Cancel it and close the launcher?").arg(fRunName),
      QMessageBox::Yes | QMessageBox::No, this);
  fCloseQuestion->setDefaultButton(QMessageBox::No);
  fCloseQuestion->setAttribute(Qt::WA_DeleteOnClose);
  connect(fCloseQuestion, &QMessageBox::finished, this, [this](int aAnswer) {
    if (aAnswer != QMessageBox::Yes)
      return;
    if (!fUpdating) {
      close();
      return;
    }
    fCloseAfterUpdate = true;
    // The commit began while the question was open.
    if (!CancelRun())
      Log(QStringLiteral("Closing after the update has finished"));
  });
  fCloseQuestion->open();
}

void TForm1::BringToFront() {
  if (isMinimized())
    setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void TForm1::RunStarted(const QString& aWhat) {
  fRunName = aWhat;
  fUpdating = true;
  fUpdateCaption = btnUpdate->text();
  btnUpdate->setText(QStringLiteral("Cancel"));
  btnUpdate->setEnabled(true);
  fClock.start();
  fRate.Start(0, 0);
  lbStatus->clear();
}

void TForm1::RunEnded() {
  fUpdating = false;
  btnUpdate->setText(fUpdateCaption);
  lbStatus->clear();
  if (fCloseQuestion)
    fCloseQuestion->close();
}

void TForm1::CancelRefresh() {
  if (fUpdating)
    btnUpdate->setEnabled(fLauncher->CancelPossible());
}

bool TForm1::CancelRun() {
  // Refused once the commit has begun; the button follows.
  btnUpdate->setEnabled(false);
  if (!fLauncher->Cancel())
    return false;
  lbStatus->setText(QStringLiteral("Stopping the %1 ..").arg(fRunName));
  return true;
}

void TForm1::TransferShow(qint64 aDone, qint64 aTotal) {
  if (!fUpdating || fLauncher->CancelRequested())
    return;
  const qint64 now = fClock.elapsed();
  if (aTotal != fRate.Total())
    fRate.Start(now, aTotal, aDone);
  else
    fRate.Add(now, aDone);
  lbStatus->setText(fRate.Text());
}

void TForm1::resizeEvent(QResizeEvent* aEvent) {
  QWidget::resizeEvent(aEvent);
  if (meLog)
    meLog->setGeometry(16, fLogTop, width() - 32, height() - fLogTop - fLogBottomMargin);
}

void TForm1::showEvent(QShowEvent* aEvent) {
  QWidget::showEvent(aEvent);
  // Centred on the screen, frame included, once its size is known.
  if (!fPlaced) {
    fPlaced = true;
    QRect frame = frameGeometry();
    frame.moveCenter(screen()->geometry().center());
    move(frame.topLeft());
  }
}

// --- Launcher mode ---

void TForm1::InitLauncher() {
  setWindowTitle(QStringLiteral("Fernvale Alpha launcher"));
  fLauncher = std::make_unique<TVXLauncher>(fServerAddress, fReleaseKeys, fLimits);
  fLauncher->TransferEventSet([form = QPointer<TForm1>(this)](qint64 aDone, qint64 aTotal) {
    if (form)
      form->TransferShow(aDone, aTotal);
  });
  imgVXR->hide();
  imgFV->show();
  // Started to finish an update its predecessor could not: the update goes
  // on once that one has ended.
  fUpdateOnCheck = TVXLauncher::LauncherRestartWait();
  // An update cut short is finished first, before anything looks at the folder.
  VersionCheck();
  // The set-aside launcher goes only while a launcher stands in its place (a
  // "Launcher_old" started by hand without one must not delete itself), and
  // only once no commit is left that could still set it aside.
  if (!fUpdateUnfinished && QFileInfo(QString::fromLatin1(kVXLauncherFile)).isFile())
    QFile::remove(QString::fromLatin1(kVXLauncherOldFile));
}

bool TForm1::UpdateFinish() {
  try {
    TVXWorkArea area(QDir::currentPath());
    // A folder that is not the game's gets nothing written, not even the
    // working folder.
    if (!QFileInfo::exists(area.Path()) && !NoGameForeignEntries().isEmpty()) {
      fUpdateUnfinished = false;
      return true;
    }
    if (area.RecoverNeedsLauncherRestart()) {
      fLauncher->LauncherRestart(QCoreApplication::arguments());
      Log(QStringLiteral("The launcher restarts to finish the update"));
      // Nothing runs here any more: the window, its lock and its files go
      // with the process, which the successor waits for.
      std::_Exit(ProcessFinish(0));
    }
    if (area.Recover())
      Log(QStringLiteral("Finished the update that was interrupted"));
    fUpdateUnfinished = false;
  } catch (...) {
    // The game stays playable; the next check or update tries again.
    fUpdateUnfinished = true;
    Log(QStringLiteral("The update that was interrupted could not be finished: %1\r\n"
                       "Close the game and any program that uses its files, then press "
                       "\"Version check\" to try again")
            .arg(ErrorMessageOf(std::current_exception())));
  }
  return !fUpdateUnfinished;
}

void TForm1::VersionCheck() {
  meLog->clear();
  // What the folder holds is read only once an interrupted update is finished.
  const bool finished = UpdateFinish();
  pbProgress->setValue(0);
  Plan(finished);
}

void TForm1::Plan(bool aFinished) {
  // An unreadable "version" file is reported and then taken as no version at
  // all, as the controller takes it.
  TVXGameVersion installed;
  QString readError;
  try {
    installed = fLauncher->GameVersionGet();
  } catch (const EVXError& e) {
    readError = e.Message();
  }
  lbVersion->setText(
      QStringLiteral("Current game version: \"%1\"").arg(installed.GetVersionString()));
  btnUpdate->setEnabled(false);
  btnVersionCheck->setEnabled(false);
  btnRepair->setEnabled(false);
  if (!readError.isEmpty())
    ShowError(readError, this);
  if (!aFinished) {
    btnVersionCheck->setEnabled(true);
    return;
  }
  QPointer<TForm1> form(this);
  fLauncher->VersionCheck(LogEvent(), [form] {
    if (form)
      form->VersionCheckDone();
  });
}

void TForm1::VersionCheckDone() {
  const TVXPatchChain& chain = fLauncher->PatchChain();
  const bool goOn = std::exchange(fUpdateOnCheck, false);
  const TVXStoreWay* way = fLauncher->StoreWay();
  btnUpdate->setText(way != nullptr && way->Install() ? QStringLiteral("Install")
                                                      : QStringLiteral("Update"));
  if (fLauncher->InstallHere() && chain.ChainType() != TVXPatchChainType::pcFromStore) {
    Log(QStringLiteral("There is no game in this folder, and the server offers none to install "
                       "here.\r\nYou may need to retry later or download the full game version "
                       "from the website or Discord"));
    btnVersionCheck->setEnabled(true);
    return;
  }
  switch (chain.ChainType()) {
  case TVXPatchChainType::pcNoUpdateNeeded:
    Log(QStringLiteral("You have the latest game version"));
    break;
  case TVXPatchChainType::pcCanPatch:
    Log(QStringLiteral("There is a newer version out! Patch available:\r\n") +
        chain.GetChainAsString());
    btnUpdate->setEnabled(true);
    if (goOn)
      UpdateGoOn();
    break;
  case TVXPatchChainType::pcNeedFullVersion:
    Log(QStringLiteral("There is a newer version out (%1)! You need a full version download")
            .arg(chain.last()->Filename));
    break;
  case TVXPatchChainType::pcUnknownVersion:
    if (const QStringList foreign = NoGameForeignEntries(); !foreign.isEmpty()) {
      Log(QStringLiteral("This folder holds files that are not the game's (\"%1\"): the game is "
                         "installed only into an empty folder.\r\nPut the launcher into an empty "
                         "folder of your choice and start it there to install the game")
              .arg(foreign.join(QStringLiteral("\", \""))));
      break;
    }
    Log(QStringLiteral("There is no information on the server about your game version.\r\n"
                       "You may need to download full game version from the website or Discord"));
    break;
  case TVXPatchChainType::pcFromStore:
    if (way->Install())
      Log(QStringLiteral("There is no game in this folder yet. Press \"Install\" to install "
                         "version %1: up to %2 to download, %3 of free space needed")
              .arg(way->Version, SizeToText(way->Download), SizeToText(way->Space)));
    else
      Log(QStringLiteral("There is a newer version out (%1)! Press \"Update\" to bring the game "
                         "files to it from the content store")
              .arg(way->Version));
    btnUpdate->setEnabled(true);
    if (goOn)
      UpdateGoOn();
    break;
  case TVXPatchChainType::pcServerError:
    Log(QStringLiteral("You may need to retry or check and download full game version from the "
                       "website or Discord"));
    break;
  case TVXPatchChainType::pcBlocked:
    // The reason was logged by the check; "Play!" stays as it is.
    Log(fLauncher->BlockedAdvice());
    break;
  case TVXPatchChainType::pcUnknown:
    Log(QStringLiteral("Status unknown"));
    break;
  }
  btnVersionCheck->setEnabled(true);
  btnRepair->setEnabled(fLauncher->GameVersionGet().Branch != gbUnknown);
}

QStringList TForm1::NoGameForeignEntries() const {
  const QString root = fLauncher->RootPath();
  if (QFileInfo::exists(root + QStringLiteral("version")) ||
      QFileInfo::exists(root + QLatin1String(kVXGameExe)))
    return {};
  return FolderForeignEntries(root);
}

void TForm1::btnVersionCheckClick() {
  if (!fLauncher)
    return;
  // A "version" file that cannot be read is reported, not fatal.
  try {
    VersionCheck();
  } catch (const EVXError& e) {
    ShowError(e.Message(), this);
  }
}

void TForm1::btnLaunchClick() {
  if (!fLauncher)
    return;
  if (!fLauncher->IsGameExists()) {
    ShowError(QStringLiteral("Game exe not found"), this);
    return;
  }
  fLauncher->GameRun();
  close();
}

void TForm1::UpdateGoOn() {
  // Queued: an update started meanwhile (by a press) is not stopped by it,
  // as a press of the button, then "Cancel", would.
  QTimer::singleShot(0, this, [this] {
    if (!fUpdating && btnUpdate->isEnabled())
      btnUpdateClick();
  });
}

void TForm1::btnUpdateClick() {
  if (!fLauncher)
    return;
  if (fUpdating) {
    CancelRun();
    return;
  }
  const auto setButtons = [this](bool aEnabled) {
    fUpdateOffered = true;
    ButtonsEnable(aEnabled);
  };
  // A release that expired since the check is refused as the check would.
  if (const QString refusal = fLauncher->UpdateRefusal(); !refusal.isEmpty()) {
    Log(refusal);
    btnUpdate->setEnabled(false);
    return;
  }
  setButtons(false);
  SetBarColor(QColor(0, 128, 0));
  pbProgress->setValue(0);
  QPointer<TForm1> form(this);
  RunStarted(QStringLiteral("update"));
  try {
    fLauncher->UpdateGame(
        [form](const QString& aText, float aProgress) {
          if (!form)
            return;
          form->UpdateProgress(aText, aProgress);
          form->CancelRefresh();
        },
        [form, setButtons] {
          if (!form)
            return;
          form->RunEnded();
          if (form->fCloseAfterUpdate) {
            form->close();
            return;
          }
          setButtons(true);
          form->VersionCheck();
        },
        [form, setButtons](const QString& aText) {
          if (!form)
            return;
          form->RunEnded();
          form->Log(aText);
          // A stopped run leaves the bar where it stood.
          if (!form->fLauncher->CancelRequested())
            form->SetBarColor(QColor(255, 0, 0));
          if (form->fCloseAfterUpdate) {
            form->close();
            return;
          }
          setButtons(true);
          // Links before the failed one may have been applied: "Update" waits
          // for a plan from where the game is now.
          form->Plan(true);
        });
  } catch (const EVXError& e) {
    RunEnded();
    setButtons(true);
    ShowError(e.Message(), this);
  }
}

void TForm1::ButtonsEnable(bool aEnabled) {
  btnVersionCheck->setEnabled(aEnabled);
  btnUpdate->setEnabled(aEnabled && fUpdateOffered);
  btnRepair->setEnabled(aEnabled);
  btnLaunch->setEnabled(aEnabled);
}

void TForm1::btnRepairClick() {
  if (!fLauncher || fUpdating)
    return;
  fUpdateOffered = btnUpdate->isEnabled();
  ButtonsEnable(false);
  SetBarColor(QColor(0, 128, 0));
  pbProgress->setValue(0);
  QPointer<TForm1> form(this);
  RunStarted(QStringLiteral("repair"));
  const auto finish = [form](bool aFailed) {
    if (!form)
      return;
    form->RunEnded();
    if (aFailed && !form->fLauncher->CancelRequested())
      form->SetBarColor(QColor(255, 0, 0));
    if (form->fCloseAfterUpdate)
      form->close();
    else
      form->ButtonsEnable(true);
  };
  fLauncher->Repair(
      [form](const QString& aText, float aProgress) {
        if (!form)
          return;
        form->UpdateProgress(aText, aProgress);
        form->CancelRefresh();
      },
      [finish](TVXInstallState) { finish(false); },
      [form, finish](const QString& aText) {
        if (form)
          form->Log(aText);
        finish(true);
      });
}

// --- Maker modes ---

void TForm1::MakeLogView(const QString& aCaption, bool aResizable) {
  setWindowTitle(aCaption);
  if (aResizable) {
    setWindowFlags(Qt::Window);
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(625, 442);
  }
  const auto drop = [](auto*& aControl) {
    delete aControl;
    aControl = nullptr;
  };
  drop(imgFV);
  drop(imgVXR);
  drop(lbVersion);
  drop(btnLaunch);
  drop(btnVersionCheck);
  drop(btnUpdate);
  drop(pbProgress);
  drop(lbStatus);
  fLogTop = 16;
  fLogBottomMargin = 16;
  meLog->setGeometry(16, fLogTop, width() - 32, height() - 32);
  meLog->clear();
}

void TForm1::InitPatchmaker(const QString& aLatestBuild) {
  MakeLogView(QStringLiteral("Fernvale Alpha patchmaker"), true);
  QPointer<TForm1> form(this);
  try {
    fPatchmaker = std::make_unique<TVXPatchmaker>(aLatestBuild, LogEvent(), [form] {
      if (form)
        form->close();
    });
  } catch (const EVXError& e) {
    Log(QStringLiteral("ERROR: ") + e.Message());
  }
}

void TForm1::InitPatchmakerDirect(const QString& aOperation, const QString& aFrom,
                                  const QString& aTo, const QString& aPatch) {
  MakeLogView(QStringLiteral("Fernvale Alpha direct"), false);
  Log(aOperation + QStringLiteral(":\r\n") + aFrom + QStringLiteral("\r\n") + aTo +
      QStringLiteral("\r\n") + aPatch);
  QPointer<TForm1> form(this);
  QThread* worker = QThread::create(RunDirect, aOperation, aFrom, aTo, aPatch, form);
  if (worker == nullptr) {
    Log(QStringLiteral("ERROR: Thread creation failed"));
    return;
  }
  worker->setObjectName(QStringLiteral("TForm1.InitPatchmakerDirect"));
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}
