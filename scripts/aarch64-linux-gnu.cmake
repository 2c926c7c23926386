# Cross-compiles for linux-aarch64 with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=scripts/aarch64-linux-gnu.cmake
# The tests run under qemu-aarch64-static against the arm64 packages installed beside the host's
# (scripts/deps.sh --arm64): GoogleTest and the arm64 Java runtime. The JNI headers are the host JDK's
# (javac stays the host's), since they are the same on both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Called explicitly: binfmt_misc may not hand aarch64 binaries to qemu on this machine.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)
set(VEXO_TARGET_JAVA_HOME /usr/lib/jvm/java-17-openjdk-arm64)
set(JAVA_JVM_LIBRARY ${VEXO_TARGET_JAVA_HOME}/lib/server/libjvm.so CACHE FILEPATH "the arm64 virtual machine")
# pkg-config sees the arm64 packages only, so that an optional library (libcurl) is found for arm64
# or not at all, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
