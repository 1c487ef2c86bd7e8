// sway's IPC as bytes: replies split anywhere come out whole and in order, a
// bad header or an oversized length stops the reader before it waits for the
// bytes; the replies read as values, and anything else as nothing. Also a
// screencopy frame's events and the kept names as what they may be.

#include "platform/wlroots/SwayIpc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/wlroots/OutputNames.h"
#include "platform/wlroots/ScreencopyFrame.h"
#include "support/TempDir.h"

// The heap this test binary holds, and the most it held since a reset.
namespace heap {
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* take(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = live += ::malloc_usable_size(p);
  for (std::size_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  return p;
}

void give(void* p) {
  if (!p) return;
  live -= ::malloc_usable_size(p);
  std::free(p);
}

// Bytes held at the peak of `work` beyond what was held before it.
template <class Work>
std::size_t peakOf(Work work) {
  const std::size_t before = live;
  peak = before;
  work();
  return peak - before;
}
}  // namespace heap

void* operator new(std::size_t size) { return heap::take(size); }
void* operator new[](std::size_t size) { return heap::take(size); }
void operator delete(void* p) noexcept { heap::give(p); }
void operator delete[](void* p) noexcept { heap::give(p); }
void operator delete(void* p, std::size_t) noexcept { heap::give(p); }
void operator delete[](void* p, std::size_t) noexcept { heap::give(p); }

namespace mirava::wlroots {
namespace {

std::string header(std::uint32_t length, std::uint32_t type) {
  std::string out = "i3-ipc";
  out.append(reinterpret_cast<const char*>(&length), 4);
  out.append(reinterpret_cast<const char*>(&type), 4);
  return out;
}

TEST(SwayIpc, RepliesSplitAnywhereComeOutWholeAndInOrder) {
  const std::string bytes = ipcMessage(IpcType::command, "[{\"success\":true}]") + ipcMessage(IpcType::getOutputs, "[]");
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    IpcReader reader;
    reader.feed(bytes.data(), cut);
    std::vector<IpcReply> replies;
    while (auto r = reader.next()) replies.push_back(*r);
    reader.feed(bytes.data() + cut, bytes.size() - cut);
    while (auto r = reader.next()) replies.push_back(*r);
    ASSERT_EQ(replies.size(), 2u) << cut;
    EXPECT_EQ(replies[0], (IpcReply{0, "[{\"success\":true}]"}));
    EXPECT_EQ(replies[1], (IpcReply{3, "[]"}));
  }
}

TEST(SwayIpc, ABadHeaderOrAnOversizedLengthStopsTheReader) {
  for (const std::string& bytes : {std::string("i3-ipX") + std::string(8, '\0'), header(kMaxIpcPayload + 1, 3)}) {
    IpcReader reader;
    reader.feed(bytes.data(), bytes.size());
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.failed());
    const std::string good = ipcMessage(IpcType::getVersion, "{}");
    reader.feed(good.data(), good.size());
    EXPECT_FALSE(reader.next()) << "nothing is read after a fault";
  }
}

TEST(SwayIpc, OutputsReadAsValuesAndAnythingElseAsNothing) {
  auto outputs = parseOutputs(R"([{"name":"HEADLESS-1","active":true,"make":"headless","model":"headless",
    "rect":{"x":0,"y":0,"width":1440,"height":900},"scale":1.0,"current_mode":{"width":1440,"height":900}},
    {"name":"DP-1","active":false,"scale":-1}])");
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0], (SwayOutput{"HEADLESS-1", "headless", "headless", true, 0, 0, 1440, 900, 1440, 900, 1}));
  EXPECT_FALSE((*outputs)[1].active);
  EXPECT_EQ((*outputs)[1].scale, 1) << "a scale out of range is not taken";
  for (const char* bad : {"", "{}", "[1]", R"([{"name":""}])", R"([{"name":"A","active":true}])",
                          R"([{"name":"A","rect":{"x":0,"y":0,"width":-5,"height":1}}])",
                          R"([{"name":"A","rect":{"x":9999999999,"y":0,"width":5,"height":1}}])"})
    EXPECT_FALSE(parseOutputs(bad)) << bad;
}

// Each output's workspaces, each named by one of its containers, tiled or
// floating; an empty workspace by none.
TEST(SwayIpc, TheTreeReadsAsEachOutputsWorkspaces) {
  auto outputs = parseWorkspaces(R"({"type":"root","nodes":[
    {"type":"output","name":"__i3","nodes":[{"type":"workspace","name":"__i3_scratch","nodes":[]}]},
    {"type":"output","name":"HEADLESS-1","transform":"90","nodes":[
      {"type":"workspace","name":"1","focused":false,"nodes":[{"id":11,"nodes":[{"id":12}]}],"floating_nodes":[]},
      {"type":"workspace","name":"2: web","nodes":[],"floating_nodes":[{"id":13}]}]},
    {"type":"output","name":"HEADLESS-2","nodes":[{"type":"workspace","name":"3","nodes":[],"floating_nodes":[]}]}]})");
  ASSERT_TRUE(outputs);
  EXPECT_EQ(*outputs, (std::vector<OutputWorkspaces>{{"__i3", {{"__i3_scratch", 0}}},
                                                     {"HEADLESS-1", {{"1", 11}, {"2: web", 13}}},
                                                     {"HEADLESS-2", {{"3", 0}}}}));
  for (const char* bad : {"[]", "{}", R"({"nodes":[{"type":"output","name":""}]})"})
    EXPECT_FALSE(parseWorkspaces(bad)) << bad;
  auto turned = parseOutputs(R"([{"name":"HEADLESS-2","transform":"90"}])");
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->front().transform, "90");
}

TEST(SwayIpc, CommandResultsAndVersionsReadAsValues) {
  EXPECT_EQ(parseCommandResults(R"([{"success":true},{"success":false,"error":"Unknown"}])"),
            (std::vector<CommandResult>{{true, ""}, {false, "Unknown"}}));
  EXPECT_EQ(parseCommandResults(R"({"success":false})"), (std::vector<CommandResult>{{false, ""}}));
  EXPECT_FALSE(parseCommandResults("[]"));
  EXPECT_FALSE(parseCommandResults(R"([{"success":"yes"}])"));
  auto v17 = parseVersion(R"({"major":1,"minor":7,"patch":0})");
  ASSERT_TRUE(v17);
  EXPECT_FALSE(v17->canUnplug());
  auto v110 = parseVersion(R"({"major":1,"minor":10,"patch":1})");
  ASSERT_TRUE(v110);
  EXPECT_TRUE(v110->canUnplug());
  EXPECT_FALSE(parseVersion(R"({"major":1,"minor":-1,"patch":0})"));
  EXPECT_FALSE(parseVersion(R"({"major":1})"));
}

// A reply near the size cap, most of it what this program does not read (a
// real output lists every mode): it is read within a few times its own size,
// and what is read of it is still there.
TEST(SwayIpc, ARepliesMemoryFollowsWhatIsReadOfItNotItsLength) {
  std::string filler = "[";
  while (filler.size() < kMaxIpcPayload - 4096) filler += "{\"a\":0},";
  filler += "{}]";
  const std::string outputs = R"([{"name":"HEADLESS-1","active":true,"rect":{"x":0,"y":0,"width":1440,"height":900},)"
                              R"("modes":)" + filler + "}]";
  const std::string commands = R"([{"success":true,"extra":)" + filler + "}]";
  const std::string version = R"({"major":1,"minor":7,"patch":0,"variables":)" + filler + "}";
  const std::string tree = R"({"type":"root","nodes":[{"type":"output","name":"HEADLESS-1","nodes":[)"
                           R"({"type":"workspace","name":"1","nodes":[{"id":7,"nodes":)" + filler + "}]}]}]}";
  struct Case {
    const char* what;
    const std::string& reply;
    std::function<bool()> read;
  };
  const Case cases[] = {
      {"outputs", outputs, [&] { auto o = parseOutputs(outputs); return o && o->size() == 1 && (*o)[0].width == 1440; }},
      {"commands", commands, [&] { return parseCommandResults(commands) == std::vector<CommandResult>{{true, ""}}; }},
      {"version", version, [&] { return parseVersion(version) == SwayVersion{1, 7, 0}; }},
      {"tree", tree, [&] {
         return parseWorkspaces(tree) == std::vector<OutputWorkspaces>{{"HEADLESS-1", {{"1", 7}}}};
       }},
  };
  for (const auto& c : cases) {
    bool read = false;
    const std::size_t held = heap::peakOf([&] { read = c.read(); });
    EXPECT_TRUE(read) << c.what;
    EXPECT_LE(held, 3 * c.reply.size()) << c.what << ": " << held << " bytes for a reply of " << c.reply.size();
  }
}

// `[[{},{},…],[{},…],…]` of about `size` bytes: arrays of `width` elements
// at most (what the shape lets one array hold), nested as deep as that needs.
std::string nestedArrays(std::size_t size, std::size_t width) {
  std::string block = "{}";
  while ((block.size() + 1) * width < size) {
    std::string deeper = "[";
    for (std::size_t i = 0; i < width; ++i) deeper += (i ? "," : "") + block;
    block = deeper + "]";
  }
  std::string out = "[";
  for (std::size_t n = 0; n < width && out.size() + block.size() + 2 < size; ++n) out += (n ? "," : "") + block;
  return out + "]";
}

// Arrays nested in a member that is read, each no longer than its limit:
// read or refused, a reply near the size cap still takes no more than a few
// times its own size.
TEST(SwayIpc, ArraysNestedInAReadMemberTakeNoMoreThanAFewTimesTheReply) {
  const std::size_t room = kMaxIpcPayload - 4096;
  const std::string outputs = R"([{"name":"HEADLESS-1","active":true,"rect":{"x":0,"y":0,"width":1440,"height":900},)"
                              R"("current_mode":{"width":)" + nestedArrays(room, kMaxOutputs) + "}}]";
  const std::string commands = R"([{"success":true,"error":)" + nestedArrays(room, 256) + "}]";
  const std::string tree = R"({"type":"root","nodes":)" + nestedArrays(room, 4096) + "}";
  struct Case {
    const char* what;
    const std::string& reply;
    std::function<void()> read;
  };
  const Case cases[] = {
      {"outputs", outputs, [&] { parseOutputs(outputs); }},
      {"commands", commands, [&] { parseCommandResults(commands); }},
      {"tree", tree, [&] { parseWorkspaces(tree); }},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.reply.size(), kMaxIpcPayload) << c.what;
    const std::size_t held = heap::peakOf(c.read);
    EXPECT_LE(held, 3 * c.reply.size()) << c.what << ": " << held << " bytes for a reply of " << c.reply.size();
  }
}

TEST(SwayIpc, OnlyHeadlessNamesAreKept) {
  EXPECT_EQ(headlessNumber("HEADLESS-12"), 12);
  for (const char* bad : {"HEADLESS-", "HEADLESS-1a", "DP-1", "HEADLESS-1234567890", "headless-1"})
    EXPECT_FALSE(headlessNumber(bad)) << bad;
  EXPECT_EQ(parseOutputNames("HEADLESS-2\n\nHEADLESS-3\n"), (std::set<std::string>{"HEADLESS-2", "HEADLESS-3"}));
  EXPECT_FALSE(parseOutputNames("HEADLESS-2\nDP-1; output * unplug\n"));
  // What is saved comes back whole, up to the most names of the longest form;
  // more are not saved at all.
  test::TempDir dir;
  std::set<std::string> names;
  for (int n = 0; n < int(kMaxKeptNames); ++n) names.insert("HEADLESS-" + std::to_string(999999999 - n));
  ASSERT_TRUE(saveOutputNames(dir.file("mirava/kept"), names));
  EXPECT_EQ(loadOutputNames(dir.file("mirava/kept")), names);
  names.insert("HEADLESS-1");
  EXPECT_FALSE(saveOutputNames(dir.file("mirava/kept"), names));
  EXPECT_EQ(loadOutputNames(dir.file("mirava/kept")).size(), kMaxKeptNames);
  EXPECT_EQ(outputNamesPath("/run/user/0", "/a"), outputNamesPath("/run/user/0", "/a"));
  EXPECT_NE(outputNamesPath("/run/user/0", "/a"), outputNamesPath("/run/user/0", "/b"));
}

TEST(ScreencopyFrame, TakesOnlyAUsableBufferAndClipsItsDamage) {
  struct Case {
    std::uint32_t format, width, height, stride;
    bool taken;
  };
  const Case cases[] = {
      {kShmXrgb8888, 1366, 1024, 5464, true},  {kShmArgb8888, 800, 600, 3200, true},
      {0x34325258 /* XR24 as a fourcc: not wl_shm's */, 800, 600, 3200, false},
      {kShmXrgb8888, 800, 600, 3199, false},   {kShmXrgb8888, 0, 600, 3200, false},
      {kShmXrgb8888, 20000, 600, 80000, false},
      // The largest sides: a pool of 2^30 bytes is made, one of 2^31 cannot be.
      {kShmXrgb8888, 16384, 16384, 65536, true}, {kShmXrgb8888, 16384, 16384, 131072, false},
  };
  for (const auto& c : cases) {
    ScreencopyFrame frame(3);
    frame.buffer(c.format, c.width, c.height, c.stride);
    frame.bufferDone();
    EXPECT_EQ(frame.state(), ScreencopyFrame::State::described);
    EXPECT_EQ(frame.shm().has_value(), c.taken) << c.width << "x" << c.height << " stride " << c.stride;
  }
  ScreencopyFrame frame(3);
  frame.buffer(kShmXrgb8888, 800, 600, 3200);
  frame.bufferDone();
  frame.flags(1);
  frame.damage(700, 500, 400, 400);
  frame.damage(0xFFFFFFF0u, 0, 10, 10);
  frame.ready();
  EXPECT_EQ(frame.state(), ScreencopyFrame::State::ready);
  // Clipped to the frame, and turned: the frame's rows come bottom first.
  EXPECT_EQ(frame.damageBox(), (PixelRect{700, 0, 100, 100}));
  ScreencopyFrame failed(2);
  failed.buffer(kShmXrgb8888, 800, 600, 3200);
  failed.failed();
  failed.ready();
  EXPECT_EQ(failed.state(), ScreencopyFrame::State::failed);
}

}  // namespace
}  // namespace mirava::wlroots
