#include "support/xvfb.h"

namespace nvtest {

Xvfb::Xvfb(int width, int height) {
  ProcessOptions o;
  o.captureStdout = true;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -displayfd picks a free display and writes its number on fd 1.
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-noreset",
                               "-nolisten", "tcp", "+extension", "RANDR"},
      o);
  if (auto line = proc_->readLine(std::chrono::seconds(20))) display_ = ":" + *line;
}

}  // namespace nvtest
