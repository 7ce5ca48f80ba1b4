#pragma once
// The program's one window: the launcher screen, or a log view in the maker modes.
#include "VX_Log.h"
#include "VX_Rate.h"
#include "VX_Release.h"
#include "VX_ServerAPI.h"

#include <QColor>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

#include <memory>

class QLabel;
class QMessageBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TVXLauncher;
class TVXPatchmaker;

using TVXLogEvent = std::function<void(const QString& aText)>;

class TForm1 : public QWidget {
  Q_OBJECT

public:
  // aArguments as the process got them, the program first; they choose the mode.
  // aServerAddress: the update server's API address; empty for this build's.
  // aReleaseKeys: the keys whose signed releases the launcher applies.
  // aLimits: how long the update server may take.
  explicit TForm1(const QStringList& aArguments, const QString& aServerAddress = QString(),
                  QWidget* aParent = nullptr,
                  const TVXReleaseKeys& aReleaseKeys = VXReleaseKeysDefault(),
                  const TVXServerLimits& aLimits = TVXServerLimits());
  ~TForm1() override;

  // Shows a text in the on-screen log and appends it to this run's log file.
  void Log(const QString& aText);

  // An update's progress report: the text goes to the log, the bar to the
  // fraction (0 to 1) of the whole update. An empty text is not logged.
  void UpdateProgress(const QString& aText, float aProgress);

  QString LogName() const { return fLogFile.Name(); }
  TVXLauncher* Launcher() const { return fLauncher.get(); }
  // The bar colour; invalid while it is the style's default.
  QColor BarColor() const { return fBarColor; }

  // The controls, in the order of the layout. The launcher-only ones are gone
  // (null) in the maker modes.
  QPushButton* btnLaunch = nullptr;
  QPushButton* btnVersionCheck = nullptr;
  QPlainTextEdit* meLog = nullptr;
  QLabel* imgFV = nullptr;
  QPushButton* btnUpdate = nullptr;
  QPushButton* btnRepair = nullptr;
  QProgressBar* pbProgress = nullptr;
  QLabel* lbVersion = nullptr;
  QLabel* imgVXR = nullptr;
  // A download's pace while an update or a repair runs; empty otherwise.
  QLabel* lbStatus = nullptr;
  // Asks whether to stop the run when the window is closed during it; open
  // while the player has not answered.
  QMessageBox* CloseQuestion() const;
  // Brings the window to the front, as a second start of the launcher asks.
  void BringToFront();

private slots:
  void btnLaunchClick();
  void btnVersionCheckClick();
  void btnUpdateClick();
  void btnRepairClick();

protected:
  void showEvent(QShowEvent* aEvent) override;
  void closeEvent(QCloseEvent* aEvent) override;
  void resizeEvent(QResizeEvent* aEvent) override;

private:
  void CreateControls();
  void FormCreate(const QStringList& aArguments);
  // Log as a callback that reaches this window only while it exists.
  TVXLogEvent LogEvent();
  void InitLauncher();
  void VersionCheck();
  // The plan asked for anew, the log kept: after a run that did not end
  // well the folder may hold another version than the plan began from.
  void Plan(bool aFinished);
  // Finishes an update cut short, if any; on failure says so in the log and
  // returns false.
  bool UpdateFinish();
  void VersionCheckDone();
  // A restarted launcher goes on with the update it was started to finish.
  void UpdateGoOn();
  // Where the folder has no "version" file and no game exe: its entries that
  // are not the launcher's own (FolderForeignEntries); else none.
  QStringList NoGameForeignEntries() const;
  // The buttons that start something, all at once, while an update or a
  // repair runs; "Update" comes back only where it was enabled before.
  void ButtonsEnable(bool aEnabled);
  // "Update" becomes "Cancel" while a run goes, and back.
  void RunStarted(const QString& aWhat);
  void RunEnded();
  // "Cancel" takes a stop only before the run's commit.
  void CancelRefresh();
  // False when the run is past the point where it can stop.
  bool CancelRun();
  void TransferShow(qint64 aDone, qint64 aTotal);
  void CloseAsk();
  void InitPatchmaker(const QString& aLatestBuild);
  void InitPatchmakerDirect(const QString& aOperation, const QString& aFrom, const QString& aTo,
                            const QString& aPatch);
  void MakeLogView(const QString& aCaption, bool aResizable);
  void SetBarColor(const QColor& aColor);
  void ShowError(const QString& aText, QWidget* aOwner);

  TVXLogFile fLogFile;
  std::unique_ptr<TVXPatchmaker> fPatchmaker;
  std::unique_ptr<TVXLauncher> fLauncher;
  QColor fBarColor;
  QString fServerAddress;
  TVXReleaseKeys fReleaseKeys;
  TVXServerLimits fLimits;
  // meLog is anchored to all four edges: its distances to them stay.
  int fLogTop = 264;
  int fLogBottomMargin = 73;
  bool fPlaced = false;
  bool fUpdating = false;
  // Asked to close while an update ran: it closes when the update ends.
  bool fCloseAfterUpdate = false;
  bool fUpdateUnfinished = false; // a commit is left that could not be finished
  bool fUpdateOnCheck = false;    // a restarted launcher goes on with the update
  bool fUpdateOffered = false;    // "Update" was enabled when a run began
  QString fRunName;               // "update" or "repair" while one runs
  QString fUpdateCaption;         // "Update" or "Install", while it reads "Cancel"
  TVXRateMeter fRate;
  QElapsedTimer fClock; // the rate meter's times
  QPointer<QMessageBox> fCloseQuestion;
};
