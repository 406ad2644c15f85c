# Cross build for Linux on arm64 with Debian's aarch64 compiler (g++-aarch64-linux-gnu) and the
# arm64 builds of liblz4-dev and libxxhash-dev from multiarch (dpkg --add-architecture arm64).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# Node's headers and node-addon-api are the host's own: Node-API is the same on every processor.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
