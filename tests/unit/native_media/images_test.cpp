// Display-copy pixels: format recognition, the decode limit, the encoders' settings and the
// Lanczos3 resampler against a plain double-precision reference.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "image_fixtures.h"
#include "native_media/images/image_codec.h"
#include "native_media/images/image_proxy.h"
#include "native_media/images/lanczos_resize.h"
#include "temp_dir.h"

namespace velmo::native_media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::decode_image;

// The direct 2D form: every output pixel sums its whole window at once, in double.
Bytes reference_resize(const Bytes& src, std::uint32_t w, std::uint32_t h, int c, std::uint32_t ow,
                       std::uint32_t oh) {
  // Gives the source positions and weights that one output pixel takes along one axis; the same
  // function serves rows and columns.
  auto window = [](std::uint32_t in, std::uint32_t out, std::uint32_t i) {
    const double scale = double(in) / out;
    // When shrinking, the kernel widens by the scale so that every source pixel has a share; the
    // floor of 1 keeps the radius at three pixels otherwise.
    const double stretch = std::max(1.0, scale);
    const double centre = (i + 0.5) * scale;
    // The window is cut at the picture's edges. For 97 to 31 pixels and i = 0 the centre is 1.56
    // and the radius 9.39, so lo goes from -8 to 0 and hi is 11.
    const long lo = std::max(0L, long(std::floor(centre - 3 * stretch + 0.5)));
    const long hi = std::min(long(in), long(std::floor(centre + 3 * stretch + 0.5)));
    std::vector<std::pair<long, double>> taps;
    double sum = 0;
    for (long j = lo; j < hi; ++j) {
      const double x = std::fabs((j + 0.5 - centre) / stretch);
      // At the centre sin(x)/x would be 0/0 and give NaN, so its limit of 1 is written out; from 3
      // on the kernel is zero.
      const double v =
          x < 1e-12 ? 1.0
          : x >= 3  ? 0.0
                    : std::sin(M_PI * x) / (M_PI * x) * std::sin(M_PI * x / 3) / (M_PI * x / 3);
      taps.emplace_back(j, v);
      sum += v;
    }
    // Dividing by the sum makes the weights add up to 1, also where the edge cut some off, so
    // brightness does not shift near the borders.
    for (auto& t : taps) t.second /= sum;
    return taps;
  };
  Bytes out(std::size_t{ow} * oh * c);
  // Lanczos weights can be negative, so a sum may land below 0 or above 255 next to a sharp edge
  // and must be clamped before the cast.
  auto byte = [](double v) { return std::uint8_t(std::clamp(std::round(v), 0.0, 255.0)); };
  for (std::uint32_t y = 0; y < oh; ++y) {
    const auto ty = window(h, oh, y);
    for (std::uint32_t x = 0; x < ow; ++x) {
      const auto tx = window(w, ow, x);
      double acc[4] = {};
      for (auto [sy, wy] : ty) {
        for (auto [sx, wx] : tx) {
          const std::uint8_t* p = &src[(std::size_t(sy) * w + sx) * c];
          // Colours are weighted by their alpha, so the hidden colour of transparent pixels does
          // not bleed into visible neighbours. Three-channel pixels count as opaque.
          const double a = c == 4 ? p[3] / 255.0 : 1.0;
          for (int k = 0; k < 3; ++k) acc[k] += wy * wx * p[k] * a;
          if (c == 4) acc[3] += wy * wx * p[3];
        }
      }
      std::uint8_t* o = &out[(std::size_t{y} * ow + x) * c];
      if (c == 3) {
        for (int k = 0; k < 3; ++k) o[k] = byte(acc[k]);
        continue;
      }
      // Alpha is rounded first because the colours depend on it: if it rounds to 0 they become 0,
      // which also avoids dividing by zero. Otherwise the weighting is undone: colour 200 at alpha
      // 128 sums to 100.39, and 100.39 × 255 / 128 is 200 again.
      o[3] = byte(acc[3]);
      for (int k = 0; k < 3; ++k) o[k] = o[3] == 0 ? 0 : byte(acc[k] * 255.0 / acc[3]);
    }
  }
  return out;
}

// The CRC that PNG puts after each chunk, computed bit by bit; it lets a test change a header and
// still present a valid chunk.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Walks the length of `a` alone, so `b` must be at least as long; callers check the sizes first.
// The bytes are promoted to int, so 3 - 5 is -2 and counts as 2.
int max_difference(const Bytes& a, const Bytes& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

Bytes zero_row(std::size_t bytes) {
  return Bytes(bytes, 0);
}

TEST(LanczosResize, MatchesTheReferenceOnRandomImagesWithinOneLevel) {
  struct Case {
    std::uint32_t w, h;
    int channels;
    // The cases take in strong and very slight shrinking, a single row, an unchanged size and a
    // source narrower than the kernel, with three and with four channels.
    std::uint32_t ow, oh;
  } cases[] = {
      {97, 61, 3, 31, 20}, {64, 64, 4, 17, 17}, {300, 7, 4, 256, 6}, {50, 90, 3, 49, 89},
      {40, 30, 4, 13, 10}, {400, 1, 3, 256, 1}, {13, 11, 4, 13, 11}, {5, 3, 3, 2, 1},
  };
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    // Each case gets a seed of its own, so the pictures differ from one another.
    const Bytes src = testing::random_pixels(c.w, c.h, c.channels, seed++);
    auto got = lanczos3_resize(src, c.w, c.h, c.channels, c.ow, c.oh);
    ASSERT_TRUE(got) << got.error();
    // Must hold before the comparison, which indexes the reference by the size of the result.
    ASSERT_EQ(got->size(), std::size_t{c.ow} * c.oh * c.channels);
    EXPECT_LE(max_difference(*got, reference_resize(src, c.w, c.h, c.channels, c.ow, c.oh)), 1)
        << c.w << "x" << c.h << "x" << c.channels << " -> " << c.ow << "x" << c.oh;
  }
}

TEST(LanczosResize, SolidColoursStayExact) {
  // The length of a colour is also its channel count, so the list covers RGB and RGBA in one loop.
  const std::vector<std::vector<std::uint8_t>> colours = {{0, 0, 0},       {255, 255, 255},
                                                          {12, 200, 97},   {255, 0, 128, 255},
                                                          {30, 60, 90, 7}, {10, 20, 30, 0}};
  for (const auto& colour : colours) {
    const int c = int(colour.size());
    const std::uint32_t w = 123, h = 77;
    Bytes src(std::size_t{w} * h * c);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = colour[i % c];
    auto got = lanczos3_resize(src, w, h, c, 40, 25);
    ASSERT_TRUE(got);
    Bytes want(std::size_t{40} * 25 * c);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = colour[i % c];
    // A fully transparent picture comes back with its colour cleared: 10, 20, 30, 0 becomes four
    // zeros.
    if (c == 4 && colour[3] == 0) std::fill(want.begin(), want.end(), 0);
    EXPECT_EQ(*got, want) << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]);
  }
}

TEST(LanczosResize, BandsAndWorkersGiveTheBytesOfOneThreadAtOnce) {
  for (int c : {3, 4}) {
    const std::uint32_t w = 301, h = 203, ow = 97, oh = 65;
    const Bytes src = testing::random_pixels(w, h, c, 7);
    const auto whole = lanczos3_resize(src, w, h, c, ow, oh);
    ASSERT_TRUE(whole);
    // The number of workers may change the speed but not a single byte of the result.
    EXPECT_EQ(lanczos3_resize(src, w, h, c, ow, oh, 3), whole) << c << " channels, 3 workers";

    // Rows handed over a few at a time, fewer than a band holds.
    auto resizer = Lanczos3Resizer::create(w, h, c, ow, oh, 2);
    ASSERT_TRUE(resizer);
    const std::size_t stride = std::size_t{w} * c;
    // 203 rows in steps of 5 make 40 full steps and a last one of 3. band() is asked for again
    // before every copy, since the place to write may differ after a submit.
    for (std::uint32_t y = 0; y < h;) {
      const std::uint32_t rows = std::min<std::uint32_t>(5, h - y);
      // The copy below relies on this room; a smaller band would be written past its end.
      ASSERT_GE((*resizer)->band().size(), stride * rows);
      std::memcpy((*resizer)->band().data(), &src[stride * y], stride * rows);
      (*resizer)->submit(rows);
      y += rows;
    }
    EXPECT_EQ((*resizer)->finish(), whole) << c << " channels, 5 rows at a time";
  }
}

// A failed decode drops its resizer without finish(), often while the band it was just handed
// is still being filtered: the workers must come home every time.
TEST(LanczosResize, DroppedMidWayItStopsItsWorkers) {
  const std::uint32_t w = 97, h = 160;
  const Bytes src = testing::random_pixels(w, h, 3, 5);
  const std::size_t stride = std::size_t{w} * 3;
  // Many rounds let the drop meet the workers at different moments of their work.
  for (int i = 0; i < 300; ++i) {
    auto resizer = Lanczos3Resizer::create(w, h, 3, 31, 50, 3);
    ASSERT_TRUE(resizer);
    // Here a band is filled completely, unlike in the test above, so each submit hands over as
    // much as the resizer has room for.
    const std::size_t rows = (*resizer)->band().size() / stride;
    // One to four bands are submitted, depending on i. The copy reads on from the rows before, so
    // bands of up to 40 rows stay within the 160 of the source.
    for (int band = 0; band <= i % 4; ++band) {
      std::memcpy((*resizer)->band().data(), &src[stride * rows * band], stride * rows);
      (*resizer)->submit(static_cast<std::uint32_t>(rows));
    }
  }
}

TEST(LanczosResize, RefusesMissingOrExtraRows) {
  // Half of the announced 20 rows arrive; finish() must report that and not return a picture with
  // an empty lower part.
  auto short_of_rows = Lanczos3Resizer::create(10, 20, 3, 5, 10, 0);
  ASSERT_TRUE(short_of_rows);
  (*short_of_rows)->submit(10);
  EXPECT_FALSE((*short_of_rows)->finish());

  // One row more than announced: the submit itself returns nothing, so the error shows at
  // finish().
  auto too_many = Lanczos3Resizer::create(10, 4, 3, 5, 2, 0);
  ASSERT_TRUE(too_many);
  (*too_many)->submit(5);
  EXPECT_FALSE((*too_many)->finish());
}

TEST(LanczosResize, RefusesBuffersThatDoNotMatchTheirSize) {
  // Two by two pixels of three channels need 12 bytes, and 10 are given. The next call has the
  // right buffer but an output width of 0, and the last has a matching buffer with an unsupported
  // channel count of 2.
  EXPECT_FALSE(lanczos3_resize(Bytes(10), 2, 2, 3, 1, 1));
  EXPECT_FALSE(lanczos3_resize(Bytes(12), 2, 2, 3, 0, 1));
  EXPECT_FALSE(lanczos3_resize(Bytes(8), 2, 2, 2, 1, 1));
}

TEST(DisplayCopy, StreamedRowsGiveTheCopyOfAWholeDecode) {
  // The process number in the name keeps test runs that go on at the same time out of each other's
  // folder.
  const auto root =
      std::filesystem::temp_directory_path() / ("velmo-display-copy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "image");
  // One landscape picture without alpha and one portrait picture with it, so both orientations and
  // both output formats are covered.
  for (const Bytes& source : {testing::jpeg_rgb(611, 300), testing::png_rgba(300, 611)}) {
    const auto copy = make_display_copy(source, root, "key", 256);
    ASSERT_TRUE(copy) << copy.error().message;
    ASSERT_TRUE(copy->path);

    // The expected file is built the long way: decode everything, resize in one call, then encode.
    // The streamed copy must match it byte for byte.
    const auto whole = decode_image(source);
    const auto [w, h] = display_copy_size(whole->width, whole->height, 256);
    EXPECT_EQ(std::max(copy->width, copy->height), 256u);
    EXPECT_EQ(copy->width, w);
    const auto pixels =
        lanczos3_resize(whole->pixels, whole->width, whole->height, whole->channels(), w, h);
    // Alpha decides the format: PNG can keep it, JPEG cannot.
    const auto want =
        whole->has_alpha ? encode_display_png(*pixels, w, h) : encode_display_jpeg(*pixels, w, h);
    // The path in the answer is relative to the cache root.
    std::ifstream in(root / *copy->path, std::ios::binary);
    const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, *want) << *copy->path;
  }
  std::filesystem::remove_all(root);
}

// Pictures that cannot be decoded in full, or would hold more than the limit while they are:
// refused before their pixels, and nothing is stored.
TEST(DisplayCopy, BrokenAndOverLimitPicturesAnswerUnsupportedImage) {
  const testing::TempDir root("velmo-display-copy");
  std::filesystem::create_directories(root.path() / "image");
  // The first three are small files that unfold into very much memory: the progressive JPEG alone
  // has 13376 × 13376 × 6 = 1,073,504,256 bytes of coefficients. The 16 × 16 JPEG is tiny in
  // memory and fails by its number of scans, the cut one by its missing data.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"1-bit interlaced png of 23170 x 23170",
       testing::png_of(23170, 23170, PNG_COLOR_TYPE_GRAY, 1, true,
                       [](std::uint32_t) { return zero_row(2897); })},
      {"animated webp on a canvas of 11585 x 11585", testing::webp_animation(11585, 11585, 1, 1)},
      {"progressive jpeg of 13376 x 13376, DC only",
       testing::progressive_dc_jpeg(13376, 13376, 3, 1)},
      {"jpeg of 40001 scans", testing::progressive_dc_jpeg(16, 16, 1, 40001)},
      {"jpeg cut at half", testing::cut(testing::jpeg_rgb(120, 90), 0.5)},
  };
  for (const auto& c : cases) {
    const auto copy = make_display_copy(c.bytes, root.path(), "key", 8);
    // Whatever the cause, the caller gets the same code and text, so the answer does not tell a
    // broken picture from an oversized one.
    ASSERT_FALSE(copy) << c.name;
    EXPECT_EQ(copy.error().code, ipc::ErrorCode::bad_image) << c.name;
    EXPECT_EQ(copy.error().message, "unsupported image") << c.name;
  }
  // Checked after all the cases, so a partly written file left by any of them would show here.
  EXPECT_TRUE(std::filesystem::is_empty(root.path() / "image"));
}

TEST(DisplayCopy, APngOverAMillionPixelsWideGetsItsCopy) {
  const testing::TempDir root("velmo-display-copy");
  std::filesystem::create_directories(root.path() / "image");
  const std::uint32_t w = 1000001;
  const Bytes png = testing::png_of(w, 1, PNG_COLOR_TYPE_RGB, 8, false, [&](std::uint32_t) {
    return testing::gradient_pixels(w, 1, 3);
  });
  const auto copy = make_display_copy(png, root.path(), "key", 2048);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(copy->width, 2048u);
  // Scaled exactly, the height would be 2048 / 1000001 of a pixel; it is held at 1 because a
  // picture needs at least one row.
  EXPECT_EQ(copy->height, 1u);
}

TEST(DisplayCopySize, LongerSideBecomesTheEdge) {
  struct Case {
    // The shorter side is rounded to the nearest pixel: 2000 × 2048 / 3000 is 1365.33 and gives
    // 1365, 4000 × 4096 / 6000 is 2730.67 and gives 2731. 1 × 256 / 4000 would round to 0 and
    // becomes 1.
    std::uint32_t w, h, edge, tw, th;
  } cases[] = {{3000, 2000, 2048, 2048, 1365},
               {2000, 3000, 2048, 1365, 2048},
               {4000, 1, 256, 256, 1},
               {6000, 4000, 4096, 4096, 2731},
               {5000, 3, 257, 257, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(display_copy_size(c.w, c.h, c.edge), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
  }
  // With no wish the edge is 2048; a given one is clamped to 256 to 4096. Zero is a given value,
  // so it becomes 256 and not the default.
  struct Edge {
    std::optional<std::uint32_t> asked;
    std::uint32_t edge;
  } edges[] = {{std::nullopt, 2048}, {0, 256},     {100, 256},        {256, 256},
               {257, 257},           {5000, 4096}, {4294967295, 4096}};
  for (const Edge& e : edges) EXPECT_EQ(effective_display_edge(e.asked), e.edge);
}

TEST(ImageCodec, RecognisesOnlyPngJpegAndWebpBySignature) {
  // The probe is dereferenced unchecked here, so a failure to recognise these two formats breaks
  // the test at once.
  EXPECT_EQ(probe_image(testing::png_rgba(7, 5))->format, ImageFormat::png);
  EXPECT_EQ(probe_image(testing::jpeg_rgb(7, 5))->format, ImageFormat::jpeg);
  const auto webp = probe_image(testing::webp_rgb(7, 5));
  ASSERT_TRUE(webp);
  EXPECT_EQ(webp->format, ImageFormat::webp);
  EXPECT_EQ(webp->width, 7u);
  EXPECT_EQ(webp->height, 5u);

  const Bytes gif = testing::tiny_gif();
  const Bytes bmp = {'B', 'M', 0x3a, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x28, 0, 0, 0, 1, 0};
  const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
  const std::string html = "<html><body>not an image</body></html>";
  Bytes truncated_png = testing::png_rgba(7, 5);
  // Twenty bytes hold the signature, the start of the header chunk and the width, but not the
  // height, so a right signature alone is not enough.
  truncated_png.resize(20);
  for (const Bytes& bytes :
       {gif, bmp, tiff, Bytes(html.begin(), html.end()), Bytes{}, truncated_png}) {
    EXPECT_FALSE(probe_image(bytes));
    // The decoder has to refuse the same inputs by itself, not rely on a caller having probed
    // them.
    EXPECT_FALSE(decode_image(bytes));
  }
}

TEST(ImageCodec, DecodesToEightBitRgbOrRgbaByTheSourcesAlphaChannel) {
  // PNG is lossless, so encoding and decoding must return the very same bytes, alpha included.
  const Bytes rgba = testing::gradient_pixels(9, 4, 4);
  auto png = decode_image(*encode_display_png(rgba, 9, 4));
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->has_alpha);
  EXPECT_EQ(png->pixels, rgba);

  auto webp = decode_image(testing::webp_rgb(9, 4));
  ASSERT_TRUE(webp);
  EXPECT_FALSE(webp->has_alpha);
  // This WebP is lossless too, so its pixels can be compared exactly.
  EXPECT_EQ(webp->pixels, testing::gradient_pixels(9, 4, 3));

  auto jpeg = decode_image(testing::jpeg_rgb(9, 4));
  ASSERT_TRUE(jpeg);
  EXPECT_FALSE(jpeg->has_alpha);
  // JPEG changes the values, so only the size is checked: 9 × 4 × 3 = 108 bytes, with no fourth
  // channel.
  EXPECT_EQ(jpeg->pixels.size(), 9u * 4 * 3);
}

// A sink with room for `band` rows at a time that keeps every row.
struct BandSink : RowSink {
  explicit BandSink(std::uint32_t band) : band(band) {}
  // Tells the decoder how much this sink will keep, here the whole picture, so that it can count
  // against the decode limit.
  std::uint64_t held_bytes(std::uint32_t w, std::uint32_t h, bool alpha) const override {
    return std::uint64_t{w} * h * (alpha ? 4 : 3);
  }
  // Has to run before rows() and rows_done(): it sets the stride and gives the buffer its size,
  // which is empty until then.
  bool begin(std::uint32_t w, std::uint32_t h, bool alpha) override {
    stride = std::size_t{w} * (alpha ? 4 : 3);
    height = h;
    room.resize(stride * band);
    return true;
  }
  // Hands out the same buffer each time, so a band's contents last only until the next one is
  // written.
  std::span<std::uint8_t> rows() override { return room; }
  void rows_done(std::uint32_t count) override {
    // Copies just the rows reported: the last band is often short. 41 rows in bands of 16 arrive
    // as 16, 16 and 9.
    pixels.insert(pixels.end(), room.begin(), room.begin() + std::ptrdiff_t(stride * count));
  }
  std::uint32_t band;
  std::size_t stride = 0;
  std::uint32_t height = 0;
  Bytes room;
  Bytes pixels;
};

// Keeps nothing, so that a limit counts the decoder's buffers alone.
struct DiscardingSink : RowSink {
  std::uint64_t held_bytes(std::uint32_t, std::uint32_t, bool) const override { return 0; }
  bool begin(std::uint32_t w, std::uint32_t, bool alpha) override {
    // Room for eight rows, reused for every band; the picture's height does not matter to it.
    room.resize(std::size_t{w} * (alpha ? 4 : 3) * 8);
    return true;
  }
  std::span<std::uint8_t> rows() override { return room; }
  void rows_done(std::uint32_t count) override { rows_in += count; }
  Bytes room;
  std::uint32_t rows_in = 0;
};

TEST(ImageCodec, RowsArriveInBandsAsTheWholeDecodeHasThem) {
  // Both sides are odd, so neither fits evenly into the blocks of JPEG or the passes of an
  // interlaced PNG. The interlaced, progressive and animated pictures are also ones whose rows are
  // not simply stored from top to bottom.
  for (const Bytes& bytes : {testing::png_rgba(37, 41), testing::png_interlaced_rgb(37, 41),
                             testing::jpeg_rgb(37, 41), testing::jpeg_progressive(37, 41),
                             testing::webp_rgb(37, 41), testing::webp_animation(37, 41, 37, 41)}) {
    const auto whole = decode_image(bytes);
    ASSERT_TRUE(whole);
    // From a single row to more rows than the picture's 41, so the sink's room must not affect the
    // pixels.
    for (std::uint32_t band : {1u, 3u, 16u, 64u}) {
      BandSink sink(band);
      ASSERT_TRUE(decode_image_rows(bytes, sink));
      EXPECT_EQ(sink.height, 41u);
      EXPECT_EQ(sink.pixels, whole->pixels) << "bands of " << band << " rows";
    }
  }
}

TEST(ImageCodec, RefusesAnnouncedSizesOverTheLimitBeforeDecoding) {
  // A valid PNG start announcing 20000 × 20000 RGBA (1.6 GB of pixels), with no data after it.
  Bytes huge = testing::png_rgba(1, 1);
  // In a PNG the width is at bytes 16 to 19 and the height at 20 to 23, highest byte first; 0x4e20
  // is 20000.
  huge[16] = 0, huge[17] = 0, huge[18] = 0x4e, huge[19] = 0x20;
  huge[20] = 0, huge[21] = 0, huge[22] = 0x4e, huge[23] = 0x20;
  // The checksum covers the chunk's type and its data, 4 + 13 = 17 bytes from offset 12, and is
  // stored highest byte first at 29. With the old one the header would be refused as damaged, and
  // the test would not reach the size check.
  const std::uint32_t crc = crc32(&huge[12], 17);
  for (int k = 0; k < 4; ++k) huge[29 + k] = std::uint8_t(crc >> (24 - 8 * k));
  const auto header = probe_image(huge);
  ASSERT_TRUE(header);  // the probe reads only the header
  EXPECT_EQ(header->width, 20000u);
  EXPECT_FALSE(decode_image(huge));

  // Each format at what a whole decode of 16 × 8 holds, and one byte under it.
  const struct {
    const char* name;
    Bytes bytes;
    std::uint64_t holds;
  } cases[] = {
      // The RGBA buffer, and libpng's two rows of at most 8 bytes a pixel.
      {"png", testing::png_rgba(16, 8), 16 * 8 * 4 + 16 * 16},
      {"jpeg", testing::jpeg_rgb(16, 8), 16 * 8 * 3},
      // libwebp's 4-byte pixels of a lossless picture, its RGB output, then the buffer.
      {"webp", testing::webp_rgb(16, 8), 16 * 8 * 4 + 2 * 16 * 8 * 3},
  };
  // The sums are 768 bytes for the PNG, 384 for the JPEG and 1280 for the WebP. A limit equal to
  // the need is enough, so the comparison is inclusive.
  for (const auto& c : cases) {
    EXPECT_TRUE(decode_image(c.bytes, c.holds)) << c.name;
    EXPECT_FALSE(decode_image(c.bytes, c.holds - 1)) << c.name;
  }
}

// What a decode holds of the whole picture besides its output, while the limit counted the
// source's own size alone: refused one byte under it, whatever the source's size.
TEST(ImageCodec, TheLimitCountsWhatTheDecoderHoldsOfTheWholePicture) {
  // With 64 × 48 pixels the cases need 10624, 6144, 18432 and 24832 bytes. Fixed numbers like
  // these fail as soon as a buffer is left out of the count or counted twice.
  const std::uint32_t w = 64, h = 48;
  const struct {
    const char* name;
    Bytes bytes;
    std::uint64_t holds;
  } cases[] = {
      // Expanded to RGB and whole, a row pointer each, and libpng's two rows.
      {"interlaced 1-bit grey png",
       testing::png_of(w, h, PNG_COLOR_TYPE_GRAY, 1, true,
                       [&](std::uint32_t) { return zero_row(w / 8); }),
       w * h * 3 + h * 8 + w * 16},
      // Every coefficient, 2 bytes a sample.
      {"progressive grey jpeg", testing::progressive_dc_jpeg(w, h, 1, 1), w * h * 2},
      {"progressive jpeg, 3 components", testing::progressive_dc_jpeg(w, h, 3, 1), w * h * 6},
      // The canvas libwebp composes, the one before the frame's disposal, and the frame's
      // 4-byte pixels.
      {"animated webp", testing::webp_animation(w, h, 8, 8), 2 * w * h * 4 + 8 * 8 * 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each attempt has a sink of its own, so rows from one cannot be counted for the other.
    DiscardingSink under;
    EXPECT_FALSE(decode_image_rows(c.bytes, under, c.holds - 1));
    // No row at all means the refusal came before any pixels were delivered, not halfway through.
    EXPECT_EQ(under.rows_in, 0u);
    DiscardingSink at;
    EXPECT_TRUE(decode_image_rows(c.bytes, at, c.holds));
    EXPECT_EQ(at.rows_in, h);
  }
}

// Scans beyond the cap fail as soon as the next starts, whatever they hold.
TEST(ImageCodec, AJpegOfTooManyScansDoesNotDecode) {
  // The cap itself is still allowed; the first count refused is one above it.
  for (int scans : {1, 10, kMaxJpegScans}) {
    EXPECT_TRUE(decode_image(testing::progressive_dc_jpeg(16, 16, 1, scans))) << scans;
  }
  EXPECT_FALSE(decode_image(testing::progressive_dc_jpeg(16, 16, 1, kMaxJpegScans + 1)));
}

// libjpeg paints what is missing grey and only warns; the other decoders fail by themselves.
TEST(ImageCodec, PicturesThatEndEarlyOrBreakDoNotDecode) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"jpeg cut at half", testing::cut(testing::jpeg_rgb(120, 90), 0.5)},
      {"jpeg cut near its end", testing::cut(testing::jpeg_rgb(120, 90), 0.97)},
      {"progressive jpeg cut at half", testing::cut(testing::jpeg_progressive(120, 90), 0.5)},
      {"jpeg with a marker in its data",
       testing::jpeg_with_marker(testing::jpeg_rgb(120, 90), 0x41)},
      {"jpeg with a restart marker in its data",
       testing::jpeg_with_marker(testing::jpeg_rgb(120, 90), 0xd3)},
      {"png cut at half", testing::cut(testing::png_rgba(120, 90), 0.5)},
      {"interlaced png cut", testing::cut(testing::png_interlaced_rgb(120, 90), 0.7)},
      {"lossless webp cut", testing::cut(testing::webp_rgb(120, 90), 0.5)},
      {"lossy webp cut", testing::cut(testing::webp_lossy_rgb(120, 90), 0.7)},
  };
  for (const auto& c : cases) {
    // Shows that the header is intact, so the failures below come from the picture data.
    EXPECT_TRUE(probe_image(c.bytes)) << c.name;  // the header is whole
    EXPECT_FALSE(decode_image(c.bytes)) << c.name;
    DiscardingSink sink;
    // The streaming form must fail as well. Its return value is what counts: the test does not
    // look at rows that reached the sink before the break was found.
    EXPECT_FALSE(decode_image_rows(c.bytes, sink)) << c.name;
  }
}

// libpng's own default refuses sides over a million; only the decode limit does here.
TEST(ImageCodec, APngWiderThanAMillionPixelsDecodes) {
  const std::uint32_t w = 2000000;
  const Bytes png = testing::png_of(w, 1, PNG_COLOR_TYPE_RGB, 8, false, [&](std::uint32_t) {
    return testing::gradient_pixels(w, 1, 3);
  });
  const auto decoded = decode_image(png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, w);
  // Two million pixels in one row, 6,000,000 bytes, compared in full so that a cut or wrapped row
  // would be noticed.
  EXPECT_EQ(decoded->pixels, testing::gradient_pixels(w, 1, 3));
}

// The limit counts the larger of the source's own components and the RGB buffer a whole decode
// fills: three bytes a pixel for grey, four for CMYK.
TEST(ImageCodec, TheJpegLimitCountsTheSourcesComponents) {
  const struct {
    const char* name;
    Bytes jpeg;
    std::uint64_t pixel_bytes;
  } cases[] = {
      {"grey", testing::jpeg_of(JCS_GRAYSCALE, 1, 16, 8), 3},
      {"ycbcr", testing::jpeg_of(JCS_RGB, 3, 16, 8), 3},
      {"cmyk", testing::jpeg_of(JCS_CMYK, 4, 16, 8), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 16 × 8 pixels make 384 bytes for grey and YCbCr, and 512 for CMYK.
    const std::uint64_t size = 16 * 8 * c.pixel_bytes;
    const auto decoded = decode_image(c.jpeg, size);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->has_alpha);
    // The output is RGB in all three cases, 384 bytes, even where the limit had to count more.
    EXPECT_EQ(decoded->pixels.size(), 16u * 8 * 3);
    EXPECT_FALSE(decode_image(c.jpeg, size - 1));
  }
}

TEST(ImageCodec, JpegCopiesAreBaselineJfif102FullChromaQuality85) {
  const Bytes jpeg = *encode_display_jpeg(testing::gradient_pixels(20, 10, 3), 20, 10);
  // SOI, then APP0 "JFIF\0" version 1.02, no units, density 1:1, no thumbnail.
  const Bytes app0 = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F',
                      0,    1,    2,    0,    0, 1,  0,   1,   0,   0};
  // The comparison below reads as many bytes as app0 has, so the file must be at least that long.
  ASSERT_GE(jpeg.size(), app0.size());
  EXPECT_TRUE(std::equal(app0.begin(), app0.end(), jpeg.begin()));

  // The walk begins after the two bytes of SOI. A segment's length includes its own two bytes but
  // not the marker's two, hence the step of 2 + length. It stops at 0xda, where the compressed
  // data starts and the segment structure ends.
  std::size_t at = 2;
  int app_segments = 0;
  bool saw_sof0 = false;
  // Holds the first entry of each table. Quality 85 scales the tables by 200 - 2 × 85 = 30 %, so
  // 16 becomes 4.8 and 17 becomes 5.1, and both round to 5.
  std::vector<int> first_quant;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xff && jpeg[at + 1] != 0xda) {
    const int marker = jpeg[at + 1];
    const std::size_t length = (jpeg[at + 2] << 8) | jpeg[at + 3];
    const std::uint8_t* seg = &jpeg[at + 4];
    if (marker >= 0xe0 && marker <= 0xef) ++app_segments;
    EXPECT_NE(marker, 0xfe);  // no comment
    EXPECT_NE(marker, 0xc2);  // not progressive
    if (marker == 0xc0) {
      saw_sof0 = true;
      ASSERT_EQ(seg[5], 3);  // components
      // Each component has three bytes: its number, its sampling factors and its table. 0x11 means
      // one by one, so for all three components to have it means the chroma is not reduced.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(seg[6 + 3 * k + 1], 0x11);
    }
    if (marker == 0xdb) {
      // A table takes 65 bytes, one for its precision and number and 64 entries. One segment may
      // hold several: a length of 67 gives one table, 132 gives two.
      for (std::size_t q = 0; q + 65 <= length - 2; q += 65) first_quant.push_back(seg[q + 1]);
    }
    at += 2 + length;
  }
  EXPECT_TRUE(saw_sof0);
  EXPECT_EQ(app_segments, 1);
  // The first entries of Annex K's tables, 16 and 17, scaled by 30 %.
  EXPECT_EQ(first_quant, (std::vector<int>{5, 5}));
}

TEST(ImageCodec, PngCopiesAreRgbaWithoutAncillaryChunks) {
  const Bytes png = *encode_display_png(testing::gradient_pixels(20, 10, 4), 20, 10);
  // The header's data starts at byte 16, after the signature, the chunk's length and its type;
  // width and height take the first eight bytes.
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
  EXPECT_EQ(png[28], 0);  // not interlaced
  std::vector<std::string> chunks;
  // The first chunk follows the 8-byte signature. Each has 4 bytes of length, 4 of type, its data
  // and 4 of checksum, so the next one is 12 + length further on.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::size_t length =
        (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    chunks.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
    at += 12 + length;
  }
  for (const auto& chunk : chunks)
    EXPECT_TRUE(chunk == "IHDR" || chunk == "IDAT" || chunk == "IEND") << chunk;
}

}  // namespace
}  // namespace velmo::native_media
