#include "native_media/images/lanczos_resize.h"

#include <sched.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <system_error>
#include <thread>

namespace velmo::native_media {

namespace {

// Floats in the vectors of the filter's loops.
constexpr std::uint32_t kLanes = 8;
// The taps across are padded to whole half vectors: the last four of them are summed apart.
constexpr std::uint32_t kTapStep = kLanes / 2;
// Source rows per band: enough to keep the workers' hand-offs rare, small enough to stay in cache.
constexpr std::uint32_t kBandRows = 16;
constexpr unsigned kMaxWorkers = 3;

// The filter's taps for one axis: output i reads source[start[i] .. start[i]+count[i]) with
// the weights from weights[offset[i]], which sum to 1; `padded[i]` rounds the count up to a
// multiple of the step the pass reads them in, the extra weights 0.
struct ResampleTaps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> padded;
  std::vector<std::uint32_t> offset;
  std::vector<float> weights;
  std::uint32_t max_count = 0;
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
ResampleTaps lanczos3_taps(std::uint32_t in_size, std::uint32_t out_size, std::uint32_t lanes) {
  ResampleTaps taps;
  const double scale = static_cast<double>(in_size) / out_size;
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  taps.start.resize(out_size);
  taps.count.resize(out_size);
  taps.padded.resize(out_size);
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
    const auto count = static_cast<std::uint32_t>(w.size());
    taps.start[i] = static_cast<std::uint32_t>(lo);
    taps.count[i] = count;
    taps.padded[i] = (count + lanes - 1) / lanes * lanes;
    taps.offset[i] = static_cast<std::uint32_t>(taps.weights.size());
    taps.max_count = std::max(taps.max_count, count);
    for (double v : w) taps.weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
    taps.weights.resize(taps.weights.size() + (taps.padded[i] - count), 0.f);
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

typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

typedef float Quad __attribute__((vector_size(4 * sizeof(float))));

inline __attribute__((always_inline)) Quad halves_added(const Lanes& v) {
  return __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7);
}
// {a0 + a2, b0 + b2, a1 + a3, b1 + b3}
inline __attribute__((always_inline)) Quad pairs_added(const Quad& a, const Quad& b) {
  return __builtin_shufflevector(a, b, 0, 4, 1, 5) + __builtin_shufflevector(a, b, 2, 6, 3, 7);
}

// The sums of the lanes of four vectors at once: halves added, then a 4 × 4 transpose added up.
inline __attribute__((always_inline)) Quad lane_sums(const Lanes& a, const Lanes& b, const Lanes& c,
                                                     const Lanes& d) {
  const Quad ab = pairs_added(halves_added(a), halves_added(b));
  const Quad cd = pairs_added(halves_added(c), halves_added(d));
  return __builtin_shufflevector(ab, cd, 0, 1, 4, 5) + __builtin_shufflevector(ab, cd, 2, 3, 6, 7);
}

// out[x · C + k] = Σ w[j] · plane_k[start + j] for each channel k: dot products of whole vectors
// and half vectors over the padded taps (each plane has kLanes zeros past its end), each vector
// of weights loaded once for all channels.
template <int C>
inline __attribute__((always_inline)) void horizontal_row(const float* planes,
                                                          std::size_t plane_stride,
                                                          const ResampleTaps& t,
                                                          std::uint32_t out_width, float* out) {
  for (std::uint32_t x = 0; x < out_width; ++x) {
    const float* src = planes + t.start[x];
    const float* w = t.weights.data() + t.offset[x];
    Lanes acc[4] = {};
    std::uint32_t k = 0;
    for (; k + kLanes <= t.padded[x]; k += kLanes) {
      Lanes a;
      std::memcpy(&a, w + k, sizeof a);
      for (int ch = 0; ch < C; ++ch) {
        Lanes b;
        std::memcpy(&b, src + plane_stride * ch + k, sizeof b);
        acc[ch] += a * b;
      }
    }
    if (k < t.padded[x]) {
      Quad a;
      std::memcpy(&a, w + k, sizeof a);
      for (int ch = 0; ch < C; ++ch) {
        Quad b;
        std::memcpy(&b, src + plane_stride * ch + k, sizeof b);
        const Quad last = a * b;
        acc[ch] += __builtin_shufflevector(last, Quad{}, 0, 1, 2, 3, 4, 5, 6, 7);
      }
    }
    const Quad sums = lane_sums(acc[0], acc[1], acc[2], acc[3]);
    std::memcpy(out + std::size_t{x} * C, &sums, C * sizeof(float));
  }
}

VELMO_VECTOR_CLONES
void horizontal_rgb(const float* planes, std::size_t plane_stride, const ResampleTaps& t,
                    std::uint32_t out_width, float* out) {
  horizontal_row<3>(planes, plane_stride, t, out_width, out);
}

VELMO_VECTOR_CLONES
void horizontal_rgba(const float* planes, std::size_t plane_stride, const ResampleTaps& t,
                     std::uint32_t out_width, float* out) {
  horizontal_row<4>(planes, plane_stride, t, out_width, out);
}

// A source row as planes of floats, one per channel, the colour premultiplied by alpha.
VELMO_VECTOR_CLONES
void rgb_planes(const std::uint8_t* src, std::size_t width, float* p, std::size_t plane_stride) {
  float* __restrict r = p;
  float* __restrict g = p + plane_stride;
  float* __restrict b = p + 2 * plane_stride;
  for (std::size_t x = 0; x < width; ++x) {
    r[x] = src[x * 3];
    g[x] = src[x * 3 + 1];
    b[x] = src[x * 3 + 2];
  }
}

VELMO_VECTOR_CLONES
void rgba_planes(const std::uint8_t* src, std::size_t width, float* p, std::size_t plane_stride) {
  float* __restrict r = p;
  float* __restrict g = p + plane_stride;
  float* __restrict b = p + 2 * plane_stride;
  float* __restrict a = p + 3 * plane_stride;
  for (std::size_t x = 0; x < width; ++x) {
    const float alpha = src[x * 4 + 3] * (1.f / 255.f);
    r[x] = src[x * 4] * alpha;
    g[x] = src[x * 4 + 1] * alpha;
    b[x] = src[x * 4 + 2] * alpha;
    a[x] = src[x * 4 + 3];
  }
}

// out[n] = Σ w[k] · rows[k][n], summed in the order of k; four vectors of sums at a time stay in
// registers while the rows stream past.
VELMO_VECTOR_CLONES
void vertical_row(const float* const* rows, const float* w, std::uint32_t count,
                  float* __restrict out, std::size_t n) {
  constexpr std::size_t kBlock = 4 * kLanes;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    Lanes acc[4] = {};
    for (std::uint32_t k = 0; k < count; ++k) {
      const Lanes wk = Lanes{} + w[k];
      for (int j = 0; j < 4; ++j) {
        Lanes b;
        std::memcpy(&b, rows[k] + i + kLanes * j, sizeof b);
        acc[j] += wk * b;
      }
    }
    std::memcpy(out + i, acc, sizeof acc);
  }
  for (; i < n; ++i) {
    float sum = 0.f;
    for (std::uint32_t k = 0; k < count; ++k) sum += w[k] * rows[k][i];
    out[i] = sum;
  }
}

// Half up, within 0..255 (and 0 for what is not a number).
inline __attribute__((always_inline)) std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(static_cast<int>((v > 0.f ? std::min(v, 255.f) : 0.f) + 0.5f));
}

typedef int Ints __attribute__((vector_size(kLanes * sizeof(int))));
typedef std::uint8_t Octets __attribute__((vector_size(kLanes)));

VELMO_VECTOR_CLONES
void to_bytes(const float* in, std::uint8_t* out, std::size_t n) {
  const Lanes zero = {};
  const Lanes top = zero + 255.f;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes v;
    std::memcpy(&v, in + i, sizeof v);
    v = v > zero ? (v < top ? v : top) : zero;
    const Octets bytes = __builtin_convertvector(__builtin_convertvector(v + 0.5f, Ints), Octets);
    std::memcpy(out + i, &bytes, sizeof bytes);
  }
  for (; i < n; ++i) out[i] = to_byte(in[i]);
}

// Threads that run one function together, each with its index; the caller waits for all.
class Team {
 public:
  // Starts up to `size` threads; fewer when the system has none to give.
  explicit Team(unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
      try {
        threads_.emplace_back([this, i] { serve(i); });
      } catch (const std::system_error&) {
        break;
      }
    }
    const auto started = static_cast<std::ptrdiff_t>(threads_.size());
    if (started > 0) sync_.emplace(started);
  }
  // Lets the job in hand finish first: a worker that took it waits at the barrier for the others,
  // and a worker told to stop before it took the job would never come.
  ~Team() {
    wait();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    threads_.clear();
  }
  unsigned size() const { return static_cast<unsigned>(threads_.size()); }
  // Every thread of the team stops here until all have come.
  void arrive_and_wait() { sync_->arrive_and_wait(); }

  void run(std::function<void(unsigned)> job) {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    pending_ = size();
    ++generation_;
    start_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  void serve(unsigned index) {
    std::uint64_t seen = 0;
    for (;;) {
      std::function<void(unsigned)>* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        job = &job_;
      }
      (*job)(index);
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::function<void(unsigned)> job_;
  std::uint64_t generation_ = 0;
  unsigned pending_ = 0;
  bool stopping_ = false;
  std::optional<std::barrier<>> sync_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

struct Lanczos3Resizer::Impl {
  std::uint32_t width, height, out_width, out_height;
  std::size_t c;
  ResampleTaps horizontal;
  ResampleTaps vertical;
  std::size_t mid_stride;
  std::uint32_t band_rows;
  // Intermediate rows of the target width, a ring indexed by source row.
  std::uint32_t ring_rows;
  std::vector<float> ring;
  std::vector<std::uint8_t> bands[2];
  int current = 0;
  std::uint32_t rows_in = 0;   // source rows handed to the filter
  std::uint32_t next_out = 0;  // first output row not yet handed to the filter
  bool overrun = false;
  std::vector<std::uint8_t> out;

  struct Scratch {
    std::vector<float> planes;  // c planes of width + kLanes floats, zero past the width
    std::vector<float> acc;
    std::vector<const float*> rows;
  };
  std::vector<Scratch> scratch;
  std::unique_ptr<Team> team;

  float* ring_row(std::uint32_t source_row) {
    return ring.data() + mid_stride * (source_row % ring_rows);
  }

  // The first output row that needs a source row at or past `rows`.
  std::uint32_t outputs_complete(std::uint32_t rows) const {
    std::uint32_t y = next_out;
    while (y < out_height && vertical.start[y] + vertical.count[y] <= rows) ++y;
    return y;
  }

  void filter_row(const std::uint8_t* src, std::uint32_t source_row, Scratch& s) {
    const std::size_t plane_stride = std::size_t{width} + kLanes;
    float* p = s.planes.data();
    float* mid = ring_row(source_row);
    if (c == 4) {
      rgba_planes(src, width, p, plane_stride);
      horizontal_rgba(p, plane_stride, horizontal, out_width, mid);
    } else {
      rgb_planes(src, width, p, plane_stride);
      horizontal_rgb(p, plane_stride, horizontal, out_width, mid);
    }
  }

  void output_row(std::uint32_t y, Scratch& s) {
    s.rows.clear();
    for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
      s.rows.push_back(ring_row(vertical.start[y] + k));
    }
    vertical_row(s.rows.data(), vertical.weights.data() + vertical.offset[y], vertical.count[y],
                 s.acc.data(), mid_stride);
    const float* acc = s.acc.data();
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
      to_bytes(acc, dst, mid_stride);
    }
  }

  // Worker `w` of `n`: its share of the band's rows across, then (once all rows are in) its
  // share of the output rows the band completed.
  void process(const std::uint8_t* band, std::uint32_t first, std::uint32_t rows,
               std::uint32_t out_begin, std::uint32_t out_end, unsigned w, unsigned n) {
    Scratch& s = scratch[w];
    const std::size_t stride = std::size_t{width} * c;
    for (std::uint32_t j = w; j < rows; j += n) filter_row(band + stride * j, first + j, s);
    if (n > 1) team->arrive_and_wait();
    const std::uint32_t total = out_end - out_begin;
    const std::uint32_t from = out_begin + total * w / n;
    const std::uint32_t to = out_begin + total * (w + 1) / n;
    for (std::uint32_t y = from; y < to; ++y) output_row(y, s);
  }
};

Lanczos3Resizer::Lanczos3Resizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Lanczos3Resizer::~Lanczos3Resizer() = default;

std::expected<std::unique_ptr<Lanczos3Resizer>, std::string> Lanczos3Resizer::create(
    std::uint32_t width, std::uint32_t height, int channels, std::uint32_t out_width,
    std::uint32_t out_height, unsigned workers) {
  if (channels != 3 && channels != 4) return std::unexpected("unsupported channel count");
  if (width == 0 || height == 0 || out_width == 0 || out_height == 0) {
    return std::unexpected("empty image size");
  }
  auto impl = std::make_unique<Impl>();
  Impl& r = *impl;
  r.width = width;
  r.height = height;
  r.out_width = out_width;
  r.out_height = out_height;
  r.c = static_cast<std::size_t>(channels);
  r.horizontal = lanczos3_taps(width, out_width, kTapStep);
  r.vertical = lanczos3_taps(height, out_height, 1);
  r.mid_stride = std::size_t{out_width} * r.c;
  r.band_rows = std::min(kBandRows, height);
  // A band's rows plus every row an unfinished output may still read.
  r.ring_rows = r.vertical.max_count + r.band_rows;
  r.ring.resize(r.mid_stride * r.ring_rows);
  for (auto& band : r.bands) band.resize(std::size_t{width} * r.c * r.band_rows);
  r.out.resize(r.mid_stride * out_height);
  if (workers > 0) {
    r.team = std::make_unique<Team>(std::min(workers, kMaxWorkers));
    if (r.team->size() == 0) r.team.reset();
  }
  r.scratch.resize(r.team ? r.team->size() : 1);
  for (auto& s : r.scratch) {
    s.planes.assign((std::size_t{width} + kLanes) * r.c, 0.f);
    s.acc.resize(r.mid_stride);
    s.rows.reserve(r.vertical.max_count);
  }
  return std::unique_ptr<Lanczos3Resizer>(new Lanczos3Resizer(std::move(impl)));
}

std::uint64_t Lanczos3Resizer::footprint(std::uint32_t width, std::uint32_t height, int channels,
                                         std::uint32_t out_width, std::uint32_t out_height,
                                         unsigned workers) {
  // In double: a header may announce sides whose products overflow.
  const double c = channels;
  // Per output: at most 2 · support + 1 taps, padded to whole vectors, and four indices.
  auto taps = [](double in, double out, double lanes, double& most) {
    most = std::floor(6.0 * std::max(in / out, 1.0)) + 1;
    return out * ((most + lanes - 1) * 4 + 16);
  };
  double vertical_most = 0;
  double horizontal_most = 0;
  const double mid = double(out_width) * c * 4;
  const double band = std::min(kBandRows, height);
  const double threads = std::max(1u, std::min(workers, kMaxWorkers));
  const double total = taps(width, out_width, kTapStep, horizontal_most) +
                       taps(height, out_height, 1, vertical_most) + mid * (vertical_most + band) +
                       2 * double(width) * c * band +
                       threads * ((double(width) + kLanes) * c * 4 + mid + vertical_most * 8) +
                       double(out_width) * c * out_height;
  return total >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(total);
}

std::span<std::uint8_t> Lanczos3Resizer::band() {
  return impl_->bands[impl_->current];
}

void Lanczos3Resizer::submit(std::uint32_t rows) {
  Impl& r = *impl_;
  if (rows == 0) return;
  if (rows > r.band_rows || rows > r.height - r.rows_in) {
    r.overrun = true;
    return;
  }
  if (r.team) r.team->wait();  // the other band is free again, its rows are in the ring
  const std::uint32_t first = r.rows_in;
  const std::uint32_t out_begin = r.next_out;
  const std::uint32_t out_end = r.outputs_complete(first + rows);
  const std::uint8_t* band = r.bands[r.current].data();
  r.rows_in += rows;
  r.next_out = out_end;
  r.current ^= 1;
  if (!r.team) {
    r.process(band, first, rows, out_begin, out_end, 0, 1);
    return;
  }
  const unsigned n = r.team->size();
  r.team->run([&r, band, first, rows, out_begin, out_end, n](unsigned w) {
    r.process(band, first, rows, out_begin, out_end, w, n);
  });
}

std::expected<std::vector<std::uint8_t>, std::string> Lanczos3Resizer::finish() {
  Impl& r = *impl_;
  if (r.team) r.team->wait();
  if (r.overrun || r.rows_in != r.height || r.next_out != r.out_height) {
    return std::unexpected("the source rows do not match the image size");
  }
  return std::move(r.out);
}

unsigned resize_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  return static_cast<unsigned>(std::clamp(cpus - 1, 0, static_cast<int>(kMaxWorkers)));
}

std::expected<std::vector<std::uint8_t>, std::string> lanczos3_resize(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, int channels,
    std::uint32_t out_width, std::uint32_t out_height, unsigned workers) {
  auto resizer = Lanczos3Resizer::create(width, height, channels, out_width, out_height, workers);
  if (!resizer) return std::unexpected(resizer.error());
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(channels);
  if (pixels.size() != stride * height) {
    return std::unexpected("pixel buffer does not match the image size");
  }
  for (std::uint32_t y = 0; y < height;) {
    const std::span<std::uint8_t> band = (*resizer)->band();
    const auto rows =
        static_cast<std::uint32_t>(std::min<std::size_t>(band.size() / stride, height - y));
    std::memcpy(band.data(), pixels.data() + stride * y, stride * rows);
    (*resizer)->submit(rows);
    y += rows;
  }
  return (*resizer)->finish();
}

}  // namespace velmo::native_media
