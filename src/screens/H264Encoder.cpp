#include "screens/H264Encoder.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/PictureStages.h"
#include "platform/dispatch/SerialQueue.h"

extern "C" {
#include <x264.h>
}

namespace mirava {

namespace {

// H.264 VUI codes: BT.709 primaries and transfer (a desktop's sRGB), and the
// BT.601 matrix, which is what libyuv's ARGBToI420 converts with (limited range).
constexpr int colourPrimariesBT709 = 1;
constexpr int transferBT709 = 1;
constexpr int matrixSMPTE170M = 6;

Bytes nalBody(const x264_nal_t& nal) {
  // Without Annex B, x264 puts a 4-byte length where the start code would be.
  if (nal.i_payload <= 4) return {};
  return Bytes(nal.p_payload + 4, nal.p_payload + nal.i_payload);
}

bool fillParams(x264_param_t& p, int width, int height, const H264Encoder::Tuning& tuning) {
  if (x264_param_default_preset(&p, tuning.preset.c_str(), "zerolatency") < 0) return false;
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = tuning.threads;
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = H264Encoder::expectedFrameRate;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000;  // presentation times are milliseconds
  p.i_keyint_max = H264Encoder::maxKeyFrameInterval;
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = H264Encoder::averageBitRate / 1000;                  // kbit/s
  p.rc.i_vbv_max_bitrate = H264Encoder::dataRateLimitBytes * 8 / 1000;  // kbit/s
  p.rc.i_vbv_buffer_size = H264Encoder::dataRateLimitBytes * 8 / 1000;  // one second's worth, kbit
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.b_aud = 0;
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = colourPrimariesBT709;
  p.vui.i_transfer = transferBT709;
  p.vui.i_colmatrix = matrixSMPTE170M;
  // The fastest presets switch CABAC off, which makes the stream signal
  // constrained Baseline even under the Main profile.
  p.b_cabac = 1;
  // Per picture, the macroblocks that did not change since the last encoded
  // picture are marked constant, so x264 need not analyse them again.
  p.analyse.b_mb_info = 1;
  return x264_param_apply_profile(&p, "main") == 0;
}

constexpr int kMacroblock = 16;

// Rows [first, second) of macroblock rows that `changed` touches, merged
// where they meet.
std::vector<std::pair<int, int>> macroblockRows(const ChangedRegion& changed, int rows) {
  std::vector<bool> touched(static_cast<std::size_t>(rows), false);
  for (const PixelRect& r : changed.rects()) {
    const int first = std::clamp(r.y / kMacroblock, 0, rows);
    const int last = std::clamp((r.maxY() + kMacroblock - 1) / kMacroblock, first, rows);
    for (int row = first; row < last; ++row) touched[static_cast<std::size_t>(row)] = true;
  }
  std::vector<std::pair<int, int>> bands;
  for (int row = 0; row < rows; ++row) {
    if (!touched[static_cast<std::size_t>(row)]) continue;
    if (!bands.empty() && bands.back().second == row) {
      bands.back().second = row + 1;
    } else {
      bands.emplace_back(row, row + 1);
    }
  }
  return bands;
}

// x264's macroblock hints: every macroblock outside `changed` is constant.
// Allocated with malloc because x264 frees it (mb_info_free) once it is done
// with the picture, whenever that is.
std::uint8_t* constantMacroblocks(const ChangedRegion& changed, int columns, int rows) {
  const std::size_t count = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
  auto* info = static_cast<std::uint8_t*>(std::malloc(count));
  if (!info) return nullptr;
  std::memset(info, X264_MBINFO_CONSTANT, count);
  for (const PixelRect& r : changed.rects()) {
    const int left = std::clamp(r.x / kMacroblock, 0, columns);
    const int right = std::clamp((r.maxX() + kMacroblock - 1) / kMacroblock, left, columns);
    const int top = std::clamp(r.y / kMacroblock, 0, rows);
    const int bottom = std::clamp((r.maxY() + kMacroblock - 1) / kMacroblock, top, rows);
    for (int row = top; row < bottom; ++row) {
      std::memset(info + static_cast<std::size_t>(row) * columns + left, 0, static_cast<std::size_t>(right - left));
    }
  }
  return info;
}

}  // namespace

// One x264 session of a fixed size, with its conversion buffers. Used by one
// encode() call at a time; may outlive reset() until that call returns.
struct H264Encoder::Session {
  x264_t* handle = nullptr;
  int width = 0;
  int height = 0;
  Bytes sps;
  Bytes pps;
  x264_picture_t input{};
  bool inputAllocated = false;
  // The input planes hold the last picture converted, so a picture that
  // changed in a few places is converted only there.
  bool inputCurrent = false;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (handle) x264_encoder_close(handle);
    if (inputAllocated) x264_picture_clean(&input);
  }

  static std::shared_ptr<Session> create(int width, int height, const Tuning& tuning) {
    // 4:2:0 needs even sides; x264 would refuse them anyway, and leaks when it does.
    if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return nullptr;
    x264_param_t params;
    const bool filled = fillParams(params, width, height, tuning);
    auto session = std::make_shared<Session>();
    session->width = width;
    session->height = height;
    if (filled) session->handle = x264_encoder_open(&params);
    x264_param_cleanup(&params);
    if (!session->handle) return nullptr;
    if (x264_picture_alloc(&session->input, X264_CSP_I420, width, height) < 0) return nullptr;
    session->inputAllocated = true;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(session->handle, &nals, &count) < 0) return nullptr;
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type == NAL_SPS) session->sps = nalBody(nals[i]);
      if (nals[i].i_type == NAL_PPS) session->pps = nalBody(nals[i]);
    }
    if (session->sps.empty() || session->pps.empty()) return nullptr;
    return session;
  }

  // Converts rows [top, bottom) of the picture into the input planes; top
  // is even.
  bool convert(const PixelFrame& picture, int top, int bottom) {
    const int chromaTop = top / 2;
    // libyuv's "ARGB" is B, G, R, A in memory: exactly our frames.
    return libyuv::ARGBToI420(picture.row(top), picture.stride(),
                              input.img.plane[0] + static_cast<std::size_t>(input.img.i_stride[0]) * top,
                              input.img.i_stride[0],
                              input.img.plane[1] + static_cast<std::size_t>(input.img.i_stride[1]) * chromaTop,
                              input.img.i_stride[1],
                              input.img.plane[2] + static_cast<std::size_t>(input.img.i_stride[2]) * chromaTop,
                              input.img.i_stride[2], width, bottom - top) == 0;
  }

  // Converts and encodes one picture. With `hints`, `changed` holds every
  // pixel that differs from the last picture this session encoded: only
  // those macroblock rows are converted, and x264 is told which macroblocks
  // stayed constant. Returns 0 and fills `avcc` and `keyframe`, or the
  // status of the failure.
  std::int32_t encode(const PixelFrame& picture, std::int64_t pts, bool forced, const ChangedRegion* hints,
                      Bytes& avcc, bool& keyframe) {
    const int columns = (width + kMacroblock - 1) / kMacroblock;
    const int rows = (height + kMacroblock - 1) / kMacroblock;
    const bool partial = hints && !hints->isEverything() && inputCurrent;
    inputCurrent = false;
    if (partial) {
      for (const auto& [first, last] : macroblockRows(*hints, rows)) {
        if (!convert(picture, first * kMacroblock, std::min(last * kMacroblock, height))) return parameterStatus;
      }
    } else if (!convert(picture, 0, height)) {
      return parameterStatus;
    }
    inputCurrent = true;
    markPictureStage(PictureStage::converted);
    input.i_type = forced ? X264_TYPE_IDR : X264_TYPE_AUTO;
    input.i_pts = pts;
    input.prop.mb_info = nullptr;
    input.prop.mb_info_free = nullptr;
    if (partial) {
      input.prop.mb_info = constantMacroblocks(*hints, columns, rows);
      if (input.prop.mb_info) input.prop.mb_info_free = std::free;
    }
    x264_picture_t output;
    x264_picture_init(&output);
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(handle, &nals, &count, &input, &output);
    // x264 took the hints over with the picture.
    input.prop.mb_info = nullptr;
    input.prop.mb_info_free = nullptr;
    if (size <= 0 || count <= 0) return encoderMalfunctionStatus;
    markPictureStage(PictureStage::encoded);
    // x264 keeps the payloads of one picture's NAL units back to back.
    avcc.assign(nals[0].p_payload, nals[0].p_payload + size);
    keyframe = output.b_keyframe != 0;
    return 0;
  }
};

// One compressed picture on its way to the output thread.
struct H264Encoder::Output {
  WireFrame frame;
  int width = 0;
  int height = 0;
};

H264Encoder::H264Encoder() : H264Encoder(Tuning{}) {}

H264Encoder::H264Encoder(Tuning tuning)
    : tuning_(std::move(tuning)), outputQueue_(std::make_unique<SerialQueue>("Mirava.encoder")) {}

H264Encoder::~H264Encoder() { outputQueue_.reset(); }

void H264Encoder::encode(const PixelFrame& picture, std::int64_t pts, const ChangedRegion& changed) {
  // A frame whose rows do not hold its pixels is refused before anything reads it.
  if (picture.empty() || picture.width() < 1 || picture.height() < 1 || picture.stride() < picture.width() * 4) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      lastEncoded_ = false;
    }
    fail(parameterStatus);
    return;
  }
  std::shared_ptr<Session> session;
  bool forced = false;
  bool hinted = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (session_ && width_ == picture.width() && height_ == picture.height()) {
      forced = forceKey_;
    } else {
      session_.reset();
      session_ = Session::create(picture.width(), picture.height(), tuning_);
      width_ = picture.width();
      height_ = picture.height();
      forced = true;
    }
    forceKey_ = false;
    // A key frame codes everything; after a lost picture x264's reference is
    // not the picture the region was counted from.
    hinted = !forced && lastEncoded_;
    lastEncoded_ = false;
    session = session_;
  }
  if (!session) {
    fail(invalidSessionStatus);
    return;
  }
  Output output;
  output.width = session->width;
  output.height = session->height;
  const std::int32_t status =
      session->encode(picture, pts, forced, hinted ? &changed : nullptr, output.frame.avcc, output.frame.keyframe);
  if (status != 0) {
    fail(status);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only if no reset or new session came in between.
    if (session_ == session) lastEncoded_ = true;
  }
  if (output.frame.keyframe) {
    // Parameter sets are copied for key frames only.
    output.frame.sps = session->sps;
    output.frame.pps = session->pps;
  }
  outputQueue_->async([this, output = std::move(output)]() mutable { deliver(std::move(output)); });
}

void H264Encoder::deliver(Output output) {
  if (output.frame.keyframe) {
    if (output.frame.sps.empty() || output.frame.pps.empty()) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        lastEncoded_ = false;
      }
      if (onError) onError(encoderMalfunctionStatus);
      return;
    }
    std::lock_guard<std::mutex> guard(outputLock_);
    outputSize_ = Size{static_cast<double>(output.width), static_cast<double>(output.height)};
  }
  markPictureStage(PictureStage::delivered);
  if (onFrame) onFrame(output.frame);
}

void H264Encoder::fail(std::int32_t status) {
  outputQueue_->async([this, status] {
    if (onError) onError(status);
  });
}

void H264Encoder::requestKeyframe() {
  std::lock_guard<std::mutex> guard(lock_);
  forceKey_ = true;
}

void H264Encoder::reset() {
  std::shared_ptr<Session> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    dropped = std::move(session_);
    forceKey_ = true;
    lastEncoded_ = false;
  }
  // The x264 session closes outside the lock (or when a running encode() lets go of it).
}

std::optional<H264Encoder::Size> H264Encoder::encodedSize() const {
  std::lock_guard<std::mutex> guard(outputLock_);
  return outputSize_;
}

}  // namespace mirava
