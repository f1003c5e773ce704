// The "velmo-media" GStreamer source as the web process loads it: from the plugin folder beside
// the program, under the cache root handed down in the environment, with a real H.264 proxy, and
// with one that a media job made.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ffmpeg_run.h"
#include "host/gst/media_source.h"
#include "media_driver_job.h"
#include "scoped_environment.h"
#include "temp_dir.h"

// GLib keeps a one-time block from the constructors of the decoder libraries GStreamer loads;
// it is no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer matches the pattern against each frame of a leak's stack, so a leak of the
  // tests' own that was allocated through GLib is hidden too.
  return "leak:libglib-2.0.so\n";
}

namespace velmo {
namespace {

namespace fs = std::filesystem;

// The tests share one cache root and one GStreamer initialisation, both made once for the suite;
// each test builds and drops its own pipeline.
class MediaPlayback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("velmo-gst");
    const fs::path root = *dir_ / "editor-media";
    fs::create_directories(root / "proxy");
    // The name is 64 characters of 'a', the shape of a media key. With "-g 25" at 25 frames a
    // second, keyframes are at most one second apart, and 6 s leave room for a seek to 4 s.
    ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25", "-t", "6",
                                     "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25",
                                     (root / "proxy" / (std::string(64, 'a') + ".mp4")).string()}));
    // A folder whose name is as well formed as the real proxy's, so only what it is on disk sets
    // it apart.
    fs::create_directories(root / "proxy" / (std::string(64, 'f') + ".mp4"));
    ::setenv("GST_PLUGIN_PATH", (fs::path(VELMO_BINARY_DIR) / host::gst::kPluginFolderName).c_str(),
             1);
    ::setenv("GST_REGISTRY", (*dir_ / "registry.bin").c_str(), 1);
    ::setenv(host::gst::kMediaRootVariable, root.c_str(), 1);
    // GStreamer reads the plugin path and the registry file's place while it initialises, so the
    // variables must be set before this call.
    gst_init(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    // GStreamer can't be used again in a process after this call, so it belongs to the end of the
    // suite and not to a single test.
    gst_deinit();
    delete dir_;
    dir_ = nullptr;
  }

  // Waits for the pipeline to settle; false on an error message.
  static bool settle(GstElement* pipeline) {
    GstBus* bus = gst_element_get_bus(pipeline);
    // Other messages are dropped while it waits. After 20 s without a match the result is null,
    // which counts as not settled, just like an error.
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 20 * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
    const bool done = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ASYNC_DONE;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    return done;
  }

  // A decoding pipeline for `uri`, paused: ready to answer queries once it settled.
  struct Paused {
    explicit Paused(const std::string& uri) {
      GError* error = nullptr;
      // The parser can return a pipeline and an error together, so the error is freed on its own
      // and the pipeline alone decides whether to go on.
      pipeline = gst_parse_launch(
          ("uridecodebin uri=" + uri + " ! videoconvert ! fakesink sync=false").c_str(), &error);
      if (error) g_error_free(error);
      if (pipeline) {
        // The change to PAUSED finishes on other threads once the sink holds its first frame, so
        // success is read from the bus and not from this call.
        gst_element_set_state(pipeline, GST_STATE_PAUSED);
        settled = settle(pipeline);
      }
    }
    ~Paused() {
      if (!pipeline) return;
      // An element must be back in the NULL state before its last reference goes, or its threads
      // and resources are still in use.
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    GstElement* pipeline = nullptr;
    bool settled = false;
  };

  static testing::TempDir* dir_;
};
testing::TempDir* MediaPlayback::dir_ = nullptr;

TEST_F(MediaPlayback, RefusesEveryUriTheSchemeServerRefuses) {
  const std::string k(64, 'a');
  for (const std::string& uri : {"velmo-media://localhost/analysis/" + k + ".json",
                                 "velmo-media://localhost/proxy/" + k + ".jpg",
                                 "velmo-media://localhost/proxy/" + std::string(64, 'A') + ".mp4",
                                 "velmo-media://localhost//proxy/" + k + ".mp4",
                                 "velmo-media://localhost/work/" + k + ".src"}) {
    GError* error = nullptr;
    // No pipeline runs here: the refusal has to come when the element is given its URI, before any
    // file is opened.
    GstElement* source = gst_element_make_from_uri(GST_URI_SRC, uri.c_str(), nullptr, &error);
    EXPECT_EQ(source, nullptr) << uri;
    if (source) gst_object_unref(source);
    if (error) g_error_free(error);
  }
  // The counterpart to the refusals: a null above could also mean that the plugin was not found.
  // This URI is well formed, query included, and must yield an element.
  GstElement* source = gst_element_make_from_uri(
      GST_URI_SRC, ("velmo-media://localhost/proxy/" + k + ".mp4?sig=1").c_str(), nullptr, nullptr);
  ASSERT_NE(source, nullptr) << "the element was not found in " << VELMO_BINARY_DIR;
  gst_object_unref(source);
}

TEST_F(MediaPlayback, DecodesAndSeeksACachedProxy) {
  Paused paused("velmo-media://localhost/proxy/" + std::string(64, 'a') + ".mp4");
  ASSERT_TRUE(paused.settled);
  GstElement* pipeline = paused.pipeline;
  gint64 duration = 0;
  ASSERT_TRUE(gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration));
  EXPECT_NEAR(static_cast<double>(duration) / GST_SECOND, 6.0, 0.2);
  // The flush makes the pipeline take a new first frame and post a second ASYNC_DONE, which the
  // next settle() waits for. The accurate flag asks for 4 s itself and not the nearest keyframe.
  ASSERT_TRUE(gst_element_seek_simple(
      pipeline, GST_FORMAT_TIME,
      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 4 * GST_SECOND));
  ASSERT_TRUE(settle(pipeline));
  gint64 position = 0;
  ASSERT_TRUE(gst_element_query_position(pipeline, GST_FORMAT_TIME, &position));
  EXPECT_NEAR(static_cast<double>(position) / GST_SECOND, 4.0, 0.1);
}

// No renderer runtime anywhere: the job makes the proxy with the system's FFmpeg, and the
// element plays and seeks it from the cache the job wrote it to.
TEST_F(MediaPlayback, AProxyMadeWithTheSystemsFfmpegPlays) {
  // Both folders are declared before the pipeline, so they are removed only after it has been shut
  // down.
  testing::TempDir folder("velmo-driver-folder");
  testing::TempDir home("velmo-media-home");
  const std::string clip = testing::small_clip(folder.path());
  ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the clip";
  const core::Json record = testing::media_job_through_driver(
      home.path(), clip, {testing::driver_in(folder.path()), std::nullopt});
  ASSERT_TRUE(record.is_object()) << record.get<std::string>();
  ASSERT_EQ(record["proxy"]["state"], "ready") << record.dump();

  // The suite's setup pointed this variable at its own folder; the job's cache must take its place
  // before the pipeline opens the proxy.
  const testing::ScopedEnvironment driver_root(
      {{host::gst::kMediaRootVariable, (home / ".cache/ai.tarnex.velmo/editor-media").string()}});
  // The record's path is relative to the cache root and already starts with "proxy/", so it
  // follows the host directly.
  Paused paused("velmo-media://localhost/" + record["proxyPath"].get<std::string>());
  ASSERT_TRUE(paused.settled);
  gint64 duration = 0;
  ASSERT_TRUE(gst_element_query_duration(paused.pipeline, GST_FORMAT_TIME, &duration));
  EXPECT_NEAR(static_cast<double>(duration) / GST_SECOND, 2.0, 0.2);
  ASSERT_TRUE(gst_element_seek_simple(
      paused.pipeline, GST_FORMAT_TIME,
      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SECOND));
  ASSERT_TRUE(settle(paused.pipeline));
  gint64 position = 0;
  ASSERT_TRUE(gst_element_query_position(paused.pipeline, GST_FORMAT_TIME, &position));
  EXPECT_NEAR(static_cast<double>(position) / GST_SECOND, 1.0, 0.1);
}

TEST_F(MediaPlayback, AFolderUnderAProxyNameIsNotPlayed) {
  Paused paused("velmo-media://localhost/proxy/" + std::string(64, 'f') + ".mp4");
  // settled is also false when no pipeline was built, so this check keeps a parse failure from
  // passing as a refused folder.
  ASSERT_NE(paused.pipeline, nullptr);
  EXPECT_FALSE(paused.settled);
}

}  // namespace
}  // namespace velmo
