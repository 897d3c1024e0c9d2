#include "desk/hevc_encoder.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "desk/hevc_units.h"
#include "desk/image_errors.h"
#include "kit/clock.h"
#include "kit/env.h"
#include "state/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace tovra::desk {
namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kStallAfter = std::chrono::seconds(4);

// "código 0x{code:08X}, "{libavutil's text}"".
std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return code_text(code, text);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The processors of the calling thread, or none when the system does not say.
std::optional<cpu_set_t> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

unsigned usable_cpus() {
  if (const auto set = own_cpus()) return static_cast<unsigned>(CPU_COUNT(&*set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// x265 moves each of its worker threads onto every processor of the machine when the thread
// starts, whatever the process was limited to (taskset, a cpuset). Puts every thread of this
// process whose set strictly contains `allowed` back on `allowed`; a thread set apart on purpose
// (a set that does not contain `allowed`) is left alone.
void keep_threads_within(const cpu_set_t& allowed) {
  namespace fs = std::filesystem;
  std::error_code failed;
  for (fs::directory_iterator it("/proc/self/task", failed), end_of_list;
       !failed && it != end_of_list; it.increment(failed)) {
    const std::string name = it->path().filename().string();
    char* end = nullptr;
    const long tid = std::strtol(name.c_str(), &end, 10);
    if (tid <= 0 || end == name.c_str() || *end != '\0') continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(static_cast<pid_t>(tid), sizeof set, &set) != 0) continue;
    cpu_set_t common;
    CPU_AND(&common, &set, &allowed);
    if (!CPU_EQUAL(&common, &allowed) || CPU_EQUAL(&set, &allowed)) continue;
    (void)sched_setaffinity(static_cast<pid_t>(tid), sizeof allowed, &allowed);
  }
}

void quiet_libav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(debug_enabled() ? AV_LOG_WARNING : AV_LOG_QUIET); });
}

struct Timing {
  int64_t pts = 0;
  uint64_t capture_us = 0;
  bool key = false;
};

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

struct HevcEncoder::Shared {
  std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  std::unique_ptr<AVPacket, PacketDeleter> packet;
  const AVCodec* codec = nullptr;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  PictureLayout layout = PictureLayout::i420;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 30;

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex.
  std::vector<uint8_t> pending;
  bool pending_full = false;
  uint64_t pending_capture_us = 0;
  bool pending_key = false;
  uint32_t new_kbps = 0;
  bool stop = false;
  std::optional<std::string> error;
  EncoderStats stats;
  uint64_t accepted = 0;
  uint64_t returned = 0;
  Steady::time_point progress;
  Steady::time_point opened;
  // The processors of the thread that opened the encoder: its worker threads are kept on them.
  std::optional<cpu_set_t> cpus;

  // The encoder thread's own.
  uint32_t kbps = 0;         // the rate the encoder works at
  uint32_t wanted_kbps = 0;  // a rate asked for and not yet in force; 0 = none
  Steady::time_point last_reopen;
  bool reopen_failed = false;
  std::shared_ptr<FrameQueue> frames_out;
  ParameterSets parameter_sets;
  std::deque<Timing> timing;
  std::vector<uint8_t> work;
  int64_t next_pts = 0;
  uint64_t encoded = 0;
  uint64_t check_threads_at = 1;
  std::thread thread;

  void set_error(std::string text) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(text);
  }
  void run();
  void retune_now(bool& key);
  bool encode_one(uint64_t capture_us, bool key);
  bool drain();
};

std::vector<std::string> hevc_encoder_names() {
  std::vector<std::string> hardware;
  std::vector<std::string> software;
  void* state = nullptr;
  while (const AVCodec* codec = av_codec_iterate(&state)) {
    if (codec->id != AV_CODEC_ID_HEVC || !av_codec_is_encoder(codec)) continue;
    // Software encoders are the ones that wrap a library ("libx265"); the others drive a device.
    const std::string name = codec->name;
    if (name.starts_with("lib") && !(codec->capabilities & AV_CODEC_CAP_HARDWARE)) {
      software.push_back(name);
    } else {
      hardware.push_back(name);
    }
  }
  hardware.insert(hardware.end(), software.begin(), software.end());
  return hardware;
}

std::string x265_params(unsigned pools) {
  // Without the psycho-visual weighting of the mode decision (psy-rd): the same PSNR at the same
  // rate on desktop pictures, whose text gains nothing from kept grain, for some 5 % fewer
  // instructions per picture.
  return "pools=" + std::to_string(std::max(1u, pools)) +
         ":frame-threads=1:bframes=0:rc-lookahead=0:psy-rd=0:repeat-headers=1:log-level=error";
}

uint32_t bits_per_second(uint32_t kbps) { return kbps > 4294967u ? 0xFFFFFFFFu : kbps * 1000u; }

int64_t vbv_buffer_bits(uint32_t kbps, uint32_t fps) {
  // About four pictures: one lets full motion run at twice the target. A key picture fits in it,
  // so on a slow link it takes about four pictures' time to cross.
  return int64_t{bits_per_second(kbps)} * 4 / std::max(1u, fps);
}

bool reopen_due(uint32_t in_force, uint32_t wanted, bool key_anyway,
                std::chrono::steady_clock::duration since_reopen) {
  if (wanted == in_force) return false;
  if (key_anyway) return true;
  const uint64_t change = wanted > in_force ? wanted - in_force : in_force - wanted;
  if (change * 100 < uint64_t{in_force} * HevcEncoder::REOPEN_MIN_CHANGE_PERCENT) return false;
  // A deep cut is not held back: the link is overrun until it is made.
  const bool deep_cut =
      uint64_t{wanted} * 100 <= uint64_t{in_force} * (100 - HevcEncoder::REOPEN_URGENT_CUT_PERCENT);
  return deep_cut || since_reopen >= HevcEncoder::REOPEN_SPACING;
}

namespace {

void apply_rate(AVCodecContext* context, uint32_t kbps, uint32_t fps) {
  const int64_t bits = bits_per_second(kbps);
  context->bit_rate = bits;
  context->rc_max_rate = bits;
  context->rc_buffer_size =
      static_cast<int>(std::min<int64_t>(vbv_buffer_bits(kbps, fps), INT32_MAX));
}

using ContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

// An open context of `codec` for one picture in, one access unit out, at `kbps`.
Result<ContextPtr> open_context(const AVCodec* codec, AVPixelFormat format, uint32_t width,
                                uint32_t height, uint32_t fps, uint32_t kbps) {
  ContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return fail("sem memória para o codificador");
  AVCodecContext* c = context.get();
  c->width = static_cast<int>(width);
  c->height = static_cast<int>(height);
  c->pix_fmt = format;
  c->time_base = AVRational{1, static_cast<int>(fps)};
  c->framerate = AVRational{static_cast<int>(fps), 1};
  c->gop_size = 36000;
  c->max_b_frames = 0;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  apply_rate(c, kbps, fps);
  AVDictionary* options = nullptr;
  if (std::string_view(codec->name) == "libx265") {
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "x265-params", x265_params(usable_cpus()).c_str(), 0);
  } else {
    c->thread_count = 1;
    av_dict_set(&options, "zerolatency", "1", 0);
    av_dict_set(&options, "delay", "0", 0);
  }
  av_dict_set(&options, "forced-idr", "1", 0);
  const int opened = avcodec_open2(c, codec, &options);
  av_dict_free(&options);
  if (opened < 0) return fail("falhou ao abrir (avcodec_open2): " + av_text(opened));
  return context;
}

Result<std::shared_ptr<HevcEncoder::Shared>> open_named(const std::string& name, uint32_t width,
                                                        uint32_t height, uint32_t fps,
                                                        uint32_t kbps) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr) return fail("o libavcodec não tem o codificador");
  std::optional<PictureLayout> layout;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  for (const AVPixelFormat* f = codec->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_YUV420P) {
      layout = PictureLayout::i420;
      format = *f;
      break;
    }
    if (*f == AV_PIX_FMT_NV12 && !layout) {
      layout = PictureLayout::nv12;
      format = *f;
    }
  }
  if (!layout) return fail("o codificador só aceita imagens da placa de vídeo");
  auto shared = std::make_shared<HevcEncoder::Shared>();
  shared->cpus = own_cpus();
  shared->layout = *layout;
  shared->width = width;
  shared->height = height;
  shared->fps = std::max(1u, fps);
  shared->codec = codec;
  shared->format = format;
  shared->kbps = kbps;
  auto context = open_context(codec, format, width, height, shared->fps, kbps);
  if (!context) return std::unexpected(context.error());
  shared->context = std::move(*context);
  AVCodecContext* c = shared->context.get();
  if (shared->cpus) keep_threads_within(*shared->cpus);
  shared->frame.reset(av_frame_alloc());
  shared->packet.reset(av_packet_alloc());
  if (!shared->frame || !shared->packet) return fail("sem memória para o codificador");
  AVFrame* frame = shared->frame.get();
  frame->format = format;
  frame->width = c->width;
  frame->height = c->height;
  if (const int got = av_frame_get_buffer(frame, 0); got < 0) {
    return fail("falhou ao reservar a imagem do codificador: " + av_text(got));
  }
  return shared;
}

}  // namespace

Result<std::unique_ptr<HevcEncoder>> HevcEncoder::open(uint32_t width, uint32_t height,
                                                       uint32_t fps, uint32_t kbps,
                                                       std::shared_ptr<FrameQueue> frames_out) {
  quiet_libav();
  auto image_size = yuv_picture_bytes(width, height);
  if (!image_size) return std::unexpected(image_size.error().context("abrir o codificador"));
  const std::vector<std::string> names = hevc_encoder_names();
  const std::optional<std::string> filter = env_text("TOVRA_ENCODER");
  std::vector<std::string> failures;
  bool any_tried = false;
  for (const std::string& name : names) {
    if (filter && lower(name).find(lower(*filter)) == std::string::npos) continue;
    any_tried = true;
    auto shared = open_named(name, width, height, fps, kbps);
    if (!shared) {
      if (debug_enabled())
        debug_line("[imagem]   não serviu: \"" + name + "\": " + shared.error().chain());
      failures.push_back("\"" + name + "\": " + shared.error().chain());
      continue;
    }
    std::unique_ptr<HevcEncoder> encoder(new HevcEncoder());
    encoder->name_ = name;
    encoder->layout_ = (*shared)->layout;
    encoder->image_size_ = *image_size;
    encoder->shared_ = std::move(*shared);
    Shared& s = *encoder->shared_;
    s.frames_out = std::move(frames_out);
    s.pending.resize(*image_size);
    s.work.resize(*image_size);
    s.opened = s.progress = s.last_reopen = Steady::now();
    encoder->last_submit_ = s.opened;
    s.thread = std::thread([&s] { s.run(); });
    if (debug_enabled()) {
      debug_line("[imagem] codificador \"" + name + "\": " + std::to_string(width) + "x" +
                 std::to_string(height) + " a " + std::to_string(fps) + " quadros/s, " +
                 std::to_string(kbps) + " kbps");
    }
    return encoder;
  }
  if (!any_tried && filter) {
    return fail("nenhum codificador HEVC tem \"" + *filter + "\" no nome (TOVRA_ENCODER)");
  }
  if (failures.empty()) return fail("o libavcodec não oferece um codificador HEVC");
  std::string text = "nenhum codificador HEVC pôde ser usado.";
  for (const std::string& f : failures) text += "\n  " + f;
  return fail(std::move(text));
}

HevcEncoder::~HevcEncoder() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
}

Status HevcEncoder::submit(std::span<const uint8_t> picture, uint64_t capture_us, bool key) {
  const auto now = Steady::now();
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    // A pause in the input is not a stall.
    if (now - last_submit_ > std::chrono::seconds(1)) s.progress = now;
    last_submit_ = now;
    if (s.error) return fail(*s.error);
    const bool waiting = s.returned < s.accepted || s.pending_full;
    if (waiting && now - s.progress > kStallAfter && now - s.opened > kStallAfter) {
      return fail("o codificador \"" + name_ + "\" parou de devolver quadros: aceitou " +
                  std::to_string(s.accepted) + " e devolveu " + std::to_string(s.returned));
    }
    if (picture.size() != image_size_) {
      return fail("imagem de " + std::to_string(picture.size()) +
                  " bytes, e o codificador foi aberto para " + std::to_string(image_size_));
    }
    if (s.pending_full) {
      s.stats.replaced += 1;
      key = key || s.pending_key;
    }
    std::copy(picture.begin(), picture.end(), s.pending.begin());
    s.pending_full = true;
    s.pending_capture_us = capture_us;
    s.pending_key = key;
  }
  s.wake.notify_all();
  return {};
}

EncoderStats HevcEncoder::take_stats() {
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->stats, {});
}

void HevcEncoder::set_bitrate(uint32_t kbps) {
  std::lock_guard lock(shared_->mutex);
  shared_->new_kbps = std::max(1u, kbps);
}

void HevcEncoder::Shared::run() {
  for (;;) {
    uint64_t capture_us = 0;
    bool key = false;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return stop || pending_full; });
      if (stop) return;
      pending.swap(work);
      pending_full = false;
      capture_us = pending_capture_us;
      key = pending_key;
      if (new_kbps != 0) {
        wanted_kbps = new_kbps == kbps ? 0 : new_kbps;
        new_kbps = 0;
      }
    }
    if (wanted_kbps != 0) retune_now(key);
    if (!encode_one(capture_us, key)) return;
    // Worker threads that started after the encoder opened: checked after pictures 1, 2, 4, …
    // and then every 4096th.
    encoded += 1;
    if (cpus && encoded == check_threads_at) {
      keep_threads_within(*cpus);
      check_threads_at = encoded < 4096 ? encoded * 2 : encoded + 4096;
    }
  }
}

// Puts `wanted_kbps` in force by opening the encoder again at it, the one way that reaches every
// encoder: libavcodec hands a changed rate of an open context on to few encoders (libx265 ignores
// it, and x265's own reconfiguration, reached beside libavcodec, left the rate where it was). The
// new encoder starts on a key picture, so it is opened at once when this picture is a key picture
// anyway, and otherwise as reopen_due allows.
void HevcEncoder::Shared::retune_now(bool& key) {
  const auto now = Steady::now();
  if (reopen_failed && now - last_reopen < HevcEncoder::REOPEN_SPACING) return;
  if (!reopen_due(kbps, wanted_kbps, key, now - last_reopen)) return;
  last_reopen = now;
  auto reopened = open_context(codec, format, width, height, fps, wanted_kbps);
  reopen_failed = !reopened;
  if (!reopened) {
    // The encoder in use goes on at its rate; the change is tried again after REOPEN_SPACING.
    image_debug_log("o codificador não reabriu a " + std::to_string(wanted_kbps) +
                    " kbps: " + reopened.error().chain());
    return;
  }
  context = std::move(*reopened);
  if (cpus) keep_threads_within(*cpus);
  kbps = std::exchange(wanted_kbps, 0);
  key = true;
  std::lock_guard lock(mutex);
  stats.retunes += 1;
}

bool HevcEncoder::Shared::encode_one(uint64_t capture_us, bool key) {
  AVFrame* f = frame.get();
  if (const int w = av_frame_make_writable(f); w < 0) {
    set_error("falhou ao preparar a imagem do codificador: " + av_text(w));
    return false;
  }
  const size_t luma = size_t{width} * height;
  const uint8_t* src = work.data();
  for (uint32_t r = 0; r < height; ++r) {
    std::copy_n(src + size_t{r} * width, width, f->data[0] + ptrdiff_t(r) * f->linesize[0]);
  }
  if (layout == PictureLayout::i420) {
    const uint32_t cw = width / 2;
    for (uint32_t r = 0; r < height / 2; ++r) {
      std::copy_n(src + luma + size_t{r} * cw, cw, f->data[1] + ptrdiff_t(r) * f->linesize[1]);
      std::copy_n(src + luma + luma / 4 + size_t{r} * cw, cw,
                  f->data[2] + ptrdiff_t(r) * f->linesize[2]);
    }
  } else {
    for (uint32_t r = 0; r < height / 2; ++r) {
      std::copy_n(src + luma + size_t{r} * width, width,
                  f->data[1] + ptrdiff_t(r) * f->linesize[1]);
    }
  }
  f->pts = next_pts++;
  f->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  const auto started = Steady::now();
  const int sent = avcodec_send_frame(context.get(), f);
  if (sent < 0) {
    set_error("falhou ao entregar a imagem ao codificador (avcodec_send_frame): " + av_text(sent));
    return false;
  }
  timing.push_back({f->pts, capture_us, key});
  {
    std::lock_guard lock(mutex);
    accepted += 1;
    if (timing.size() > 64) {
      timing.pop_front();
      stats.lost += 1;
    }
  }
  const bool ok = drain();
  const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - started);
  std::lock_guard lock(mutex);
  stats.encode_us += static_cast<uint64_t>(spent.count());
  return ok;
}

bool HevcEncoder::Shared::drain() {
  AVPacket* p = packet.get();
  for (;;) {
    const int got = avcodec_receive_packet(context.get(), p);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got < 0) {
      set_error("o codificador falhou ao entregar o quadro (avcodec_receive_packet): " +
                av_text(got));
      return false;
    }
    // The picture it came from, for its capture time.
    uint64_t capture_us = 0;
    uint32_t dropped = 0;
    auto found = std::find_if(timing.begin(), timing.end(),
                              [&](const Timing& t) { return t.pts == p->pts; });
    if (found != timing.end()) {
      dropped = static_cast<uint32_t>(found - timing.begin());
      capture_us = found->capture_us;
      timing.erase(timing.begin(), found + 1);
    } else if (!timing.empty()) {
      capture_us = timing.front().capture_us;
      timing.pop_front();
    } else {
      capture_us = SystemClock::instance().unix_micros();
    }
    auto rewritten =
        with_parameter_sets(parameter_sets, ByteView(p->data, static_cast<size_t>(p->size)));
    av_packet_unref(p);
    const uint64_t now = SystemClock::instance().unix_micros();
    const uint64_t delay = now > capture_us ? now - capture_us : 0;
    {
      std::lock_guard lock(mutex);
      returned += 1;
      progress = Steady::now();
      stats.lost += dropped;
      if (rewritten) {
        stats.frames += 1;
        stats.bytes += rewritten->data.size();
        stats.keyframes += rewritten->keyframe ? 1 : 0;
        stats.largest = std::max<uint64_t>(stats.largest, rewritten->data.size());
        stats.delay_us += delay;
      }
    }
    if (!rewritten) continue;
    frames_out->push_dropping_oldest(
        EncodedFrame{std::move(rewritten->data), capture_us, rewritten->keyframe});
  }
}

}  // namespace tovra::desk

// x265 keeps some allocations of every encoder it opens until the process ends, and so does
// fontconfig with the font lists pango's shared font map reads for the overlays; they are not ours
// to free, and the leak checker of the sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\nleak:libfontconfig.so\n";
}
