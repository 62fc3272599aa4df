// Session messages: the builders' exact text and the two readers' sorting.
#include "wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace nv::wire;

namespace {

// Builds a binary message: the given leading bytes, then filler up to total where each filler byte
// is its own offset modulo 256, so bytes at different offsets differ. For example, bin({0x02}, 4)
// gives 02 01 02 03.
std::string bin(std::initializer_list<int> head, size_t total) {
  std::string s;
  for (int b : head) s.push_back(static_cast<char>(b));
  while (s.size() < total) s.push_back(static_cast<char>(s.size() & 0xff));
  return s;
}

TransferID sampleID() {
  TransferID id{};
  // Bytes step by 13 from 0x3a up to 0xfd, so every byte differs and a shifted or reordered ID is
  // caught.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0x3a + i * 13);
  return id;
}

}  // namespace

// Each builder's output is compared with its exact expected text, so key order and number
// formatting are pinned down here.
TEST(WireBuild, TextMessagesAreOneJsonObjectAndALineFeed) {
  struct Case {
    std::string got, want;
  };
  // Each case pairs a builder's output with the text it must equal, minus the trailing line feed.
  const Case cases[] = {
      {hostWait("123456789"), R"({"type":"host_wait","public_id":"123456789"})"},
      {viewerJoin("s-1", "i-2"),
       R"({"type":"viewer_join","session_id":"s-1","installation_id":"i-2"})"},
      {sessionReady(), R"({"type":"session_ready"})"},
      {peerLeft(), R"({"type":"peer_left"})"},
      {errorMessage("yok"), R"({"type":"error","error":"yok"})"},
      {inputKey(65, true), R"({"type":"input","kind":"key","key_code":65,"down":true})"},
      {inputKey(13, false), R"({"type":"input","kind":"key","key_code":13,"down":false})"},
      // Integers without a fraction, other numbers as they are.
      {inputPointer("mousedown", 0.25, 1.0, "left"),
       R"({"type":"input","kind":"mousedown","nx":0.25,"ny":1,"button":"left"})"},
      {inputPointer("move", -0.0, 2.0, "right"),
       R"({"type":"input","kind":"move","nx":0,"ny":2,"button":"right"})"},
      {inputWheel(0.5, 0.5, -1.0, 0.75),
       R"({"type":"input","kind":"wheel","nx":0.5,"ny":0.5,"wheel_x":-1,"wheel_y":0.75})"},
      {fileStart("00ff", "rapor.pdf", 104857600),
       R"({"type":"file_start","transfer_id":"00ff","name":"rapor.pdf","size":104857600})"},
      {fileEnd("00ff"), R"({"type":"file_end","transfer_id":"00ff"})"},
      {fileAck("00ff", "/home/u/Desktop/a.txt"),
       R"({"type":"file_ack","transfer_id":"00ff","path":"/home/u/Desktop/a.txt"})"},
      {fileError("00ff", "dosya çok büyük"),
       R"({"type":"file_error","transfer_id":"00ff","error":"dosya çok büyük"})"},
      {meta("viewer_close"), R"({"type":"meta","event":"viewer_close"})"},
      // Quotes and control characters are escaped, so the object stays one line.
      {errorMessage("a\"b\nc"), R"({"type":"error","error":"a\"b\nc"})"},
  };
  for (const auto& c : cases) {
    // Every text message is the JSON object followed by one line feed.
    EXPECT_EQ(c.got, c.want + "\n");
    // The first line feed is the last character, so a newline inside a value must appear escaped.
    EXPECT_EQ(c.got.find('\n'), c.got.size() - 1) << c.got;
  }
}

// Round trip: texts made by the builders are read back by sortHostMessage into the same fields.
TEST(WireBuild, BuiltMessagesSortBackToWhatWasBuilt) {
  auto in = sortHostMessage(false, inputPointer("mouseup", 0.125, 0.5, "right"));
  EXPECT_EQ(in.kind, HostMsg::Input);
  EXPECT_EQ(in.input.kind, "mouseup");
  EXPECT_DOUBLE_EQ(in.input.nx, 0.125);
  EXPECT_DOUBLE_EQ(in.input.ny, 0.5);
  EXPECT_EQ(in.input.button, "right");
  auto fs = sortHostMessage(false, fileStart("ab", "x.bin", 104857600));
  EXPECT_EQ(fs.kind, HostMsg::FileStart);
  EXPECT_EQ(fs.size, 104857600);
  EXPECT_EQ(fs.name, "x.bin");
  // messageType gives the type only for an object whose type is a string; an array or a numeric
  // type gives nullopt.
  EXPECT_EQ(messageType(hostWait("1")), std::optional<std::string>("host_wait"));
  EXPECT_EQ(messageType("[]"), std::nullopt);
  EXPECT_EQ(messageType(R"({"type":1})"), std::nullopt);
}

TEST(WireBuild, BinaryLayoutsAndTransferIDText) {
  TransferID id = sampleID();
  // Two lowercase hex digits per byte: 16 bytes give 32 characters, and the first byte 0x3a gives
  // "3a".
  EXPECT_EQ(hexLower(id).substr(0, 2), "3a");
  EXPECT_EQ(hexLower(id).size(), 32u);
  TransferID mixed{};
  mixed[0] = 0x3a;
  mixed[15] = 0xf0;
  // Zero bytes still take two digits each, and byte 15 ends up last.
  EXPECT_EQ(hexLower(mixed), "3a0000000000000000000000000000f0");

  std::string frame = frameMessage("\xff\xd8jpeg");
  // A frame is the kind byte 0x01 followed by the JPEG bytes unchanged.
  EXPECT_EQ(frame, std::string("\x01\xff\xd8jpeg"));

  std::string chunk = chunkMessage(id, "data");
  // A chunk is the kind byte 0x02, the 16 ID bytes, then the data: 1 + 16 + 4 = 21 bytes here.
  ASSERT_EQ(chunk.size(), 17u + 4u);
  EXPECT_EQ(chunk[0], '\x02');
  EXPECT_EQ(chunk.substr(1, 16), std::string(reinterpret_cast<const char*>(id.data()), 16));
  EXPECT_EQ(chunk.substr(17), "data");
  // Reading the chunk back recovers the same ID and data.
  auto m = sortHostMessage(true, chunk);
  EXPECT_EQ(m.kind, HostMsg::Chunk);
  EXPECT_EQ(m.chunkID, id);
  EXPECT_EQ(m.chunkData, "data");
}

// Binary host messages are accepted only as chunks, with kind byte 0x02 and at least 17 bytes.
TEST(WireHostReader, SortsBinaryMessagesByKindByteAndLength) {
  struct Case {
    const char* name;
    std::string bytes;
    HostMsg want;
    size_t dataLen;
  };
  // These are the boundaries: exactly 17 bytes is a chunk with empty data, and 16 is too short to
  // hold the ID. Any other kind byte is dropped, the frame's 0x01 included.
  const Case cases[] = {
      {"17-byte chunk, no data", bin({0x02}, 17), HostMsg::Chunk, 0},
      {"full chunk", bin({0x02}, 17 + 65536), HostMsg::Chunk, 65536},
      {"16 bytes", bin({0x02}, 16), HostMsg::Drop, 0},
      {"one byte", bin({0x02}, 1), HostMsg::Drop, 0},
      {"empty", std::string(), HostMsg::Drop, 0},
      {"frame kind", bin({0x01}, 100), HostMsg::Drop, 0},
      {"zero kind", bin({0x00}, 17), HostMsg::Drop, 0},
      {"0x82 kind", bin({0x82}, 40), HostMsg::Drop, 0},
      {"json sent as binary", R"({"type":"session_ready"})", HostMsg::Drop, 0},
  };
  for (const auto& c : cases) {
    auto m = sortHostMessage(true, c.bytes);
    EXPECT_EQ(m.kind, c.want) << c.name;
    if (c.want == HostMsg::Chunk) {
      EXPECT_EQ(m.chunkData.size(), c.dataLen) << c.name;
      // chunkData points into the received bytes at offset 17 rather than copying them, so the
      // input must stay alive while it is used.
      EXPECT_EQ(m.chunkData.data(), c.bytes.data() + 17) << c.name;
      // ID bytes come from offsets 1 through 16.
      EXPECT_EQ(m.chunkID[0], static_cast<uint8_t>(c.bytes[1])) << c.name;
      EXPECT_EQ(m.chunkID[15], static_cast<uint8_t>(c.bytes[16])) << c.name;
    }
  }
}

// Text host messages are sorted by the exact value of type. Only session_ready, peer_left, input,
// file_start and file_end are accepted.
TEST(WireHostReader, SortsTextMessagesByExactType) {
  struct Case {
    std::string text;
    HostMsg want;
  };
  // Key names match in any case, but type values must match exactly, with no trailing space.
  // Non-objects, malformed JSON, non-string types and types meant for the viewer are dropped. A
  // trailing line feed, as the builders add, is accepted.
  const Case cases[] = {
      {R"({"type":"session_ready"})", HostMsg::SessionReady},
      {R"({"type":"peer_left","extra":[1,2]})", HostMsg::PeerLeft},
      {R"({"type":"input","kind":"key"})", HostMsg::Input},
      {R"({"type":"file_start"})", HostMsg::FileStart},
      {R"({"type":"file_end"})", HostMsg::FileEnd},
      // Key names match in any case; the value of `type` does not.
      {R"({"TYPE":"session_ready"})", HostMsg::SessionReady},
      {R"({"Type":"Session_Ready"})", HostMsg::Drop},
      {R"({"type":"PEER_LEFT"})", HostMsg::Drop},
      {R"({"type":"session_ready "})", HostMsg::Drop},
      {"null", HostMsg::Drop},
      {"[]", HostMsg::Drop},
      {R"([{"type":"session_ready"}])", HostMsg::Drop},
      {"{}", HostMsg::Drop},
      {R"("session_ready")", HostMsg::Drop},
      {"42", HostMsg::Drop},
      {"", HostMsg::Drop},
      {R"({"type":"session_ready")", HostMsg::Drop},
      {R"({"type":null})", HostMsg::Drop},
      {R"({"type":["input"]})", HostMsg::Drop},
      {R"({"type":1})", HostMsg::Drop},
      {R"({"type":"error","error":"x"})", HostMsg::Drop},
      {R"({"type":"meta","event":"viewer_close"})", HostMsg::Drop},
      {R"({"type":"file_ack"})", HostMsg::Drop},
      {R"({"type":"host_wait"})", HostMsg::Drop},
      {"{\"type\":\"session_ready\"}\n", HostMsg::SessionReady},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sortHostMessage(false, c.text).kind, c.want) << c.text;
  }
}

// Input fields are read leniently: a field of the wrong type falls back to zero, false or empty
// text instead of dropping the message.
TEST(WireHostReader, ReadsInputKeysLeniently) {
  struct Case {
    std::string text;
    InputEvent want;
  };
  // Numbers truncate toward zero (65.9 to 65, -3.7 to -3), and 1e300 clamps to the int64 maximum.
  // Strings in place of numbers or booleans give the default, keys match in any case, and an
  // exact-case key is preferred.
  const Case cases[] = {
      {R"({"type":"input","kind":"key","key_code":65.9,"down":true})",
       {"key", 65, true, 0, 0, "", 0, 0}},
      {R"({"type":"input","kind":"key","key_code":-3.7})", {"key", -3, false, 0, 0, "", 0, 0}},
      {R"({"type":"input","kind":"key","key_code":"65","down":"true"})",
       {"key", 0, false, 0, 0, "", 0, 0}},
      {R"({"type":"input","KIND":"click","NX":0.5,"Ny":1.5,"BUTTON":"left"})",
       {"click", 0, false, 0.5, 1.5, "left", 0, 0}},
      {R"({"type":"input","kind":"wheel","nx":1,"ny":0,"wheel_x":-0.5,"Wheel_Y":3})",
       {"wheel", 0, false, 1, 0, "", -0.5, 3}},
      {R"({"type":"input","kind":7,"button":true,"nx":"0.5"})", {"", 0, false, 0, 0, "", 0, 0}},
      {R"({"type":"input","kind":"key","key_code":1e300})",
       {"key", std::numeric_limits<int64_t>::max(), false, 0, 0, "", 0, 0}},
      // An exact key wins over one that differs only in case.
      {R"({"type":"input","Kind":"move","kind":"mousedown"})",
       {"mousedown", 0, false, 0, 0, "", 0, 0}},
  };
  // Every case must still sort as Input; the fields are then checked one by one against the
  // expected event.
  for (const auto& c : cases) {
    auto m = sortHostMessage(false, c.text);
    ASSERT_EQ(m.kind, HostMsg::Input) << c.text;
    EXPECT_EQ(m.input.kind, c.want.kind) << c.text;
    EXPECT_EQ(m.input.keyCode, c.want.keyCode) << c.text;
    EXPECT_EQ(m.input.down, c.want.down) << c.text;
    EXPECT_DOUBLE_EQ(m.input.nx, c.want.nx) << c.text;
    EXPECT_DOUBLE_EQ(m.input.ny, c.want.ny) << c.text;
    EXPECT_EQ(m.input.button, c.want.button) << c.text;
    EXPECT_DOUBLE_EQ(m.input.wheelX, c.want.wheelX) << c.text;
    EXPECT_DOUBLE_EQ(m.input.wheelY, c.want.wheelY) << c.text;
  }
}

// file_start follows the same rules. Size truncates toward zero, and a string size gives 0.
// Missing or non-string IDs and names give empty text. A size above the int64 range clamps to
// INT64_MAX.
TEST(WireHostReader, ReadsFileMessagesLeniently) {
  struct Case {
    std::string text;
    std::string id, name;
    int64_t size;
  };
  const Case cases[] = {
      {R"({"type":"file_start","transfer_id":"ab","name":"a.txt","size":1024.7})", "ab", "a.txt",
       1024},
      {R"({"type":"file_start","transfer_id":"ab","name":"a.txt","size":"1024"})", "ab", "a.txt",
       0},
      {R"({"type":"file_start","name":"a.txt"})", "", "a.txt", 0},
      {R"({"type":"file_start","Transfer_ID":"CD","NAME":"b","SIZE":5})", "CD", "b", 5},
      {R"({"type":"file_start","transfer_id":7,"name":null,"size":-2.9})", "", "", -2},
      {R"({"type":"file_start","size":18446744073709551615})", "", "", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto m = sortHostMessage(false, c.text);
    ASSERT_EQ(m.kind, HostMsg::FileStart) << c.text;
    EXPECT_EQ(m.transferID, c.id) << c.text;
    EXPECT_EQ(m.name, c.name) << c.text;
    EXPECT_EQ(m.size, c.size) << c.text;
  }
  // The transfer ID is not checked for being hex or lowercase.
  auto end = sortHostMessage(false, R"({"type":"file_end","transfer_id":"Not-Hex"})");
  ASSERT_EQ(end.kind, HostMsg::FileEnd);
  EXPECT_EQ(end.transferID, "Not-Hex");  // exactly as received
}

// On the viewer side every binary message is a frame, whatever its bytes, and some text messages
// carry a text field.
TEST(WireViewerReader, SortsMessagesAndFormsTheirTexts) {
  struct Case {
    bool binary;
    std::string bytes;
    ViewerMsg want;
    std::string text;
  };
  // For file_ack the text is the path only when it is a string. For error and file_error it is the
  // printed error value: strings as they are, booleans and numbers in JSON form with 42.0 shown as
  // 42, and a missing or null value as <nil>.
  const Case cases[] = {
      {true, "\xff\xd8\xff", ViewerMsg::Frame, ""},
      {true, "", ViewerMsg::Frame, ""},
      {true, R"({"type":"peer_left"})", ViewerMsg::Frame, ""},
      {false, R"({"type":"session_ready"})", ViewerMsg::SessionReady, ""},
      {false, R"({"type":"peer_left"})", ViewerMsg::PeerLeft, ""},
      {false, R"({"type":"file_ack","path":"/h/Desktop/a.txt"})", ViewerMsg::FileAck,
       "/h/Desktop/a.txt"},
      {false, R"({"type":"file_ack","path":5})", ViewerMsg::FileAck, ""},
      {false, R"({"type":"file_ack"})", ViewerMsg::FileAck, ""},
      {false, R"({"type":"file_error","error":"yer yok"})", ViewerMsg::FileError, "yer yok"},
      {false, R"({"type":"file_error","transfer_id":"ab"})", ViewerMsg::FileError, "<nil>"},
      {false, R"({"type":"file_error","error":null})", ViewerMsg::FileError, "<nil>"},
      {false, R"({"type":"file_error","ERROR":true})", ViewerMsg::FileError, "true"},
      {false, R"({"type":"error","error":"oturum yok"})", ViewerMsg::Error, "oturum yok"},
      {false, R"({"type":"error","error":false})", ViewerMsg::Error, "false"},
      {false, R"({"type":"error","error":42})", ViewerMsg::Error, "42"},
      {false, R"({"type":"error","error":42.0})", ViewerMsg::Error, "42"},
      {false, R"({"type":"error"})", ViewerMsg::Error, "<nil>"},
      {false, R"({"Type":"session_ready"})", ViewerMsg::SessionReady, ""},
      {false, R"({"type":"Session_Ready"})", ViewerMsg::Drop, ""},
      {false, R"({"type":"File_Ack","path":"x"})", ViewerMsg::Drop, ""},
      {false, R"({"type":"input","kind":"key"})", ViewerMsg::Drop, ""},
      {false, R"({"type":"meta","event":"viewer_close"})", ViewerMsg::Drop, ""},
      {false, R"({"type":"file_start"})", ViewerMsg::Drop, ""},
      {false, "null", ViewerMsg::Drop, ""},
      {false, "[]", ViewerMsg::Drop, ""},
      {false, "{}", ViewerMsg::Drop, ""},
      {false, "not json", ViewerMsg::Drop, ""},
      {false, R"({"type":true})", ViewerMsg::Drop, ""},
  };
  // The text is compared in every case and must be empty for kinds that carry none.
  for (const auto& c : cases) {
    auto m = sortViewerMessage(c.binary, c.bytes);
    EXPECT_EQ(m.kind, c.want) << c.bytes;
    EXPECT_EQ(m.text, c.text) << c.bytes;
  }
}

// Object and array errors are printed as JSON. Only the parsed value is compared, so spacing and
// key order in the text are not fixed.
TEST(WireViewerReader, ObjectAndArrayErrorsShowAsCompactJson) {
  auto m = sortViewerMessage(false, R"({"type":"error","error":{"code":7,"list":[1,"a"]}})");
  ASSERT_EQ(m.kind, ViewerMsg::Error);
  // The implementer's form: compact JSON that reads back as the same value.
  EXPECT_EQ(nlohmann::json::parse(m.text), nlohmann::json::parse(R"({"code":7,"list":[1,"a"]})"));
}

TEST(WireReaders, DeeplyNestedValuesAreHandledWithoutCrashing) {
  // Far deeper than any real message; a recursive reader or printer would overflow the stack.
  const size_t depth = 200000;
  // 200000 opening brackets then as many closing ones: valid JSON nested 200000 levels deep.
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  auto v = sortViewerMessage(false, R"({"type":"error","error":)" + nested + "}");
  EXPECT_EQ(v.kind, ViewerMsg::Error);
  // A value too deep to print is shown as [...] instead.
  EXPECT_EQ(v.text, "[...]");
  // Moderate nesting still prints in full.
  std::string some = std::string(100, '[') + "1" + std::string(100, ']');
  // At 100 levels the value prints back exactly as written.
  EXPECT_EQ(sortViewerMessage(false, R"({"type":"file_error","error":)" + some + "}").text, some);
  // A non-string kind leaves the host message as Input, with an empty kind.
  auto h = sortHostMessage(false, R"({"type":"input","kind":)" + nested + "}");
  EXPECT_EQ(h.kind, HostMsg::Input);
  EXPECT_EQ(h.input.kind, "");
}
