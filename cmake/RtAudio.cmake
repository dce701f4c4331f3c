# RtAudio 6, built as the static library `hw_rtaudio` from the sources that scripts/setup unpacks
# into .deps/ (fetched and checksum-verified there, never committed). Every build folder (build/,
# build-asan/, build-tsan/, ...) compiles its own copy from the same unpacked sources.
#
# Our own small target over RtAudio.cpp instead of RtAudio's CMakeLists: that one builds a shared
# library by default, adds -Werror in Debug builds and install/uninstall rules, none of which
# belongs in this build. Its warnings are silenced here; the sanitizer flags still apply to it.
#
# Linux: ALSA, PulseAudio and JACK. Windows: WASAPI and ASIO.

set(HUSHWARDEN_RTAUDIO_DIR "${PROJECT_SOURCE_DIR}/.deps/rtaudio-6.0.1" CACHE PATH
    "Folder holding the RtAudio 6.0.1 sources (RtAudio.h, RtAudio.cpp); scripts/setup fills it")

if(NOT EXISTS "${HUSHWARDEN_RTAUDIO_DIR}/RtAudio.cpp" OR NOT EXISTS "${HUSHWARDEN_RTAUDIO_DIR}/RtAudio.h")
  message(FATAL_ERROR
    "RtAudio sources not found in ${HUSHWARDEN_RTAUDIO_DIR}. "
    "Run scripts/setup once: it fetches, verifies and unpacks them there "
    "(or point -DHUSHWARDEN_RTAUDIO_DIR=... at an RtAudio 6.0.1 source folder).")
endif()

find_package(Threads REQUIRED)

add_library(hw_rtaudio STATIC "${HUSHWARDEN_RTAUDIO_DIR}/RtAudio.cpp")
# SYSTEM: RtAudio.h's own warnings do not show up in our files that include it.
target_include_directories(hw_rtaudio SYSTEM PUBLIC "${HUSHWARDEN_RTAUDIO_DIR}")
# Third-party code: no warnings from it (ours are -Wall -Wextra).
if(MSVC)
  target_compile_options(hw_rtaudio PRIVATE /w)
else()
  target_compile_options(hw_rtaudio PRIVATE -w)
endif()
set_target_properties(hw_rtaudio PROPERTIES POSITION_INDEPENDENT_CODE ON)

if(WIN32)
  # The API defines are public: RtAudio.h falls back to its dummy API without them.
  target_compile_definitions(hw_rtaudio PUBLIC __WINDOWS_WASAPI__ __WINDOWS_ASIO__)
  target_include_directories(hw_rtaudio PRIVATE "${HUSHWARDEN_RTAUDIO_DIR}/include")
  # The ASIO host files need the whole windows.h (COM's `interface`), not the lean one the
  # rest of the build asks for.
  target_compile_options(hw_rtaudio PRIVATE -UWIN32_LEAN_AND_MEAN)
  target_sources(hw_rtaudio PRIVATE
    "${HUSHWARDEN_RTAUDIO_DIR}/include/asio.cpp"
    "${HUSHWARDEN_RTAUDIO_DIR}/include/asiodrivers.cpp"
    "${HUSHWARDEN_RTAUDIO_DIR}/include/asiolist.cpp"
    "${HUSHWARDEN_RTAUDIO_DIR}/include/iasiothiscallresolver.cpp")
  target_link_libraries(hw_rtaudio PUBLIC ksuser mfplat mfuuid wmcodecdspuuid ole32 winmm)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HW_ALSA REQUIRED IMPORTED_TARGET alsa)
  pkg_check_modules(HW_PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
  pkg_check_modules(HW_JACK REQUIRED IMPORTED_TARGET jack)
  # HAVE_GETTIMEOFDAY changes the layout of RtAudio's stream record, so every file that includes
  # RtAudio.h must see the same value: public, like the API defines.
  target_compile_definitions(hw_rtaudio PUBLIC
    __LINUX_ALSA__ __LINUX_PULSE__ __UNIX_JACK__ HAVE_GETTIMEOFDAY)
  target_link_libraries(hw_rtaudio PUBLIC
    PkgConfig::HW_ALSA PkgConfig::HW_PULSE PkgConfig::HW_JACK Threads::Threads)
endif()
