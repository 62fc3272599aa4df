// Files from a viewer end (wsConn + the program's sender) through the real
// norvanta-service to a real host session, checked byte for byte on arrival.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cancel_signal.h"
#include "config.h"
#include "file_send.h"
#include "file_xfer.h"
#include "host_stream.h"
#include "ids.h"
#include "server/tests/service_util.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A real host session in a task of its own: no screen, no input sink.
class hostSession {
 public:
  // The public ID is reduced to its digits, frames are empty and input is dropped, so only the
  // relay and file handling are exercised.
  hostSession(const std::string& wsURL, const std::string& publicID) {
    nv::config cfg;
    cfg.WSURL = wsURL;
    task_ = std::jthread([this, cfg, id = nv::onlyDigits(publicID)] {
      nv::hostHooks hooks;
      hooks.captureFrame = []() -> nv::Result<std::string_view> { return std::string_view(); };
      hooks.applyInput = [](const nv::wire::InputEvent&) {};
      result_ = nv::runHostStream(sig_, id, cfg, hooks);
    });
  }
  // Giving the signal makes runHostStream return, and the thread is then joined as the members are
  // destroyed.
  ~hostSession() { sig_.give(); }

 private:
  nv::cancelSignal sig_;
  nv::Status result_;
  std::jthread task_;  // last: joined before the signal goes
};

class FileTransferTest : public ::testing::Test {
 protected:
  nvtest::Service svc;
  nvtest::TempDir home;
  // HOME points at the temporary folder, so received files land under
  // home/Desktop/Norvanta-Incoming.
  nvtest::ScopedEnv env{"HOME", home.path().c_str()};
  fs::path incoming() const { return home.path() / "Desktop" / "Norvanta-Incoming"; }

  // Shares through the service, starts the host session and joins a viewer;
  // returns the viewer's connection past session_ready.
  std::unique_ptr<nv::wsConn> openSession() {
    // Two installations: one shares and the other connects to it.
    std::string hostID = svctest::registerInstallation(svc.apiBase(), "host-pc");
    std::string viewerID = svctest::registerInstallation(svc.apiBase(), "viewer-pc");
    auto sh = svctest::startSharing(svc.apiBase(), hostID);
    EXPECT_TRUE(sh) << (sh ? "" : sh.error().text);
    if (!sh) return nullptr;
    host_ = std::make_unique<hostSession>(svc.wsURL(), sh->publicID);
    // Up to 50 rounds 100 ms apart: a refused connect is retried, and a join that is not answered
    // with session_ready dials again.
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto c = svctest::connect(svc.apiBase(), viewerID, sh->publicID, sh->password);
      if (!c) {
        std::this_thread::sleep_for(100ms);  // the host may not be waiting yet
        continue;
      }
      auto v = svctest::dial(svc.wsURL());
      // A failed dial ends the attempts at once rather than retrying.
      if (!v) return nullptr;
      EXPECT_TRUE(v->writeText(nv::wire::viewerJoin(c->sessionID, viewerID)));
      auto m = svctest::readFor(*v, 10s);
      if (m && svctest::typeOf(*m) == "session_ready") return v;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no session_ready";
    return nullptr;
  }

  // The viewer's reader, as far as files go: the next file_ack or file_error.
  nlohmann::json nextFileAnswer(nv::wsConn& v) {
    // Waits up to 60 s per message; on a timeout or a closed connection it returns empty JSON, so
    // value("type", "") in the callers is empty.
    for (;;) {
      auto m = svctest::readFor(v, 60s);
      if (!m) return {};
      if (m->binary) continue;  // frames
      auto type = svctest::typeOf(*m);
      if (type == "file_ack" || type == "file_error") return nlohmann::json::parse(m->data);
    }
  }

  // The target keeps references to statuses and v, so it must not outlive either.
  nv::fileSendTarget targetFor(nv::wsConn& v, std::vector<std::string>& statuses) {
    nv::fileSendTarget t;
    t.setStatus = [&statuses](const std::string& s) { statuses.push_back(s); };
    t.sendJSON = [&v](std::string_view s) { return v.writeText(s); };
    t.sendBinary = [&v](std::string_view s) { return v.writeBinary(s); };
    t.sending = &sending_;
    return t;
  }

  std::atomic<bool> sending_{false};
  std::unique_ptr<hostSession> host_;
};

TEST_F(FileTransferTest, HundredMegabytesArriveIntact) {
  ASSERT_TRUE(svc.up());
  nvtest::TempDir src;
  fs::path file = src / "büyük dosya (1).bin";
  // Exactly kMaxFileSize random bytes; the digest taken here is compared with the stored copy.
  nvtest::writeRandomFile(file, nv::kMaxFileSize);
  const std::string digest = nvtest::sha256File(file);

  auto viewer = openSession();
  ASSERT_TRUE(viewer);
  std::vector<std::string> statuses;
  nv::sendFileDialog(targetFor(*viewer, statuses),
                     [&]() -> nv::Result<std::string> { return file.string(); });
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "dosya gönderildi, onay bekleniyor… büyük dosya (1).bin");
  // The count includes the final status checked above.
  EXPECT_EQ(statuses.size(), 1600u + 1);

  auto answer = nextFileAnswer(*viewer);
  ASSERT_EQ(answer.value("type", ""), "file_ack") << answer.dump();
  fs::path stored = answer.value("path", "");
  // Parentheses in the sent name are stored as underscores.
  EXPECT_EQ(stored, incoming() / "büyük dosya _1_.bin");
  EXPECT_EQ(fs::file_size(stored), static_cast<uintmax_t>(nv::kMaxFileSize));
  EXPECT_EQ(nvtest::sha256File(stored), digest);
  // Only the stored file: no temporary file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(incoming()), fs::directory_iterator()), 1);

  // The same name again lands beside it.
  nvtest::writeFile(src / "büyük dosya (1).bin", "kısa");
  nv::sendFileDialog(targetFor(*viewer, statuses),
                     [&]() -> nv::Result<std::string> { return file.string(); });
  auto second = nextFileAnswer(*viewer);
  ASSERT_EQ(second.value("type", ""), "file_ack") << second.dump();
  EXPECT_EQ(fs::path(second.value("path", "")), incoming() / "büyük dosya _1_ (2).bin");
  EXPECT_EQ(nvtest::readFile(second.value("path", "")), "kısa");
}

TEST_F(FileTransferTest, RefusalsComeBackAsFileError) {
  ASSERT_TRUE(svc.up());
  auto viewer = openSession();
  ASSERT_TRUE(viewer);
  std::string id = nv::newTransferID();
  // Half of the announced bytes, then the end.
  ASSERT_TRUE(viewer->writeText(nv::wire::fileStart(id, "yarım.bin", 131072)));
  ASSERT_TRUE(viewer->writeBinary(*nv::wrapFileChunk(id, std::string(65536, 'x'))));
  ASSERT_TRUE(viewer->writeText(nv::wire::fileEnd(id)));
  auto answer = nextFileAnswer(*viewer);
  EXPECT_EQ(answer.value("type", ""), "file_error");
  EXPECT_EQ(answer.value("transfer_id", ""), id);
  EXPECT_EQ(answer.value("error", ""), "eksik veri 65536/131072");

  // A transfer ID holding path parts is refused by name in file_error, and no file appears in the
  // incoming folder.
  ASSERT_TRUE(viewer->writeText(nv::wire::fileStart("../../x", "a.bin", 10)));
  answer = nextFileAnswer(*viewer);
  EXPECT_EQ(answer.value("error", ""), "bad transfer_id");
  EXPECT_EQ(answer.value("transfer_id", ""), "../../x");
  EXPECT_TRUE(fs::is_empty(incoming()));
}

TEST_F(FileTransferTest, ViewerLeavingMidTransferLeavesNothing) {
  ASSERT_TRUE(svc.up());
  auto viewer = openSession();
  ASSERT_TRUE(viewer);
  std::string id = nv::newTransferID();
  ASSERT_TRUE(viewer->writeText(nv::wire::fileStart(id, "a.bin", 1 << 20)));
  ASSERT_TRUE(viewer->writeBinary(*nv::wrapFileChunk(id, std::string(65536, 'x'))));
  // While a transfer is open the host writes to a hidden ".<id>.part" file.
  fs::path part = incoming() / ("." + id + ".part");
  // Seeing it appear shows the chunk reached the host before the viewer leaves.
  ASSERT_TRUE(nvtest::waitUntil([&] { return fs::exists(part); }, 10s));
  viewer->close();  // the relay tells the host peer_left
  // The host must remove the part file within 10 s of the viewer leaving.
  EXPECT_TRUE(nvtest::waitUntil([&] { return fs::is_empty(incoming()); }, 10s))
      << "temporary file left behind";
}

}  // namespace
