# Cross build for 64-bit Windows: our code compiled by Clang 19 (GCC 12 destroys braced temporaries
# inside co_await twice), against Debian's mingw-w64 runtime and the libstdc++ of its posix-thread
# GCC (for std::thread; the one mingw-w64 GCC bootstrap installs, which Clang finds on its own),
# linked by lld. The libraries come from scripts/windows-deps; every program links statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BM_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${BM_MINGW})
set(CMAKE_CXX_COMPILER_TARGET ${BM_MINGW})
set(CMAKE_RC_COMPILER ${BM_MINGW}-windres)
set(CMAKE_AR ${BM_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${BM_MINGW}-ranlib CACHE FILEPATH "")
if(DEFINED ENV{BM_WINDOWS_DEPS})
  set(BM_WINDOWS_DEPS $ENV{BM_WINDOWS_DEPS})
elseif(DEFINED ENV{BM_WINDOWS_DEPS_CACHE})
  # The cache scripts/windows-deps was told to fill.
  set(BM_WINDOWS_DEPS $ENV{BM_WINDOWS_DEPS_CACHE}/current)
else()
  set(BM_WINDOWS_DEPS /var/cache/brindlemark-windows-deps/current)
endif()
if(NOT EXISTS ${BM_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "Windows libraries missing in ${BM_WINDOWS_DEPS}: run scripts/windows-deps first")
endif()
get_filename_component(BM_WINDOWS_DEPS ${BM_WINDOWS_DEPS} REALPATH)

set(CMAKE_FIND_ROOT_PATH ${BM_WINDOWS_DEPS} /usr/${BM_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} ${BM_WINDOWS_DEPS}/lib/pkgconfig:/usr/${BM_MINGW}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
set(Boost_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${BM_WINDOWS_DEPS})

# Windows 10 API level; localtime_r and gmtime_r as thin wrappers of the C runtime's _s functions.
# Thread-local variables the way GCC's runtime keeps them (libstdc++ shares some with inline code).
# mingw-include holds the one header whose name Boost spells with a capital letter.
set(BM_MINGW_FLAGS "-femulated-tls -D_WIN32_WINNT=0x0A00 -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")
set(CMAKE_C_FLAGS_INIT "${BM_MINGW_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${BM_MINGW_FLAGS} -isystem ${CMAKE_CURRENT_LIST_DIR}/mingw-include")
# -pthread: GCC's posix-thread runtime needs winpthreads, which GCC's driver adds on its own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -static -pthread")
# System libraries that Asio, Boost.Process, OpenSSL and GLib reach, at the end of every link line
# (MSVC would take them from #pragma comment, which these compilers ignore).
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32 -lmswsock -liphlpapi -ldnsapi -lcrypt32 -lbcrypt -lntdll -lole32 -loleaut32 -luuid -lshlwapi -lshell32 -lwinmm -luser32 -ladvapi32")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")

# Programs the build itself runs (the payload packer) run under Wine.
find_program(BM_WINE wine)
if(BM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BM_WINE})
endif()
