/*
 * Tests the client's POST helper against a local HttpServer that records every request it gets.
 * The cases cover how the base URL and the path are joined, what is sent, how reply fields are
 * read, which replies fail and with what error text, redirects, a time limit and a refused
 * connection. apiPostObject is checked for accepting only a JSON object.
 */
#include <gtest/gtest.h>

#include "json_lenient.h"
#include "service_client.h"
#include "support/http_server.h"

namespace {

using nvtest::HttpReq;
using nvtest::HttpResp;

// Only the slashes at the end of the base are dropped; a query string stays where it is, so the
// path lands after it.
TEST(ApiPost, UrlJoinTrimsEveryTrailingSlash) {
  EXPECT_EQ(nv::apiURL("http://h/api///", "/v1/device/stop"), "http://h/api/v1/device/stop");
  EXPECT_EQ(nv::apiURL("http://h/api", "/v1/x"), "http://h/api/v1/x");
  EXPECT_EQ(nv::apiURL("http://h/a?b=1", "/v1/x"), "http://h/a?b=1/v1/x");
}

TEST(ApiPost, SendsCompactJsonWithOnlyContentType) {
  nvtest::HttpServer srv([](const HttpReq&) { return HttpResp{200, "", {}, "{}"}; });
  ASSERT_TRUE(nv::apiPost(srv.base() + "/api///", "/v1/device/stop",
                          nlohmann::json{{"installation_id", "abc"}}));
  auto r = srv.requests().at(0);
  // The three slashes of the base became one, and nothing else changed in the path.
  EXPECT_EQ(r.target, "/api/v1/device/stop");
  EXPECT_EQ(r.body, R"({"installation_id":"abc"})");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // Only a content type is added: no authorization header and no Expect header.
  EXPECT_EQ(r.headers.count("authorization"), 0u);
  EXPECT_EQ(r.headers.count("expect"), 0u);
}

TEST(ApiPost, DecodesReplyFieldsLeniently) {
  nvtest::HttpServer srv([](const HttpReq&) {
    // "Public_ID" still fills the "public_id" field, and the unrequested "x" is ignored.
    return HttpResp{200, "", {}, R"({"Public_ID":"123456789","password":"654321","x":[1]})"};
  });
  std::string pid, pw;
  ASSERT_TRUE(nv::apiPost(srv.base(), "/v1/device/host", nlohmann::json::object(),
                          nv::replyFields{{"public_id", &pid}, {"password", &pw}}));
  EXPECT_EQ(pid, "123456789");
  EXPECT_EQ(pw, "654321");
}

// A 2xx reply with no field requested succeeds whatever its body; with a field requested, an
// empty, non-JSON, array or wrongly typed body fails. Any non-2xx reply fails, even with a JSON
// body, and its text is "code reason: body", where a missing reason becomes the standard phrase
// and a custom reason is kept.
TEST(ApiPost, ReplyOutcomeTable) {
  struct Case {
    const char* name;
    HttpResp resp;
    bool withTarget;
    bool ok;
    const char* errorText;  // nullptr: not checked
  } cases[] = {
      {"200 empty with target", {200, "", {}, ""}, true, false, nullptr},
      {"200 empty without target", {200, "", {}, ""}, false, true, nullptr},
      {"200 not json with target", {200, "", {}, "hello"}, true, false, nullptr},
      {"200 wrong type with target", {200, "", {}, R"({"installation_id":5})"}, true, false, nullptr},
      {"200 array with target", {200, "", {}, "[]"}, true, false, nullptr},
      {"404 text", {404, "HTTP/1.1 404 Not Found", {}, "kimlik yok"}, false, false,
       "404 Not Found: kimlik yok"},
      {"400 json body is still an error", {400, "HTTP/1.1 400 Bad Request", {}, R"({"error":"x"})"},
       true, false, "400 Bad Request: {\"error\":\"x\"}"},
      {"no reason phrase", {429, "HTTP/1.1 429", {}, "yavaş"}, false, false,
       "429 Too Many Requests: yavaş"},
      {"own reason phrase", {403, "HTTP/1.1 403 Yasak", {}, ""}, false, false, "403 Yasak: "},
  };
  for (const auto& c : cases) {
    // A new server for each case, so each case sees only its own reply.
    nvtest::HttpServer srv([&](const HttpReq&) { return c.resp; });
    std::string inst;
    nv::Status st = c.withTarget ? nv::apiPost(srv.base(), "/v1/installations/register",
                                               nlohmann::json::object(),
                                               nv::replyFields{{"installation_id", &inst}})
                                 : nv::apiPost(srv.base(), "/v1/x", nlohmann::json::object());
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!st.ok() && c.errorText) {
      EXPECT_EQ(st.error().text, c.errorText) << c.name;
    }
  }
}

TEST(ApiPost, RedirectIsFollowedAndOnlyFinalStatusCounts) {
  int port = 0;
  nvtest::HttpServer srv([&](const HttpReq& r) {
    if (r.target == "/old/v1/session/connect")
      return HttpResp{302, "HTTP/1.1 302 Found",
                      {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/new"}}, ""};
    return HttpResp{200, "", {}, R"({"session_id":"S"})"};
  });
  port = srv.port();
  std::string sid;
  ASSERT_TRUE(nv::apiPost(srv.base() + "/old", "/v1/session/connect", nlohmann::json::object(),
                          nv::replyFields{{"session_id", &sid}}));
  EXPECT_EQ(sid, "S");
  // The last recorded request is the redirected one, and the 200 answering it supplied the session
  // ID.
  EXPECT_EQ(srv.requests().back().target, "/new");
}

TEST(ApiPost, ServerThatNeverAnswersHitsTheTimeLimit) {
  nvtest::HttpServer srv([](const HttpReq&) {
    HttpResp r;
    r.hang = true;
    return r;
  });
  auto t0 = std::chrono::steady_clock::now();
  // A 300 ms limit; the 10 s bound on the elapsed time shows the call did not wait much longer.
  nv::Status st = nv::apiPost(srv.base(), "/v1/x", nlohmann::json::object(),
                              nv::apiOptions{std::chrono::milliseconds(300)});
  ASSERT_FALSE(st);
  // "imed out" matches both "Timed out" and "timed out".
  EXPECT_NE(st.error().text.find("imed out"), std::string::npos) << st.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(ApiPost, ConnectionRefusedCarriesTransportText) {
  nv::Status st = nv::apiPost("http://127.0.0.1:1/api", "/v1/x", nlohmann::json::object());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("127.0.0.1"), std::string::npos) << st.error().text;
}

TEST(ApiPostObject, RequiresAnObject) {
  nvtest::HttpServer srv([](const HttpReq& r) {
    return HttpResp{200, "", {}, r.target == "/obj" ? R"({"ok":true})" : "[1]"};
  });
  nlohmann::json out;
  EXPECT_TRUE(nv::apiPostObject(srv.base(), "/obj", nlohmann::json::object(), out));
  EXPECT_TRUE(out["ok"].get<bool>());
  // The same 200 status with an array body fails.
  EXPECT_FALSE(nv::apiPostObject(srv.base(), "/arr", nlohmann::json::object(), out));
}

}  // namespace
