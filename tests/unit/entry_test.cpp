/*
 * Tests runMain, which reads the argument list and calls one of the mode callbacks in modeEntries.
 * Recorder supplies callbacks that log each call and return preset Status values, and the tests
 * compare that log, the exit code and the error stream. Only exact lowercase --viewer or
 * --apply-update followed by two more arguments picks those modes; extra arguments are ignored and
 * anything else opens the gui. An empty installation argument falls back to the one from load. A
 * failing mode makes runMain return 1 and write one error line, prefixed with the mode name for
 * viewer and apply-update.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "entry.h"

namespace {

// The lambdas capture this, so a Recorder must outlive the modeEntries it hands out.
struct Recorder {
  std::vector<std::string> calls;
  // Left default-constructed, these count as success: ModeChoiceTable expects exit code 0 with
  // them.
  nv::Status guiResult, viewerResult, applyResult;
  // cfgInstallation records the InstallationID inside the config handed to viewer, which can
  // differ from the one loaded.
  std::string viewerInstallation, cfgInstallation;

  nv::modeEntries entries() {
    nv::modeEntries e;
    e.gui = [this] {
      calls.push_back("gui");
      return guiResult;
    };
    e.viewer = [this](const nv::config& c, const std::string& s, const std::string& i) {
      calls.push_back("viewer " + s + " " + i);
      cfgInstallation = c.InstallationID;
      return viewerResult;
    };
    e.applyUpdate = [this](const std::string& n, const std::string& t) {
      calls.push_back("apply " + n + " " + t);
      return applyResult;
    };
    // load returns a recognisable installation so a test can tell when runMain falls back to the
    // settings.
    e.load = [] {
      nv::config c;
      c.InstallationID = "from-settings";
      return c;
    };
    // endSession is logged after viewer only when the viewer succeeds, as ErrorLinesAndExitCodes
    // shows.
    e.endSession = [this](const nv::config&, const std::string& s, const std::string& i) {
      calls.push_back("end " + s + " " + i);
    };
    return e;
  }
};

// Each row lists the arguments after the program name and the calls expected in order. The table
// shows that a missing installation argument is required, while an empty session or installation
// argument is not refused. The flag spellings must match exactly, lowercase and without "=".
TEST(Entry, ModeChoiceTable) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  } cases[] = {
      {{}, {"gui"}},
      {{"--viewer", "S1"}, {"gui"}},
      {{"--viewer", "S1", "I1"}, {"viewer S1 I1", "end S1 I1"}},
      {{"--viewer", "S1", ""}, {"viewer S1 from-settings", "end S1 from-settings"}},
      {{"--viewer", "S1", "I1", "extra"}, {"viewer S1 I1", "end S1 I1"}},
      {{"--viewer", "", "I1"}, {"viewer  I1", "end  I1"}},
      {{"--Viewer", "S1", "I1"}, {"gui"}},
      {{"--viewer=", "S1", "I1"}, {"gui"}},
      {{"other", "a", "b"}, {"gui"}},
      {{"--apply-update", "/tmp/new"}, {"gui"}},
      {{"--apply-update", "/tmp/new", "/opt/t"}, {"apply /tmp/new /opt/t"}},
      {{"--apply-update", "/tmp/new", "/opt/t", "x"}, {"apply /tmp/new /opt/t"}},
      {{"--APPLY-UPDATE", "/tmp/new", "/opt/t"}, {"gui"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    std::ostringstream err;
    EXPECT_EQ(nv::runMain(c.args, r.entries(), err), 0);
    // Rows are labelled by their first argument, or "(none)" when there are no arguments.
    EXPECT_EQ(r.calls, c.calls) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(err.str(), "");
  }
}

// The viewer's config carries the chosen installation: "I9" replaces the loaded "from-settings",
// and an empty argument keeps it.
TEST(Entry, ViewerGetsChosenInstallationInItsSettings) {
  Recorder r;
  std::ostringstream err;
  nv::runMain({"--viewer", "S", ""}, r.entries(), err);
  EXPECT_EQ(r.cfgInstallation, "from-settings");
  nv::runMain({"--viewer", "S", "I9"}, r.entries(), err);
  EXPECT_EQ(r.cfgInstallation, "I9");
}

TEST(Entry, ErrorLinesAndExitCodes) {
  {
    Recorder r;
    r.guiResult = nv::makeError("pencere açılamadı");
    std::ostringstream err;
    EXPECT_EQ(nv::runMain({}, r.entries(), err), 1);
    // gui errors are written without a mode prefix, and the text passes through byte for byte,
    // including non-ASCII letters.
    EXPECT_EQ(err.str(), "pencere açılamadı\n");
  }
  {
    Recorder r;
    r.viewerResult = nv::makeError("ws dial: refused");
    std::ostringstream err;
    EXPECT_EQ(nv::runMain({"--viewer", "S", "I"}, r.entries(), err), 1);
    EXPECT_EQ(err.str(), "viewer: ws dial: refused\n");
    // No session end after an error.
    EXPECT_EQ(r.calls, std::vector<std::string>{"viewer S I"});
  }
  {
    Recorder r;
    r.applyResult = nv::makeError("üzerine yazılamadı: x");
    std::ostringstream err;
    EXPECT_EQ(nv::runMain({"--apply-update", "a", "b"}, r.entries(), err), 1);
    EXPECT_EQ(err.str(), "apply-update: üzerine yazılamadı: x\n");
  }
}

}  // namespace
