// sendFileDialog against a recording viewer: the exact messages and texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "file_send.h"
#include "file_xfer.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One message the sender handed to the viewer: binary is true for sendBinary calls and false for
// sendJSON calls, and data holds the bytes exactly as passed.
struct Msg {
  bool binary;
  std::string data;
};

// Records what the sender does with the viewer.
struct Recorder {
  // Given to the sender by pointer in target(). The tests read it afterwards to check that each
  // run clears it, and the busy test reads it while a first run is still inside its picker.
  std::atomic<bool> sending{false};
  // Guards statuses and msgs, because in the busy test two sendFileDialog runs share one Recorder
  // from different threads.
  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<Msg> msgs;
  // When set, it runs before a message is stored. An error result is returned to the sender and
  // the message is not kept, so msgs lists only the messages that were accepted.
  std::function<nv::Status(const Msg&)> fail;  // optional failure injection

  // Each call builds a fresh target whose callbacks point back into this Recorder. The Recorder
  // must therefore outlive every sendFileDialog that uses the target.
  nv::fileSendTarget target() {
    nv::fileSendTarget t;
    t.setStatus = [this](const std::string& s) {
      std::lock_guard l(mu);
      statuses.push_back(s);
    };
    t.sendJSON = [this](std::string_view s) { return record({false, std::string(s)}); };
    t.sendBinary = [this](std::string_view s) { return record({true, std::string(s)}); };
    t.sending = &sending;
    return t;
  }
  // fail is checked outside the lock, so an injected failure never touches msgs. Success returns
  // an empty Status.
  nv::Status record(Msg m) {
    if (fail) {
      if (auto s = fail(m); !s) return s;
    }
    std::lock_guard l(mu);
    msgs.push_back(std::move(m));
    return {};
  }
};

// A picker that always answers with the given path and never cancels or fails.
nv::filePicker picks(std::string path) {
  return [path]() -> nv::Result<std::string> { return path; };
}

// Checks the message sequence of one whole file and returns the data sent.
std::string checkTransfer(const Recorder& r, const std::string& name, size_t size,
                          const std::vector<size_t>& chunkSizes) {
  // One whole transfer is one file_start, one binary message per chunk, then one file_end. If the
  // count is wrong, the function returns early so that the index loop below never reads past msgs.
  EXPECT_EQ(r.msgs.size(), chunkSizes.size() + 2);
  if (r.msgs.size() != chunkSizes.size() + 2) return {};
  json start = json::parse(r.msgs.front().data);
  EXPECT_FALSE(r.msgs.front().binary);
  EXPECT_EQ(start["type"], "file_start");
  EXPECT_EQ(start["name"], name);
  EXPECT_TRUE(start["size"].is_number_integer());
  EXPECT_EQ(start["size"], size);
  std::string id = start["transfer_id"];
  // The 32-character transfer_id must parse into 16 bytes. Every chunk must repeat those bytes
  // after its tag.
  auto idBytes = nv::parseTransferID(id);
  EXPECT_TRUE(idBytes);
  EXPECT_EQ(id.size(), 32u);
  std::string data;
  for (size_t i = 0; i < chunkSizes.size(); ++i) {
    const Msg& m = r.msgs[i + 1];
    EXPECT_TRUE(m.binary);
    // A binary frame is a 1-byte tag 0x02, the 16 id bytes, then the payload, so its size is chunk
    // + 17. For example, a 65536-byte chunk arrives as 65553 bytes.
    EXPECT_EQ(m.data.size(), chunkSizes[i] + 17) << "chunk " << i;
    EXPECT_EQ(static_cast<uint8_t>(m.data[0]), 0x02);
    EXPECT_EQ(0, std::memcmp(m.data.data() + 1, idBytes->data(), 16));
    data += m.data.substr(17);
  }
  json end = json::parse(r.msgs.back().data);
  EXPECT_FALSE(r.msgs.back().binary);
  EXPECT_EQ(end["type"], "file_end");
  EXPECT_EQ(end["transfer_id"], id);
  return data;
}

// The i / 251 term shifts the values every 251 bytes, so the data does not simply repeat every 256
// bytes. A chunk sent twice or in the wrong place then changes the joined result.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// 100000 bytes split into 65536 + 34464. The first progress text is 65536 / 100000 = 65.5%, shown
// as 65%, so the percent is cut down, not rounded.
TEST(SendFile, HundredThousandBytesGoAsTwoChunks) {
  nvtest::TempDir d;
  std::string content = pattern(100000);
  nvtest::writeFile(d / "Rapor 2024.pdf", content);
  Recorder r;
  nv::sendFileDialog(r.target(), picks((d / "Rapor 2024.pdf").string()));
  EXPECT_EQ(checkTransfer(r, "Rapor 2024.pdf", 100000, {65536, 34464}), content);
  // One status follows each chunk and the waiting text comes last. No 0% line is shown before the
  // first chunk.
  EXPECT_EQ(r.statuses, (std::vector<std::string>{
                            "dosya gönderiliyor… 65% · Rapor 2024.pdf",
                            "dosya gönderiliyor… 100% · Rapor 2024.pdf",
                            "dosya gönderildi, onay bekleniyor… Rapor 2024.pdf",
                        }));
  EXPECT_FALSE(r.sending);
}

// 131072 is exactly 2 × 65536, so no empty third chunk may follow. A 3-byte file gives a single
// chunk, and its only progress line reads 100%.
TEST(SendFile, ExactMultipleGetsNoEmptyChunkAndSmallFileShowsFullPercent) {
  nvtest::TempDir d;
  std::string content = pattern(131072);
  nvtest::writeFile(d / "a.bin", content);
  Recorder r;
  nv::sendFileDialog(r.target(), picks((d / "a.bin").string()));
  EXPECT_EQ(checkTransfer(r, "a.bin", 131072, {65536, 65536}), content);

  nvtest::writeFile(d / "b.txt", "abc");
  Recorder small;
  nv::sendFileDialog(small.target(), picks((d / "b.txt").string()));
  EXPECT_EQ(checkTransfer(small, "b.txt", 3, {3}), "abc");
  // Two statuses: the 100% line and then the waiting text.
  ASSERT_EQ(small.statuses.size(), 2u);
  EXPECT_EQ(small.statuses[0], "dosya gönderiliyor… 100% · b.txt");
}

TEST(SendFile, SizeLimitIsInclusive) {
  nvtest::TempDir d;
  { std::ofstream f(d / "max.bin", std::ios::binary); }
  // resize_file gives a file of exactly kMaxFileSize. The 1600 chunks of 65536 expected below mean
  // that the size is 104857600 bytes.
  fs::resize_file(d / "max.bin", nv::kMaxFileSize);
  Recorder r;
  nv::sendFileDialog(r.target(), picks((d / "max.bin").string()));
  ASSERT_EQ(r.msgs.size(), 1600u + 2);
  // The first status comes after the first chunk: 65536 / 104857600 is about 0.06%, shown as 0%.
  EXPECT_EQ(r.statuses.front(), "dosya gönderiliyor… 0% · max.bin");
  // The second-to-last status, because the waiting text comes last.
  EXPECT_EQ(r.statuses[r.statuses.size() - 2], "dosya gönderiliyor… 100% · max.bin");

  // One byte over the limit is refused before any message, and the sending flag is cleared again.
  fs::resize_file(d / "max.bin", nv::kMaxFileSize + 1);
  Recorder over;
  nv::sendFileDialog(over.target(), picks((d / "max.bin").string()));
  EXPECT_TRUE(over.msgs.empty());
  EXPECT_EQ(over.statuses, std::vector<std::string>{"dosya çok büyük (max 100 MB)"});
  EXPECT_FALSE(over.sending);
}

// A zero-length file gets its own status, and no file_start is sent.
TEST(SendFile, EmptyFileIsNotAnnounced) {
  nvtest::TempDir d;
  nvtest::writeFile(d / "empty", "");
  Recorder r;
  nv::sendFileDialog(r.target(), picks((d / "empty").string()));
  EXPECT_TRUE(r.msgs.empty());
  EXPECT_EQ(r.statuses, std::vector<std::string>{"dosya boş, gönderilmedi"});
  EXPECT_FALSE(r.sending);
}

// A cancel (iptal) shows nothing. Other picker errors are shown with the prefix "dosya: ". None of
// them sends a message or leaves sending set.
TEST(SendFile, PickerAnswers) {
  struct Case {
    std::string error;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {"iptal", {}},
      {"klasör seçilemez", {"dosya: klasör seçilemez"}},
      {"boş yol", {"dosya: boş yol"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    nv::sendFileDialog(r.target(),
                       [&]() -> nv::Result<std::string> { return nv::makeError(c.error); });
    EXPECT_EQ(r.statuses, c.statuses) << c.error;
    EXPECT_TRUE(r.msgs.empty());
    EXPECT_FALSE(r.sending) << c.error;
  }
}

// checkPickedPath turns a folder, an empty path, a cancel (nullopt) and a missing file into
// errors, and returns a regular file's path unchanged.
TEST(PickedPath, Checks) {
  nvtest::TempDir d;
  nvtest::writeFile(d / "f.txt", "x");
  auto folder = nv::checkPickedPath(d.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "klasör seçilemez");
  auto empty = nv::checkPickedPath(std::string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "boş yol");
  auto cancelled = nv::checkPickedPath(std::nullopt);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, "iptal");
  auto missing = nv::checkPickedPath((d / "gone").string());
  ASSERT_FALSE(missing);
  // The missing-file text is "stat <path>: " followed by the system's error text.
  EXPECT_EQ(missing.error().text, "stat " + (d / "gone").string() + ": No such file or directory");
  auto file = nv::checkPickedPath((d / "f.txt").string());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (d / "f.txt").string());
}

TEST(SendFile, MissingFileShowsTheSystemText) {
  Recorder r;
  nv::sendFileDialog(r.target(), picks("/nonexistent/dir/x.bin"));
  ASSERT_EQ(r.statuses.size(), 1u);
  EXPECT_EQ(r.statuses[0], "dosya: stat /nonexistent/dir/x.bin: No such file or directory");
  EXPECT_TRUE(r.msgs.empty());
}

// Opening a folder and checking its size pass only when the folder reports a nonzero st_size. A
// size of 0 would take the empty-file path instead, so the test skips on such file systems.
TEST(SendFile, ReadErrorStopsWithoutEndMessage) {
  // A folder opens but cannot be read: the announcement went out, nothing else.
  nvtest::TempDir d;
  fs::create_directory(d / "dir");
  if (fs::status(d / "dir").type() == fs::file_type::directory) {
    struct stat st {};
    ASSERT_EQ(stat((d / "dir").c_str(), &st), 0);
    if (st.st_size == 0) GTEST_SKIP() << "folders have size 0 on this file system";
  }
  Recorder r;
  nv::sendFileDialog(r.target(), picks((d / "dir").string()));
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_EQ(json::parse(r.msgs[0].data)["type"], "file_start");
  ASSERT_EQ(r.statuses.size(), 1u);
  // The read error is prefixed "okuma: ". No file_end follows it, and the flag is cleared.
  EXPECT_EQ(r.statuses[0], "okuma: read " + (d / "dir").string() + ": Is a directory");
  EXPECT_FALSE(r.sending);
}

TEST(SendFile, WriteFailures) {
  nvtest::TempDir d;
  nvtest::writeFile(d / "f.bin", pattern(70000));
  {
    Recorder r;
    r.fail = [](const Msg& m) -> nv::Status {
      // A failing file_start stores nothing, because fail stops the message before it is recorded.
      // Its error is prefixed "dosya start: ".
      if (!m.binary) return nv::makeError("write: broken pipe");
      return {};
    };
    nv::sendFileDialog(r.target(), picks((d / "f.bin").string()));
    EXPECT_TRUE(r.msgs.empty());
    EXPECT_EQ(r.statuses, std::vector<std::string>{"dosya start: write: broken pipe"});
  }
  {
    Recorder r;
    r.fail = [](const Msg& m) -> nv::Status {
      // The first chunk fails after file_start was accepted, so only the announcement is kept. The
      // error is prefixed "gönderim hatası: ".
      if (m.binary) return nv::makeError("deadline");
      return {};
    };
    nv::sendFileDialog(r.target(), picks((d / "f.bin").string()));
    ASSERT_EQ(r.msgs.size(), 1u);  // the announcement only; no end message
    EXPECT_EQ(r.statuses, std::vector<std::string>{"gönderim hatası: deadline"});
    EXPECT_FALSE(r.sending);
  }
  {
    // A lost end message still shows the waiting text.
    Recorder r;
    r.fail = [](const Msg& m) -> nv::Status {
      // 70000 bytes give file_start plus two chunks (65536 + 4464). Only file_end is refused,
      // which leaves 3 stored messages.
      if (!m.binary && m.data.find("file_end") != std::string::npos) return nv::makeError("x");
      return {};
    };
    nv::sendFileDialog(r.target(), picks((d / "f.bin").string()));
    EXPECT_EQ(r.msgs.size(), 3u);
    EXPECT_EQ(r.statuses.back(), "dosya gönderildi, onay bekleniyor… f.bin");
  }
}

// A call made while sending is already set must return without even asking its picker.
TEST(SendFile, SecondStartWhileBusyReturnsAtOnce) {
  nvtest::TempDir d;
  nvtest::writeFile(d / "f.bin", "abc");
  Recorder r;
  std::mutex mu;
  std::condition_variable cv;
  bool picking = false, release = false;
  // The first run blocks inside its picker, after it has set sending, until the main thread sets
  // release.
  std::thread first([&] {
    nv::sendFileDialog(r.target(), [&]() -> nv::Result<std::string> {
      std::unique_lock l(mu);
      picking = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      return (d / "f.bin").string();
    });
  });
  {
    // Wait until the first picker has been entered, so that sending is known to be set.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return picking; });
  }
  EXPECT_TRUE(r.sending);
  int secondPicks = 0;
  nv::sendFileDialog(r.target(), [&]() -> nv::Result<std::string> {
    ++secondPicks;
    return nv::makeError("iptal");
  });
  EXPECT_EQ(secondPicks, 0);
  EXPECT_TRUE(r.sending);  // the busy start did not clear the first one's flag
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  first.join();
  // The released run goes on: file_start, one 3-byte chunk, file_end.
  EXPECT_EQ(r.msgs.size(), 3u);
  EXPECT_FALSE(r.sending);
}

}  // namespace
