/*
 * Test helpers that drive a running service through the program's own client code. The REST
 * helpers post fields with apiPost and copy named reply fields into their result; dial, readFor
 * and endsWithin wrap wsConn with gtest expectations and time limits; openPairedSession chains
 * them from registration to a live relayed session. rawHTTP skips the client entirely so tests can
 * send bytes the client would never produce.
 */
#include "service_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "service_client.h"
#include "wire.h"

namespace svctest {

std::string registerInstallation(const std::string& apiBase, const std::string& hostname,
                                 const std::string& id) {
  std::string out;
  auto st =
      nv::apiPost(apiBase, "/v1/installations/register",
                  {{"installation_id", id}, {"hostname", hostname}, {"os_info", "linux/amd64"}},
                  nv::replyFields{{"installation_id", &out}});
  // Failure is a non-fatal expectation: the test goes on and receives out as apiPost left it.
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text);
  return out;
}

nv::Result<sharing> startSharing(const std::string& apiBase, const std::string& installationID,
                                 const std::string& displayName) {
  sharing s;
  auto st = nv::apiPost(apiBase, "/v1/device/host",
                        {{"installation_id", installationID}, {"display_name", displayName}},
                        nv::replyFields{{"public_id", &s.publicID}, {"password", &s.password}});
  if (!st) return st.error();
  return s;
}

nv::Result<connectReply> connect(const std::string& apiBase, const std::string& viewerID,
                                 const std::string& publicID, const std::string& password) {
  connectReply r;
  auto st =
      nv::apiPost(apiBase, "/v1/session/connect",
                  {{"installation_id", viewerID}, {"public_id", publicID}, {"password", password}},
                  nv::replyFields{{"session_id", &r.sessionID},
                                  {"host_public_id", &r.hostPublicID},
                                  {"host_display_name", &r.hostDisplayName},
                                  {"host_hostname", &r.hostHostname},
                                  {"host_os_info", &r.hostOSInfo}});
  if (!st) return st.error();
  return r;
}

std::unique_ptr<nv::wsConn> dial(const std::string& wsURL) {
  auto c = nv::wsConn::dial(wsURL);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
  if (!c) return nullptr;
  return std::move(*c);
}

std::optional<nv::wsMessage> readFor(nv::wsConn& c, std::chrono::milliseconds t) {
  // read() has no time limit of its own, so it runs on another thread; that thread holds c by
  // reference, so c must stay alive until fut.get() returns.
  auto fut = std::async(std::launch::async, [&c] { return c.read(); });
  if (fut.wait_for(t) != std::future_status::ready) {
    // Closing the connection makes the blocked read return, so get() can join the thread; the
    // connection cannot be used after a time-out.
    c.close();
    (void)fut.get();
    return std::nullopt;
  }
  auto r = fut.get();
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool endsWithin(nv::wsConn& c, std::chrono::milliseconds t) {
  auto fut = std::async(std::launch::async, [&c] { return c.read(); });
  if (fut.wait_for(t) != std::future_status::ready) {
    c.close();
    (void)fut.get();
    return false;
  }
  // Only a failed read counts as the end; a message that arrives makes this false.
  return !fut.get().ok();
}

std::string typeOf(const nv::wsMessage& m) {
  // Binary messages have no type field to read.
  if (m.binary) return "<binary>";
  return nv::wire::messageType(m.data).value_or("<none>");
}

pairedSession openPairedSession(nvtest::Service& svc) {
  pairedSession p;
  p.hostID = registerInstallation(svc.apiBase(), "host-pc");
  p.viewerID = registerInstallation(svc.apiBase(), "viewer-pc");
  auto sh = startSharing(svc.apiBase(), p.hostID);
  EXPECT_TRUE(sh.ok()) << (sh.ok() ? "" : sh.error().text);
  // Each early return leaves the later fields empty or null, so callers must check host and viewer
  // before using them.
  if (!sh) return p;
  p.publicID = sh->publicID;
  p.password = sh->password;
  p.host = dial(svc.wsURL());
  if (!p.host) return p;
  // The host sends host_wait on its relay connection before the viewer asks the API for a session.
  EXPECT_TRUE(p.host->writeText(nv::wire::hostWait(p.publicID)).ok());
  auto c = connect(svc.apiBase(), p.viewerID, p.publicID, p.password);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
  if (!c) return p;
  p.sessionID = c->sessionID;
  p.viewer = dial(svc.wsURL());
  if (!p.viewer) return p;
  EXPECT_TRUE(p.viewer->writeText(nv::wire::viewerJoin(p.sessionID, p.viewerID)).ok());
  // Each end's first message must be session_ready; a missing message shows as "nothing".
  for (auto* end : {p.host.get(), p.viewer.get()}) {
    auto m = readFor(*end);
    EXPECT_TRUE(m && typeOf(*m) == "session_ready") << (m ? m->data : "nothing");
  }
  return p;
}

std::string rawHTTP(int port, const std::string& request, std::chrono::milliseconds t) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return out;
  }
  size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL turns a reset connection into an error return instead of SIGPIPE; the loop
    // resends what a partial send left.
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Half-closing marks the end of the request for a server that reads to EOF, while the read side
  // stays open for the reply.
  shutdown(fd, SHUT_WR);
  // One deadline covers the whole reply; each poll waits only for the time that is left.
  auto end = std::chrono::steady_clock::now() + t;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // 0 means the server closed the connection; an error, a close or the deadline each end the
    // loop with whatever had already arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace svctest
