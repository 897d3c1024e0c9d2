/*
 * Encodes one still picture again and again as H.264. Opening picks an encoder, sets it up to give
 * a packet for each picture without delay, and paints the frame once. Each later call changes only
 * the frame's timestamp and picture type, sends it, and gathers the bytes that come out. The
 * object owns the libavcodec context, frame and packet, so an opening that fails halfway releases
 * what it had already allocated.
 */
#include "support/h264_pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <array>
#include <string>

namespace tovra::test {

namespace {

Error av_error(const std::string& step, int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return Error(step + ": " + text.data());
}

// Studio-range BT.709 Y, U, V of the quarter colours.
struct Yuv {
  uint8_t y, u, v;
};
// Red, for example: Y = 16 + 219 * 0.2126 = 63 rounded, and V reaches the studio-range chroma
// limit of 240.
constexpr Yuv kRed{63, 102, 240};
constexpr Yuv kGreen{173, 42, 26};
constexpr Yuv kBlue{32, 240, 118};
constexpr Yuv kWhite{235, 128, 128};

Yuv quarter(bool right, bool bottom) {
  if (!bottom) return right ? kGreen : kRed;
  return right ? kWhite : kBlue;
}

}  // namespace

Result<std::unique_ptr<H264Pattern>> H264Pattern::open(uint32_t width, uint32_t height) {
  // 4:2:0 stores one chroma sample for each 2 x 2 block of pixels, hence the even sizes.
  if (width < 2 || height < 2 || width % 2 || height % 2 || width > 8192 || height > 8192) {
    return std::unexpected(Error("tamanho de imagem inválido"));
  }
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = nullptr;
  // Tries the two named encoders in order; codec stays null if neither exists, and any H.264
  // encoder is then accepted.
  for (const char* name : {"libx264", "libopenh264"}) {
    if ((codec = avcodec_find_encoder_by_name(name))) break;
  }
  if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!codec) return std::unexpected(Error("o libavcodec não tem codificador H.264"));
  std::unique_ptr<H264Pattern> pattern(new H264Pattern);
  pattern->context_ = avcodec_alloc_context3(codec);
  pattern->frame_ = av_frame_alloc();
  pattern->packet_ = av_packet_alloc();
  if (!pattern->context_ || !pattern->frame_ || !pattern->packet_) {
    return std::unexpected(Error("sem memória para o codificador"));
  }
  AVCodecContext* c = pattern->context_;
  c->width = static_cast<int>(width);
  c->height = static_cast<int>(height);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, 30};
  c->framerate = AVRational{30, 1};
  // At 30 pictures a second this is a key frame interval of 20 seconds, so shorter runs get theirs
  // on request.
  c->gop_size = 600;
  // B-frames would make the encoder hold pictures back for reordering, and next() fails when no
  // packet comes out.
  c->max_b_frames = 0;
  c->bit_rate = 1000000;
  c->thread_count = 1;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "forced-idr", "1", 0);
  const int opened = avcodec_open2(c, codec, &options);
  // avcodec_open2 leaves the options it did not recognise in the dictionary, so it is freed on
  // success and failure alike.
  av_dict_free(&options);
  if (opened < 0) return std::unexpected(av_error("avcodec_open2", opened));
  AVFrame* f = pattern->frame_;
  f->format = AV_PIX_FMT_YUV420P;
  f->width = c->width;
  f->height = c->height;
  if (int got = av_frame_get_buffer(f, 0); got < 0) {
    return std::unexpected(av_error("av_frame_get_buffer", got));
  }
  for (int y = 0; y < f->height; ++y) {
    for (int x = 0; x < f->width; ++x) {
      // Rows are linesize bytes apart, which may exceed the width because of alignment padding.
      f->data[0][y * f->linesize[0] + x] = quarter(x >= f->width / 2, y >= f->height / 2).y;
    }
  }
  for (int y = 0; y < f->height / 2; ++y) {
    for (int x = 0; x < f->width / 2; ++x) {
      // At width 320 the chroma plane is 160 wide and splits at 80, which is luma column 160.
      Yuv colour = quarter(x >= f->width / 4, y >= f->height / 4);
      f->data[1][y * f->linesize[1] + x] = colour.u;
      f->data[2][y * f->linesize[2] + x] = colour.v;
    }
  }
  return pattern;
}

H264Pattern::~H264Pattern() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

Result<std::vector<uint8_t>> H264Pattern::next(bool key) {
  frame_->pts = pts_++;
  frame_->pict_type = key || frame_->pts == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (int sent = avcodec_send_frame(context_, frame_); sent < 0) {
    return std::unexpected(av_error("avcodec_send_frame", sent));
  }
  std::vector<uint8_t> unit;
  for (;;) {
    int got = avcodec_receive_packet(context_, packet_);
    // EAGAIN means that the encoder wants another picture: the normal end of this loop.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) return std::unexpected(av_error("avcodec_receive_packet", got));
    // Copied before the unref, which releases the packet's data.
    unit.insert(unit.end(), packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_);
  }
  if (unit.empty()) return std::unexpected(Error("o codificador não entregou a imagem"));
  return unit;
}

}  // namespace tovra::test
