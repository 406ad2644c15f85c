#!/usr/bin/env bash
# An arm64 Node.js (Debian's Node 18) that runs under qemu-user on an x86-64 machine, unpacked
# into DIR and never installed: installing Debian's nodejs or libnode packages with apt, for any
# architecture, replaces the machine's own Node, its headers and npm.
#
#   bash .ci/arm64-node.sh DIR
#   qemu-aarch64-static -L DIR/root DIR/root/usr/bin/node script.js   # about 2 s to start
set -euo pipefail
dir=$(realpath -m "${1:?usage: arm64-node.sh DIR}")
if [ -x "$dir/root/usr/bin/node" ] && qemu-aarch64-static -L "$dir/root" "$dir/root/usr/bin/node" -e 0 2>/dev/null; then
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx arm64 || { dpkg --add-architecture arm64; apt-get update -qq; }
command -v qemu-aarch64-static >/dev/null || apt-get install -y -qq --no-install-recommends qemu-user-static
rm -rf "$dir/debs" "$dir/root"
mkdir -p "$dir/debs" "$dir/root"
# apt's download user must be able to write there.
chmod 777 "$dir/debs"
cd "$dir/debs"
# The runtime and what it loads: libraries for arm64, and the JavaScript builtins Debian keeps
# outside the binary (architecture-independent packages).
apt-get download -qq nodejs:arm64 libnode108:arm64 libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 \
  libuv1:arm64 libssl3:arm64 libicu72:arm64 zlib1g:arm64 libbrotli1:arm64 libc-ares2:arm64 \
  libnghttp2-14:arm64 node-acorn node-cjs-module-lexer node-undici node-busboy node-xtend
for p in *.deb; do dpkg-deb -x "$p" "$dir/root"; done
qemu-aarch64-static -L "$dir/root" "$dir/root/usr/bin/node" -e 'console.log(process.arch, process.version)'
