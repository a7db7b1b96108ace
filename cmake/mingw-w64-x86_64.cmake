# Cross-builds the Windows programs (64-bit, static) with Debian's mingw-w64
# compilers, the POSIX-threads flavour (std::thread and std::mutex need it).
# The built tests run under Wine: ctest starts them through the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLLs beside the programs: the C and C++ runtimes and winpthreads are
# linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(INDEXSERVER_WINE NAMES wine wine64)
if(INDEXSERVER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${INDEXSERVER_WINE})
endif()

# GCC 12 warns of overlapping copies inside libstdc++'s own string
# concatenation ("literal" + std::string) at -O2, which cannot happen (a
# known false positive of that release); the warning says nothing of ours.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
