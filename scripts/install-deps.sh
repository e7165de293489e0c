#!/usr/bin/env bash
# Installs, on Debian 12 as root, whatever the build and the tests need and is not there yet.
# Every package is named that the build, the tests or the scripts use directly, also when
# another package of the list happens to pull it in.
set -euo pipefail
packages=(
  # native tree (ASan + UBSan) and the fuzz tree (clang + libFuzzer)
  cmake make g++ clang libclang-rt-14-dev
  # Windows tree: the cross compiler, and the cross binutils whose objdump and as the decoder's
  # corpus test runs
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  # the complete Direct3D 12 headers
  directx-headers-dev
  # the GPU tests: the Vulkan headers and loader, glslang (HLSL to SPIR-V) and spirv-val at build
  # time, and the CPU Vulkan driver (lavapipe, in mesa-vulkan-drivers, below) they run on
  libvulkan-dev glslang-tools spirv-tools
  # GoogleTest sources, built by each tree
  googletest
  # the build patches one fake provider after linking with a Python script
  python3
  # Wine: the loader and server (wine64), its DLLs (libwine: the real d3d12.dll with Wine's own
  # vkd3d built in, and the DLLs the decoder's corpus test reads), the Vulkan loader that Wine's
  # Direct3D 12 needs (only recommended by libwine), the CPU Vulkan driver, and an X server
  wine wine64 libwine libvulkan1 mesa-vulkan-drivers xvfb
  # stb's image writer (libstb-dev): the synthetic Direct3D 12 game writes its frames as PNG
  libstb-dev
  # Debian's Dear ImGui: the overlay pictures draw every page through it (native tree only)
  libimgui-dev
  # vkd3d's shader compiler: it checks the hand-assembled compute container of the testbed
  # (checksum and tokens) by translating it to SPIR-V
  vkd3d-compiler
)
# The CPU Vulkan driver comes from Debian's bookworm-backports (Mesa 25): bookworm's own Mesa 22.3
# lacks VK_EXT_descriptor_indexing, without which Wine's Direct3D 12 (vkd3d 1.6) binds no
# descriptor table, so no compute dispatch of the tests could read its textures.
backports=()
if grep -qs '^VERSION_CODENAME=bookworm' /etc/os-release; then
  version=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
  if [ -z "$version" ] || dpkg --compare-versions "$version" lt 25; then
    backports=(mesa-vulkan-drivers)
  fi
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ ${#backports[@]} -gt 0 ]; then
  echo "moving this machine's Vulkan driver to Mesa 25 from bookworm-backports (mesa-vulkan-drivers" \
    "${version:-not installed} -> the backports version): Wine's Direct3D 12 needs its descriptor indexing"
  sources=/etc/apt/sources.list.d/bookworm-backports.sources
  if ! grep -qrs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d; then
    printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm-backports' \
      'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' >"$sources"
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends -t bookworm-backports "${backports[@]}" >/dev/null
fi
