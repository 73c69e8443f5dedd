#!/usr/bin/env bash
# Installs the Debian packages the studio needs, and only those missing.
#   scripts/install-deps.sh          packages to build and run
#   scripts/install-deps.sh --test   the same, plus what the tests use
#   scripts/install-deps.sh --bench  the same, plus the benchmarks' peers
#   scripts/install-deps.sh --package  the same, plus what builds and checks the .deb
# Every package list of the project lives here; `make run` and `make test` call it.
set -euo pipefail

build_packages=(
  g++ cmake ninja-build pkg-config make
  libsimdjson-dev     # JSON reader
  libssl-dev          # SHA-256 (libcrypto)
  zlib1g-dev          # inflate, when archives are read
  libdeflate-dev      # Deflate and CRC-32 when archives are written (twice zlib's speed)
  libboost-dev        # HTTP server (Beast, Asio)
  libtomlplusplus-dev # the agent reads mods' TOML metadata
  libutfcpp-dev       # UTF-8 decoding
  libgtk-3-dev libwebkit2gtk-4.1-dev  # the desktop window
  python3             # draws the window icon at build time
)

test_packages=(
  libgtest-dev libgmock-dev   # unit tests
  nlohmann-json3-dev          # second JSON parser the fuzz target compares against
  clang-19 libclang-rt-19-dev # libFuzzer (clang 19 reads libstdc++ 12's <expected>)
  unicode-data                # UnicodeData.txt, checked against the slug rules
  python3 coreutils           # command-line tests, sha256sum
  zip unzip libarchive-tools  # ZIP tools our archives must work with (Info-ZIP, bsdtar)
  curl                        # an HTTP client of the bridge's and the web host's tests
  clang-format                # the C++ layout check (scripts/check-format.sh)
  nodejs chromium             # the page's browser tests (Playwright drives Debian's chromium)
  xvfb xauth x11-utils xdotool openbox imagemagick  # the desktop window, tested under Xvfb
)

# `make package` and its test (part of --test): the manuals, the .deb with its
# library dependencies, and the checks a Debian desktop package passes.
package_packages=(
  scdoc                       # the manuals' source into man pages
  dpkg-dev file               # CPack's DEB generator: dpkg-shlibdeps, and file to find the programs
  lintian                     # the package's policy checks
  desktop-file-utils appstream  # desktop-file-validate, appstreamcli validate
  man-db                      # man -w, and the manuals rendered in the tests
  xvfb x11-utils xdotool      # the installed window, looked at under Xvfb
)

bench_packages=(
  hyperfine time              # timing whole programs, peak memory
  libbenchmark-dev            # the library's own benchmarks (bench/native)
  curl                        # calling the web host's operations
  zip unzip libarchive-tools openssl coreutils python3  # the tools we are measured against
  nodejs chromium             # the page in a real browser (bench/page.mjs, Playwright from tests/browser)
  wrk                         # load on the agent bridge (bench/bridge.py)
  nginx-light                 # the bridge's peer there, serving a static file
  xvfb                        # the X server of the window's benchmark (bench/window.py)
  libx11-dev libxdamage-dev   # its paint probe, built there with cc (GTK's headers bring them too)
)

wanted=("${build_packages[@]}")
case "${1:-}" in
  --test) wanted+=("${test_packages[@]}" "${package_packages[@]}") ;;
  --package) wanted+=("${package_packages[@]}") ;;
  --bench) wanted+=("${bench_packages[@]}") ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

install_browser_test_packages() {
  # Playwright for the page's browser tests and its benchmark, the MCP SDK and
  # ajv for the agent's tests, pinned by tests/browser/package-lock.json.
  local dir
  dir="$(dirname "$0")/../tests/browser"
  if [[ "${1:-}" =~ ^--(test|bench)$ && ( ! -d "$dir/node_modules/playwright-core" ||
        ! -d "$dir/node_modules/@modelcontextprotocol/sdk" || ! -d "$dir/node_modules/ajv" ) ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

if ((${#missing[@]} == 0)); then
  install_browser_test_packages "${1:-}"
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_browser_test_packages "${1:-}"
