// One simulated PC for whole-system tests: its own X server, home folder and
// settings, and the means to look at and act on its screen as a person would.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/x_look.h"
#include "support/xvfb.h"

namespace nvtest {

class Desktop {
 public:
  Desktop(int width, int height);

  bool ok() const { return look_ && look_->ok(); }
  const std::string& display() const { return x_.display(); }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path incoming() const { return home_.path() / "Desktop" / "Norvanta-Incoming"; }
  std::map<std::string, std::string> env() const;
  xclient& look() { return *look_; }

  // Points this PC's settings at a service (a fresh installation).
  void writeSettings(const std::string& apiBase, const std::string& wsURL);
  // Starts norvanta-remote in this PC's session; its standard error goes to
  // a file of that name in the home folder.
  std::unique_ptr<Process> start(const std::vector<std::string>& args, const std::string& logName);
  std::string log(const std::string& logName) const;

  // Runs a tool (xdotool, xclip) on this display; its standard output.
  std::string tool(const std::vector<std::string>& argv, int timeoutMs = 15000);
  // Clicks at a point of the screen.
  void click(int x, int y, int button = 1);

 private:
  TempDir home_;
  Xvfb x_;
  std::unique_ptr<xclient> look_;
};

// A plain window of one colour that records the input it receives.
class TestWindow {
 public:
  TestWindow(const std::string& display, int x, int y, int w, int h, unsigned long rgb);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  void setColour(unsigned long rgb);
  // Gives it the keyboard.
  void focus();
  // Handles pending events for ms milliseconds.
  void pump(int ms);
  // "press 1 x y", "release 1 x y", "key a", "keyup a" (window coordinates).
  std::vector<std::string> events;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace nvtest
