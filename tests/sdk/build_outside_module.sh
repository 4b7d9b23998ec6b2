#!/usr/bin/env bash
# Usage: build_outside_module.sh BUILD_DIR README LOADER_CHECK
# Installs the build into a scratch prefix, builds the README's module with nothing but the
# installed header found through pkg-config, and has the loader decode a picture through it.
set -euo pipefail
build=$1 readme=$2 check=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ketto-sdk-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
pc=$(find "$scratch/prefix" -name ketto-spi.pc -print -quit)
if [ -z "$pc" ]; then
  echo "no ketto-spi.pc was installed" >&2
  exit 1
fi
export PKG_CONFIG_PATH=$(dirname "$pc")
plugindir=$(pkg-config --variable=plugindir ketto-spi)
if [ ! -d "$plugindir" ]; then
  echo "plugindir $plugindir is not the installed program's folder" >&2
  exit 1
fi

# The module is the README's one C block, taken as it stands.
awk '/^```c$/ {on = 1; next} /^```$/ {on = 0} on' "$readme" > "$scratch/ppm.c"
if [ ! -s "$scratch/ppm.c" ]; then
  echo "the README has no C block" >&2
  exit 1
fi
mkdir "$scratch/modules"
# Only the installed header may be found: the compiler is run outside the source tree and
# given nothing but what pkg-config says.
(cd "$scratch" && cc -shared -fPIC -fvisibility=hidden -Wall -Wextra -Werror \
  $(pkg-config --cflags ketto-spi) -o modules/ppm.spi ppm.c)
"$check" "$scratch/modules"
