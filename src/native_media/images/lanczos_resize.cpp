#include "native_media/images/lanczos_resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmo::native_media {

namespace {

// The filter's taps for one axis: output i reads source[start[i] .. start[i]+count[i]) with
// the weights from weights[offset[i]], which sum to 1.
struct ResampleTaps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;
  std::vector<float> weights;
};

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Centres at (i + 0.5) · in / out, support 3 stretched by the reduction factor, taps outside
// the source dropped and the rest normalised.
ResampleTaps lanczos3_taps(std::uint32_t in_size, std::uint32_t out_size) {
  ResampleTaps taps;
  const double scale = static_cast<double>(in_size) / out_size;
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  taps.start.resize(out_size);
  taps.count.resize(out_size);
  taps.offset.resize(out_size);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < out_size; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support + 0.5)));
    const auto hi = static_cast<std::int64_t>(
        std::min(static_cast<double>(in_size), std::floor(centre + support + 0.5)));
    w.clear();
    double sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      const double v = lanczos3((j + 0.5 - centre) / stretch);
      w.push_back(v);
      sum += v;
    }
    taps.start[i] = static_cast<std::uint32_t>(lo);
    taps.count[i] = static_cast<std::uint32_t>(w.size());
    taps.offset[i] = static_cast<std::uint32_t>(taps.weights.size());
    for (double v : w) taps.weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
  }
  return taps;
}

// Cloned per instruction set and picked at load time: the loops are written for the
// auto-vectoriser, and AVX2 doubles the width of their float lanes.
// The thread sanitizer's runtime is not up yet when load-time resolvers run: no clones there.
#if defined(__SANITIZE_THREAD__)
#define VELMO_VECTOR_CLONES
#else
#define VELMO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

template <int C>
void horizontal_row(const float* __restrict in, float* __restrict out, const ResampleTaps& t,
                    std::uint32_t out_width) {
  for (std::uint32_t x = 0; x < out_width; ++x) {
    const float* src = in + std::size_t{t.start[x]} * C;
    const float* w = t.weights.data() + t.offset[x];
    float acc[C] = {};
    for (std::uint32_t k = 0; k < t.count[x]; ++k) {
      for (int c = 0; c < C; ++c) acc[c] += w[k] * src[k * C + c];
    }
    for (int c = 0; c < C; ++c) out[std::size_t{x} * C + c] = acc[c];
  }
}

VELMO_VECTOR_CLONES
void horizontal_row3(const float* in, float* out, const ResampleTaps& t, std::uint32_t ow) {
  horizontal_row<3>(in, out, t, ow);
}
VELMO_VECTOR_CLONES
void horizontal_row4(const float* in, float* out, const ResampleTaps& t, std::uint32_t ow) {
  horizontal_row<4>(in, out, t, ow);
}

// out[n] = Σ w[k] · rows[k][n]
VELMO_VECTOR_CLONES
void vertical_row(const float* const* rows, const float* w, std::uint32_t count,
                  float* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.f;
  for (std::uint32_t k = 0; k < count; ++k) {
    const float* __restrict r = rows[k];
    const float wk = w[k];
    for (std::size_t i = 0; i < n; ++i) out[i] += wk * r[i];
  }
}

std::uint8_t to_byte(float v) {
  if (!(v > 0.f)) return 0;
  if (v >= 255.f) return 255;
  return static_cast<std::uint8_t>(std::lround(v));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> lanczos3_resize(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, int channels,
    std::uint32_t out_width, std::uint32_t out_height) {
  if (channels != 3 && channels != 4) return std::unexpected("unsupported channel count");
  if (width == 0 || height == 0 || out_width == 0 || out_height == 0) {
    return std::unexpected("empty image size");
  }
  const std::size_t c = static_cast<std::size_t>(channels);
  if (pixels.size() != std::size_t{width} * height * c) {
    return std::unexpected("pixel buffer does not match the image size");
  }
  const ResampleTaps horizontal = lanczos3_taps(width, out_width);
  const ResampleTaps vertical = lanczos3_taps(height, out_height);
  const std::size_t mid_stride = std::size_t{out_width} * c;

  // Horizontal first, into float rows of the target width.
  std::vector<float> mid(mid_stride * height);
  std::vector<float> row(std::size_t{width} * c);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = pixels.data() + std::size_t{y} * width * c;
    if (c == 4) {
      for (std::size_t x = 0; x < width; ++x) {
        const float a = src[x * 4 + 3] * (1.f / 255.f);
        row[x * 4] = src[x * 4] * a;
        row[x * 4 + 1] = src[x * 4 + 1] * a;
        row[x * 4 + 2] = src[x * 4 + 2] * a;
        row[x * 4 + 3] = src[x * 4 + 3];
      }
      horizontal_row4(row.data(), mid.data() + mid_stride * y, horizontal, out_width);
    } else {
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = src[i];
      horizontal_row3(row.data(), mid.data() + mid_stride * y, horizontal, out_width);
    }
  }

  std::vector<std::uint8_t> out(mid_stride * out_height);
  std::vector<float> acc(mid_stride);
  std::vector<const float*> rows;
  for (std::uint32_t y = 0; y < out_height; ++y) {
    rows.clear();
    for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
      rows.push_back(mid.data() + mid_stride * (vertical.start[y] + k));
    }
    vertical_row(rows.data(), vertical.weights.data() + vertical.offset[y], vertical.count[y],
                 acc.data(), mid_stride);
    std::uint8_t* dst = out.data() + mid_stride * y;
    if (c == 4) {
      for (std::size_t x = 0; x < out_width; ++x) {
        const float a = acc[x * 4 + 3];
        const std::uint8_t alpha = to_byte(a);
        dst[x * 4 + 3] = alpha;
        if (alpha == 0) {
          dst[x * 4] = dst[x * 4 + 1] = dst[x * 4 + 2] = 0;
          continue;
        }
        const float unmul = 255.f / a;
        for (int k = 0; k < 3; ++k) dst[x * 4 + k] = to_byte(acc[x * 4 + k] * unmul);
      }
    } else {
      for (std::size_t i = 0; i < mid_stride; ++i) dst[i] = to_byte(acc[i]);
    }
  }
  return out;
}

}  // namespace velmo::native_media
