# What every build of our code needs from its compiler and the compiler cache.

# GCC 12 destroys a braced temporary inside a co_await expression twice, and the engine is made of
# coroutines: our code is built with Clang (the presets and the Windows toolchain name Clang 19).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "GCC miscompiles temporaries inside co_await: configure with a preset (Clang 19)")
endif()

# libstdc++ 12 warns Clang's users about its own internals (see the header inside).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  include_directories(BEFORE SYSTEM ${CMAKE_CURRENT_LIST_DIR}/clang-libstdc++)
endif()

# ccache, set up here rather than in the machine's configuration, so that a clone at any path hits
# what another clone or preset put in the cache: paths below the source folder count relative to
# it and the build folder is left out. No precompiled headers: CMake hands Clang their absolute path
# in the build folder, which ccache hashes as written, so every file using one missed in a new clone
# (a few seconds saved per file on a first build, all of it lost on every later one).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(BM_CCACHE ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${BM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${BM_CCACHE})
endif()
