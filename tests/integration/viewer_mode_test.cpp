// The viewer mode's session end, against a loopback listener that records it.
#include <gtest/gtest.h>

#include <sstream>

#include "entry.h"
#include "json_lenient.h"
#include "support/http_server.h"
#include "support/process.h"

namespace {

nv::modeEntries viewerEntries(const std::string& apiBase, nv::Status viewerResult) {
  nv::modeEntries e;
  e.gui = [] { return nv::Status(nv::makeError("no gui here")); };
  e.applyUpdate = [](const std::string&, const std::string&) { return nv::Status(); };
  e.viewer = [viewerResult](const nv::config&, const std::string&, const std::string&) {
    return viewerResult;
  };
  e.load = [apiBase] {
    nv::config c;
    c.InstallationID = "inst-settings";
    c.APIBase = apiBase;
    return c;
  };
  e.endSession = nv::endSessionAtService;
  return e;
}

TEST(ViewerMode, CleanReturnPostsSessionEnd) {
  nvtest::HttpServer srv([](const nvtest::HttpReq&) { return nvtest::HttpResp{200, "", {}, "{}"}; });
  std::ostringstream err;
  int code = nv::runMain({"--viewer", "sess-1", ""}, viewerEntries(srv.base() + "/api/", {}), err);
  EXPECT_EQ(code, 0);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/session/end");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  auto body = nv::json::parseObject(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(nv::json::getString(*body, "session_id"), "sess-1");
  EXPECT_EQ(nv::json::getString(*body, "installation_id"), "inst-settings");
  EXPECT_EQ(nv::json::getString(*body, "reason"), "viewer_exit");
}

TEST(ViewerMode, RefusedOrUnreachableServiceStillExitsZero) {
  nvtest::HttpServer srv([](const nvtest::HttpReq&) {
    return nvtest::HttpResp{500, "HTTP/1.1 500 Internal Server Error", {}, "down"};
  });
  std::ostringstream err;
  EXPECT_EQ(nv::runMain({"--viewer", "s", "i"}, viewerEntries(srv.base() + "/api", {}), err), 0);
  EXPECT_EQ(srv.requests().size(), 1u);
  int closedPort = nvtest::freePort();
  EXPECT_EQ(nv::runMain({"--viewer", "s", "i"},
                        viewerEntries("http://127.0.0.1:" + std::to_string(closedPort) + "/api", {}),
                        err),
            0);
  EXPECT_EQ(err.str(), "");
}

TEST(ViewerMode, ErrorMakesNoSessionEndCall) {
  nvtest::HttpServer srv([](const nvtest::HttpReq&) { return nvtest::HttpResp{}; });
  std::ostringstream err;
  EXPECT_EQ(nv::runMain({"--viewer", "s", "i"},
                        viewerEntries(srv.base() + "/api", nv::makeError("boom")), err),
            1);
  EXPECT_EQ(err.str(), "viewer: boom\n");
  EXPECT_TRUE(srv.requests().empty());
}

}  // namespace
