# Cross build of the win_amd64 deliverable on Linux with MinGW-w64
# (Debian: g++-mingw-w64-x86-64).  The target interpreter cannot run here,
# so its development files are named directly:
#
#   -DPython_INCLUDE_DIR=<Windows CPython>/include
#   -DPython_LIBRARY=<Windows CPython>/libs/python3X.lib
#
# CMakeLists.txt derives the extension suffix (.cp3X-win_amd64.pyd) from
# the version those headers declare.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
# Also makes FindPython reject a build-machine python3.X-config found on the
# PATH: its configuration directory does not name this architecture.
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-w64-mingw32)

set(PELLWICK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELLWICK_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${PELLWICK_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${PELLWICK_MINGW_PREFIX}-windres)

# Programs of the build machine; headers and libraries of the target only.
set(CMAKE_FIND_ROOT_PATH /usr/${PELLWICK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
