/*
 * Pins the byte layout of three payloads: video frames, zoom viewports and rejection codes. They
 * are compared with literal bytes or text, because both ends of a connection must agree on them
 * exactly. What cannot be represented or read gives an empty result rather than a shortened one.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "model/RejectionCode.h"
#include "model/WireFrame.h"
#include "model/ZoomViewport.h"

namespace mirava {
namespace {

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(WireFrame, KeyFramesCarryLengthPrefixedParameterSets) {
  // Different lengths and fill bytes expose a swapped or shifted part. The layout is 1 flag byte,
  // 2 + 24 for sps, 2 + 4 for pps, then 100 of avcc: 133 in all, with the pps length at offset 27.
  WireFrame frame{true, Bytes(24, 0x67), Bytes(4, 0x68), Bytes(100, 0x65)};
  Bytes key = frame.encoded();
  ASSERT_EQ(key.size(), 133u);
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 3), bytes({0x01, 0x00, 0x18}));
  EXPECT_EQ(key[27], 0x00);
  EXPECT_EQ(key[28], 0x04);
  EXPECT_EQ(Bytes(key.begin() + 29, key.begin() + 33), frame.pps);
  EXPECT_EQ(Bytes(key.begin() + 33, key.end()), frame.avcc);

  frame.keyframe = false;
  Bytes delta = frame.encoded();
  ASSERT_EQ(delta.size(), 101u);
  EXPECT_EQ(delta[0], 0x00);
  EXPECT_EQ(Bytes(delta.begin() + 1, delta.end()), frame.avcc);
}

TEST(WireFrame, ParameterSetsTooLongForTheirLengthFieldAreNeverTruncated) {
  WireFrame frame{true, Bytes(65535, 1), Bytes(4, 2), Bytes(10, 3)};
  EXPECT_EQ(frame.encoded().size(), 1 + 2 + 65535 + 2 + 4 + 10u);
  // A length of 65536 no longer fits 16 bits and would wrap to 0, so the encoder gives nothing at
  // all.
  frame.sps.push_back(1);
  EXPECT_TRUE(frame.encoded().empty());
  frame.keyframe = false;  // non-key frames never write the sets
  EXPECT_EQ(frame.encoded().size(), 11u);
}

TEST(ZoomViewport, ReadsOnlyEightBytesWithinTheInvariant) {
  struct Case {
    Bytes payload;
    bool valid;
  };
  // Each value is two bytes, high byte first, in the order left, top, right, bottom; 0x2710 is
  // 10000, the value of units. Right and bottom may reach units but not pass it, and must lie
  // beyond left and top: 0x1000 to 0x1000 is empty and refused.
  const Case cases[] = {
      {bytes({0, 0, 0, 0, 0x27, 0x10, 0x27, 0x10}), true},
      {bytes({0x13, 0x88, 0x00, 0x01, 0x13, 0x89, 0x00, 0x02}), true},
      {bytes({0, 0, 0, 0, 0x27, 0x11, 0x27, 0x10}), false},
      {bytes({0, 0, 0, 0, 0x27, 0x10, 0x27, 0x11}), false},
      {bytes({0x10, 0, 0, 0, 0x10, 0, 0x27, 0x10}), false},
      {bytes({0, 0, 0x10, 0, 0x27, 0x10, 0x10, 0}), false},
      {bytes({0x20, 0, 0, 0, 0x10, 0, 0x27, 0x10}), false},
      {bytes({0, 0, 0, 0, 0x27, 0x10, 0x27}), false},
      {bytes({0, 0, 0, 0, 0x27, 0x10, 0x27, 0x10, 0}), false},
      {Bytes{}, false},
  };
  for (const auto& c : cases) {
    auto viewport = ZoomViewport::parse(c.payload);
    EXPECT_EQ(viewport.has_value(), c.valid) << testing::PrintToString(c.payload);
    if (viewport) {
      EXPECT_EQ(viewport->encoded(), c.payload);
    }
  }
  auto full = ZoomViewport::parse(bytes({0, 0, 0, 0, 0x27, 0x10, 0x27, 0x10}));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, ZoomViewport::make(0, 0, 10000, 10000));
  EXPECT_EQ(full->right(), ZoomViewport::units);
  EXPECT_EQ(full->bottom(), ZoomViewport::units);
}

TEST(RejectionCode, PayloadIsCompactJsonAndRawTextsRoundTrip) {
  auto timeout = payload(RejectionCode::timeout);
  EXPECT_EQ(std::string(timeout.begin(), timeout.end()), R"({"code":"timeout"})");
  EXPECT_EQ(timeout.size(), 18u);
  auto revoked = payload(RejectionCode::credentialRevoked);
  EXPECT_EQ(std::string(revoked.begin(), revoked.end()), R"({"code":"credentialRevoked"})");
  // Walks the name table itself, so a code added there is covered without touching this test.
  for (const auto& [code, text] : RawNames<RejectionCode>::table) {
    EXPECT_EQ(fromString<RejectionCode>(text), code);
    auto bytes = payload(code);
    EXPECT_EQ(nlohmann::json::parse(bytes), (nlohmann::json{{"code", std::string(text)}}));
  }
  EXPECT_EQ(fromString<RejectionCode>("Blocked"), std::nullopt);
  EXPECT_EQ(manualConnectionRequiredMessage, "已关闭自动重连，请手动选择这台电脑。");
}

}  // namespace
}  // namespace mirava
