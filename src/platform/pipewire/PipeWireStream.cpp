#include "platform/pipewire/PipeWireStream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/Clock.h"
#include "platform/PictureStages.h"

namespace mirava::pipewire {

namespace {

constexpr std::size_t kRegionBytes = 16;  // struct spa_meta_region
static_assert(sizeof(spa_meta_region) == kRegionBytes);

constexpr int kMaxSide = PipeWireStream::kMaxSide;
// Buffers the stream asks for.
constexpr int kBuffers = 4;
// Damage regions handed on at most for a picture and those passed over
// before it; beyond that the whole picture counts as changed.
constexpr std::size_t kMaxPassedDamage = 4 * PipeWireStream::kMaxDamage;

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::optional<PixelRect> clippedTo(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, int width,
                                   int height) {
  const std::int64_t left = std::clamp<std::int64_t>(x, 0, width);
  const std::int64_t top = std::clamp<std::int64_t>(y, 0, height);
  const std::int64_t right = std::clamp<std::int64_t>(x + w, left, width);
  const std::int64_t bottom = std::clamp<std::int64_t>(y + h, top, height);
  if (right <= left || bottom <= top) return std::nullopt;
  return PixelRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                   static_cast<int>(bottom - top)};
}

struct Region {
  std::int32_t x, y;
  std::uint32_t width, height;
};

Region regionAt(const void* meta, std::size_t index) {
  Region r{};
  std::memcpy(&r, static_cast<const std::uint8_t*>(meta) + index * kRegionBytes, kRegionBytes);
  return r;
}

// The formats offered: BGRx first (what compositors give), then BGRA; at
// most request.maxFramerate pictures a second, or, `unpaced`, exactly
// kUnpacedFramerate (mutter's ceiling since 43: left a choice, it keeps the
// rate it chose first).
const spa_pod* formatParam(spa_pod_builder& b, const StreamRequest& request, bool unpaced) {
  spa_pod_frame frame;
  spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA), 0);
  if (request.width > 0 && request.height > 0) {
    spa_rectangle size = SPA_RECTANGLE(static_cast<uint32_t>(request.width), static_cast<uint32_t>(request.height));
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
  } else {
    spa_rectangle preferred = SPA_RECTANGLE(1920, 1080), least = SPA_RECTANGLE(1, 1),
                  most = SPA_RECTANGLE(kMaxSide, kMaxSide);
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &least, &most), 0);
  }
  // Pictures come when something changed: a fixed rate would not link.
  spa_fraction variable = SPA_FRACTION(0, 1);
  const uint32_t rate = static_cast<uint32_t>(std::clamp(request.maxFramerate, 1, kUnpacedFramerate));
  spa_fraction fastest = SPA_FRACTION(rate, 1), slowest = SPA_FRACTION(1, 1),
               ceiling = SPA_FRACTION(static_cast<uint32_t>(kUnpacedFramerate), 1);
  if (unpaced) {
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_Fraction(&ceiling), 0);
  } else {
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&fastest, &slowest, &ceiling), 0);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
}

}  // namespace

std::vector<PixelRect> damageRegions(const void* meta, std::size_t size) {
  std::vector<PixelRect> regions;
  if (!meta) return regions;
  const std::size_t count = size / kRegionBytes;
  for (std::size_t i = 0; i < count && regions.size() < PipeWireStream::kMaxDamage; ++i) {
    const Region r = regionAt(meta, i);
    if (r.width == 0 || r.height == 0) break;
    const auto side = [](std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, kMaxDamageSide)); };
    regions.push_back(PixelRect{r.x, r.y, side(r.width), side(r.height)});
  }
  return regions;
}

std::optional<Picture> readBuffer(const BufferFacts& buffer, const VideoFormat& format) {
  if (!buffer.data || buffer.corrupted || buffer.chunkSize == 0) return std::nullopt;
  if (format.width < 1 || format.height < 1 || format.width > kMaxSide || format.height > kMaxSide)
    return std::nullopt;
  // The chunk is the producer's word: its rows must lie inside it and the mapped memory.
  if (buffer.chunkStride < 0) return std::nullopt;  // rows bottom up: not asked for
  const std::int64_t row = static_cast<std::int64_t>(format.width) * 4;
  const std::int64_t stride = buffer.chunkStride > 0 ? buffer.chunkStride : row;
  const std::int64_t offset = buffer.chunkOffset;
  const std::int64_t bytes = stride * (format.height - 1) + row;
  if (stride < row || bytes > buffer.chunkSize || offset + bytes > buffer.maxSize) return std::nullopt;
  Picture picture;
  picture.data = buffer.data + offset;
  picture.width = format.width;
  picture.height = format.height;
  picture.stride = static_cast<int>(stride);
  picture.format = format.format;
  picture.crop = PixelRect{0, 0, format.width, format.height};
  if (buffer.hasCrop && buffer.cropWidth > 0 && buffer.cropHeight > 0) {
    if (auto inside =
            clippedTo(buffer.cropX, buffer.cropY, buffer.cropWidth, buffer.cropHeight, format.width, format.height))
      picture.crop = *inside;
  }
  if (buffer.damage) picture.damage = damageRegions(buffer.damage, buffer.damageSize);
  return picture;
}

std::optional<VideoFormat> parseFormat(const void* pod, std::size_t size) {
  if (!pod || size < sizeof(spa_pod) || SPA_POD_SIZE(static_cast<const spa_pod*>(pod)) > size) return std::nullopt;
  const auto* param = static_cast<const spa_pod*>(pod);
  if (!spa_pod_is_object(param)) return std::nullopt;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return std::nullopt;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return std::nullopt;
  // The producer's id, any number: read as one, not as the enumeration it is stored in.
  std::uint32_t id = 0;
  static_assert(sizeof info.format == sizeof id);
  std::memcpy(&id, &info.format, sizeof id);
  if (id != SPA_VIDEO_FORMAT_BGRx && id != SPA_VIDEO_FORMAT_BGRA) return std::nullopt;
  if (info.size.width < 1 || info.size.height < 1 || info.size.width > kMaxSide || info.size.height > kMaxSide)
    return std::nullopt;
  return VideoFormat{id == SPA_VIDEO_FORMAT_BGRA ? PixelFormat::bgra : PixelFormat::bgrx,
                     static_cast<int>(info.size.width), static_cast<int>(info.size.height)};
}

struct PipeWireStream::Impl {
  PipeWireStream* owner = nullptr;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook streamListener{};
  std::uint32_t node = 0;
  StreamRequest request;
  // The request's unpaced format was asked for.
  bool unpaced = false;
  // When the node was last asked for its whole picture again.
  std::optional<double> lastAskedAfresh;
  bool started = false;
  // Set under the loop's lock: nothing is called back any more.
  bool stopped = false;
  bool failed = false;
  VideoFormat format;
  std::atomic<std::uint64_t> passedOver{0};
  std::atomic<std::uint64_t> mostWaiting{0};
  std::atomic<std::uint64_t> missed_{0};
  // The producer's number of the last buffer read (its header's seq).
  std::optional<std::uint64_t> lastSequence;

  ~Impl() {
    release();
    if (loop) {
      pw_thread_loop_stop(loop);
      if (context) pw_context_destroy(context);
      pw_thread_loop_destroy(loop);
    }
  }

  // Under the loop's lock (or before the loop runs).
  void release() {
    if (stream) {
      spa_hook_remove(&streamListener);
      pw_stream_disconnect(stream);
      pw_stream_destroy(stream);
      stream = nullptr;
    }
    if (registry) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      registry = nullptr;
    }
    if (core) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
      core = nullptr;
    }
  }

  void fail(const std::string& message) {
    if (stopped || failed) return;
    failed = true;
    if (stream) pw_stream_set_active(stream, false);
    if (owner->onError) owner->onError(message);
  }

  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    // Errors of other objects (a refused request) leave the stream running;
    // the core's own mean the daemon is gone.
    if (id != PW_ID_CORE && res != -EPIPE) return;
    self->fail(std::string("PipeWire: ") + (message ? message : spa_strerror(res)));
  }

  static void onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    if (id == self->node) self->fail("PipeWire: the node went away");
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR) self->fail(std::string("PipeWire stream: ") + (error ? error : "error"));
    if (state == PW_STREAM_STATE_UNCONNECTED) self->fail("PipeWire stream: disconnected");
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (id != SPA_PARAM_Format || !param || self->stopped) return;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    const auto format = parseFormat(param, SPA_POD_SIZE(param));
    if (!format) return self->fail("PipeWire stream: unusable picture format");
    self->format = *format;
    const int stride = format->width * 4;

    std::uint8_t bytes[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const spa_pod* params[4];
    const int memory = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kBuffers, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(stride * format->height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(memory)));
    params[1] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(kRegionBytes)));
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(static_cast<int>(kRegionBytes * kMaxDamage), static_cast<int>(kRegionBytes),
                                 static_cast<int>(kRegionBytes * kMaxDamage))));
    pw_stream_update_params(self->stream, params, 4);
    self->unpace(*format);
    if (self->owner->onFormat) self->owner->onFormat(format->width, format->height);
  }

  // Once: the same size again at kUnpacedFramerate (the node keeps the
  // monitor it made at the first format).
  void unpace(const VideoFormat& made) {
    if (!request.unpaceOnceMade || unpaced) return;
    unpaced = true;
    askUnpaced(made);
  }

  // The link negotiates anew at `size` and kUnpacedFramerate.
  void askUnpaced(const VideoFormat& size) {
    StreamRequest again = request;
    again.width = size.width;
    again.height = size.height;
    std::uint8_t bytes[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const spa_pod* params[1] = {formatParam(b, again, true)};
    pw_stream_update_params(stream, params, 1);
  }

  // Whether buffers numbered before this one never came; the first one
  // numbered counts as complete.
  bool missedBefore(const spa_buffer* buffer) {
    auto* header =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (!header) return false;
    const std::uint64_t seq = header->seq;
    const bool missed = lastSequence && seq != *lastSequence + 1;
    lastSequence = seq;
    if (missed) ++missed_;
    return missed;
  }

  // The buffer as a picture; empty when it holds none.
  std::optional<Picture> read(const spa_buffer* buffer) const {
    if (buffer->n_datas < 1 || format.width < 1) return std::nullopt;
    BufferFacts facts;
    if (auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header))))
      facts.corrupted = header->flags & SPA_META_HEADER_FLAG_CORRUPTED;
    const spa_data& d = buffer->datas[0];
    if (!d.chunk) return std::nullopt;
    facts.data = static_cast<const std::uint8_t*>(d.data);
    facts.maxSize = d.maxsize;
    facts.chunkOffset = d.chunk->offset;
    facts.chunkSize = d.chunk->size;
    facts.chunkStride = d.chunk->stride;
    facts.corrupted = facts.corrupted || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
    if (auto* crop =
            static_cast<const spa_meta_region*>(spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, kRegionBytes))) {
      facts.hasCrop = true;
      facts.cropX = crop->region.position.x;
      facts.cropY = crop->region.position.y;
      facts.cropWidth = crop->region.size.width;
      facts.cropHeight = crop->region.size.height;
    }
    if (spa_meta* damage = spa_buffer_find_meta(buffer, SPA_META_VideoDamage)) {
      facts.damage = damage->data;
      facts.damageSize = damage->size;
    }
    return readBuffer(facts, format);
  }

  // For whoever watches the pictures' way: when the producer made the
  // buffer (its header's time, on the monotonic clock where it sets one)
  // and when it reached us.
  static void markArrival(const spa_buffer* buffer, double woke) {
    if (auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header && header->pts > 0)
      markPictureStageAt(PictureStage::produced, static_cast<double>(header->pts) / 1e9);
    markPictureStageAt(PictureStage::arrived, woke);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    const bool observed = pictureStagesObserved();
    const double woke = observed ? pictureStageClock() : 0;
    // Only the newest buffer is read: each holds a whole picture. Those
    // passed over go back at once, so that the producer never runs out (it
    // drops a picture it has no buffer for), and their damage is added to
    // the newest's.
    pw_buffer* newest = nullptr;
    std::vector<PixelRect> passed;
    bool unknown = false;
    bool missedNow = false;
    std::uint64_t waiting = 0;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream)) {
      if (++waiting > self->mostWaiting) self->mostWaiting = waiting;
      // A buffer the producer numbered that never came (PipeWire recycled it
      // behind a busy consumer) took its damage with it.
      if (self->missedBefore(buffer->buffer)) unknown = missedNow = true;
      if (newest) {
        const auto older = self->read(newest->buffer);
        if (!older || older->damage.empty()) {
          unknown = true;
        } else {
          passed.insert(passed.end(), older->damage.begin(), older->damage.end());
        }
        pw_stream_queue_buffer(self->stream, newest);
        ++self->passedOver;
      }
      newest = buffer;
    }
    if (!newest) return;
    if (observed) markArrival(newest->buffer, woke);
    if (!self->stopped && !self->failed && self->owner->onPicture) {
      if (auto picture = self->read(newest->buffer)) {
        std::vector<PixelRect>& damage = picture->damage;
        if (unknown || damage.empty() || damage.size() + passed.size() > kMaxPassedDamage) {
          damage.clear();
        } else {
          damage.insert(damage.end(), passed.begin(), passed.end());
        }
        self->owner->onPicture(*picture);
      } else if (missedNow) {
        self->askAfresh();
      }
    }
    pw_stream_queue_buffer(self->stream, newest);
  }

  // A buffer without a picture (the pointer's alone) came in place of one
  // that never did, which may have held the newest picture: an unpaced node
  // is asked for its format anew, after which it sends its whole picture
  // again (mutter restarts its cast of the monitor). Once a second at most.
  void askAfresh() {
    if (!unpaced || format.width < 1) return;
    const double now = uptimeClock();
    if (lastAskedAfresh && now - *lastAskedAfresh < 1.0) return;
    lastAskedAfresh = now;
    askUnpaced(format);
  }
};

PipeWireStream::PipeWireStream() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

PipeWireStream::~PipeWireStream() {
  stop();
  impl_.reset();
}

std::optional<std::string> PipeWireStream::start(const StreamRequest& request) {
  Impl& s = *impl_;
  if (s.started || s.stopped) {
    if (request.remoteFd >= 0) close(request.remoteFd);
    return std::string("PipeWire stream started twice");
  }
  s.started = true;
  s.node = request.node;
  s.request = request;
  initOnce();
  s.loop = pw_thread_loop_new("Mirava.pipewire", nullptr);
  if (!s.loop) {
    if (request.remoteFd >= 0) close(request.remoteFd);
    return std::string("PipeWire: no thread loop");
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context) {
    if (request.remoteFd >= 0) close(request.remoteFd);
    return std::string("PipeWire: no context");
  }
  if (pw_thread_loop_start(s.loop) < 0) {
    if (request.remoteFd >= 0) close(request.remoteFd);
    return std::string("PipeWire: the thread loop did not start");
  }
  pw_thread_loop_lock(s.loop);
  std::optional<std::string> error;
  // Connecting to a local socket does not wait for the daemon to answer.
  s.core = request.remoteFd >= 0 ? pw_context_connect_fd(s.context, request.remoteFd, nullptr, 0)
                                 : pw_context_connect(s.context, nullptr, 0);
  if (!s.core) {
    error = std::string("PipeWire: no daemon to connect to");
  } else {
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &Impl::onCoreError;
      return e;
    }();
    static const pw_registry_events registryEvents = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global_remove = &Impl::onGlobalRemove;
      return e;
    }();
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &Impl::onStateChanged;
      e.param_changed = &Impl::onParamChanged;
      e.process = &Impl::onProcess;
      return e;
    }();
    pw_core_add_listener(s.core, &s.coreListener, &coreEvents, &s);
    s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
    if (s.registry) pw_registry_add_listener(s.registry, &s.registryListener, &registryEvents, &s);
    s.stream = pw_stream_new(s.core, "Mirava capture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) {
      error = std::string("PipeWire: no stream");
    } else {
      pw_stream_add_listener(s.stream, &s.streamListener, &streamEvents, &s);
      std::uint8_t bytes[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
      const spa_pod* params[1] = {formatParam(b, request, false)};
      const int res = pw_stream_connect(
          s.stream, PW_DIRECTION_INPUT, request.node,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
      if (res < 0) error = std::string("PipeWire: ") + spa_strerror(res);
    }
  }
  if (error) {
    s.stopped = true;
    s.release();
  }
  pw_thread_loop_unlock(s.loop);
  return error;
}

std::uint64_t PipeWireStream::passedOver() const { return impl_->passedOver; }

std::uint64_t PipeWireStream::mostWaiting() const { return impl_->mostWaiting; }

std::uint64_t PipeWireStream::missed() const { return impl_->missed_; }


void PipeWireStream::stop() {
  Impl& s = *impl_;
  if (!s.loop) {
    s.stopped = true;
    return;
  }
  const bool inside = pw_thread_loop_in_thread(s.loop);
  if (!inside) pw_thread_loop_lock(s.loop);
  s.stopped = true;
  s.release();
  if (!inside) pw_thread_loop_unlock(s.loop);
}

}  // namespace mirava::pipewire
