#include <gtest/gtest.h>

#include "proxy.h"
#include "support/tempdir.h"

TEST(Proxy, ChoiceTable) {
  struct Case {
    const char* url;
    const char* http;
    const char* https;
    const char* noProxy;
    const char* want;
  } cases[] = {
      {"http://svc.example.com/api", "proxy:3128", "", "", "http://proxy:3128"},
      {"ws://svc.example.com/ws", "http://p:1", "", "", "http://p:1"},
      {"https://svc.example.com/api", "http://p:1", "", "", ""},
      {"wss://svc.example.com/ws", "", "http://sp:2", "", "http://sp:2"},
      {"https://svc.example.com/api", "", "https://sp:2", "", "https://sp:2"},
      {"http://127.0.0.1:8080/api", "http://p:1", "", "", ""},
      {"http://127.9.9.9/api", "http://p:1", "", "", ""},
      {"http://localhost/api", "http://p:1", "", "", ""},
      {"http://[::1]:80/api", "http://p:1", "", "", ""},
      {"http://svc.example.com/api", "http://p:1", "", "*", ""},
      {"http://svc.example.com/api", "http://p:1", "", "example.com", ""},
      {"http://example.com/api", "http://p:1", "", "example.com", ""},
      {"http://notexample.com/api", "http://p:1", "", "example.com", "http://p:1"},
      {"http://example.com/api", "http://p:1", "", ".example.com", "http://p:1"},
      {"http://a.example.com/api", "http://p:1", "", ".example.com", ""},
      {"http://svc.example.com:8080/api", "http://p:1", "", "svc.example.com:9090", "http://p:1"},
      {"http://svc.example.com:8080/api", "http://p:1", "", "svc.example.com:8080", ""},
      {"http://10.1.2.3/api", "http://p:1", "", "10.0.0.0/8", ""},
      {"http://11.1.2.3/api", "http://p:1", "", "10.0.0.0/8", "http://p:1"},
      {"http://10.1.2.3/api", "http://p:1", "", " other.org , 10.1.2.3 ", ""},
      {"http://SVC.Example.COM/api", "http://p:1", "", "EXAMPLE.com", ""},
  };
  for (const auto& c : cases) {
    nv::proxyEnv env{c.http, c.https, c.noProxy};
    EXPECT_EQ(nv::proxyForURL(c.url, env), c.want) << c.url << " no_proxy=" << c.noProxy;
  }
}

TEST(Proxy, EnvironmentUpperAndLowerCase) {
  nvtest::ScopedEnv a("HTTP_PROXY", nullptr), b("http_proxy", "http://lower:1"),
      c("HTTPS_PROXY", "http://upper:2"), d("https_proxy", "http://lower:2"),
      e("NO_PROXY", nullptr), f("no_proxy", "skip.example");
  auto env = nv::proxyEnv::fromEnvironment();
  EXPECT_EQ(env.httpProxy, "http://lower:1");
  EXPECT_EQ(env.httpsProxy, "http://upper:2");
  EXPECT_EQ(nv::proxyForURL("http://x.example/"), "http://lower:1");
  EXPECT_EQ(nv::proxyForURL("http://skip.example/"), "");
}

TEST(Proxy, ParseURL) {
  nv::urlParts u;
  ASSERT_TRUE(nv::parseURL("wss://User:pw@Relay.Example.com/ws?x=1", u));
  EXPECT_EQ(u.scheme, "wss");
  EXPECT_EQ(u.host, "relay.example.com");
  EXPECT_EQ(u.port, 443);
  EXPECT_EQ(u.target, "/ws?x=1");
  EXPECT_EQ(u.user, "User:pw");
  ASSERT_TRUE(nv::parseURL("ws://[::1]:9000", u));
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, 9000);
  EXPECT_EQ(u.target, "/");
  EXPECT_FALSE(nv::parseURL("not a url", u));
  EXPECT_FALSE(nv::parseURL("http://", u));
}
