/*
 * Runs a PipeWire video source on a thread loop of its own and copies a painted screen into its
 * buffers on demand. start() brings up loop, context, core and stream in that order, then waits
 * for the node's id. After that the test thread paints and sends, while PipeWire's callbacks note
 * the stream's state and its buffers on the loop's thread. The two sides meet in Impl, whose
 * counters and buffer lists are touched under the loop's lock. A buffer goes from spare to out
 * when sent; when collect() dequeues it again, it returns to spare and its picture's number is put
 * in returned.
 */
#include "support/wayland/PipeWireProducer.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace mirava::test {

namespace {

// Generous: the machine may be loaded by a parallel test run.
constexpr auto kLimit = std::chrono::seconds(20);
// The most damage regions asked for when the metas are settled; fill() goes by the room a buffer
// really has, which may be less.
constexpr int kMaxRegions = 16;

}  // namespace

struct PipeWireProducer::Impl {
  // Set in start() before the loop's thread runs and not changed later, so onParam() can read it
  // there.
  Options options;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  // Under the loop's lock.
  int added = 0;
  bool streaming = false;
  // Dequeued buffers ready to be filled, oldest first. A buffer just added is in neither spare nor
  // out until collect() first dequeues it.
  std::deque<pw_buffer*> spare;
  std::uint64_t sequence = 0;
  // The picture each buffer out of hand carries, and the pictures whose
  // buffers came back.
  std::map<pw_buffer*, std::uint64_t> out;
  // Numbers stay here for the producer's life, so a test can ask about an old picture at any later
  // time.
  std::set<std::uint64_t> returned;
  // The screen, BGRx, width x height; the test thread's.
  std::vector<std::uint32_t> screen;

  // Also unwinds a start() that failed halfway, hence the null checks. Stopping the loop joins its
  // thread, so no callback runs while the rest is taken down without the lock. The loop itself
  // goes last, because the context, core and stream are built on it.
  ~Impl() {
    if (loop) pw_thread_loop_stop(loop);
    if (stream) {
      spa_hook_remove(&listener);
      pw_stream_destroy(stream);
    }
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  static void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Impl*>(data);
    self->streaming = state == PW_STREAM_STATE_STREAMING;
  }

  static void onParam(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    // A null param means that the format was cleared, which leaves nothing to answer.
    if (id != SPA_PARAM_Format || !param) return;
    // BGRx takes 4 bytes a pixel: a width of 640 gives a stride of 2560, and 480 rows make a
    // buffer of 1228800 bytes.
    const int stride = self->options.width * 4;
    std::uint8_t bytes[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const spa_pod* params[4];
    // Default, least and most are the same number, so the consumer cannot settle on another count,
    // and awaitLinked() can wait for exactly that many. One block of plain memory (MemFd or
    // MemPtr) lets fill() write the whole picture through datas[0].
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(self->options.buffers, self->options.buffers, self->options.buffers),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * self->options.height),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    const int region = sizeof(spa_meta_region);
    // Room for 1 to 16 regions, 16 preferred; the consumer may narrow it.
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(region * kMaxRegions, region, region * kMaxRegions)));
    pw_stream_update_params(self->stream, params, 4);
  }

  static void onAdd(void* data, pw_buffer*) {
    auto* self = static_cast<Impl*>(data);
    ++self->added;
  }

  // The pointer is dead after this call, so it must leave both lists, or send() could fill a
  // buffer that is gone. A picture whose buffer is removed while out does not count as returned.
  static void onRemove(void* data, pw_buffer* buffer) {
    auto* self = static_cast<Impl*>(data);
    --self->added;
    self->out.erase(buffer);
    self->spare.erase(std::remove(self->spare.begin(), self->spare.end(), buffer), self->spare.end());
  }

  // Under the loop's lock: every buffer the stream has back.
  void collect() {
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
      spare.push_back(buffer);
      // A buffer dequeued for the first time carried no picture, so it only becomes spare.
      if (auto it = out.find(buffer); it != out.end()) {
        returned.insert(it->second);
        out.erase(it);
      }
    }
  }

  // Checks `done` under the lock and sleeps without it, so that the loop's thread can run the
  // callbacks that change the answer. Call it without holding the lock. A condition that already
  // holds returns at once; otherwise it is tried about every 5 ms until kLimit has passed.
  template <class Done>
  bool await(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    pw_thread_loop_lock(loop);
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < deadline) {
      pw_thread_loop_unlock(loop);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pw_thread_loop_lock(loop);
      ok = done();
    }
    pw_thread_loop_unlock(loop);
    return ok;
  }

  // The caller holds the lock. The metas are optional: each is written only if the buffer has it.
  void fill(pw_buffer* buffer, const std::vector<PixelRect>& damage, const std::optional<PixelRect>& crop) {
    spa_buffer* b = buffer->buffer;
    spa_data& d = b->datas[0];
    const std::size_t stride = static_cast<std::size_t>(options.width) * 4;
    // The screen's rows are packed with the same stride that onParam() announced, so one copy
    // moves them all. The whole screen is copied whatever the damage says.
    std::memcpy(d.data, screen.data(), stride * options.height);
    d.chunk->offset = 0;
    d.chunk->size = static_cast<std::uint32_t>(stride * options.height);
    d.chunk->stride = static_cast<std::int32_t>(stride);
    d.chunk->flags = 0;
    if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
      header->flags = 0;
      header->offset = 0;
      header->seq = ++sequence;
      // The number serves as the timestamp too: it grows with each picture but measures no time.
      header->pts = static_cast<std::int64_t>(sequence);
    }
    if (auto* region = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(b, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
      // Written even without a crop, since a reused buffer still holds the region of its last
      // picture.
      const PixelRect r = crop ? *crop : PixelRect{0, 0, options.width, options.height};
      region->region = SPA_REGION(r.x, r.y, static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height));
    }
    if (spa_meta* meta = spa_buffer_find_meta(b, SPA_META_VideoDamage)) {
      auto* regions = static_cast<spa_meta_region*>(meta->data);
      const std::size_t room = meta->size / sizeof(spa_meta_region);
      std::size_t i = 0;
      for (; i < damage.size() && i < room; ++i)
        regions[i].region = SPA_REGION(damage[i].x, damage[i].y, static_cast<std::uint32_t>(damage[i].width),
                                       static_cast<std::uint32_t>(damage[i].height));
      // An empty region ends the list, so that entries left from an earlier picture are not read
      // as damage. With 3 rectangles and room for 16, entries 0 to 2 are filled and entry 3 is the
      // end. Rectangles beyond the room are dropped, and a full list has no end mark.
      if (i < room) regions[i].region = SPA_REGION(0, 0, 0, 0);
    }
  }
};

PipeWireProducer::PipeWireProducer() : impl_(std::make_unique<Impl>()) {}

PipeWireProducer::~PipeWireProducer() = default;

std::string PipeWireProducer::libraryVersion() { return pw_get_library_version(); }

std::unique_ptr<PipeWireProducer> PipeWireProducer::start(const Options& options, std::string* why) {
  // Owns whatever has been made so far, so each failing return below cleans up through the
  // destructor.
  std::unique_ptr<PipeWireProducer> p(new PipeWireProducer());
  Impl& s = *p->impl_;
  s.options = options;
  s.screen.assign(static_cast<std::size_t>(options.width) * options.height, 0);
  pw_init(nullptr, nullptr);
  auto fail = [&](const char* what) {
    if (why) *why = what;
    return nullptr;
  };
  s.loop = pw_thread_loop_new("test.producer", nullptr);
  if (!s.loop) return fail("no PipeWire loop");
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context || pw_thread_loop_start(s.loop) < 0) return fail("no PipeWire context");
  // The loop's thread runs from here on, so calls on its core and stream need the lock.
  pw_thread_loop_lock(s.loop);
  s.core = pw_context_connect(s.context, nullptr, 0);
  if (s.core) {
    s.stream = pw_stream_new(s.core, "Mirava test producer",
                             pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                               PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
  }
  if (!s.stream) {
    // Must come before the return: the destructor joins the loop's thread, which could not finish
    // while this thread holds the lock.
    pw_thread_loop_unlock(s.loop);
    return fail("no PipeWire daemon for the producer");
  }
  // Static because the listener keeps a pointer to the table for as long as the stream lives.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Impl::onState;
    e.param_changed = &Impl::onParam;
    e.add_buffer = &Impl::onAdd;
    e.remove_buffer = &Impl::onRemove;
    return e;
  }();
  pw_stream_add_listener(s.stream, &s.listener, &events, &s);
  std::uint8_t bytes[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  spa_rectangle size = SPA_RECTANGLE(static_cast<uint32_t>(options.width), static_cast<uint32_t>(options.height));
  // A rate of 0/1 stands for a variable one: pictures come when the test sends them. The maximum
  // may be settled between 1 and 60 a second.
  spa_fraction variable = SPA_FRACTION(0, 1), most = SPA_FRACTION(60, 1), least = SPA_FRACTION(1, 1);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most)))};
  // MAP_BUFFERS gives fill() a pointer it can copy to. There is no autoconnect flag, so the node
  // waits for a consumer to link to it.
  const int res = pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                                    params, 1);
  pw_thread_loop_unlock(s.loop);
  if (res < 0) return fail("the producer's stream did not connect");
  // Connecting only begins the exchange with the daemon; the id stays invalid until the node
  // exists there.
  if (!s.await([&] { return pw_stream_get_node_id(s.stream) != SPA_ID_INVALID; }))
    return fail("the producer's node did not come up");
  return p;
}

std::uint32_t PipeWireProducer::node() const {
  pw_thread_loop_lock(impl_->loop);
  const std::uint32_t id = pw_stream_get_node_id(impl_->stream);
  pw_thread_loop_unlock(impl_->loop);
  return id;
}

bool PipeWireProducer::awaitLinked() {
  return impl_->await([&] { return impl_->streaming && impl_->added == impl_->options.buffers; });
}

void PipeWireProducer::paint(const PixelRect& rect, std::uint32_t colour) {
  Impl& s = *impl_;
  // The rectangle is clipped to the screen, so one that starts at x = -10 is painted from column
  // 0, and one wholly outside paints nothing. The mask clears the unused top byte. No lock is
  // needed, as the loop's thread does not touch the screen.
  for (int y = std::max(rect.y, 0); y < std::min(rect.maxY(), s.options.height); ++y)
    for (int x = std::max(rect.x, 0); x < std::min(rect.maxX(), s.options.width); ++x)
      s.screen[static_cast<std::size_t>(y) * s.options.width + x] = colour & 0xFFFFFF;
}

bool PipeWireProducer::send(const std::vector<PixelRect>& damage, const std::optional<PixelRect>& crop) {
  Impl& s = *impl_;
  pw_thread_loop_lock(s.loop);
  // First take back what the consumer returned since the last call, so that a buffer freed
  // meanwhile can be used now.
  s.collect();
  const bool free = !s.spare.empty();
  if (free) {
    pw_buffer* buffer = s.spare.front();
    s.spare.pop_front();
    s.fill(buffer, damage, crop);
    // fill() has just advanced the number, so this is the new picture's own.
    s.out[buffer] = s.sequence;
    // Counted in the stream's time while it waits to be handed on.
    buffer->size = 1;
    // As mutter does: a driver's queued buffer starts a cycle of its graph,
    // which also brings back a buffer the consumer returned.
    pw_stream_queue_buffer(s.stream, buffer);
  }
  pw_thread_loop_unlock(s.loop);
  return free;
}

std::uint64_t PipeWireProducer::sent() const {
  pw_thread_loop_lock(impl_->loop);
  const std::uint64_t last = impl_->sequence;
  pw_thread_loop_unlock(impl_->loop);
  return last;
}

bool PipeWireProducer::awaitHandedOn() {
  return impl_->await([&] {
    // `queued` adds up the sizes of the waiting buffers; send() gives each a size of 1, so 0 means
    // that none is left. A failed query counts as not yet.
    pw_time time{};
    return pw_stream_get_time_n(impl_->stream, &time, sizeof time) == 0 && time.queued == 0;
  });
}

bool PipeWireProducer::awaitReturned(const std::set<std::uint64_t>& pictures) {
  return impl_->await([&] {
    // Dequeues here, as no callback does it while the test waits.
    impl_->collect();
    // Both sets are sorted, as std::includes requires. With 1, 2 and 4 returned, asking for 1 and
    // 4 holds but asking for 3 does not; an empty set holds at once.
    return std::includes(impl_->returned.begin(), impl_->returned.end(), pictures.begin(), pictures.end());
  });
}

}  // namespace mirava::test
