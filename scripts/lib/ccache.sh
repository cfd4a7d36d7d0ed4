# Sourced by the build scripts: compile through ccache when the machine has it, so that a fresh
# clone of a tree this machine has built before (as CI's is) takes the compiled objects from the
# cache. Paths are hashed relative to the clone, so the clone's own folder does not matter.
# A launcher chosen by the caller (CMAKE_CXX_COMPILER_LAUNCHER) is left as it is.
ccache_args=()
if command -v ccache >/dev/null 2>&1 && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  ccache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
