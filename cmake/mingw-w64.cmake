# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, for std::thread and
# C++20 coroutines). The libraries come from scripts/windows-deps; every program links statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BM_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BM_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BM_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${BM_MINGW}-windres)

if(DEFINED ENV{BM_WINDOWS_DEPS})
  set(BM_WINDOWS_DEPS $ENV{BM_WINDOWS_DEPS})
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
# mingw-include holds the one header whose name Boost spells with a capital letter.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L -isystem ${CMAKE_CURRENT_LIST_DIR}/mingw-include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# System libraries that Asio, Boost.Process, OpenSSL and GLib reach, at the end of every link line
# (MSVC would take them from #pragma comment, which GCC ignores).
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32 -lmswsock -liphlpapi -ldnsapi -lcrypt32 -lbcrypt -lntdll -lole32 -loleaut32 -luuid -lshlwapi -lshell32 -lwinmm -luser32 -ladvapi32")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")

# Programs the build itself runs (the payload packer) run under Wine.
find_program(BM_WINE wine)
if(BM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BM_WINE})
endif()
