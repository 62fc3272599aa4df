#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "entry.h"
#include "gui.h"
#include "update.h"
#include "viewer_stream.h"

// Last: Xlib defines Status as a macro.
#include <X11/Xlib.h>

int main(int argc, char** argv) {
  // GTK runs on its own thread beside SDL and capture: Xlib must know first.
  XInitThreads();
  std::setlocale(LC_ALL, "");
  std::vector<std::string> args(argv + 1, argv + argc);
  nv::modeEntries e;
  e.gui = nv::runGUI;
  e.viewer = nv::runViewerStream;
  e.applyUpdate = nv::runApplyUpdate;
  e.load = nv::loadConfig;
  e.endSession = nv::endSessionAtService;
  return nv::runMain(args, e, std::cerr);
}
