// Display copies to 2048 of 6, 24 and 54 MP JPEGs (4:2:0, quality 90, as cameras write them),
// each made by a process of its own: ours (bench_display_copy: the file read, then the pixel job
// as the command runs it), libvips' `vips resize` with the lanczos3 kernel and ImageMagick's
// `convert -filter Lanczos -resize 2048x2048`, in interleaved rounds whose order rotates, so
// that a changing load falls on all of them alike. Printed at the end: the medians of wall time,
// processor time (all threads, user and system) and peak resident memory, our ratios to vips',
// and the load average before and after. In this process the Google Benchmark part times the
// halves of our work at each size: the full-size decode, and the resize and encode of pixels
// decoded before the clock. First of all the program itself (the headless host and a loopback
// HTTPS peer) makes 50 display copies asked at once; its resident memory at the peak and once
// idle again is printed too. Tools that are not installed are skipped.
//
//   bench_images [--rounds=N] [--other-build=PATH] [Google Benchmark flags]
//
// --other-build adds another build of bench_display_copy (say, of an older commit) to the rounds.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/os.h"
#include "image_fixtures.h"
#include "native_media/images/image_codec.h"
#include "native_media/images/image_proxy.h"
#include "native_media/images/lanczos_resize.h"
#ifdef VELMO_BENCH_HOSTED
#include "backend/http/http.h"
#include "core/runtime.h"
#include "hosted_app.h"
#include "https_peer.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace velmo::native_media;
using velmo::testing::decode_image;
using velmo::testing::DecodedImage;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kEdge = 2048;
constexpr int kConcurrentCopies = 50;

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};
constexpr Size kSizes[] = {{3000, 2000}, {6000, 4000}, {9000, 6000}};

// A photograph-like mix of smooth areas and detail, so that the codecs have work to do; made a
// row at a time.
std::vector<std::uint8_t> photo_jpeg(std::uint32_t w, std::uint32_t h) {
  std::uint32_t noise = 12345;
  return velmo::testing::jpeg_from(w, h, JCS_RGB, 3, 90, false, [&](std::uint32_t y) {
    std::vector<std::uint8_t> row(std::size_t{w} * 3);
    for (std::uint32_t x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* p = &row[std::size_t{x} * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) * 160 + (noise >> 28));
    }
    return row;
  });
}

double proc_status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtod(line.c_str() + n, nullptr) / 1024.0;
  }
  return 0;
}

double load_average() {
  double load[3] = {};
  return ::getloadavg(load, 3) == 3 ? load[0] : -1;
}

bool write_all(int fd, const void* data, std::size_t n) {
  return velmo::core::write_all(fd, std::string_view(static_cast<const char*>(data), n));
}
bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t done = ::read(fd, p, n);
    if (done <= 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

struct Figure {
  double wall_ms = 0;
  double cpu_ms = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Starts the tools and measures them. Forked before the pictures are made: a child forked from
// a process holding them would start with their pages counted in its own peak.
class Launcher {
 public:
  Launcher() {
    int to[2];
    int from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      serve(to[0], from[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~Launcher() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  Figure run(const std::vector<std::string>& argv) {
    const auto count = static_cast<std::uint32_t>(argv.size());
    Figure figure;
    if (!write_all(to_, &count, sizeof count)) return figure;
    for (const std::string& arg : argv) {
      const auto length = static_cast<std::uint32_t>(arg.size());
      if (!write_all(to_, &length, sizeof length) || !write_all(to_, arg.data(), length)) {
        return figure;
      }
    }
    read_all(from_, &figure, sizeof figure);
    return figure;
  }

 private:
  static void serve(int in, int out) {
    for (std::uint32_t count = 0; read_all(in, &count, sizeof count);) {
      std::vector<std::string> args(count);
      for (std::string& arg : args) {
        std::uint32_t length = 0;
        if (!read_all(in, &length, sizeof length)) return;
        arg.resize(length);
        if (!read_all(in, arg.data(), length)) return;
      }
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      Figure figure;
      const auto start = Clock::now();
      const pid_t pid = ::fork();
      if (pid == 0) {
        // The tool's output would mix with the table.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      int status = 0;
      rusage usage{};
      if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        figure.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        figure.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
        figure.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
        figure.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      if (!write_all(out, &figure, sizeof figure)) return;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

struct Picture {
  Size size;
  fs::path file;
  std::vector<std::uint8_t> jpeg;
};

struct Pictures {
  Pictures() {
    root = fs::temp_directory_path() / ("velmo-bench-images-" + std::to_string(::getpid()));
    fs::create_directories(root);
    for (const Size& s : kSizes) {
      Picture p{s, root / ("source-" + std::to_string(s.width) + ".jpg"),
                photo_jpeg(s.width, s.height)};
      std::ofstream(p.file, std::ios::binary)
          .write(reinterpret_cast<const char*>(p.jpeg.data()),
                 static_cast<std::streamsize>(p.jpeg.size()));
      all.push_back(std::move(p));
    }
  }
  ~Pictures() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
  std::vector<Picture> all;
};

Pictures& pictures() {
  static Pictures instance;
  return instance;
}

std::string megapixels(const Size& s) {
  return std::to_string(std::uint64_t{s.width} * s.height / 1000000) + " MP";
}

void BM_DecodeAlone(benchmark::State& state) {
  const Picture& p = pictures().all[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(megapixels(p.size));
  for (auto _ : state) {
    auto decoded = decode_image(p.jpeg);
    if (!decoded) return state.SkipWithError("the decode failed");
    benchmark::DoNotOptimize(decoded->pixels.data());
  }
}

void BM_ResizeAndEncodeAlone(benchmark::State& state) {
  const Picture& p = pictures().all[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(megapixels(p.size));
  const DecodedImage decoded = *decode_image(p.jpeg);
  const auto [w, h] = display_copy_size(decoded.width, decoded.height, kEdge);
  for (auto _ : state) {
    auto resized =
        lanczos3_resize(decoded.pixels, decoded.width, decoded.height, 3, w, h, resize_workers());
    if (!resized || !encode_display_jpeg(*resized, w, h)) {
      return state.SkipWithError("the resize or encode failed");
    }
  }
}

BENCHMARK(BM_DecodeAlone)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResizeAndEncodeAlone)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Contender {
  std::string name;
  fs::path program;
  // The command for a picture, its output written under `out`.
  std::vector<std::string> (*command)(const fs::path& program, const Picture& p,
                                      const fs::path& out);
};

fs::path our_tool() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / "bench_display_copy";
}

std::vector<Contender> contenders(const std::string& other_build) {
  std::vector<Contender> all = {
      {"ours", our_tool(),
       [](const fs::path& program, const Picture& p, const fs::path& out) {
         return std::vector<std::string>{program, p.file, out, std::to_string(kEdge)};
       }},
      {"vips", "/usr/bin/vips",
       [](const fs::path& program, const Picture& p, const fs::path& out) {
         return std::vector<std::string>{program,
                                         "resize",
                                         p.file,
                                         (out / "vips.jpg").string() + "[Q=85]",
                                         std::to_string(double(kEdge) / p.size.width),
                                         "--kernel",
                                         "lanczos3"};
       }},
      {"ImageMagick", "/usr/bin/convert",
       [](const fs::path& program, const Picture& p, const fs::path& out) {
         return std::vector<std::string>{program,    p.file,    "-filter",
                                         "Lanczos",  "-resize", "2048x2048",
                                         "-quality", "85",      out / "magick.jpg"};
       }},
  };
  if (!other_build.empty()) {
    all.push_back({"other build", other_build, all.front().command});
  }
  std::erase_if(all, [](const Contender& c) {
    if (fs::exists(c.program)) return false;
    std::printf("%s skipped: %s is missing\n", c.name.c_str(), c.program.c_str());
    return true;
  });
  return all;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Medians {
  double wall_ms;
  double cpu_ms;
  double peak_mib;
};

// Every contender once a round, the order rotating from round to round.
std::map<std::string, Medians> interleaved(Launcher& launcher, const Picture& p,
                                           const std::vector<Contender>& all, int rounds) {
  std::map<std::string, std::vector<Figure>> runs;
  const fs::path out = pictures().root / "out";
  fs::create_directories(out);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      const Contender& c = all[(k + static_cast<std::size_t>(round)) % all.size()];
      const Figure f = launcher.run(c.command(c.program, p, out));
      if (!f.ok) std::printf("%s failed on %s\n", c.name.c_str(), megapixels(p.size).c_str());
      runs[c.name].push_back(f);
    }
  }
  std::map<std::string, Medians> result;
  for (const auto& [name, figures] : runs) {
    std::vector<double> wall, cpu, peak;
    for (const Figure& f : figures) {
      wall.push_back(f.wall_ms);
      cpu.push_back(f.cpu_ms);
      peak.push_back(f.peak_mib);
    }
    result[name] = {median(wall), median(cpu), median(peak)};
  }
  return result;
}

struct ConcurrentFigures {
  double before_mib = 0;
  double peak_mib = 0;
  double idle_mib = 0;
  int answered = 0;
};

#ifdef VELMO_BENCH_HOSTED
// The program with its real command path: copies of one 24 MP JPEG under 50 names, so that
// each call misses the cache, all asked at once.
ConcurrentFigures concurrent_copies() {
  using velmo::core::Json;
  namespace testing = velmo::testing;
  ConcurrentFigures figures;
  testing::TempHome home;
  std::string answer;
  {
    const std::vector<std::uint8_t> jpeg = photo_jpeg(6000, 4000);
    answer = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
             std::to_string(jpeg.size()) + "\r\nConnection: close\r\n\r\n";
    answer.append(jpeg.begin(), jpeg.end());
  }
  testing::RawHttpsPeer peer(std::move(answer));
  velmo::backend::http::set_transport_overrides({testing::test_ca_pem(), {}});
  testing::HostedApp hosted;
  if (!hosted.invoke("configure_api_origins", {{"origins", Json::array({peer.origin()})}}).ok()) {
    return figures;
  }
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak counts from here
  figures.before_mib = proc_status_mib("VmRSS:");
  std::vector<std::thread> calls;
  std::atomic<int> answered{0};
  for (int i = 0; i < kConcurrentCopies; ++i) {
    calls.emplace_back([&, i] {
      const auto reply = hosted.invoke("native_media_image",
                                       {{"url", peer.url("/photo-" + std::to_string(i) + ".jpg")}});
      if (reply.ok() && !reply.value["path"].is_null()) ++answered;
    });
  }
  for (auto& call : calls) call.join();
  hosted.app().runtime().wait_idle();
  figures.answered = answered.load();
  figures.peak_mib = proc_status_mib("VmHWM:");
  figures.idle_mib = proc_status_mib("VmRSS:");
  return figures;
}
#endif

// In a child of its own, before this process holds anything large.
ConcurrentFigures concurrent_copies_apart() {
  ConcurrentFigures figures;
#ifdef VELMO_BENCH_HOSTED
  int results[2];
  if (::pipe(results) != 0) return figures;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const ConcurrentFigures measured = concurrent_copies();
    write_all(results[1], &measured, sizeof measured);
    ::_exit(0);
  }
  ::close(results[1]);
  read_all(results[0], &figures, sizeof figures);
  ::close(results[0]);
  ::waitpid(pid, nullptr, 0);
#endif
  return figures;
}

struct Options {
  int rounds = 7;
  std::string other_build;  // another build of bench_display_copy, run as one more tool
};

// Our own flags, taken out before Google Benchmark reads the rest.
Options take_options(int& argc, char** argv) {
  Options options;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      options.rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strncmp(argv[i], "--other-build=", 14) == 0) {
      options.other_build = argv[i] + 14;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = take_options(argc, argv);
  const int rounds = options.rounds;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const double load_before = load_average();
  const ConcurrentFigures concurrent = concurrent_copies_apart();
  Launcher launcher;
  const std::vector<Contender> all = contenders(options.other_build);
  pictures();  // the fixtures are made before any clock starts

  std::vector<std::map<std::string, Medians>> compared;
  for (const Picture& p : pictures().all) compared.push_back(interleaved(launcher, p, all, rounds));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\ndisplay copies to %u, each a process, median of %d interleaved rounds\n", kEdge,
              rounds);
  for (std::size_t i = 0; i < compared.size(); ++i) {
    const Picture& p = pictures().all[i];
    std::printf("%s (%u x %u, %.1f MB JPEG)       wall ms  processor ms  peak MiB\n",
                megapixels(p.size).c_str(), p.size.width, p.size.height, p.jpeg.size() / 1e6);
    for (const auto& [name, m] : compared[i]) {
      std::printf("  %-22s %9.0f %13.0f %9.1f\n", name.c_str(), m.wall_ms, m.cpu_ms, m.peak_mib);
    }
    const auto ours = compared[i].find("ours");
    const auto vips = compared[i].find("vips");
    if (ours != compared[i].end() && vips != compared[i].end()) {
      const Medians& o = ours->second;
      const Medians& v = vips->second;
      std::printf("  %-22s %8.2fx %12.2fx %8.2fx\n", "ours / vips", o.wall_ms / v.wall_ms,
                  o.cpu_ms / v.cpu_ms, o.peak_mib / v.peak_mib);
    }
  }
  if (concurrent.answered > 0) {
    std::printf(
        "%d display copies of a 24 MP JPEG asked at once (%d answered with a copy): resident "
        "%.0f MiB before, peak %.0f MiB, idle after %.0f MiB\n",
        kConcurrentCopies, concurrent.answered, concurrent.before_mib, concurrent.peak_mib,
        concurrent.idle_mib);
  }
  std::printf("load average (1 min): %.1f at the start, %.1f at the end\n", load_before,
              load_average());
  return 0;
}
