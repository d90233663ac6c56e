# Cross-compiling for Windows on x86-64 with Debian's mingw-w64 (the posix threads model, which
# std::thread needs). Executables link statically: no MinGW runtime DLL has to sit beside them.
#
# NYX_WINDOWS_DEPS: the prefix that scripts/build-windows installs the Windows builds of the
# libraries into (OpenSSL, libsodium, zstd, nghttp2, GoogleTest); it is searched instead of the
# build machine's libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT NYX_WINDOWS_DEPS AND DEFINED ENV{NYX_WINDOWS_DEPS})
  set(NYX_WINDOWS_DEPS $ENV{NYX_WINDOWS_DEPS})
endif()
set(NYX_WINDOWS_DEPS "${NYX_WINDOWS_DEPS}" CACHE PATH "Prefix of the libraries built for Windows")

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
if(NYX_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${NYX_WINDOWS_DEPS})
  # pkg-config must see the Windows libraries' .pc files, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} ${NYX_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# OpenSSL is a static library here: FindOpenSSL then adds the system libraries it calls
# (Winsock, the certificate store).
set(OPENSSL_USE_STATIC_LIBS TRUE)

# No libgcc, libstdc++ or winpthread DLL at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test discovery and ctest run the executables through Wine when it is there.
find_program(NYX_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(NYX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NYX_WINE})
endif()
