/*
 * Recognises PNG, JPEG and WebP by their first bytes, reads their sides, decodes them to 8-bit RGB
 * or RGBA rows and encodes such pixels as JPEG or PNG. A decode first works out its memory cost
 * from the header and stops if that is over the limit. Only then does it call the sink's begin,
 * after which it fills the space from rows() and reports it with rows_done until the picture is
 * complete. JPEG and PNG rows can reach the sink before a later error shows, so they count only
 * once the decode has returned true. Library errors jump back to a setjmp in each run function,
 * which destroys the library's state and returns false.
 */
#include "native_media/images/image_codec.h"

#include <jerror.h>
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

// Byte counts of pictures whose sides a header may set to billions.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  // An overflow becomes UINT64_MAX instead of wrapping to a small number that would pass the
  // limit. Two sides of 0x7fffffff at 8 bytes a pixel come to about 2^65, for example.
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// What a decode would hold, known from the header alone: the picture at the source's own
// components and depth, and the buffers of the whole picture the decoder and the sink keep.
struct DecodeCost {
  std::uint64_t source = 0;
  std::uint64_t held = 0;
  // The two amounts are compared one by one and not added, so a picture may use the full limit in
  // each.
  bool within(std::uint64_t limit) const { return source <= limit && held <= limit; }
};

// libjpeg and libpng report errors by longjmp; every frame between setjmp and the library call
// below holds only plain values, and what needs freeing lives in the caller's context.

struct JpegError {
  // This has to stay the first member: libjpeg hands back a pointer to the manager, and jpeg_fail
  // casts it to the whole JpegError to find the jump buffer.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, so the jump is the only way out; it lands in the
// setjmp of the reader or writer that owns this JpegError.
[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
void jpeg_silent(j_common_ptr) {}

// Warnings pass, except those for data that ran out: libjpeg would paint the rest of the picture
// grey and call the decode good.
void jpeg_message(j_common_ptr info, int level) {
  // libjpeg gives warnings a negative level and trace messages zero or more, so traces end here.
  if (level >= 0) return;
  if (info->err->msg_code == JWRN_JPEG_EOF || info->err->msg_code == JWRN_HIT_MARKER) {
    jpeg_fail(info);
  }
}

// Called before each step of reading input.
void jpeg_count_scans(j_common_ptr info) {
  // A small progressive file can name a great many scans, each costing a pass over the picture.
  // The decode limit counts bytes only, so this count is what bounds the time.
  if (info->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
    jpeg_fail(info);
  }
}

void install_jpeg_errors(JpegError& error) {
  // jpeg_std_error fills in the whole table, so it must come before the three replacements or it
  // would undo them.
  jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.output_message = jpeg_silent;
  error.manager.emit_message = jpeg_message;
}

// All that the decode needs across a longjmp lives here, in the caller's frame. The vectors are
// therefore still destroyed normally after an error, which they would not be as locals of
// run_jpeg_reader.
struct JpegReader {
  jpeg_decompress_struct info{};
  JpegError error{};
  jpeg_progress_mgr progress{};
  std::span<const std::uint8_t> bytes;
  std::uint64_t limit = 0;
  RowSink* sink = nullptr;  // none: the header only
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> scratch;
  std::vector<JSAMPROW> row_pointers;
};

// Rows converted from grey or CMYK at a time, so that the scratch stays small.
constexpr std::size_t kConvertedRows = 16;

// Grey and CMYK rows as RGB.
void jpeg_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, bool cmyk) {
  if (!cmyk) {
    for (std::size_t i = 0; i < pixels; ++i) out[i * 3] = out[i * 3 + 1] = out[i * 3 + 2] = in[i];
    return;
  }
  // Stored inverted, as the common writers do.
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned k = in[i * 4 + 3];
    // With inverted storage 255 means no ink, so colour times black over 255 is already the RGB
    // value; 127 rounds to nearest. A stored cyan of 200 with black 128 gives (25600 + 127) / 255
    // = 100.
    out[i * 3] = static_cast<std::uint8_t>((in[i * 4] * k + 127) / 255);
    out[i * 3 + 1] = static_cast<std::uint8_t>((in[i * 4 + 1] * k + 127) / 255);
    out[i * 3 + 2] = static_cast<std::uint8_t>((in[i * 4 + 2] * k + 127) / 255);
  }
}

// A file of several scans (progressive, or one scan per component) is read whole before the
// first row comes out: libjpeg keeps the coefficients of every block, 2 bytes a sample.
std::uint64_t jpeg_coefficient_bytes(jpeg_decompress_struct& info) {
  if (!jpeg_has_multiple_scans(&info)) return 0;
  std::uint64_t total = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& comp = info.comp_info[c];
    auto round_up = [](std::uint64_t v, std::uint64_t step) {
      return (v + step - 1) / step * step;
    };
    // Blocks are rounded up to whole sampling units: 5 blocks across at a factor of 2 count as 6.
    // A JBLOCK has 64 coefficients.
    total += round_up(comp.width_in_blocks, comp.h_samp_factor) *
             round_up(comp.height_in_blocks, comp.v_samp_factor) * sizeof(JBLOCK);
  }
  return total;
}

bool run_jpeg_reader(JpegReader& r) {
  r.info.err = &r.error.manager;
  // The handlers and the setjmp have to be in place before the first library call, because
  // jpeg_create_decompress can already fail. info starts zeroed, so destroying it after such an
  // early failure finds nothing to free.
  install_jpeg_errors(r.error);
  if (setjmp(r.error.jump)) {
    jpeg_destroy_decompress(&r.info);
    return false;
  }
  jpeg_create_decompress(&r.info);
  // The progress hook is set after creation because jpeg_create_decompress clears the struct,
  // keeping the error manager.
  r.progress.progress_monitor = jpeg_count_scans;
  r.info.progress = &r.progress;
  jpeg_mem_src(&r.info, r.bytes.data(), static_cast<unsigned long>(r.bytes.size()));
  jpeg_read_header(&r.info, TRUE);
  // The sides are copied out here so that probe_image can still read them after the struct has
  // been destroyed.
  r.width = r.info.image_width;
  r.height = r.info.image_height;
  if (!r.sink) {
    jpeg_destroy_decompress(&r.info);
    return true;
  }
  const bool cmyk = r.info.jpeg_color_space == JCS_CMYK || r.info.jpeg_color_space == JCS_YCCK;
  const bool grey = r.info.jpeg_color_space == JCS_GRAYSCALE;
  const std::uint64_t components = cmyk ? 4 : grey ? 1 : 3;
  // A 600 by 400 colour picture has a source of 720,000 bytes, a grey one 240,000. The held part
  // adds the coefficients to whatever the sink says it will keep.
  const DecodeCost cost{
      std::uint64_t{r.width} * r.height * components,
      jpeg_coefficient_bytes(r.info) + r.sink->held_bytes(r.width, r.height, false)};
  // The order matters: the limit is checked before jpeg_start_decompress allocates its buffers,
  // and zero sides are refused before stride is used as a divisor. The sink's begin comes last, so
  // it sees only pictures that passed.
  if (!cost.within(r.limit) || r.width == 0 || r.height == 0 ||
      !r.sink->begin(r.width, r.height, false)) {
    jpeg_destroy_decompress(&r.info);
    return false;
  }
  // libjpeg turns YCCK into CMYK here, and jpeg_to_rgb does the step from CMYK or grey to RGB.
  r.info.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&r.info);
  const std::size_t stride = std::size_t{r.width} * 3;
  const std::size_t decoded_stride = std::size_t{r.width} * components;
  while (r.info.output_scanline < r.info.output_height) {
    const std::span<std::uint8_t> room = r.sink->rows();
    std::size_t rows =
        std::min<std::size_t>(room.size() / stride, r.info.output_height - r.info.output_scanline);
    std::uint8_t* target = room.data();
    // Three-component rows are decoded straight into the sink's space. Grey and CMYK rows have
    // another width, so they pass through the scratch, at most kConvertedRows at a time.
    if (components != 3) {
      rows = std::min(rows, kConvertedRows);
      r.scratch.resize(decoded_stride * rows);
      target = r.scratch.data();
    }
    const auto count = static_cast<std::uint32_t>(rows);
    r.row_pointers.resize(count);
    // The pointers are set again for each band, because the sink may offer a different place each
    // time.
    for (std::uint32_t i = 0; i < count; ++i) r.row_pointers[i] = target + decoded_stride * i;
    for (std::uint32_t got = 0; got < count;) {
      // jpeg_read_scanlines may return fewer rows than asked for, so the call repeats from the
      // first row still missing.
      got += jpeg_read_scanlines(&r.info, r.row_pointers.data() + got, count - got);
    }
    if (components != 3) jpeg_to_rgb(target, room.data(), std::size_t{r.width} * count, cmyk);
    r.sink->rows_done(count);
  }
  // Finishing reads on to the end of the file and can still fail. The result is then false
  // although the sink has had all the rows.
  jpeg_finish_decompress(&r.info);
  jpeg_destroy_decompress(&r.info);
  return true;
}

struct PngSource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

void png_read_from(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // at never passes the size, so this subtraction cannot wrap, as a sum of at and length could.
  // png_error does not return, so the copy below stays inside the bytes.
  if (source->bytes.size() - source->at < length) png_error(png, "truncated");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}
void png_silent(png_structp, png_const_charp) {}
[[noreturn]] void png_fail(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

// Like JpegReader, this stays in the caller's frame so that its vectors outlive a jump out of
// libpng.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngSource source;
  std::uint64_t limit = 0;
  RowSink* sink = nullptr;
  // An interlaced picture arrives whole; the rest row by row.
  std::vector<std::uint8_t> whole;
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
  // Any side the format allows: the decode limit alone refuses a picture for its size.
  png_set_user_limits(r.png, 0x7fffffff, 0x7fffffff);
  // The source starts at offset 0, so libpng reads and checks the signature itself.
  png_set_read_fn(r.png, &r.source, png_read_from);
  png_read_info(r.png, r.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(r.png, r.info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  const bool trns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  // A tRNS chunk counts as alpha because png_set_expand below turns it into a full alpha channel.
  const bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || trns;
  std::uint64_t channels =
      (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) ? 1 : 3;
  // Palette pictures count as three channels, and transparency adds one. At 1000 by 1000, 16-bit
  // RGBA comes to 4 channels of 2 bytes, or 8,000,000 bytes.
  if (alpha) channels += 1;
  const std::uint64_t sample = depth == 16 ? 2 : 1;
  const std::size_t stride = std::size_t{width} * (alpha ? 4 : 3);
  // libpng's own rows: the previous row at the source's depth and the row it transforms, at
  // most 8 bytes a pixel each.
  std::uint64_t held = plus(times(width, 16), r.sink->held_bytes(width, height, alpha));
  if (interlace != PNG_INTERLACE_NONE) {
    // Interlaced pictures also need the finished picture in whole and one pointer per row,
    // matching the two resizes further down.
    held = plus(held, times(height, plus(stride, sizeof(png_bytep))));
  }
  const DecodeCost cost{times(times(width, height), channels * sample), held};
  if (!cost.within(r.limit)) {
    png_destroy_read_struct(&r.png, &r.info, nullptr);
    return false;
  }
  // Together these bring each colour type to 8-bit RGB or RGBA: palettes, low depths and tRNS are
  // expanded, 16-bit samples cut to 8, and grey spread over three channels. They must be set
  // before png_read_update_info, which works out the new row size.
  png_set_expand(r.png);
  png_set_strip_16(r.png);
  png_set_gray_to_rgb(r.png);
  const int passes = png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  // Rows are written straight into the sink's memory at this stride, so libpng's row size must
  // match exactly before the first one is read.
  if (png_get_rowbytes(r.png, r.info) != stride || !r.sink->begin(width, height, alpha)) {
    png_destroy_read_struct(&r.png, &r.info, nullptr);
    return false;
  }
  // Rows of an interlaced picture are final only after the last pass, so they are gathered in
  // whole and copied out below. Other pictures have one pass and skip this buffer.
  if (passes > 1) {
    r.whole.resize(stride * height);
    r.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) r.rows[y] = r.whole.data() + stride * y;
    png_read_image(r.png, r.rows.data());
  }
  for (png_uint_32 y = 0; y < height;) {
    const std::span<std::uint8_t> room = r.sink->rows();
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(room.size() / stride, height - y));
    for (std::uint32_t i = 0; i < count; ++i) {
      if (passes > 1) {
        std::memcpy(room.data() + stride * i, r.rows[y + i], stride);
      } else {
        png_read_row(r.png, room.data() + stride * i, nullptr);
      }
    }
    r.sink->rows_done(count);
    y += count;
  }
  // png_read_end is not called, so chunks behind the picture data are left unread and have no say
  // in the result.
  png_destroy_read_struct(&r.png, &r.info, nullptr);
  return true;
}

// Hands a decoded picture held whole, in 8-bit RGBA or (`in_channels` 3) RGB, to the sink a band
// at a time, alpha dropped unless `alpha`.
bool feed_rows(const std::uint8_t* pixels, int in_channels, std::uint32_t width,
               std::uint32_t height, bool alpha, RowSink& sink) {
  const std::size_t in_stride = std::size_t{width} * in_channels;
  const std::size_t stride = std::size_t{width} * (alpha ? 4 : 3);
  for (std::uint32_t y = 0; y < height;) {
    const std::span<std::uint8_t> room = sink.rows();
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(room.size() / stride, height - y));
    // Space for less than one row would leave y where it is for ever, so the copy ends as failed.
    if (count == 0) return false;
    const std::uint8_t* in = pixels + in_stride * y;
    // Equal strides mean equal channels, so a whole band is copied at once. Otherwise the input is
    // RGBA and the output RGB, and the fourth byte of each pixel is skipped; three-channel input
    // comes only with alpha false.
    if (in_stride == stride) {
      std::memcpy(room.data(), in, stride * count);
    } else {
      const std::size_t n = std::size_t{width} * count;
      for (std::size_t i = 0; i < n; ++i) std::memcpy(&room[i * 3], in + i * 4, 3);
    }
    sink.rows_done(count);
    y += count;
  }
  return true;
}

std::uint32_t be32(const std::uint8_t* p) {
  // The bytes are widened before the shift, since a top byte of 0x80 or more would not fit a
  // signed int. 00 00 01 00 gives 256.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::optional<ImageHeader> probe_png(std::span<const std::uint8_t> b) {
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: length, type, 13 bytes of data and
  // checksum. The signature itself was matched by sniff_image_format before this call.
  if (b.size() < 33 || be32(&b[8]) != 13 || std::memcmp(&b[12], "IHDR", 4) != 0) return {};
  const std::uint32_t w = be32(&b[16]);
  const std::uint32_t h = be32(&b[20]);
  const int depth = b[24];
  const int color = b[25];
  // decode_image_rows runs this check first, so run_png_reader never gets a width of zero, which
  // would make its stride a zero divisor.
  if (w == 0 || h == 0 || w > 0x7fffffffU || h > 0x7fffffffU) return {};
  bool valid = false;
  // Each colour type allows only certain depths: grey takes all five, a palette none above 8, and
  // the types with RGB or alpha samples only 8 and 16.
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

// What libwebp keeps of a whole still picture (or frame) besides the output: a lossless one is
// decoded into 4-byte pixels first; a lossy one with alpha keeps an alpha plane, and a lossless
// alpha stream may keep 4-byte pixels of its own.
std::uint64_t webp_decoder_bytes(const WebPBitstreamFeatures& f) {
  const std::uint64_t pixels = std::uint64_t(f.width) * std::uint64_t(f.height);
  if (f.format == 2) return pixels * 4;
  // A lossy 1000 by 500 picture with alpha counts 2,500,000 bytes: one for the alpha plane and
  // four for a lossless alpha stream's pixels.
  return f.has_alpha ? pixels * 5 : 0;
}

// The features of the first frame of an animation, by the demuxer alone (nothing is decoded).
std::optional<WebPBitstreamFeatures> first_frame_features(std::span<const std::uint8_t> b) {
  const WebPData data{b.data(), b.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (!demux) return std::nullopt;
  WebPIterator frame;
  std::optional<WebPBitstreamFeatures> features;
  // The demuxer counts frames from 1. The iterator is released only if a frame was found, and the
  // features are plain numbers that outlive both it and the demuxer.
  if (WebPDemuxGetFrame(demux, 1, &frame)) {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &f) == VP8_STATUS_OK) {
      features = f;
    }
    WebPDemuxReleaseIterator(&frame);
  }
  WebPDemuxDelete(demux);
  return features;
}

// The first frame as libwebp's animation decoder composes it, handed over from its canvas.
bool decode_webp_animation(std::span<const std::uint8_t> b, std::uint32_t w, std::uint32_t h,
                           bool alpha, std::uint64_t limit, RowSink& sink) {
  const auto frame_features = first_frame_features(b);
  if (!frame_features) return false;
  // The decoder keeps the canvas it composes and the one before the frame's disposal.
  const std::uint64_t canvas = std::uint64_t{w} * h * 4;
  const DecodeCost cost{
      canvas, 2 * canvas + webp_decoder_bytes(*frame_features) + sink.held_bytes(w, h, alpha)};
  if (!cost.within(limit)) return false;
  WebPData data{b.data(), b.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return false;
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (!decoder) return false;
  WebPAnimInfo info;
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  // The cost was worked out from w and h, so the decoder's canvas must have the same sides. The
  // first frame is composed before the sink begins, and its pixels belong to the decoder, so
  // feed_rows has to finish before the delete below.
  const bool done = WebPAnimDecoderGetInfo(decoder, &info) && info.canvas_width == w &&
                    info.canvas_height == h &&
                    WebPAnimDecoderGetNext(decoder, &frame, &timestamp) && frame &&
                    sink.begin(w, h, alpha) && feed_rows(frame, 4, w, h, alpha, sink);
  WebPAnimDecoderDelete(decoder);
  return done;
}

bool decode_webp(std::span<const std::uint8_t> b, std::uint64_t limit, RowSink& sink) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(b.data(), b.size(), &features) != VP8_STATUS_OK) return false;
  if (features.width <= 0 || features.height <= 0) return false;
  const auto w = static_cast<std::uint32_t>(features.width);
  const auto h = static_cast<std::uint32_t>(features.height);
  const bool alpha = features.has_alpha != 0;
  // libwebp's plain decode functions refuse animated files, so these go through the animation
  // decoder.
  if (features.has_animation) return decode_webp_animation(b, w, h, alpha, limit, sink);
  const int channels = alpha ? 4 : 3;
  const std::size_t stride = std::size_t{w} * channels;
  const std::uint64_t pixels = std::uint64_t{stride} * h;
  const DecodeCost cost{pixels,
                        pixels + webp_decoder_bytes(features) + sink.held_bytes(w, h, alpha)};
  if (!cost.within(limit)) return false;
  // The whole picture is decoded here before the sink begins, so damaged data fails without a row
  // handed over. The limit was checked first, so a header alone cannot force this allocation.
  std::vector<std::uint8_t> decoded(pixels);
  const std::uint8_t* done = alpha ? WebPDecodeRGBAInto(b.data(), b.size(), decoded.data(),
                                                        decoded.size(), static_cast<int>(stride))
                                   : WebPDecodeRGBInto(b.data(), b.size(), decoded.data(),
                                                       decoded.size(), static_cast<int>(stride));
  if (!done) return false;
  return sink.begin(w, h, alpha) && feed_rows(decoded.data(), channels, w, h, alpha, sink);
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::png;
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return ImageFormat::jpeg;
  // Bytes 4 to 7 hold the RIFF length and are not compared; the twelve bytes needed are checked
  // for before either name is read.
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
      // Without a sink the reader stops after the header, so the limit left at 0 is never
      // compared.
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

bool decode_image_rows(std::span<const std::uint8_t> bytes, RowSink& sink, std::uint64_t limit) {
  const auto format = sniff_image_format(bytes);
  if (!format) return false;
  switch (*format) {
    case ImageFormat::png: {
      if (!probe_png(bytes)) return false;
      PngReader r;
      r.source.bytes = bytes;
      r.limit = limit;
      r.sink = &sink;
      return run_png_reader(r);
    }
    case ImageFormat::jpeg: {
      JpegReader r;
      r.bytes = bytes;
      r.limit = limit;
      r.sink = &sink;
      return run_jpeg_reader(r);
    }
    case ImageFormat::webp:
      return decode_webp(bytes, limit, sink);
  }
  return false;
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
  // jpeg_set_defaults needs the input colour space and overwrites the other settings, so it comes
  // after the lines above and before those below.
  jpeg_set_defaults(&w.info);
  jpeg_set_quality(&w.info, 85, TRUE);
  for (int c = 0; c < w.info.num_components; ++c) {
    // Factors of 1 keep the colour at full resolution; the library's default would halve it in
    // both directions.
    w.info.comp_info[c].h_samp_factor = 1;
    w.info.comp_info[c].v_samp_factor = 1;
  }
  w.info.write_JFIF_header = TRUE;
  w.info.JFIF_major_version = 1;
  w.info.JFIF_minor_version = 2;
  // Unit 0 makes the two densities a mere ratio, and 1 to 1 means square pixels.
  w.info.density_unit = 0;
  w.info.X_density = 1;
  w.info.Y_density = 1;
  w.info.write_Adobe_marker = FALSE;
  w.info.optimize_coding = FALSE;
  jpeg_start_compress(&w.info, TRUE);
  const std::size_t stride = std::size_t{w.width} * 3;
  while (w.info.next_scanline < w.info.image_height) {
    // libjpeg's row type is not const, but the compressor only reads the row. next_scanline moves
    // on with each row written and so picks the next one.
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
// The vector has nothing to flush, but a function is needed: given none, libpng would use its own,
// which treats the target as a stdio file.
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
  // Level 1 favours speed over size, while allowing all filters lets libpng choose one for each
  // row.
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
  // This writes the closing IEND chunk; without it the file would be incomplete.
  png_write_end(w.png, nullptr);
  png_destroy_write_struct(&w.png, &w.info);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_display_jpeg(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
  // 65500 is libjpeg's own largest side, so a larger picture gets a clear message here instead of
  // a general encoder failure.
  if (width == 0 || height == 0 || width > 65500 || height > 65500) {
    return std::unexpected("image size not supported by the JPEG encoder");
  }
  // The writer steps through the buffer by stride and height alone, so the size must match
  // exactly: 640 by 480 needs 921,600 bytes.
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
  // out is a member of w, so it would be copied without the explicit move.
  return std::move(w.out);
}

}  // namespace velmo::native_media
