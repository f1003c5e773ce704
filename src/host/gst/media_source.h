#pragma once
// The playback element for "velmo-media" URIs. WebKit's media player takes only http(s), blob
// and file sources, so <video> and <audio> reach the media cache through this GStreamer source,
// which the web process loads from the folder named by GST_PLUGIN_PATH. It resolves URIs with
// the scheme server's own routes under the cache root the program hands down.

namespace velmo::host::gst {

// The environment variable that carries the cache root into the web process.
inline constexpr const char* kMediaRootVariable = "VELMO_MEDIA_CACHE_ROOT";
// The folder beside the program that holds the element alone.
inline constexpr const char* kPluginFolderName = "velmo-gst";

}  // namespace velmo::host::gst
