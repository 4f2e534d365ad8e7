# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (POSIX threads,
# for std::thread and std::mutex), against the static libraries that
# tools/windows-deps.sh builds:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DPELLMORE_WINDOWS_DEPS="$(tools/windows-deps.sh --print-dir)"
# `make windows` does both. The programs are linked statically: one .exe each,
# with no Qt or MinGW DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PELLMORE_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PELLMORE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELLMORE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELLMORE_MINGW_TRIPLE}-windres)

# The folder of the built dependencies; try_compile projects get it too.
if(NOT PELLMORE_WINDOWS_DEPS AND DEFINED ENV{PELLMORE_WINDOWS_DEPS})
    set(PELLMORE_WINDOWS_DEPS "$ENV{PELLMORE_WINDOWS_DEPS}")
endif()
if(NOT PELLMORE_WINDOWS_DEPS OR NOT IS_DIRECTORY "${PELLMORE_WINDOWS_DEPS}")
    message(FATAL_ERROR "PELLMORE_WINDOWS_DEPS must name the folder of tools/windows-deps.sh: "
        "-DPELLMORE_WINDOWS_DEPS=\"$(tools/windows-deps.sh --print-dir)\", after running that script")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELLMORE_WINDOWS_DEPS)
# Seen by try_compile projects, which do not get the cache.
set(ENV{PELLMORE_WINDOWS_DEPS} "${PELLMORE_WINDOWS_DEPS}")

# The folder holds one folder (or link) per dependency, each a prefix.
file(GLOB PELLMORE_WINDOWS_PREFIXES LIST_DIRECTORIES true "${PELLMORE_WINDOWS_DEPS}/*")
list(FILTER PELLMORE_WINDOWS_PREFIXES EXCLUDE REGEX "/complete$")

# Headers and libraries come from MinGW's tree and the dependencies only;
# programs (moc, uic, rcc, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PELLMORE_MINGW_TRIPLE} ${PELLMORE_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${PELLMORE_WINDOWS_PREFIXES})

# pkg-config reads the dependencies' files and MinGW's zlib, never the build
# machine's.
set(pkg_config_dirs /usr/${PELLMORE_MINGW_TRIPLE}/lib/pkgconfig)
foreach(prefix ${PELLMORE_WINDOWS_PREFIXES})
    list(APPEND pkg_config_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
