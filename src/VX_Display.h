#pragma once
// The X display the window will open on, reached before the window toolkit
// tries it: the toolkit ends the process (SIGABRT, before any log line) when
// its one attempt is refused, as it is while an X server resets after its last
// client left (a launcher killed on a display of its own, as under Xvfb).
#include <QString>
#include <QStringList>

class TVXDisplayHold {
public:
  // aArguments as the process got them, the program first: "-platform" and
  // "-display" there choose as the toolkit's own options do. Tries the X
  // display for a few seconds while it refuses, and keeps the connection
  // that got through, so that the server cannot reset until this goes. Does
  // nothing where the window will not be on an X display.
  explicit TVXDisplayHold(const QStringList& aArguments);
  ~TVXDisplayHold();
  TVXDisplayHold(const TVXDisplayHold&) = delete;
  TVXDisplayHold& operator=(const TVXDisplayHold&) = delete;

  // False when the window would be on an X display that accepted no connection.
  bool Reached() const { return fReached; }
  // Why not, for the user.
  QString Failure() const;

private:
  bool fReached = true;
  QString fDisplay;
  void* fConnection = nullptr;
  void (*fDisconnect)(void*) = nullptr;
};
