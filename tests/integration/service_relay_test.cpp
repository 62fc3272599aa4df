// The relay with real wsConn ends on both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json_lenient.h"
#include "server/tests/service_util.h"
#include "service_client.h"
#include "wire.h"

using namespace std::chrono_literals;
using svctest::dial;
using svctest::openPairedSession;
using svctest::readFor;
using svctest::typeOf;

namespace {

// Same quick-hashing service as in the API tests; extra options come after the iteration count.
nvtest::Service relayService(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--password-iterations", "1000"};
  args.insert(args.end(), extra.begin(), extra.end());
  return nvtest::Service(nvtest::ServiceOptions{args, ""});
}

// A recognisable body: `seq` in the first 8 bytes, then a pattern.
std::string payload(uint64_t seq, size_t size) {
  std::string s(size, '\0');
  // The fill depends on both index and seq, so two payloads of one size differ beyond their
  // header. The first 8 bytes are then overwritten with seq little-endian; seq 5 gives 05 followed
  // by seven zero bytes.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seq) & 0xff);
  for (size_t i = 0; i < 8 && i < size; ++i) s[i] = static_cast<char>(seq >> (8 * i));
  return s;
}
uint64_t seqOf(const std::string& s) {
  // Reads up to the first 8 bytes back as a little-endian number, the inverse of payload's header.
  // So seqOf(payload(5, n)) is 5 for any n of at least 8.
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < s.size(); ++i) v |= uint64_t(uint8_t(s[i])) << (8 * i);
  return v;
}

// A TransferID with every byte set to b.
nv::wire::TransferID tid(uint8_t b) {
  nv::wire::TransferID id{};
  id.fill(b);
  return id;
}

}  // namespace

// openPairedSession covers the host-first order. The rest of the test joins the viewer first and
// the host later, and each end must then read session_ready.
TEST(ServiceRelay, PairsHostAndViewerInEitherOrder) {
  auto svc = relayService();
  ASSERT_TRUE(svc.up());
  // Host first.
  auto p = openPairedSession(svc);
  ASSERT_TRUE(p.host && p.viewer);

  // Viewer first: it waits until its host comes.
  auto hostID = svctest::registerInstallation(svc.apiBase());
  auto viewerID = svctest::registerInstallation(svc.apiBase());
  auto sh = svctest::startSharing(svc.apiBase(), hostID);
  ASSERT_TRUE(sh.ok());
  auto c = svctest::connect(svc.apiBase(), viewerID, sh->publicID, sh->password);
  ASSERT_TRUE(c.ok());
  auto viewer = dial(svc.wsURL());
  ASSERT_TRUE(viewer->writeText(nv::wire::viewerJoin(c->sessionID, viewerID)).ok());
  // The pause lets the viewer's join reach the relay before the host's wait does.
  std::this_thread::sleep_for(300ms);
  auto host = dial(svc.wsURL());
  ASSERT_TRUE(host->writeText(nv::wire::hostWait(sh->publicID)).ok());
  for (auto* end : {host.get(), viewer.get()}) {
    auto m = readFor(*end);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, nv::wire::sessionReady());
  }
}

// From viewer to host, text and binary of any kind pass byte for byte. From host to viewer, only
// frames pass, with the leading 0x01 removed.
TEST(ServiceRelay, PassesTextUnchangedAndFramesWithoutTheirKindByte) {
  auto svc = relayService();
  ASSERT_TRUE(svc.up());
  auto p = openPairedSession(svc);
  ASSERT_TRUE(p.host && p.viewer);

  // Viewer → host: text exactly as written, binary whatever its kind.
  const std::vector<nv::wsMessage> toHost = {
      {false, nv::wire::inputPointer("mousedown", 0.25, 0.75, "left")},
      {false, nv::wire::inputKey(65, true)},
      {false, R"({"type":"something_new","x":[1,2]})"},
      {false, "not json at all"},
      {true, nv::wire::chunkMessage(tid(0x3a), "")},  // 17 bytes
      {true, std::string(16, '\x02')},
      {true, "\x05 other binary"},
  };
  // All messages are written before any is read. This includes a chunk with an empty body and
  // binaries whose first bytes are 0x02 and 0x05.
  for (const auto& m : toHost) {
    ASSERT_TRUE((m.binary ? p.viewer->writeBinary(m.data) : p.viewer->writeText(m.data)).ok());
  }
  // The host must read them in the order written, with the text or binary kind kept.
  for (const auto& want : toHost) {
    auto got = readFor(*p.host);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->binary, want.binary);
    EXPECT_EQ(got->data, want.data);
  }

  // Host → viewer: frames lose 0x01; other binary never arrives; text unchanged.
  std::string jpeg = "\xff\xd8\xff\xe0 fake jpeg \xff\xd9";
  // The 0x02 binary and the bare 0x01 are both written before the frame but must not reach the
  // viewer, so the first thing the viewer reads is the jpeg.
  ASSERT_TRUE(p.host->writeBinary(std::string(1, '\x02') + "not for the viewer").ok());
  ASSERT_TRUE(p.host->writeBinary(std::string(1, '\x01')).ok());  // no image
  ASSERT_TRUE(p.host->writeBinary(nv::wire::frameMessage(jpeg)).ok());
  // The path holds non-ASCII characters, which must pass through unchanged.
  ASSERT_TRUE(p.host->writeText(nv::wire::fileAck("3a3a", "/home/u/Masaüstü/a.txt")).ok());
  auto f = readFor(*p.viewer);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->binary);
  EXPECT_EQ(f->data, jpeg);
  auto ack = readFor(*p.viewer);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data, nv::wire::fileAck("3a3a", "/home/u/Masaüstü/a.txt"));
}

// 120 chunks of 64 KiB, with an input key after every tenth one, must reach the host in exactly
// the order written, between file_start and file_end.
TEST(ServiceRelay, KeepsAFilesMessagesInOrder) {
  auto svc = relayService();
  ASSERT_TRUE(svc.up());
  auto p = openPairedSession(svc);
  ASSERT_TRUE(p.host && p.viewer);
  const int chunks = 120;  // 7.5 MiB
  // The writer runs on its own thread so the host can read at the same time. A failing ASSERT
  // there only returns from the lambda.
  std::thread writer([&] {
    ASSERT_TRUE(p.viewer->writeText(nv::wire::fileStart("ab", "rapor.pdf", chunks * 65536)).ok());
    for (int i = 0; i < chunks; ++i) {
      ASSERT_TRUE(p.viewer->writeBinary(nv::wire::chunkMessage(tid(0xab), payload(i, 65536))).ok());
      if (i % 10 == 0) {
        ASSERT_TRUE(p.viewer->writeText(nv::wire::inputKey(i, true)).ok());
      }
    }
    ASSERT_TRUE(p.viewer->writeText(nv::wire::fileEnd("ab")).ok());
  });
  auto first = readFor(*p.host);
  ASSERT_TRUE(first);
  EXPECT_EQ(typeOf(*first), "file_start");
  for (int i = 0; i < chunks; ++i) {
    auto m = readFor(*p.host);
    ASSERT_TRUE(m) << i;
    ASSERT_TRUE(m->binary) << i;
    ASSERT_EQ(m->data, nv::wire::chunkMessage(tid(0xab), payload(i, 65536))) << i;
    // Keys follow chunks 0, 10, …, 110, so one is read straight after each such chunk.
    if (i % 10 == 0) {
      auto in = readFor(*p.host);
      ASSERT_TRUE(in);
      ASSERT_EQ(in->data, nv::wire::inputKey(i, true));
    }
  }
  auto last = readFor(*p.host);
  ASSERT_TRUE(last);
  EXPECT_EQ(typeOf(*last), "file_end");
  writer.join();
}

// Relay control messages sent by a peer are taken in, not forwarded. Forged meta, peer_left,
// session_ready, error and host_wait from the viewer never reach the host.
TEST(ServiceRelay, MetaIsConsumedAndRelayTypesCannotBeForged) {
  auto svc = relayService();
  ASSERT_TRUE(svc.up());
  auto p = openPairedSession(svc);
  ASSERT_TRUE(p.host && p.viewer);
  for (auto forged :
       {nv::wire::meta("viewer_close"), nv::wire::peerLeft(), nv::wire::sessionReady(),
        nv::wire::errorMessage("sahte"), nv::wire::hostWait("123456789")}) {
    // If any forged message were forwarded, the host's next read would not be the input key.
    ASSERT_TRUE(p.viewer->writeText(forged).ok());
  }
  ASSERT_TRUE(p.viewer->writeText(nv::wire::inputKey(13, false)).ok());
  auto m = readFor(*p.host);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, nv::wire::inputKey(13, false));

  // The host's peer_left is likewise not passed on, so the viewer first reads the file error.
  ASSERT_TRUE(p.host->writeText(nv::wire::peerLeft()).ok());
  ASSERT_TRUE(p.host->writeText(nv::wire::fileError("", "disk dolu")).ok());
  m = readFor(*p.viewer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, nv::wire::fileError("", "disk dolu"));
}

TEST(ServiceRelay, PeerLeftBothWaysAndTheHostServesTheNextSession) {
  auto svc = relayService();
  ASSERT_TRUE(svc.up());
  auto p = openPairedSession(svc);
  ASSERT_TRUE(p.host && p.viewer);

  // The viewer goes: the host hears peer_left and keeps its connection.
  p.viewer->close();
  auto m = readFor(*p.host);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, nv::wire::peerLeft());
  // That session is over.
  nlohmann::json beat;
  auto st = nv::apiPostObject(svc.apiBase(), "/v1/session/heartbeat",
                              {{"session_id", p.sessionID}, {"installation_id", p.viewerID}}, beat);
  // The viewer's leaving ended that session, so its heartbeat is refused.
  EXPECT_FALSE(st.ok());

  // A new session on the same host connection.
  auto c = svctest::connect(svc.apiBase(), p.viewerID, p.publicID, p.password);
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto viewer = dial(svc.wsURL());
  ASSERT_TRUE(viewer->writeText(nv::wire::viewerJoin(c->sessionID, p.viewerID)).ok());
  for (auto* end : {p.host.get(), viewer.get()}) {
    auto r = readFor(*end);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, nv::wire::sessionReady());
  }
  // The frame arrives at the new viewer with its kind byte removed.
  ASSERT_TRUE(p.host->writeBinary(nv::wire::frameMessage("\xff\xd8 second")).ok());
  auto f = readFor(*viewer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "\xff\xd8 second");

  // The host goes: the viewer hears peer_left, then its connection ends.
  p.host->close();
  // Unlike the host, the viewer does not keep its connection after hearing peer_left.
  m = readFor(*viewer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, nv::wire::peerLeft());
  EXPECT_TRUE(svctest::endsWithin(*viewer));
  // The host's departure ended its sharing.
  EXPECT_FALSE(svctest::connect(svc.apiBase(), p.viewerID, p.publicID, p.password).ok());
}

// Ending a session through the API closes the viewer's relay connection and sends the host
// peer_left. Stopping the sharing closes the host's connection and sends the viewer peer_left.
TEST(ServiceRelay, ApiEndAndStopCloseTheRelayEnds) {
  auto svc = relayService();
  ASSERT_TRUE(svc.up());
  auto p = openPairedSession(svc);
  ASSERT_TRUE(p.host && p.viewer);
  ASSERT_TRUE(
      nv::apiPost(
          svc.apiBase(), "/v1/session/end",
          {{"session_id", p.sessionID}, {"installation_id", p.viewerID}, {"reason", "viewer_exit"}})
          .ok());
  EXPECT_TRUE(svctest::endsWithin(*p.viewer));
  auto m = readFor(*p.host);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, nv::wire::peerLeft());

  auto c = svctest::connect(svc.apiBase(), p.viewerID, p.publicID, p.password);
  ASSERT_TRUE(c.ok());
  auto viewer = dial(svc.wsURL());
  ASSERT_TRUE(viewer->writeText(nv::wire::viewerJoin(c->sessionID, p.viewerID)).ok());
  ASSERT_TRUE(readFor(*viewer));  // session_ready
  ASSERT_TRUE(readFor(*p.host));  // session_ready
  // Stopping goes by the host's installation, and the relay drops its connection even while a
  // session is live.
  ASSERT_TRUE(nv::apiPost(svc.apiBase(), "/v1/device/stop", {{"installation_id", p.hostID}}).ok());
  EXPECT_TRUE(svctest::endsWithin(*p.host));
  m = readFor(*viewer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, nv::wire::peerLeft());
}

// --first-message-ms 1500 bounds how long a new connection may stay silent before its first
// message.
TEST(ServiceRelay, RefusesWhoMayNotJoin) {
  auto svc = relayService({"--first-message-ms", "1500"});
  ASSERT_TRUE(svc.up());
  auto p = openPairedSession(svc);
  ASSERT_TRUE(p.host && p.viewer);
  auto other = svctest::registerInstallation(svc.apiBase());

  // Each row dials a fresh connection and sends only this first message.
  struct row {
    const char* what;
    std::string first;
    bool binary;
    std::string error;  // the viewer's error text; empty: closed without one
  };
  const row rows[] = {
      {"session of another installation", nv::wire::viewerJoin(p.sessionID, other), false,
       "Oturum bulunamadı."},
      {"unknown session", nv::wire::viewerJoin("00112233445566778899aabbccddeeff", p.viewerID),
       false, "Oturum bulunamadı."},
      {"second viewer of a session", nv::wire::viewerJoin(p.sessionID, p.viewerID), false,
       "Bu oturuma zaten bir görüntüleyici bağlı."},
      {"Public ID never issued", nv::wire::hostWait("123123123"), false, ""},
      {"second host for an ID", nv::wire::hostWait(p.publicID), false, ""},
      {"input first", nv::wire::inputKey(1, true), false, ""},
      {"binary first", nv::wire::frameMessage("x"), true, ""},
      {"garbage first", "{{{{", false, ""},
  };
  // A refusal must close only the refused connection; the paired session is checked again at the
  // end.
  for (const auto& r : rows) {
    auto c = dial(svc.wsURL());
    ASSERT_TRUE(c);
    ASSERT_TRUE((r.binary ? c->writeBinary(r.first) : c->writeText(r.first)).ok());
    if (!r.error.empty()) {
      auto m = readFor(*c);
      ASSERT_TRUE(m) << r.what;
      EXPECT_EQ(m->data, nv::wire::errorMessage(r.error)) << r.what;
    }
    // Rows with a specific error send that error message first; every row must then see its
    // connection closed.
    EXPECT_TRUE(svctest::endsWithin(*c)) << r.what;
  }
  // A connection that says nothing is dropped too (after 1.5 s here), although
  // its client answers the relay's pings.
  auto silent = dial(svc.wsURL());
  // The longer 10 s window leaves room for the 1.5 s first-message limit.
  EXPECT_TRUE(svctest::endsWithin(*silent, 10s));

  // The paired session was not disturbed.
  ASSERT_TRUE(p.viewer->writeText(nv::wire::inputKey(7, true)).ok());
  auto m = readFor(*p.host);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, nv::wire::inputKey(7, true));
}

// A slow viewer may lose frames but never text. Frames that arrive stay in order and are whole,
// and the last frame always arrives.
TEST(ServiceRelay, ASlowViewerGetsTheNewestFramesAndEveryText) {
  auto svc = relayService();
  ASSERT_TRUE(svc.up());
  auto p = openPairedSession(svc);
  ASSERT_TRUE(p.host && p.viewer);
  // Far more than the viewer takes while it does not read (its client reads
  // ahead at most 8 MiB): most frames must be dropped, never a text.
  const int frames = 60;
  // 60 frames of 1 MiB, plus a file_ack after every fifth, written while the viewer reads nothing.
  for (int i = 0; i < frames; ++i) {
    ASSERT_TRUE(p.host->writeBinary(nv::wire::frameMessage(payload(i, 1 << 20))).ok());
    if (i % 5 == 0) {
      ASSERT_TRUE(p.host->writeText(nv::wire::fileAck("t", std::to_string(i))).ok());
    }
  }
  ASSERT_TRUE(p.host->writeText(nv::wire::fileAck("t", "end")).ok());
  // Gives the relay time to take in all of the host's writes before the viewer starts reading.
  std::this_thread::sleep_for(500ms);

  int got = 0;
  int64_t lastSeq = -1;
  std::vector<std::string> texts;
  for (;;) {
    auto m = readFor(*p.viewer);
    ASSERT_TRUE(m) << "after " << got << " frames";
    if (m->binary) {
      ASSERT_EQ(m->data.size(), size_t(1) << 20);
      auto seq = static_cast<int64_t>(seqOf(m->data));
      // Rebuilding the payload from its own seq shows each frame arrived whole.
      EXPECT_EQ(m->data, payload(seq, 1 << 20));
      EXPECT_GT(seq, lastSeq);  // never out of order
      lastSeq = seq;
      ++got;
      continue;
    }
    // The texts are file_acks whose path carries the index written, or "end" for the last one.
    texts.push_back(nv::json::getString(*nv::json::parseObject(m->data), "path"));
    if (texts.back() == "end") break;
  }
  std::vector<std::string> want;
  // want is 0, 5, …, 55 followed by "end", thirteen entries in all.
  for (int i = 0; i < frames; i += 5) want.push_back(std::to_string(i));
  want.push_back("end");
  EXPECT_EQ(texts, want);
  // Fewer than 30 of the 60 frames arriving shows that most were dropped.
  EXPECT_LT(got, frames / 2);
  EXPECT_EQ(lastSeq, frames - 1);  // the newest frame is never the one dropped
}

// Chunks are never dropped. If the host does not read, the relay must stop reading from the
// viewer, so the viewer's writes stall instead.
TEST(ServiceRelay, ASlowHostHoldsTheViewerBackWithoutLosingChunks) {
  auto svc = relayService();
  ASSERT_TRUE(svc.up());
  auto p = openPairedSession(svc);
  ASSERT_TRUE(p.host && p.viewer);
  const int chunks = 1000;  // 65 MB: more than every buffer on the way holds
  // Atomic because the writer thread stores it while the main thread reads it.
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < chunks; ++i) {
      // On a failed write the thread stops early, and the final check that written equals chunks
      // fails.
      if (!p.viewer->writeBinary(nv::wire::chunkMessage(tid(1), payload(i, 65536))).ok()) return;
      written = i + 1;
    }
  });
  // While the host reads nothing for 1.5 s, the viewer's writes are expected to stall.
  std::this_thread::sleep_for(1500ms);
  // The host has read nothing: the viewer must have been held back.
  EXPECT_LT(written.load(), chunks);
  // Reading drains the backlog: every chunk must arrive intact and in order, which lets the writer
  // finish.
  for (int i = 0; i < chunks; ++i) {
    auto m = readFor(*p.host);
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->data, nv::wire::chunkMessage(tid(1), payload(i, 65536))) << i;
  }
  writer.join();
  EXPECT_EQ(written.load(), chunks);
}

// Each size limit affects only the message or peer that breaks it. Too-long host text is dropped,
// while an oversize viewer binary or host frame ends that peer and the other side hears peer_left.
TEST(ServiceRelay, HostileMessagesLeaveTheServiceWorking) {
  auto svc = relayService();
  ASSERT_TRUE(svc.up());
  auto p = openPairedSession(svc);
  ASSERT_TRUE(p.host && p.viewer);
  // Too-long text from the host is dropped; the session goes on.
  ASSERT_TRUE(p.host->writeText(R"({"type":"x","pad":")" + std::string(70000, 'a') + "\"}").ok());
  // The 70000-byte text before this ack is dropped, so the ack is the viewer's next message.
  ASSERT_TRUE(p.host->writeText(nv::wire::fileAck("a", "p")).ok());
  auto m = readFor(*p.viewer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, nv::wire::fileAck("a", "p"));

  // A binary message above the chunk limit ends that viewer, not the service
  // (the write itself may fail: the relay closes as soon as it sees the length).
  (void)p.viewer->writeBinary(std::string(200000, '\x02'));
  // The host reads peer_left once the relay has ended the viewer.
  m = readFor(*p.host);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, nv::wire::peerLeft());

  // A frame above 8 MiB ends that host.
  auto q = openPairedSession(svc);
  // A separate pair, since the first pair's viewer is already gone.
  ASSERT_TRUE(q.host && q.viewer);
  (void)q.host->writeBinary(nv::wire::frameMessage(std::string(9 << 20, 'j')));
  // The frame written just above is 9 << 20 bytes, 9 MiB, which is over the 8 MiB frame limit.
  m = readFor(*q.viewer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, nv::wire::peerLeft());

  // Everything still works for a new pair.
  auto r = openPairedSession(svc);
  // A third pair relaying a frame shows the service still works after both peers were ended.
  ASSERT_TRUE(r.host && r.viewer);
  ASSERT_TRUE(r.host->writeBinary(nv::wire::frameMessage("ok")).ok());
  m = readFor(*r.viewer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "ok");
}
