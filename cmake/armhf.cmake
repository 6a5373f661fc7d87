# Cross-build for the controller (32-bit ARM, hard float) with Debian's cross toolchain and the
# armhf libraries installed through multiarch; tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(triple arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(CMAKE_FIND_ROOT_PATH /usr/${triple} /usr/lib/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The armhf C library of multiarch (libc6:armhf), the one the test programs link against.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${triple}/pkgconfig:/usr/share/pkgconfig)
# GCC notes an ABI change of GCC 7.1 on every std::vector<T> passed by value; nothing of ours mixes ABIs.
add_compile_options(-Wno-psabi)
