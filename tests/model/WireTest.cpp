/*
 * Checks the framing that carries messages over a byte stream: one type byte, a 4-byte big-endian
 * length, then the payload. wireMessage builds such frames, and WireParser takes them apart
 * however the stream is cut, keeping partial bytes between calls. A feed returns the messages it
 * completed, possibly none, or an empty optional when an announced length passes maxWirePayload.
 */
#include "model/Wire.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace mirava {
namespace {

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A header with any code and length, bypassing the framer.
Bytes header(int code, std::uint32_t length) {
  Bytes out{static_cast<std::uint8_t>(code)};
  appendU32BE(out, length);
  return out;
}

TEST(WireType, CodesFollowTheTableAndUnknownCodesGiveNothing) {
  const std::pair<WireType, int> table[] = {
      {WireType::hello, 1},        {WireType::requestKey, 2},       {WireType::frame, 3},
      {WireType::error, 4},        {WireType::ready, 5},            {WireType::ack, 8},
      {WireType::hostInfo, 7},     {WireType::ping, 6},             {WireType::device, 9},
      {WireType::pong, 10},        {WireType::videoStatus, 11},     {WireType::approvalPending, 12},
      {WireType::hostIdentity, 13}, {WireType::rejection, 14},      {WireType::setZoom, 16},
      {WireType::zoomViewport, 15},
  };
  // Checked in both directions, so a code changed in only one of the two mappings fails here.
  for (auto [type, value] : table) {
    EXPECT_EQ(code(type), value);
    EXPECT_EQ(wireTypeFromCode(static_cast<std::uint8_t>(value)), type);
  }
  // 0 and 17 lie just outside the known range of 1 to 16.
  for (int unknown : {0, 17, 100, 255}) EXPECT_EQ(wireTypeFromCode(static_cast<std::uint8_t>(unknown)), std::nullopt);
}

TEST(WireMessage, FramesTypeLengthAndPayloadByteExactly) {
  EXPECT_EQ(wireMessage(WireType::ready, Bytes{}), bytes({0x05, 0, 0, 0, 0}));
  EXPECT_EQ(wireMessage(WireType::hello, "abc"), bytes({0x01, 0, 0, 0, 3, 'a', 'b', 'c'}));
  // 0x010203 is 66051 bytes; the bytes of this length all differ, so a wrong byte order cannot
  // pass.
  Bytes big(0x010203, 0xAB);
  auto framed = wireMessage(WireType::frame, big);
  ASSERT_EQ(framed.size(), big.size() + 5);
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 5), bytes({0x03, 0x00, 0x01, 0x02, 0x03}));
  EXPECT_EQ(framed.capacity(), framed.size());  // built in one buffer of the exact size
}

// Three known messages, one of unknown type among them, and empty payloads.
Bytes sampleStream() {
  // Codes 17, 0 and 255 are unknown, with payloads of 3, 0 and 1 bytes. A parser that dropped only
  // their headers would read "xyz" as the start of the next header and lose its place.
  return concat({wireMessage(WireType::device, R"({"name":"iPad"})"), wireMessage(WireType::approvalPending, ""),
                 header(17, 3), text("xyz"), wireMessage(WireType::zoomViewport, Bytes{}),
                 wireMessage(WireType::frame, Bytes(300, 7)), header(0, 0), header(255, 1), text("!"),
                 wireMessage(WireType::hello, std::string(64, 'f'))});
}

// Must follow sampleStream in order, less its unknown codes.
std::vector<WireMessage> sampleMessages() {
  return {{WireType::device, text(R"({"name":"iPad"})")},
          {WireType::approvalPending, {}},
          {WireType::zoomViewport, {}},
          {WireType::frame, Bytes(300, 7)},
          {WireType::hello, text(std::string(64, 'f'))}};
}

// Feeds one parser of the caller's in slices, since the state it carries between calls is what is
// tested. The last slice may be shorter: the 423 bytes of sampleStream in chunks of 100 end with
// 23.
std::vector<WireMessage> feedAll(WireParser& parser, const Bytes& stream, std::size_t chunk) {
  std::vector<WireMessage> all;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    std::size_t n = std::min(chunk, stream.size() - at);
    auto got = parser.feed(std::span(stream.data() + at, n));
    // ASSERT_TRUE works only in functions returning void, so a failure is recorded here and the
    // empty result skipped.
    EXPECT_TRUE(got) << "at " << at;
    if (got) all.insert(all.end(), got->begin(), got->end());
  }
  return all;
}

TEST(WireParser, OneChunkDeliversKnownMessagesInOrderAndSkipsUnknownCodes) {
  WireParser parser;
  auto got = parser.feed(sampleStream());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sampleMessages());
}

TEST(WireParser, EveryChunkSizeGivesTheSameMessages) {
  const Bytes stream = sampleStream();
  // Size 1 hands over every header byte by byte; the last size delivers the stream whole.
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    WireParser parser;
    ASSERT_EQ(feedAll(parser, stream, chunk), sampleMessages()) << "chunk size " << chunk;
  }
}

TEST(WireParser, EverySplitPointGivesTheSameMessages) {
  const Bytes stream = sampleStream();
  // Both ends are included, so one of the two spans is empty at split 0 and at the full size.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    WireParser parser;
    auto first = parser.feed(std::span(stream.data(), split));
    auto second = parser.feed(std::span(stream.data() + split, stream.size() - split));
    ASSERT_TRUE(first && second);
    first->insert(first->end(), second->begin(), second->end());
    ASSERT_EQ(*first, sampleMessages()) << "split at " << split;
  }
}

TEST(WireParser, APartialHeaderWaitsForTheNextChunk) {
  WireParser parser;
  Bytes message = wireMessage(WireType::videoStatus, "playing");
  // The two extra bytes are the type code and the first length byte, so the length cannot be known
  // yet.
  Bytes chunk = concat({wireMessage(WireType::pong, ""), Bytes(message.begin(), message.begin() + 2)});
  auto got = parser.feed(chunk);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<WireMessage>{{WireType::pong, {}}}));
  got = parser.feed(std::span(message.data() + 2, message.size() - 2));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<WireMessage>{{WireType::videoStatus, text("playing")}}));
  // No bytes and nothing pending is a success without messages, not a failure.
  EXPECT_EQ(parser.feed(Bytes{}), std::vector<WireMessage>{});
}

TEST(WireParser, ALengthOfExactlyTheLimitIsAwaited) {
  WireParser parser;
  // The limit itself is allowed. The header, and then all but the last payload byte, must yield
  // empty lists; only the final byte completes the message.
  auto got = parser.feed(header(3, static_cast<std::uint32_t>(maxWirePayload)));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  Bytes payload(static_cast<std::size_t>(maxWirePayload), 0x5A);
  got = parser.feed(std::span(payload.data(), payload.size() - 1));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  got = parser.feed(std::span(payload.data() + payload.size() - 1, 1));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].payload, payload);
}

TEST(WireParser, ALengthAboveTheLimitFailsAtOnceAndDropsTheCallsMessages) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  const std::uint32_t over = static_cast<std::uint32_t>(maxWirePayload) + 1;
  // The length is judged before the type and before any payload arrives, so an unknown code fails
  // as well. In the third row the finished pong and ack are lost with the call, because an empty
  // optional has no room for them.
  const Case cases[] = {
      {"header alone", header(3, over)},
      {"unknown type", header(200, over)},
      {"after whole messages", concat({wireMessage(WireType::pong, ""), wireMessage(WireType::ack, ""), header(3, over)})},
      {"largest length", header(3, 0xFFFFFFFF)},
  };
  for (const auto& c : cases) {
    WireParser parser;
    EXPECT_EQ(parser.feed(c.stream), std::nullopt) << c.name;
  }
  WireParser split;
  Bytes oversized = header(3, over);
  // Three of the five header bytes decide nothing; the refusal comes with the bytes that complete
  // the length.
  ASSERT_TRUE(split.feed(std::span(oversized.data(), 3)));
  EXPECT_EQ(split.feed(std::span(oversized.data() + 3, 2)), std::nullopt);
}

// Memory follows the bytes that came, not the length a header announces: a
// peer that sends the header of an 8 MiB frame costs a few bytes until the
// payload arrives, and the buffer grows with it. What is counted is the bytes
// that came, not the buffer's doubled room.
TEST(WireParser, HoldsWhatArrivedNotWhatWasAnnounced) {
  WireParser parser;
  auto header = bytes({1, 0x00, 0x80, 0x00, 0x00});  // hello of 8 MiB
  ASSERT_TRUE(parser.feed(header));
  EXPECT_LT(parser.heldBytes(), 4096u);
  Bytes chunk(100000, 'x');
  ASSERT_TRUE(parser.feed(chunk));
  ASSERT_TRUE(parser.feed(Bytes{'x'}));
  // 100000 + 1: the five header bytes are not counted.
  EXPECT_EQ(parser.heldBytes(), chunk.size() + 1);
  std::size_t sent = chunk.size() + 1;
  ASSERT_TRUE(parser.feed(Bytes(chunk.size() - 1, 'x')));
  sent += chunk.size() - 1;
  std::optional<std::vector<WireMessage>> messages;
  // 200000 bytes are in by now, so 81 full chunks and a last one of 88608 reach 8388608. messages
  // keeps the result of the last feed, the one that completes the hello.
  for (; sent < 8388608; sent += chunk.size()) {
    Bytes part(std::min<std::size_t>(chunk.size(), 8388608 - sent), 'x');
    messages = parser.feed(part);
    ASSERT_TRUE(messages);
  }
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(messages->front().payload.size(), 8388608u);
  // The payload has gone out with its message, so the parser must not go on holding it.
  EXPECT_LT(parser.heldBytes(), 4096u);
}

}  // namespace
}  // namespace mirava
