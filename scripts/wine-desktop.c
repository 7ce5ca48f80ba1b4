/* Holds Wine's desktop open for the whole run, its output on nothing: without
   a program holding it, each test program starts the desktop process anew,
   which inherits the test's output pipe and keeps ctest waiting for seconds
   after the test has ended. Creates the file named by its argument once it
   holds the desktop; ends when the wineserver does.

     wine-desktop.exe READY_FILE */
#include <windows.h>

int main(int argc, char* argv[]) {
  /* A message-only window: the desktop is used, nothing is shown. */
  HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
  if (argc == 2) {
    HANDLE ready = CreateFileA(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (ready != INVALID_HANDLE_VALUE)
      CloseHandle(ready);
  }
  MSG message;
  while (GetMessageA(&message, NULL, 0, 0) > 0)
    DispatchMessageA(&message);
  if (window)
    DestroyWindow(window);
  return 0;
}
