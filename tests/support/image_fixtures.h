#pragma once
// Test images made in memory: gradients and random pixels, encoded by the codec libraries; and
// a whole decode into one buffer, to compare pixels.

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "native_media/images/image_codec.h"

namespace velmo::testing {

// Smooth enough to compress well, varied enough to show a shifted or mirrored resize.
inline std::vector<std::uint8_t> gradient_pixels(std::uint32_t w, std::uint32_t h, int channels) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * channels);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &p[(std::size_t{y} * w + x) * channels];
      px[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, w - 1));
      px[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1));
      px[2] = static_cast<std::uint8_t>((x + y) & 0xff);
      if (channels == 4) px[3] = static_cast<std::uint8_t>(128 + (x & 0x7f));
    }
  }
  return p;
}

inline std::vector<std::uint8_t> random_pixels(std::uint32_t w, std::uint32_t h, int channels,
                                               std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> p(std::size_t{w} * h * channels);
  for (auto& v : p) v = static_cast<std::uint8_t>(random());
  return p;
}

inline std::vector<std::uint8_t> png_rgba(std::uint32_t w, std::uint32_t h) {
  auto out = native_media::encode_display_png(gradient_pixels(w, h, 4), w, h);
  if (!out) throw std::runtime_error(out.error());
  return *out;
}

// A PNG straight from libpng, of any size libpng can write: row(y) gives row y as the colour type
// and depth pack it (one byte holds eight 1-bit pixels), and is asked again for every pass of an
// interlaced picture, so that a huge picture is never held.
template <class Row>
std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, int color, int depth,
                                 bool interlaced, Row row) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png encode failed");
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, depth, color, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < h; ++y) {
      std::vector<std::uint8_t> bytes = row(y);
      png_write_row(png, bytes.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Adam7-interlaced RGB, which a decoder cannot hand over row by row.
inline std::vector<std::uint8_t> png_interlaced_rgb(std::uint32_t w, std::uint32_t h) {
  const auto pixels = gradient_pixels(w, h, 3);
  return png_of(w, h, PNG_COLOR_TYPE_RGB, 8, true, [&](std::uint32_t y) {
    const std::uint8_t* first = &pixels[std::size_t{y} * w * 3];
    return std::vector<std::uint8_t>(first, first + std::size_t{w} * 3);
  });
}

inline std::vector<std::uint8_t> jpeg_rgb(std::uint32_t w, std::uint32_t h) {
  auto out = native_media::encode_display_jpeg(gradient_pixels(w, h, 3), w, h);
  if (!out) throw std::runtime_error(out.error());
  return *out;
}

inline std::vector<std::uint8_t> webp_rgb(std::uint32_t w, std::uint32_t h) {
  const auto pixels = gradient_pixels(w, h, 3);
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(
      pixels.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 3), &data);
  std::vector<std::uint8_t> out(data, data + size);
  WebPFree(data);
  if (out.empty()) throw std::runtime_error("webp encode failed");
  return out;
}

// A JPEG straight from libjpeg of `components` components in `space` (the display encoder writes
// YCbCr only), row(y) giving row y: asked a row at a time, so that a large picture is never held.
// `quality` 0 keeps libjpeg's default; `progressive` takes libjpeg's own progression of ten scans.
template <class Row>
std::vector<std::uint8_t> jpeg_from(std::uint32_t w, std::uint32_t h, J_COLOR_SPACE space,
                                    int components, int quality, bool progressive, Row row) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &data, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = components;
  info.in_color_space = space;
  jpeg_set_defaults(&info);
  if (quality > 0) jpeg_set_quality(&info, quality, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < h) {
    std::vector<std::uint8_t> bytes = row(info.next_scanline);
    JSAMPROW rows[] = {bytes.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> out(data, data + size);
  std::free(data);
  return out;
}

// Grey has one component, CMYK four.
inline std::vector<std::uint8_t> jpeg_of(J_COLOR_SPACE space, int components, std::uint32_t w,
                                         std::uint32_t h) {
  const auto pixels = gradient_pixels(w, h, 4);
  return jpeg_from(w, h, space, components, 0, false, [&](std::uint32_t y) {
    std::vector<std::uint8_t> row(std::size_t{w} * components);
    const std::uint8_t* source = &pixels[std::size_t{y} * w * 4];
    for (std::size_t i = 0; i < w; ++i) {
      for (int c = 0; c < components; ++c) row[i * components + c] = source[i * 4 + c];
    }
    return row;
  });
}

inline std::vector<std::uint8_t> jpeg_progressive(std::uint32_t w, std::uint32_t h) {
  const auto pixels = gradient_pixels(w, h, 3);
  return jpeg_from(w, h, JCS_RGB, 3, 0, true, [&](std::uint32_t y) {
    const std::uint8_t* first = &pixels[std::size_t{y} * w * 3];
    return std::vector<std::uint8_t>(first, first + std::size_t{w} * 3);
  });
}

// The first `part` of the bytes, as a download cut short leaves them.
inline std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, double part) {
  bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * part));
  return bytes;
}

// A marker in the middle of a JPEG's entropy-coded data.
inline std::vector<std::uint8_t> jpeg_with_marker(std::vector<std::uint8_t> jpeg,
                                                  std::uint8_t marker) {
  std::size_t at = 2;
  auto length = [&](std::size_t segment) {
    return std::size_t{jpeg[segment + 2]} << 8 | jpeg[segment + 3];
  };
  while (at + 4 <= jpeg.size() && jpeg[at + 1] != 0xda) at += 2 + length(at);
  const std::size_t data = at + 2 + length(at);
  const std::size_t middle = data + (jpeg.size() - data) / 2;
  jpeg[middle] = 0xff;
  jpeg[middle + 1] = marker;
  return jpeg;
}

inline std::vector<std::uint8_t> webp_lossy_rgb(std::uint32_t w, std::uint32_t h) {
  const auto pixels = gradient_pixels(w, h, 3);
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeRGB(pixels.data(), static_cast<int>(w), static_cast<int>(h),
                                         static_cast<int>(w * 3), 80, &data);
  std::vector<std::uint8_t> out(data, data + size);
  WebPFree(data);
  if (out.empty()) throw std::runtime_error("webp encode failed");
  return out;
}

// An animation of one lossless frame of frame_w × frame_h at the top left of a canvas of
// canvas_w × canvas_h, written chunk by chunk: an encoder would hold the canvas.
inline std::vector<std::uint8_t> webp_animation(std::uint32_t canvas_w, std::uint32_t canvas_h,
                                                std::uint32_t frame_w, std::uint32_t frame_h) {
  std::vector<std::uint8_t> frame = webp_rgb(frame_w, frame_h);
  frame.erase(frame.begin(), frame.begin() + 12);  // "RIFF", size, "WEBP": the VP8L chunk stays
  std::vector<std::uint8_t> out;
  auto put24 = [&](std::uint32_t v) {
    for (int k = 0; k < 3; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  auto put32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  auto tag = [&](const char* name) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(name[k]));
  };
  tag("RIFF");
  put32(0);
  tag("WEBP");
  tag("VP8X");
  put32(10);
  out.insert(out.end(), {0x02, 0, 0, 0});  // animation
  put24(canvas_w - 1);
  put24(canvas_h - 1);
  tag("ANIM");
  put32(6);
  put32(0);  // background
  out.insert(out.end(), {0, 0});
  tag("ANMF");
  put32(static_cast<std::uint32_t>(16 + frame.size()));
  put24(0);
  put24(0);
  put24(frame_w - 1);
  put24(frame_h - 1);
  put24(100);
  out.push_back(0);
  out.insert(out.end(), frame.begin(), frame.end());
  if (out.size() % 2) out.push_back(0);
  const auto riff = static_cast<std::uint32_t>(out.size() - 8);
  for (int k = 0; k < 4; ++k) out[4 + k] = static_cast<std::uint8_t>(riff >> (8 * k));
  return out;
}

// A progressive JPEG written marker by marker: `components` (1 or 3) components sampled 1×1, and
// `scans` copies of one scan of the DC coefficients, each of them 0. One Huffman code of one bit
// codes them, so the picture costs a bit a block.
inline std::vector<std::uint8_t> progressive_dc_jpeg(std::uint32_t w, std::uint32_t h,
                                                     int components, int scans) {
  std::vector<std::uint8_t> out = {0xff, 0xd8};
  auto segment = [&](std::uint8_t marker, std::vector<std::uint8_t> body) {
    out.insert(out.end(), {0xff, marker, static_cast<std::uint8_t>((body.size() + 2) >> 8),
                           static_cast<std::uint8_t>(body.size() + 2)});
    out.insert(out.end(), body.begin(), body.end());
  };
  std::vector<std::uint8_t> quant(65, 1);
  quant[0] = 0;
  segment(0xdb, quant);
  std::vector<std::uint8_t> frame = {8,
                                     static_cast<std::uint8_t>(h >> 8),
                                     static_cast<std::uint8_t>(h),
                                     static_cast<std::uint8_t>(w >> 8),
                                     static_cast<std::uint8_t>(w),
                                     static_cast<std::uint8_t>(components)};
  for (int c = 1; c <= components; ++c) frame.insert(frame.end(), {std::uint8_t(c), 0x11, 0});
  segment(0xc2, frame);
  std::vector<std::uint8_t> huffman = {0x00, 1};  // DC table 0: one code of length 1, symbol 0
  huffman.resize(17, 0);
  huffman.push_back(0);
  segment(0xc4, huffman);
  std::vector<std::uint8_t> scan = {static_cast<std::uint8_t>(components)};
  for (int c = 1; c <= components; ++c) scan.insert(scan.end(), {std::uint8_t(c), 0x00});
  scan.insert(scan.end(), {0, 0, 0});
  const std::uint64_t blocks = std::uint64_t{(w + 7) / 8} * ((h + 7) / 8) * components;
  for (int i = 0; i < scans; ++i) {
    segment(0xda, scan);
    out.resize(out.size() + (blocks + 7) / 8, 0x00);
  }
  out.insert(out.end(), {0xff, 0xd9});
  return out;
}

// The smallest valid GIF: one transparent pixel.
inline std::vector<std::uint8_t> tiny_gif() {
  return {'G', 'I',  'F',  '8',  '9',  'a',  1, 0, 1, 0,    0x80, 0, 0,    0, 0,
          0,   0xff, 0xff, 0xff, 0x21, 0xf9, 4, 1, 0, 0,    0,    0, 0x2c, 0, 0,
          0,   0,    1,    0,    1,    0,    0, 2, 2, 0x44, 1,    0, 0x3b};
}

// Pixels in 8-bit RGB, or RGBA (not premultiplied) when the source has an alpha channel; rows
// top to bottom, exactly width × height × channels bytes.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_alpha = false;
  std::vector<std::uint8_t> pixels;
  int channels() const { return has_alpha ? 4 : 3; }
};

// Rows decoded straight into one buffer of the whole picture, which counts against the limit.
class WholeImage : public native_media::RowSink {
 public:
  std::uint64_t held_bytes(std::uint32_t width, std::uint32_t height,
                           bool has_alpha) const override {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    const int channels = has_alpha ? 4 : 3;
    if (pixels > std::numeric_limits<std::uint64_t>::max() / channels) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return pixels * channels;
  }
  bool begin(std::uint32_t width, std::uint32_t height, bool has_alpha) override {
    image.width = width;
    image.height = height;
    image.has_alpha = has_alpha;
    stride_ = std::size_t{width} * image.channels();
    image.pixels.resize(stride_ * height);
    return true;
  }
  std::span<std::uint8_t> rows() override {
    return std::span(image.pixels).subspan(std::min(filled_ * stride_, image.pixels.size()));
  }
  void rows_done(std::uint32_t count) override { filled_ += count; }
  bool complete() const { return filled_ == image.height; }

  DecodedImage image;

 private:
  std::size_t stride_ = 0;
  std::size_t filled_ = 0;
};

// The program's decode into one buffer, under `limit` as the display copies' decode is.
inline std::optional<DecodedImage> decode_image(
    std::span<const std::uint8_t> bytes, std::uint64_t limit = native_media::kDecodeLimitBytes) {
  WholeImage whole;
  if (!native_media::decode_image_rows(bytes, whole, limit) || !whole.complete()) {
    return std::nullopt;
  }
  return std::move(whole.image);
}

}  // namespace velmo::testing
