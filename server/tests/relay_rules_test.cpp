/*
 * Table tests of the relay rules. readFirst turns a connection's first message into a role (host,
 * viewer or none) and the IDs it carries; fromHost and fromViewer sort every later message into an
 * action such as pass, passFrame, drop or consume. Most inputs are built with the wire helpers, so
 * the tables follow the real encoding, and hand-written JSON covers the variants those helpers
 * never produce.
 */
#include "relay_rules.h"

#include <gtest/gtest.h>

#include "wire.h"

using nvsvc::relay::action;
using nvsvc::relay::role;

namespace {
// bin({0x02}, 40) gives 41 bytes: 0x02 followed by 40 'x' bytes.
std::string bin(std::initializer_list<int> bytes, size_t pad = 0) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  s.append(pad, 'x');
  return s;
}
}  // namespace

TEST(RelayRules, FirstMessageDecidesTheRole) {
  struct row {
    bool binary;
    std::string bytes;
    role want;
    std::string id1, id2;
  };
  // Key names match whatever their case ("TYPE", "Public_ID") and dashes are dropped from a Public
  // ID, but the type value must match exactly. A numeric session_id still yields a viewer with
  // empty IDs, and binary or oversized first messages give no role.
  const row rows[] = {
      {false, nv::wire::hostWait("123456789"), role::host, "123456789", ""},
      {false, R"({"TYPE":"host_wait","Public_ID":"123-456-789"})", role::host, "123456789", ""},
      {false, nv::wire::viewerJoin("s1", "i1"), role::viewer, "s1", "i1"},
      {false, R"({"type":"viewer_join","session_id":5})", role::viewer, "", ""},
      {false, R"({"type":"Host_Wait","public_id":"1"})", role::none, "", ""},
      {false, R"({"type":"input"})", role::none, "", ""},
      {false, "null", role::none, "", ""},
      {false, "[1,2]", role::none, "", ""},
      {false, "not json", role::none, "", ""},
      {true, nv::wire::hostWait("123456789"), role::none, "", ""},
      {false, std::string(70000, ' ') + nv::wire::hostWait("1"), role::none, "", ""},
  };
  for (const auto& r : rows) {
    auto f = nvsvc::relay::readFirst(r.binary, r.bytes);
    // The failure message shows at most 80 bytes, since one row is over 70000 bytes long.
    EXPECT_EQ(f.kind, r.want) << r.bytes.substr(0, 80);
    // IDs are checked only for rows that get a role.
    if (r.want == role::host) {
      EXPECT_EQ(f.publicID, r.id1);
    }
    if (r.want == role::viewer) {
      EXPECT_EQ(f.sessionID, r.id1);
      EXPECT_EQ(f.installationID, r.id2);
    }
  }
}

TEST(RelayRules, WhatTheHostSends) {
  struct row {
    bool binary;
    std::string bytes;
    action want;
  };
  // Only a well-formed frame is passFrame; short or unknown binary is dropped. Host text passes,
  // even when it cannot be parsed, unless it has a type the relay itself sends or reads
  // (session_ready, peer_left, error, meta, host_wait) or is longer than kMaxText.
  const row rows[] = {
      {true, nv::wire::frameMessage("\xff\xd8jpeg"), action::passFrame},
      {true, bin({0x01}), action::drop},  // a frame with no image
      {true, bin({0x02}, 40), action::drop},
      {true, bin({0x00}, 3), action::drop},
      {true, "", action::drop},
      {false, nv::wire::fileAck("ab", "/home/u/x"), action::pass},
      {false, nv::wire::fileError("ab", "no"), action::pass},
      {false, R"({"type":"whatever"})", action::pass},
      {false, "garbage {", action::pass},
      {false, nv::wire::sessionReady(), action::drop},
      {false, nv::wire::peerLeft(), action::drop},
      {false, nv::wire::errorMessage("x"), action::drop},
      {false, nv::wire::meta("viewer_close"), action::drop},
      {false, nv::wire::hostWait("1"), action::drop},
      {false, std::string(nvsvc::relay::kMaxText + 1, 'a'), action::drop},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(nvsvc::relay::fromHost(r.binary, r.bytes), r.want) << r.bytes.substr(0, 60);
  }
}

TEST(RelayRules, WhatTheViewerSends) {
  // An all-zero transfer ID; these rows never look at its value.
  nv::wire::TransferID id{};
  struct row {
    bool binary;
    std::string bytes;
    action want;
  };
  // Viewer binary passes up to a full 65536-byte chunk, and 0x02 plus 65553 bytes (65554 in all)
  // is dropped. viewer_close is consume, not pass, so the relay acts on it and the host never sees
  // it.
  const row rows[] = {
      {true, nv::wire::chunkMessage(id, std::string(65536, 'd')), action::pass},
      {true, nv::wire::chunkMessage(id, ""), action::pass},
      {true, bin({0x02}, 15), action::pass},  // the host's reader judges it
      {true, bin({0x07}, 100), action::pass},
      {true, bin({0x02}, 65553), action::drop},
      {false, nv::wire::inputKey(65, true), action::pass},
      {false, nv::wire::fileStart("ab", "a.txt", 3), action::pass},
      {false, R"({"type":"file_ack"})", action::pass},
      {false, nv::wire::meta("viewer_close"), action::consume},
      {false, nv::wire::peerLeft(), action::drop},
      {false, nv::wire::sessionReady(), action::drop},
      {false, nv::wire::viewerJoin("a", "b"), action::drop},
      {false, R"({"type":"Peer_Left"})", action::pass},  // not the relay's type: the host drops it
  };
  for (const auto& r : rows) {
    EXPECT_EQ(nvsvc::relay::fromViewer(r.binary, r.bytes), r.want) << r.bytes.substr(0, 60);
  }
}
