# Cross-compilation for 32-bit Windows (PE32, i686) with MinGW-w64 GCC,
# posix thread model. Test programs run under Wine through the
# cross-compiling emulator set in the top-level CMakeLists.txt.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(SYSS_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${SYSS_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${SYSS_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${SYSS_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${SYSS_TRIPLE}-gcc-ar-posix ${SYSS_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${SYSS_TRIPLE}-gcc-ranlib-posix ${SYSS_TRIPLE}-ranlib REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${SYSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
