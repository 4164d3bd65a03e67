# Compiles through ccache when it is installed, so that a fresh clone or a second build directory
# reuses what any other checkout already compiled. The launcher itself sets the two settings that
# make that work, whoever runs the build (make, cmake --build, an IDE): paths below the source root
# are hashed relative to it, and the working directory is left out of the hash.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(KAV_CCACHE_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${KAV_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KAV_CCACHE_LAUNCHER})
endif()
