#include "native_media/images/image_codec.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace velmo::native_media {

namespace {

// libjpeg and libpng report errors by longjmp; every frame between setjmp and the library call
// below holds only plain values, and what needs freeing lives in the caller's context.

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
void jpeg_silent(j_common_ptr) {}

void install_jpeg_errors(JpegError& error) {
  jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.output_message = jpeg_silent;
}

struct JpegReader {
  jpeg_decompress_struct info{};
  JpegError error{};
  std::span<const std::uint8_t> bytes;
  std::uint64_t limit = 0;
  bool decode = false;
  DecodedImage image;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

bool run_jpeg_reader(JpegReader& r) {
  r.info.err = &r.error.manager;
  install_jpeg_errors(r.error);
  if (setjmp(r.error.jump)) {
    jpeg_destroy_decompress(&r.info);
    return false;
  }
  jpeg_create_decompress(&r.info);
  jpeg_mem_src(&r.info, r.bytes.data(), static_cast<unsigned long>(r.bytes.size()));
  jpeg_read_header(&r.info, TRUE);
  r.width = r.info.image_width;
  r.height = r.info.image_height;
  if (!r.decode) {
    jpeg_destroy_decompress(&r.info);
    return true;
  }
  const bool cmyk = r.info.jpeg_color_space == JCS_CMYK || r.info.jpeg_color_space == JCS_YCCK;
  const std::uint64_t channels = cmyk ? 4 : 3;
  // The limit counts the source's bytes a pixel, as for PNG: one for grey.
  const std::uint64_t components = static_cast<std::uint64_t>(std::max(r.info.num_components, 1));
  if (std::uint64_t{r.width} * r.height * components > r.limit || r.width == 0 || r.height == 0) {
    jpeg_destroy_decompress(&r.info);
    return false;
  }
  r.info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&r.info);
  const std::size_t stride = std::size_t{r.width} * channels;
  r.image.pixels.resize(stride * r.height);
  while (r.info.output_scanline < r.info.output_height) {
    JSAMPROW row = r.image.pixels.data() + stride * r.info.output_scanline;
    jpeg_read_scanlines(&r.info, &row, 1);
  }
  jpeg_finish_decompress(&r.info);
  jpeg_destroy_decompress(&r.info);
  if (cmyk) {
    // Stored inverted, as the common writers do.
    auto& p = r.image.pixels;
    for (std::size_t i = 0, o = 0; i < p.size(); i += 4, o += 3) {
      const unsigned k = p[i + 3];
      p[o] = static_cast<std::uint8_t>((p[i] * k + 127) / 255);
      p[o + 1] = static_cast<std::uint8_t>((p[i + 1] * k + 127) / 255);
      p[o + 2] = static_cast<std::uint8_t>((p[i + 2] * k + 127) / 255);
    }
    p.resize(std::size_t{r.width} * r.height * 3);
  }
  r.image.width = r.width;
  r.image.height = r.height;
  r.image.has_alpha = false;
  return true;
}

struct PngSource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

void png_read_from(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->at < length) png_error(png, "truncated");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}
void png_silent(png_structp, png_const_charp) {}
[[noreturn]] void png_fail(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngSource source;
  std::uint64_t limit = 0;
  DecodedImage image;
  std::vector<png_bytep> rows;
};

bool run_png_reader(PngReader& r) {
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_silent);
  if (!r.png) return false;
  r.info = png_create_info_struct(r.png);
  if (!r.info || setjmp(png_jmpbuf(r.png))) {
    png_destroy_read_struct(&r.png, &r.info, nullptr);
    return false;
  }
  png_set_read_fn(r.png, &r.source, png_read_from);
  png_read_info(r.png, r.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0;
  png_get_IHDR(r.png, r.info, &width, &height, &depth, &color, nullptr, nullptr, nullptr);
  const bool trns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  const bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || trns;
  std::uint64_t channels =
      (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) ? 1 : 3;
  if (alpha) channels += 1;
  const std::uint64_t sample = depth == 16 ? 2 : 1;
  if (std::uint64_t{width} * height * channels * sample > r.limit) {
    png_destroy_read_struct(&r.png, &r.info, nullptr);
    return false;
  }
  png_set_expand(r.png);
  png_set_strip_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  const std::size_t stride = std::size_t{width} * (alpha ? 4 : 3);
  if (png_get_rowbytes(r.png, r.info) != stride) {
    png_destroy_read_struct(&r.png, &r.info, nullptr);
    return false;
  }
  r.image.pixels.resize(stride * height);
  r.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) r.rows[y] = r.image.pixels.data() + stride * y;
  png_read_image(r.png, r.rows.data());
  png_destroy_read_struct(&r.png, &r.info, nullptr);
  r.image.width = width;
  r.image.height = height;
  r.image.has_alpha = alpha;
  return true;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::optional<ImageHeader> probe_png(std::span<const std::uint8_t> b) {
  if (b.size() < 33 || be32(&b[8]) != 13 || std::memcmp(&b[12], "IHDR", 4) != 0) return {};
  const std::uint32_t w = be32(&b[16]);
  const std::uint32_t h = be32(&b[20]);
  const int depth = b[24];
  const int color = b[25];
  if (w == 0 || h == 0 || w > 0x7fffffffU || h > 0x7fffffffU) return {};
  bool valid = false;
  switch (color) {
    case 0:
      valid = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:
      valid = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:
    case 4:
    case 6:
      valid = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  if (!valid) return {};
  return ImageHeader{ImageFormat::png, w, h};
}

std::optional<DecodedImage> decode_webp(std::span<const std::uint8_t> b, std::uint64_t limit) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(b.data(), b.size(), &features) != VP8_STATUS_OK) return {};
  if (features.width <= 0 || features.height <= 0) return {};
  const auto w = static_cast<std::uint32_t>(features.width);
  const auto h = static_cast<std::uint32_t>(features.height);
  const bool alpha = features.has_alpha != 0;
  DecodedImage image{w, h, alpha, {}};
  if (features.has_animation) {
    // The decoder keeps a canvas of its own besides ours.
    if (std::uint64_t{w} * h * 4 > limit) return {};
    WebPData data{b.data(), b.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return {};
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder) return {};
    WebPAnimInfo info;
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    const bool got = WebPAnimDecoderGetInfo(decoder, &info) && info.canvas_width == w &&
                     info.canvas_height == h &&
                     WebPAnimDecoderGetNext(decoder, &frame, &timestamp) && frame;
    if (got) {
      const std::size_t count = std::size_t{w} * h;
      image.pixels.resize(count * image.channels());
      if (alpha) {
        std::memcpy(image.pixels.data(), frame, count * 4);
      } else {
        for (std::size_t i = 0; i < count; ++i) std::memcpy(&image.pixels[i * 3], frame + i * 4, 3);
      }
    }
    WebPAnimDecoderDelete(decoder);
    if (!got) return {};
    return image;
  }
  const std::size_t stride = std::size_t{w} * image.channels();
  if (std::uint64_t{stride} * h > limit) return {};
  image.pixels.resize(stride * h);
  const std::uint8_t* done = alpha
                                 ? WebPDecodeRGBAInto(b.data(), b.size(), image.pixels.data(),
                                                      image.pixels.size(), static_cast<int>(stride))
                                 : WebPDecodeRGBInto(b.data(), b.size(), image.pixels.data(),
                                                     image.pixels.size(), static_cast<int>(stride));
  if (!done) return {};
  return image;
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::png;
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return ImageFormat::jpeg;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    return ImageFormat::webp;
  }
  return std::nullopt;
}

std::optional<ImageHeader> probe_image(std::span<const std::uint8_t> bytes) {
  const auto format = sniff_image_format(bytes);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::png:
      return probe_png(bytes);
    case ImageFormat::jpeg: {
      JpegReader r;
      r.bytes = bytes;
      if (!run_jpeg_reader(r) || r.width == 0 || r.height == 0) return std::nullopt;
      return ImageHeader{ImageFormat::jpeg, r.width, r.height};
    }
    case ImageFormat::webp: {
      int w = 0, h = 0;
      if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || w <= 0 || h <= 0) {
        return std::nullopt;
      }
      return ImageHeader{ImageFormat::webp, static_cast<std::uint32_t>(w),
                         static_cast<std::uint32_t>(h)};
    }
  }
  return std::nullopt;
}

std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  const auto format = sniff_image_format(bytes);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::png: {
      if (!probe_png(bytes)) return std::nullopt;
      PngReader r;
      r.source.bytes = bytes;
      r.limit = limit;
      if (!run_png_reader(r)) return std::nullopt;
      return std::move(r.image);
    }
    case ImageFormat::jpeg: {
      JpegReader r;
      r.bytes = bytes;
      r.limit = limit;
      r.decode = true;
      if (!run_jpeg_reader(r)) return std::nullopt;
      return std::move(r.image);
    }
    case ImageFormat::webp:
      return decode_webp(bytes, limit);
  }
  return std::nullopt;
}

namespace {

struct JpegWriter {
  jpeg_compress_struct info{};
  JpegError error{};
  std::span<const std::uint8_t> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
};

bool run_jpeg_writer(JpegWriter& w) {
  w.info.err = &w.error.manager;
  install_jpeg_errors(w.error);
  if (setjmp(w.error.jump)) {
    jpeg_destroy_compress(&w.info);
    return false;
  }
  jpeg_create_compress(&w.info);
  jpeg_mem_dest(&w.info, &w.out, &w.out_size);
  w.info.image_width = w.width;
  w.info.image_height = w.height;
  w.info.input_components = 3;
  w.info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&w.info);
  jpeg_set_quality(&w.info, 85, TRUE);
  for (int c = 0; c < w.info.num_components; ++c) {
    w.info.comp_info[c].h_samp_factor = 1;
    w.info.comp_info[c].v_samp_factor = 1;
  }
  w.info.write_JFIF_header = TRUE;
  w.info.JFIF_major_version = 1;
  w.info.JFIF_minor_version = 2;
  w.info.density_unit = 0;
  w.info.X_density = 1;
  w.info.Y_density = 1;
  w.info.write_Adobe_marker = FALSE;
  w.info.optimize_coding = FALSE;
  jpeg_start_compress(&w.info, TRUE);
  const std::size_t stride = std::size_t{w.width} * 3;
  while (w.info.next_scanline < w.info.image_height) {
    auto row = const_cast<JSAMPROW>(w.rgb.data() + stride * w.info.next_scanline);
    jpeg_write_scanlines(&w.info, &row, 1);
  }
  jpeg_finish_compress(&w.info);
  jpeg_destroy_compress(&w.info);
  return true;
}

void png_write_to(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void png_flush_nothing(png_structp) {}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows;
};

bool run_png_writer(PngWriter& w) {
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_silent);
  if (!w.png) return false;
  w.info = png_create_info_struct(w.png);
  if (!w.info || setjmp(png_jmpbuf(w.png))) {
    png_destroy_write_struct(&w.png, &w.info);
    return false;
  }
  png_set_write_fn(w.png, &w.out, png_write_to, png_flush_nothing);
  png_set_compression_level(w.png, 1);
  png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(w.png, w.info, w.width, w.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(w.png, w.info);
  const std::size_t stride = std::size_t{w.width} * 4;
  w.rows.resize(w.height);
  for (std::uint32_t y = 0; y < w.height; ++y) {
    w.rows[y] = const_cast<png_bytep>(w.rgba.data() + stride * y);
  }
  png_write_image(w.png, w.rows.data());
  png_write_end(w.png, nullptr);
  png_destroy_write_struct(&w.png, &w.info);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_display_jpeg(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 65500 || height > 65500) {
    return std::unexpected("image size not supported by the JPEG encoder");
  }
  if (rgb.size() != std::size_t{width} * height * 3) {
    return std::unexpected("pixel buffer does not match the image size");
  }
  JpegWriter w;
  w.rgb = rgb;
  w.width = width;
  w.height = height;
  const bool done = run_jpeg_writer(w);
  std::vector<std::uint8_t> bytes;
  if (done && w.out) bytes.assign(w.out, w.out + w.out_size);
  std::free(w.out);
  if (!done) return std::unexpected("the JPEG encoder failed");
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_display_png(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 0x7fffffffU || height > 0x7fffffffU) {
    return std::unexpected("image size not supported by the PNG encoder");
  }
  if (rgba.size() != std::size_t{width} * height * 4) {
    return std::unexpected("pixel buffer does not match the image size");
  }
  PngWriter w;
  w.rgba = rgba;
  w.width = width;
  w.height = height;
  if (!run_png_writer(w)) return std::unexpected("the PNG encoder failed");
  return std::move(w.out);
}

}  // namespace velmo::native_media
