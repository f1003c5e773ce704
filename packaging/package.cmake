# Install layout and the Debian package. The program finds its page extension, playback element
# and job shim beside its own executable, so those four live together below lib/; bin/ holds a
# link.
include(GNUInstallDirs)

# The package's version is the program's own.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/config/version.h velmo_version_line
  REGEX "^#define VELMO_PROGRAM_VERSION ")
string(REGEX MATCH "\"([^\"]+)\"" _ "${velmo_version_line}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "src/config/version.h says ${CMAKE_MATCH_1}, the project ${PROJECT_VERSION}")
endif()

set(velmo_libexec ${CMAKE_INSTALL_LIBDIR}/velmo-desktop)
install(TARGETS velmo-desktop velmo-job-shim RUNTIME DESTINATION ${velmo_libexec})
install(TARGETS velmo_bridge LIBRARY DESTINATION ${velmo_libexec}/velmo-bridge)
install(TARGETS velmo_gst_media LIBRARY DESTINATION ${velmo_libexec}/velmo-gst)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
file(CREATE_LINK ../${CMAKE_INSTALL_LIBDIR}/velmo-desktop/velmo-desktop
  ${PROJECT_BINARY_DIR}/packaging/velmo-desktop SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/packaging/velmo-desktop DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmo-desktop.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${PROJECT_SOURCE_DIR}/packaging/ai.tarnex.velmo.metainfo.xml
  ${PROJECT_BINARY_DIR}/packaging/ai.tarnex.velmo.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/ai.tarnex.velmo.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(icon "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" parts ${icon})
  list(GET parts 0 size)
  list(GET parts 1 file)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME velmo-desktop.png)
endforeach()
# What Debian's policy asks of every package: its copyright, and its changelog compressed
# as policy wants it (gzip -9, no name or time stamp inside).
set(velmo_doc ${CMAKE_INSTALL_DATADIR}/doc/velmo-desktop)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${velmo_doc})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog
  @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${velmo_doc})
# The renderer runtime is looked up in <prefix>/share/velmo-desktop; its folder comes with the
# program when the build has one.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_DATADIR}/velmo-desktop)
if(IS_DIRECTORY ${PROJECT_BINARY_DIR}/render-runtime)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/render-runtime
    DESTINATION ${CMAKE_INSTALL_DATADIR}/velmo-desktop USE_SOURCE_PERMISSIONS)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Velmo)
set(CPACK_PACKAGE_CONTACT "Velmo <desktop@tarnex.ai>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the Velmo generative media service")
# The long description, as lines of Debian's control file (a blank line parts paragraphs).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Velmo makes images, video, audio and 3D with generative models. This"
  "program runs the Velmo application in a window of its own and gives it"
  "what a browser cannot: local files and folders, a media engine on the"
  "system's FFmpeg for previews, waveforms and editing proxies, uploads and"
  "downloads of large media, a tray icon, a global shortcut, and links of"
  "the velmo: scheme that open the program."
  ""
  "Exporting a timeline needs the renderer runtime, which this package does"
  "not include."
  ""
  "It checks the service's release feeds for updates and verifies their"
  "packages against the maker's signing key; installing one is left to the"
  "system's package manager.")
set(CPACK_PACKAGE_HOMEPAGE_URL https://app.tarnex.ai/)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Child processes and playback the program needs at run time, and the libraries it loads when
# first needed (dlopen), which dpkg-shlibdeps does not see: at least Debian 12's versions.
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS
  "ffmpeg, gstreamer1.0-plugins-good, gstreamer1.0-libav, media-types, bubblewrap, xdg-dbus-proxy"
  "libcurl4 (>= 7.88.1)" "libayatana-appindicator3-1 (>= 0.5.92)" "libkeybinder-3.0-0 (>= 0.3.2)"
  "libnotify4 (>= 0.8.1)")
# The API key is kept through the Secret Service; other desktops bring their own provider of it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnome-keyring)
# Only the program's own files; tests and tools are not installed.
set(CPACK_COMPONENTS_ALL Unspecified)
include(CPack)

# The .deb of what the package carries. Unlike `package`, it builds no tests or benchmarks first.
add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR} USES_TERMINAL VERBATIM)
add_dependencies(deb velmo-desktop velmo-job-shim velmo_bridge velmo_gst_media)
