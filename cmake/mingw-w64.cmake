# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64). The posix thread flavour gives std::thread; linking
# statically makes the programs run without any mingw DLL beside them.
#
# ORVO_WINDOWS_DEPS (a cache variable or the environment variable) names the
# prefix that scripts/build-windows-deps filled with the static third-party
# libraries; find_package and pkg-config then find them there, e.g.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DORVO_WINDOWS_DEPS="$(scripts/build-windows-deps --prefix)" ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVO_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ORVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT ORVO_WINDOWS_DEPS AND DEFINED ENV{ORVO_WINDOWS_DEPS})
  set(ORVO_WINDOWS_DEPS "$ENV{ORVO_WINDOWS_DEPS}")
endif()
if(ORVO_WINDOWS_DEPS)
  # Searched before the mingw root; try_compile projects see the same.
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ORVO_WINDOWS_DEPS})
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVO_WINDOWS_DEPS)
  # Only static libraries are there.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_ROOT_DIR ${ORVO_WINDOWS_DEPS})
  set(ZLIB_USE_STATIC_LIBS TRUE)
  set(Boost_USE_STATIC_LIBS TRUE)
  # pkg-config reads only the prefix's .pc files, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${ORVO_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
