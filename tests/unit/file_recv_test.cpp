// The receiver's state machine, its texts and what it leaves on disk.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "file_xfer.h"
#include "support/tempdir.h"
#include "wire.h"

namespace {

namespace fs = std::filesystem;
using nv::fileRecv;

// kOtherID is kID's bytes in reverse, a second valid ID for mismatch and replacement cases.
const std::string kID = "00112233445566778899aabbccddeeff";
const std::string kOtherID = "ffeeddccbbaa99887766554433221100";

// Only for valid IDs, since the parsed result is dereferenced unchecked.
std::array<uint8_t, 16> bytesOf(const std::string& id) { return *nv::parseTransferID(id); }

class FileRecvTest : public ::testing::Test {
 protected:
  nvtest::TempDir home;
  // HOME points at the temporary folder, so incoming() is where fileRecv writes.
  nvtest::ScopedEnv env{"HOME", home.path().c_str()};
  fs::path incoming() const { return home.path() / "Desktop" / "Norvanta-Incoming"; }

  // The error_code form turns a missing incoming folder into an empty list, and sorting keeps
  // comparisons independent of directory order.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(incoming(), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // While a transfer runs, its data goes to a hidden temporary file named after the ID.
  std::string partName(const std::string& id) const { return "." + id + ".part"; }
};

// The temporary file appears at start and is renamed to the cleaned name at finish, which returns
// the full path.
TEST_F(FileRecvTest, CompleteFileIsStoredUnderItsCleanedName) {
  fileRecv r;
  ASSERT_TRUE(r.start(kID, "C:\\x\\Rapor (son).pdf", 6));
  EXPECT_EQ(files(), std::vector<std::string>{partName(kID)});
  ASSERT_TRUE(r.writeChunk(bytesOf(kID), "abc"));
  ASSERT_TRUE(r.writeChunk(bytesOf(kID), "def"));
  auto path = r.finish(kID);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, (incoming() / "Rapor _son_.pdf").string());
  EXPECT_EQ(nvtest::readFile(*path), "abcdef");
  EXPECT_EQ(files(), std::vector<std::string>{"Rapor _son_.pdf"});

  // Same name again: the second candidate, and the first stays untouched.
  ASSERT_TRUE(r.start(kOtherID, "Rapor (son).pdf", 2));
  ASSERT_TRUE(r.writeChunk(bytesOf(kOtherID), "zz"));
  auto second = r.finish(kOtherID);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, (incoming() / "Rapor _son_ (2).pdf").string());
  EXPECT_EQ(nvtest::readFile(*path), "abcdef");
  EXPECT_EQ(nvtest::readFile(*second), "zz");
}

TEST_F(FileRecvTest, SizeLimits) {
  struct Case {
    int64_t size;
    bool ok;
  };
  // Sizes from 1 to kMaxFileSize inclusive are accepted; zero, negatives and anything larger are
  // refused with one text and no file.
  const Case cases[] = {{0, false},         {-1, false},
                        {INT64_MIN, false}, {nv::kMaxFileSize + 1, false},
                        {1, true},          {nv::kMaxFileSize, true}};
  for (const auto& c : cases) {
    fileRecv r;
    nv::Status s = r.start(kID, "a.bin", c.size);
    EXPECT_EQ(s.ok(), c.ok) << c.size;
    if (!s) {
      EXPECT_EQ(s.error().text, "geçersiz boyut (max 100 MB)");
      EXPECT_EQ(files(), std::vector<std::string>{});
    }
  }
}

// The announced size 1.9 arrives as 1, so the first byte fits and the second goes over the limit.
TEST_F(FileRecvTest, FractionalSizeFromTheWireCountsAsItsWholePart) {
  auto msg = nv::wire::sortHostMessage(
      false, R"({"type":"file_start","transfer_id":")" + kID + R"(","name":"a","size":1.9})");
  ASSERT_EQ(msg.kind, nv::wire::HostMsg::FileStart);
  fileRecv r;
  ASSERT_TRUE(r.start(msg.transferID, msg.name, msg.size));
  ASSERT_TRUE(r.writeChunk(bytesOf(kID), "x"));
  auto over = r.writeChunk(bytesOf(kID), "y");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "boyut aşıldı");
}

// Malformed IDs, including path-like ones, are refused before anything is created on disk.
TEST_F(FileRecvTest, BadTransferIDCreatesNothing) {
  const std::string bad[] = {"", "abc", "../../../../tmp/owned", kID + "0",
                             "zz112233445566778899aabbccddeeff"};
  for (const auto& id : bad) {
    fileRecv r;
    auto s = r.start(id, "a.txt", 10);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().text, "bad transfer_id");
    EXPECT_EQ(files(), std::vector<std::string>{});
  }
}

// The temporary name comes from the parsed bytes, so spaces and upper case in the ID text give the
// same lowercase name.
TEST_F(FileRecvTest, TemporaryNameUsesTheCanonicalID) {
  // Spacing and letter case in the announcement never reach the path.
  fileRecv r;
  std::string loud = " 00112233445566778899AABBCCDDEEFF\n";
  ASSERT_TRUE(r.start(loud, "a.txt", 3));
  EXPECT_EQ(files(), std::vector<std::string>{partName(kID)});
}

// Chunks are matched by ID bytes, but finish compares the text as announced, so only the
// upper-case spelling finishes the transfer.
TEST_F(FileRecvTest, UpperCaseAnnouncementMatchesChunksButEndComparesText) {
  std::string upper = "00112233445566778899AABBCCDDEEFF";
  fileRecv r;
  ASSERT_TRUE(r.start(upper, "a.txt", 3));
  ASSERT_TRUE(r.writeChunk(bytesOf(kID), "abc"));
  auto lower = r.finish(kID);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().text, "aktif transfer yok");
  auto exact = r.finish(upper);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(nvtest::readFile(*exact), "abc");
}

TEST_F(FileRecvTest, EmptyChunkIsAcceptedAndWritesNothing) {
  fileRecv r;
  ASSERT_TRUE(r.start(kID, "a.txt", 2));
  // The empty chunk goes through the wire encoder and decoder, so the test also covers a chunk
  // carrying no data bytes.
  auto msg = nv::wire::sortHostMessage(true, nv::wire::chunkMessage(bytesOf(kID), ""));
  ASSERT_EQ(msg.kind, nv::wire::HostMsg::Chunk);
  EXPECT_TRUE(r.writeChunk(msg.chunkID, msg.chunkData));
  auto end = r.finish(kID);
  ASSERT_FALSE(end);
  // The error shows received and announced byte counts, here 0 of 2.
  EXPECT_EQ(end.error().text, "eksik veri 0/2");
}

// The error texts differ for no transfer, another ID and too many bytes.
TEST_F(FileRecvTest, ChunkTexts) {
  fileRecv r;
  auto none = r.writeChunk(bytesOf(kID), "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "transfer yok");

  ASSERT_TRUE(r.start(kID, "a.txt", 4));
  auto other = r.writeChunk(bytesOf(kOtherID), "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "transfer_id uyuşmaz");

  ASSERT_TRUE(r.writeChunk(bytesOf(kID), "abc"));
  auto over = r.writeChunk(bytesOf(kID), "de");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "boyut aşıldı");
  // A chunk that would pass the announced size is refused whole: 3 + 2 > 4, and only the first 3
  // bytes are on disk.
  EXPECT_EQ(fs::file_size(incoming() / partName(kID)), 3u);  // nothing of the refused chunk

  // The host session drops the transfer after a refused chunk.
  r.closeQuiet();
  EXPECT_EQ(files(), std::vector<std::string>{});
  auto later = r.writeChunk(bytesOf(kID), "d");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, "transfer yok");
  auto end = r.finish(kID);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text, "aktif transfer yok");
}

// finish with fewer bytes than announced fails, deletes the temporary file and leaves the receiver
// idle.
TEST_F(FileRecvTest, ShortFileIsRefusedAndDeleted) {
  fileRecv r;
  ASSERT_TRUE(r.start(kID, "half.bin", 131072));
  ASSERT_TRUE(r.writeChunk(bytesOf(kID), std::string(65536, 'x')));
  auto end = r.finish(kID);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text, "eksik veri 65536/131072");
  EXPECT_EQ(files(), std::vector<std::string>{});
  // Back to idle.
  auto again = r.finish(kID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "aktif transfer yok");
}

TEST_F(FileRecvTest, NewAnnouncementDropsTheOneUnderWay) {
  fileRecv r;
  ASSERT_TRUE(r.start(kID, "first.bin", 10));
  ASSERT_TRUE(r.writeChunk(bytesOf(kID), "12345"));
  // A new start drops the running transfer and its temporary file, so only the new ID's chunks are
  // accepted.
  ASSERT_TRUE(r.start(kOtherID, "second.bin", 2));
  EXPECT_EQ(files(), std::vector<std::string>{partName(kOtherID)});
  auto stale = r.writeChunk(bytesOf(kID), "6");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text, "transfer_id uyuşmaz");
  ASSERT_TRUE(r.writeChunk(bytesOf(kOtherID), "ok"));
  auto path = r.finish(kOtherID);
  ASSERT_TRUE(path);
  EXPECT_EQ(files(), std::vector<std::string>{"second.bin"});

  // A refused announcement drops the one under way as well.
  ASSERT_TRUE(r.start(kID, "third.bin", 10));
  // Even a refused start (size 0) drops the transfer begun just before it.
  EXPECT_FALSE(r.start(kID, "third.bin", 0));
  EXPECT_EQ(files(), std::vector<std::string>{"second.bin"});
}

// closeQuiet can be called twice, and destroying a receiver mid-transfer also removes its
// temporary file.
TEST_F(FileRecvTest, DroppedTransferLeavesNothing) {
  {
    fileRecv r;
    ASSERT_TRUE(r.start(kID, "a.bin", 100));
    ASSERT_TRUE(r.writeChunk(bytesOf(kID), "part"));
    r.closeQuiet();  // peer_left or the reader ending
    EXPECT_EQ(files(), std::vector<std::string>{});
    r.closeQuiet();  // twice is harmless
    ASSERT_TRUE(r.start(kOtherID, "b.bin", 100));
  }
  // The session going away drops it too.
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(FileRecvTest, ExistingTemporaryFileIsEmptiedAndLinksAreNotFollowed) {
  fs::create_directories(incoming());
  nvtest::writeFile(incoming() / partName(kID), "stale content");
  fileRecv r;
  ASSERT_TRUE(r.start(kID, "a.txt", 1));
  // A leftover temporary file for the same ID is emptied at start.
  EXPECT_EQ(fs::file_size(incoming() / partName(kID)), 0u);
  r.closeQuiet();

  nvtest::TempDir elsewhere;
  nvtest::writeFile(elsewhere / "victim", "keep");
  // When the temporary name is a symbolic link, start fails and the file it points to keeps its
  // content.
  fs::create_symlink(elsewhere / "victim", incoming() / partName(kID));
  auto s = r.start(kID, "a.txt", 1);
  EXPECT_FALSE(s);
  EXPECT_EQ(nvtest::readFile(elsewhere / "victim"), "keep");
}

// The receiver gets its folder the same way incomingDir does, so a file at Desktop sends the
// result to Downloads.
TEST_F(FileRecvTest, IncomingFolderFallsBackWhenAFileBlocksDesktop) {
  nvtest::writeFile(home / "Desktop", "x");
  fileRecv r;
  ASSERT_TRUE(r.start(kID, "a.txt", 1));
  ASSERT_TRUE(r.writeChunk(bytesOf(kID), "z"));
  auto path = r.finish(kID);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (home.path() / "Downloads" / "Norvanta-Incoming" / "a.txt").string());
}

// With HOME empty, start fails with a message naming $HOME.
TEST_F(FileRecvTest, NoHomeFolderRefusesTheStart) {
  nvtest::ScopedEnv noHome("HOME", "");
  fileRecv r;
  auto s = r.start(kID, "a.txt", 1);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("$HOME"), std::string::npos);
}

TEST_F(FileRecvTest, FailedMoveDeletesTheTemporaryFile) {
  // The temporary file vanishes underneath the receiver: the move fails with
  // the platform's text and the receiver is idle again.
  fileRecv r;
  ASSERT_TRUE(r.start(kID, "a.txt", 1));
  ASSERT_TRUE(r.writeChunk(bytesOf(kID), "z"));
  fs::remove(incoming() / partName(kID));  // gone underneath the receiver
  auto end = r.finish(kID);
  ASSERT_FALSE(end);
  // The platform's error text is passed through, and it names the rename that failed.
  EXPECT_NE(end.error().text.find("rename"), std::string::npos) << end.error().text;
  EXPECT_EQ(files(), std::vector<std::string>{});
  auto again = r.finish(kID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "aktif transfer yok");
}

}  // namespace
