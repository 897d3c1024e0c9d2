#include "desk/video_decoder.h"

#include <algorithm>
#include <string>

#include "desk/image_errors.h"
#include "desk/picture_layout.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace tovra::desk {
namespace {

// Rows of BGRA converted in place are a whole number of this many bytes, and the buffer has
// kBgraTail bytes more after the last row.
constexpr size_t kBgraRowAlign = 64;
constexpr size_t kBgraTail = 4 * kBgraRowAlign;

// "código 0x{code:08X}, "{libavutil's text}"".
std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return code_text(code, text);
}

}  // namespace

struct VideoDecoder::Av {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;   // the decoder's latest output
  AVFrame* newest = nullptr;  // the newest picture not yet converted
  // The conversion's output for pictures whose rows are not a whole number of blocks: rows of an
  // aligned stride with the padding libswscale may write into past the last pixel of a row and
  // past the last row. Kept while the size stays.
  AVFrame* bgra = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scale = nullptr;
  ~Av() {
    sws_freeContext(scale);
    av_packet_free(&packet);
    av_frame_free(&bgra);
    av_frame_free(&newest);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

bool have_video_decoder(bool h264) {
  return avcodec_find_decoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC) != nullptr;
}

Result<std::unique_ptr<VideoDecoder>> VideoDecoder::open(bool h264, uint32_t width,
                                                         uint32_t height) {
  if (auto size = bgra_picture_bytes(width, height); !size) {
    return std::unexpected(size.error().context("abrir o decodificador"));
  }
  const AVCodec* codec = avcodec_find_decoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (codec == nullptr) {
    return fail(std::string("o libavcodec não tem decodificador ") + (h264 ? "H.264" : "HEVC"));
  }
  std::unique_ptr<VideoDecoder> decoder(new VideoDecoder());
  decoder->av_ = std::make_unique<Av>();
  Av& av = *decoder->av_;
  av.context = avcodec_alloc_context3(codec);
  av.frame = av_frame_alloc();
  av.newest = av_frame_alloc();
  av.bgra = av_frame_alloc();
  av.packet = av_packet_alloc();
  if (av.context == nullptr || av.frame == nullptr || av.newest == nullptr || av.bgra == nullptr ||
      av.packet == nullptr) {
    return fail("sem memória para o decodificador");
  }
  av.context->width = static_cast<int>(width);
  av.context->height = static_cast<int>(height);
  av.context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Slice threads only: frame threads hold back one picture per thread.
  av.context->thread_type = FF_THREAD_SLICE;
  av.context->thread_count = 2;
  if (const int opened = avcodec_open2(av.context, codec, nullptr); opened < 0) {
    return fail("falhou ao abrir o decodificador (avcodec_open2): " + av_text(opened));
  }
  return decoder;
}

VideoDecoder::~VideoDecoder() = default;

Result<bool> VideoDecoder::feed(std::span<const uint8_t> access_unit) {
  Av& av = *av_;
  if (access_unit.empty()) return false;
  if (access_unit.size() > INT32_MAX / 2) return fail("quadro grande demais para o decodificador");
  av_packet_unref(av.packet);
  if (const int got = av_new_packet(av.packet, static_cast<int>(access_unit.size())); got < 0) {
    return fail("sem memória para o quadro: " + av_text(got));
  }
  std::copy(access_unit.begin(), access_unit.end(), av.packet->data);
  const int sent = avcodec_send_packet(av.context, av.packet);
  av_packet_unref(av.packet);
  if (sent < 0 && sent != AVERROR(EAGAIN)) {
    return fail("o decodificador recusou o quadro (avcodec_send_packet): " + av_text(sent));
  }
  bool got_picture = false;
  for (;;) {
    const int got = avcodec_receive_frame(av.context, av.frame);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) {
      return fail("o decodificador falhou ao entregar a imagem (avcodec_receive_frame): " +
                  av_text(got));
    }
    if (av.frame->decode_error_flags != 0 || (av.frame->flags & AV_FRAME_FLAG_CORRUPT)) {
      av_frame_unref(av.frame);
      return fail("o decodificador entregou uma imagem com defeito");
    }
    if (have_picture_) skipped_ += 1;
    av_frame_unref(av.newest);
    av_frame_move_ref(av.newest, av.frame);
    have_picture_ = true;
    got_picture = true;
  }
  return got_picture;
}

Result<DeskPicture> VideoDecoder::picture() {
  Av& av = *av_;
  if (!have_picture_) return fail("nenhuma imagem decodificada");
  AVFrame* f = av.newest;
  if (f->width <= 0 || f->height <= 0) return fail("imagem decodificada sem tamanho");
  const auto width = static_cast<uint32_t>(f->width);
  const auto height = static_cast<uint32_t>(f->height);
  auto bytes = bgra_picture_bytes(width, height);
  if (!bytes) return std::unexpected(bytes.error());
  av.scale = sws_getCachedContext(av.scale, f->width, f->height,
                                  static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                  AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
  if (av.scale == nullptr) return fail("o libswscale não converte este formato de imagem");
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(av.scale, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
  // libswscale writes whole blocks of pixels, past the end of a row that is not made of whole
  // blocks and past the last row. Rows of a whole number of 64 bytes are converted in place, into
  // a buffer with the tail such a frame of libavutil's has after its last row; other pictures are
  // converted into a frame laid out for libswscale, and their rows copied out of it.
  DeskPicture picture;
  picture.width = width;
  picture.height = height;
  const size_t row_bytes = size_t{width} * 4;
  int rows = 0;
  if (row_bytes % kBgraRowAlign == 0) {
    picture.pixels.resize(*bytes + kBgraTail);
    uint8_t* planes[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(row_bytes), 0, 0, 0};
    rows = sws_scale(av.scale, f->data, f->linesize, 0, f->height, planes, strides);
    picture.pixels.resize(*bytes);
  } else {
    AVFrame* out = av.bgra;
    if (out->data[0] == nullptr || out->width != f->width || out->height != f->height) {
      av_frame_unref(out);
      out->format = AV_PIX_FMT_BGRA;
      out->width = f->width;
      out->height = f->height;
      if (const int got = av_frame_get_buffer(out, kBgraRowAlign); got < 0) {
        av_frame_unref(out);
        return fail("sem memória para converter a imagem: " + av_text(got));
      }
    }
    rows = sws_scale(av.scale, f->data, f->linesize, 0, f->height, out->data, out->linesize);
    // Appended row by row into reserved room: the copy takes the place of zeroing the buffer.
    const auto stride = static_cast<size_t>(out->linesize[0]);
    picture.pixels.reserve(*bytes);
    for (size_t y = 0; y < height; ++y) {
      const uint8_t* row = out->data[0] + y * stride;
      picture.pixels.insert(picture.pixels.end(), row, row + row_bytes);
    }
  }
  av_frame_unref(f);
  have_picture_ = false;
  if (rows != static_cast<int>(height)) return fail("o libswscale não converteu a imagem");
  return picture;
}

uint32_t VideoDecoder::take_skipped() { return std::exchange(skipped_, 0); }

}  // namespace tovra::desk
