// The encoder's frames over a loopback socket to the iPad test peer, the way
// the native server frames them: the peer reassembles, acknowledges, answers
// pings and shows the picture that was encoded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model/Wire.h"
#include "screens/H264Encoder.h"
#include "support/peer/EncodedFrames.h"
#include "support/peer/NativePeer.h"
#include "support/peer/TestPictures.h"

namespace mirava {
namespace {

// The Mac's end of one connection: a listener on 127.0.0.1 and the accepted socket.
class LoopbackMac {
 public:
  // Binding to port 0 lets the kernel pick a free port. Because the socket is already listening
  // when the constructor ends, a peer's connect can complete from the backlog before accept()
  // runs, so one thread can play both ends.
  LoopbackMac() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    // The chosen port is known only after the bind, so it is read back from the socket here and
    // converted from network byte order.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // connection_ is -1 before accept() and again after hangUp(), so the accepted socket is closed
  // at most once.
  ~LoopbackMac() {
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }
  // A copy would own the same descriptors and close them a second time.
  LoopbackMac(const LoopbackMac&) = delete;
  LoopbackMac& operator=(const LoopbackMac&) = delete;

  std::uint16_t port() const { return port_; }
  // Blocks until a connection is pending, so call it after the peer has connected.
  void accept() {
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Ten seconds without data make recv fail, which ends receive() with a short result instead of
    // hanging the test.
    timeval timeout{10, 0};
    setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion rather than a
  // SIGPIPE that ends the process. The assertion leaves only this helper; the calling test goes
  // on.
  void send(const Bytes& bytes) { ASSERT_EQ(::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // The next `count` messages from the peer, or fewer when it goes quiet.
  std::vector<WireMessage> receive(std::size_t count) {
    std::vector<WireMessage> out;
    std::uint8_t chunk[4096];
    // The count is checked between reads, so one chunk carrying several messages can return more
    // than were asked for. A closed connection, a timeout or a parser refusal ends the loop with
    // what has arrived so far.
    while (out.size() < count) {
      const ssize_t n = ::recv(connection_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      auto messages = parser_.feed(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
      if (!messages) break;
      out.insert(out.end(), messages->begin(), messages->end());
    }
    return out;
  }
  void hangUp() {
    ::close(connection_);
    connection_ = -1;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
  WireParser parser_;
};

TEST(H264EncoderPeerTest, ThePeerShowsWhatWasEncodedAndAcknowledgesEveryFrame) {
  H264Encoder encoder;
  test::EncodedFrames encoded;
  encoded.attach(encoder);
  const PixelFrame first = test::desktopLike(640, 480, 0);
  const PixelFrame second = test::desktopLike(640, 480, 9);
  encoder.encode(first, 1);
  encoder.encode(second, 2);
  ASSERT_TRUE(encoded.waitFor(2));

  LoopbackMac mac;
  test::NativePeer peer;
  ASSERT_TRUE(peer.connect(mac.port()));
  mac.accept();
  ASSERT_TRUE(peer.send(WireType::hello, std::string_view("credential")));
  auto hello = mac.receive(1);
  ASSERT_EQ(hello.size(), 1u);
  // The payload is the ten letters alone, as a string_view carries no terminating zero.
  EXPECT_EQ(hello[0], (WireMessage{WireType::hello, Bytes{'c', 'r', 'e', 'd', 'e', 'n', 't', 'i', 'a', 'l'}}));

  // The ping goes out ahead of the frames, so the answers must come as one pong and then two
  // acknowledgements.
  mac.send(wireMessage(WireType::ping, Bytes{0, 13}));
  for (const auto& frame : encoded.frames()) mac.send(wireMessage(WireType::frame, frame.encoded()));
  auto answers = mac.receive(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].type, WireType::pong);
  EXPECT_EQ(answers[1].type, WireType::ack);
  EXPECT_EQ(answers[2].type, WireType::ack);

  ASSERT_TRUE(peer.waitForPictures(2));
  EXPECT_EQ(peer.framesReceived(), 2u);
  EXPECT_EQ(peer.keyframesReceived(), 1u);
  EXPECT_EQ(peer.decodeFailures(), 0u);
  auto picture = peer.latestPicture();
  ASSERT_TRUE(picture.has_value());
  // The newest picture is compared with the second source; H.264 is lossy here, so closeness is
  // measured instead of equality.
  EXPECT_GE(test::psnr(picture->toBGRA(), second), 35.0);
  EXPECT_EQ(peer.count(WireType::ping), 1u);

  mac.hangUp();
  EXPECT_TRUE(peer.waitForClose());
  EXPECT_FALSE(peer.send(WireType::ack));
}

TEST(H264EncoderPeerTest, ADeltaFrameBeforeAnyKeyFrameCannotBeShown) {
  H264Encoder encoder;
  test::EncodedFrames encoded;
  encoded.attach(encoder);
  encoder.encode(test::gradient(320, 240), 1);
  encoder.encode(test::gradient(320, 240, 8), 2);
  ASSERT_TRUE(encoded.waitFor(2));

  LoopbackMac mac;
  test::NativePeer peer(test::NativePeer::Options{false, false});
  ASSERT_TRUE(peer.connect(mac.port()));
  mac.accept();
  // The delta frame goes first, with no reference picture to build on, and fails to decode; the
  // key frame after it decodes. Both count as received, hence two frames, one failure and one
  // picture.
  mac.send(wireMessage(WireType::frame, encoded.frames()[1].encoded()));
  mac.send(wireMessage(WireType::frame, encoded.frames()[0].encoded()));
  ASSERT_TRUE(peer.waitForPictures(1));
  EXPECT_EQ(peer.framesReceived(), 2u);
  EXPECT_EQ(peer.decodeFailures(), 1u);
}

TEST(H264EncoderPeerTest, ThePeerOnlyConnectsOnLoopback) {
  test::NativePeer peer;
  // This address is from a block reserved for documentation, and the host name below merely begins
  // like the loopback one.
  EXPECT_FALSE(peer.connect(9, "192.0.2.1"));
  EXPECT_FALSE(peer.connect(9, "localhost.example"));
}

TEST(H264EncoderPeerTest, FramePayloadsWithBrokenLengthsAreRefused) {
  struct Case {
    Bytes payload;
    bool valid;
  };
  // In a key frame, two-byte big-endian lengths precede the SPS and the PPS: 1, then 0 1 and 0x67,
  // then 0 1 and 0x68, leaves 9 as the AVCC part. The 0 5 case promises five bytes where one
  // remains.
  const Case cases[] = {
      {{}, false},
      {{0, 0, 0, 0, 1, 0x41}, true},          // delta frame: everything after the flags is AVCC
      {{1, 0, 1, 0x67, 0, 1, 0x68, 9}, true},  // key frame with one-byte SPS and PPS
      {{1, 0, 5, 0x67}, false},               // SPS longer than the payload
      {{1, 0, 1, 0x67, 0}, false},            // PPS length cut off
      {{2, 0}, false},                        // unknown flag bit
  };
  for (const auto& c : cases) EXPECT_EQ(test::parseFramePayload(c.payload).has_value(), c.valid);
}

}  // namespace
}  // namespace mirava
