# Cross build for 64-bit Windows with Debian's mingw-w64, POSIX-thread variant (std::thread,
# std::mutex and friends work; the win32-thread variant lacks them).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DHUSHWARDEN_WIN_DEPS=$(scripts/win-deps) ...
#
# HUSHWARDEN_WIN_DEPS is the prefix scripts/win-deps filled with the cross-built dependencies
# (Poco, OpenSSL, libsamplerate, libebur128, kissfft, GoogleTest; static libraries only). Every
# find_package, find_library, find_path and pkg-config call looks there and in mingw's own
# folder, never at the build machine's Linux libraries. Programs are linked fully statically,
# so an executable needs no MinGW runtime DLL beside it. Test programs run under Wine through
# scripts/wine-run, which is the crosscompiling emulator (ctest and gtest discovery use it).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_hw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_hw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_hw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_hw_triple}-windres)
# The message compiler (Poco's Foundation and our event-log messages).
set(CMAKE_MC_COMPILER ${_hw_triple}-windmc)
# CMake cannot derive the binutils prefix from a compiler name ending in -posix.
set(CMAKE_AR ${_hw_triple}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${_hw_triple}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

set(HUSHWARDEN_WIN_DEPS "$ENV{HUSHWARDEN_WIN_DEPS}" CACHE PATH
    "Prefix of the cross-built Windows dependencies (printed by scripts/win-deps)")
# try_compile projects (compiler checks, check_include_file, ...) load this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HUSHWARDEN_WIN_DEPS)
if(NOT HUSHWARDEN_WIN_DEPS)
  message(FATAL_ERROR "Set HUSHWARDEN_WIN_DEPS to the prefix scripts/win-deps prints")
endif()

set(CMAKE_FIND_ROOT_PATH ${HUSHWARDEN_WIN_DEPS} /usr/${_hw_triple})
set(CMAKE_PREFIX_PATH ${HUSHWARDEN_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's .pc files (they carry absolute paths into the prefix).
set(ENV{PKG_CONFIG_LIBDIR} "${HUSHWARDEN_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# The prefix's OpenSSL is static; FindOpenSSL then adds the system libraries it needs on
# Windows (ws2_32, crypt32) to OpenSSL::Crypto, so Poco::Crypto and Poco::NetSSL carry them.
set(OPENSSL_ROOT_DIR ${HUSHWARDEN_WIN_DEPS})
set(OPENSSL_USE_STATIC_LIBS ON)

# Lower-case aliases for Windows headers that Poco includes with capitals (Winsock2.h,
# Iphlpapi.h); mingw's own files are all lower case and Linux file names are case sensitive.
# Public Poco headers include them too, so every build that uses the prefix gets the folder.
set(CMAKE_C_FLAGS_INIT "-isystem ${HUSHWARDEN_WIN_DEPS}/include/win-case")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${HUSHWARDEN_WIN_DEPS}/include/win-case")

# Everything static: libgcc, libstdc++, winpthread and every dependency go into the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# Winsock, the certificate store and the IP helper are needed by the static OpenSSL and Poco
# archives; naming them after everything else on every link keeps a link from depending on the
# order in which the dependencies' link interfaces list them. (The platform file would set its
# own defaults over a _INIT value, so the cache entries get the whole list: its ten + ours.)
set(_hw_libs "-lkernel32 -luser32 -lgdi32 -lwinspool -lshell32 -lole32 -loleaut32 -luuid"
             "-lcomdlg32 -ladvapi32 -lws2_32 -lcrypt32 -liphlpapi")
string(JOIN " " _hw_libs ${_hw_libs})
set(CMAKE_C_STANDARD_LIBRARIES "${_hw_libs}" CACHE STRING "Libraries linked into every C program")
set(CMAKE_CXX_STANDARD_LIBRARIES "${_hw_libs}" CACHE STRING
    "Libraries linked into every C++ program")

# Programs built for Windows run under Wine (ctest, gtest_discover_tests, custom commands).
get_filename_component(_hw_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_hw_root}/scripts/wine-run)
