#!/usr/bin/env bash
# Installs what the build needs on Debian 12 (as root; skips what is there) and
# builds the release configuration in build/: every program into build/bin and
# the benchmarks into build/bench. The test programs are built by test.sh.
# Last, it runs the demo of the main job (build/bin/orvel_demo) on its sample
# VOB; the set-up fails when the demo does.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential g++ clang lld cmake ninja-build ccache pkg-config
  libxerces-c-dev libcurl4-openssl-dev libicu-dev libssl-dev libcap-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libtirpc-dev rpcbind libsqlite3-dev libclang-rt-14-dev
  # llvm-symbolizer-14, which the sanitizers' reports name functions and
  # lines with (the unversioned llvm-symbolizer comes with the package llvm)
  llvm-14
  # the system trust store, which the remote client uses without a keystore
  ca-certificates
  # the status-name check of the test command
  python3
  # the layout check of the test command (.clang-format)
  clang-format
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Storage protection needs the product group; the installing user joins it.
if [ "$(id -u)" -eq 0 ]; then
  groupadd -f torvane
  user="${SUDO_USER:-root}"
  id -nG "$user" | tr ' ' '\n' | grep -qx torvane || usermod -a -G torvane "$user"
fi

echo "setup.sh: installing took $SECONDS s"

bash scripts/configure_release.sh OFF
cmake --build build
echo "setup.sh: built after $SECONDS s"

# The demo stops every program it starts and removes its directories, also
# when a step fails; its own message names the step.
if ! build/bin/orvel_demo; then
  echo "setup.sh: the demo failed (build/bin/orvel_demo; its message above names the step)" >&2
  exit 1
fi
echo "setup.sh: done after $SECONDS s"
