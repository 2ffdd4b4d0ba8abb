# Cross build of the 64-bit Windows DLL with Debian's MinGW-w64 (posix thread model).
set(GPB_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
