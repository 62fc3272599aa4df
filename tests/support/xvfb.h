// A private X server for one test: Xvfb on a free display number.
#pragma once
#include <memory>
#include <string>

#include "support/process.h"

namespace nvtest {

class Xvfb {
 public:
  explicit Xvfb(int width = 1280, int height = 800);
  // ":N"; empty when the server did not come up.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Process> proc_;
  std::string display_;
};

}  // namespace nvtest
