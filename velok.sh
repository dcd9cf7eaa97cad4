#!/usr/bin/env bash
# Set-up, build, run and test on Debian 12.
#   ./velok.sh run     install what is missing, build, start velok-app
#   ./velok.sh test    install what is missing, build, run every test
#   ./velok.sh build   install what is missing and build
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
BUILD=${VELOK_BUILD_DIR:-$ROOT/build}
JOBS=${VELOK_JOBS:-$(nproc)}

APT_PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config clang-format clang-14 libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev qt6-websockets-dev
  qt6-httpserver-dev qt6-tools-dev qt6-image-formats-plugins libqt6webenginecore6-bin
  qt6-translations-l10n
  qcoro-qt6-dev nlohmann-json3-dev libssl-dev libsodium-dev libbrotli-dev libicu-dev
  libpoppler-cpp-dev libquazip1-qt6-dev libsecret-1-dev libcurl4-openssl-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev prosody prosody-modules
  xvfb xauth xdotool libgl1-mesa-dri fonts-dejavu-core fonts-noto-cjk fonts-noto-color-emoji openbox
  dbus-daemon imagemagick
  libsentencepiece-dev sentencepiece espeak-ng espeak-ng-data sox python3-onnx python3-numpy
  # CTranslate2, built from its pinned archives for local translation (cmake/ctranslate2.cmake),
  # and what it needs when it runs
  libopenblas-dev libcpuinfo-dev libopenblas0-pthread libgfortran5 libcpuinfo0
)

install_deps() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # Node.js may come from another package source that ships npm with it.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  if [[ -f package.json ]] && [[ ! -d node_modules || package.json -nt node_modules ]]; then
    echo "== npm install"
    npm install --no-audit --no-fund --loglevel=error
    touch node_modules
  fi
}

build() {
  # ccache keeps its cache in ~/.cache/ccache, outside the clone, so CI runs reuse it; paths
  # are taken relative to the clone so that a checkout in another folder still hits.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
  if [[ ! -f $BUILD/build.ninja ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELOK_WERROR=ON \
      -DVELOK_BENCH="${VELOK_BENCH:-OFF}"
  fi
  cmake --build "$BUILD" -j "$JOBS"
}

with_display() {
  if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} && ${QT_QPA_PLATFORM:-} != offscreen ]]; then
    xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
  else
    "$@"
  fi
}

cmd=${1:-run}
shift || true
case $cmd in
  deps) install_deps ;;
  build) install_deps; build ;;
  run)
    install_deps; build
    [[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
    with_display "$BUILD/velok-app" "$@"
    ;;
  test)
    install_deps; build
    tools/layer_check.sh "$BUILD"
    export TZ=${TZ:-Europe/Moscow}
    (cd "$BUILD" && ctest -j "$JOBS" --output-on-failure --timeout 300 "$@")
    if [[ -d tests/frontend ]]; then
      node --test tests/frontend/
    fi
    ;;
  *) echo "usage: $0 run|test|build|deps" >&2; exit 2 ;;
esac
