#!/usr/bin/env bash
# Build, test, benchmark and demo _accelerators on CPython 3.14.
#
#   bash scripts/dev.sh demo        build, then run the demo
#   bash scripts/dev.sh test        build, then run the test suite
#   bash scripts/dev.sh sanitize    the test suite on an ASan + UBSan build
#   bash scripts/dev.sh dev-test    the test suite on the debug build (library assertions)
#   bash scripts/dev.sh compare-builds  release results against the scalar serial build
#   bash scripts/dev.sh bench       build, then run the benchmarks
#   bash scripts/dev.sh sweep       build, then a frequency sweep on a Dask cluster
#   bash scripts/dev.sh scale       build, then the H-matrix scaling study
#   bash scripts/dev.sh shell [cmd] a shell (or a command) in the environment
#
# A machine with python3.14, NumPy, pybind11, scikit-build-core, pytest, CMake
# and Ninja is used as it is.  Anywhere else (e.g. Debian 12, as root) the
# script makes a Debian-unstable root with mmdebstrap under
# $ACCEL_ENV_CACHE (default /var/cache/accelerators-env), keyed by the package
# list in scripts/packages.txt, and runs everything inside it.
set -euo pipefail
# The root is made inside a command substitution: a failing step there must
# stop the script too, before the clean-up of older roots.
shopt -s inherit_errexit

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${ACCEL_ENV_CACHE:-/var/cache/accelerators-env}
packages_file=$repo/scripts/packages.txt

log() { printf '[dev] %s\n' "$*" >&2; }

native_ready() {
  command -v python3.14 >/dev/null 2>&1 && command -v cmake >/dev/null 2>&1 &&
    command -v ninja >/dev/null 2>&1 &&
    python3.14 -c 'import numpy, pytest, scipy, mpmath, scikit_build_core' >/dev/null 2>&1 &&
    { [ -f /usr/lib/cmake/pybind11/pybind11Config.cmake ] ||
      python3.14 -c 'import pybind11' >/dev/null 2>&1; }
}

package_list() { grep -v '^\s*#' "$packages_file" | grep -v '^\s*$' | paste -sd, -; }

# The Debian-unstable root for the current package list; built when missing.
ensure_root() {
  local key root
  key=$(package_list | sha256sum | cut -c1-16)
  root=$cache/sid-$key
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  if [ ! -f "$root/.complete" ]; then
    if ! command -v mmdebstrap >/dev/null 2>&1; then
      log "installing mmdebstrap"
      apt-get update -q >&2
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q mmdebstrap >&2
    fi
    log "building the Debian-unstable root $root (about two minutes)"
    rm -rf "$root" "$root.partial"
    mmdebstrap --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
      --include="$(package_list)" sid "$root.partial" >&2
    touch "$root.partial/.complete"
    mv "$root.partial" "$root"
    # Roots of older package lists are no longer needed.
    find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'sid-*' ! -path "$root" \
      -exec rm -rf {} + 2>/dev/null || true
  fi
  flock -u 9
  echo "$root"
}

# Run a bash command line in the environment, in the repository.
in_env() {
  if native_ready; then
    (cd "$repo" && PYTHON=python3.14 bash -c "$1")
    return
  fi
  [ "$(id -u)" = 0 ] || { log "needs root to build and enter the Debian-unstable root"; exit 1; }
  local root
  root=$(ensure_root)
  local pass_env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
                  LANG=C.UTF-8 PYTHON=python3 TERM="${TERM:-dumb}")
  local name
  for name in CI OPENBLAS_NUM_THREADS OMP_NUM_THREADS OMP_PROC_BIND OMP_STACKSIZE PYTEST_ADDOPTS ACCEL_BUILD_JOBS; do
    [ -n "${!name:-}" ] && pass_env+=("$name=${!name}")
  done
  unshare -m --propagation private bash -c '
    set -e
    root=$1 repo=$2; shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t sysfs sysfs "$root/sys" 2>/dev/null || true
    mkdir -p "$root$repo"
    mount --bind "$repo" "$root$repo"
    exec chroot "$root" /usr/bin/env -i "$@"
  ' bash "$root" "$repo" "${pass_env[@]}" bash -c "cd '$repo' && $1"
}

# The module's build directory first, then the Python sources that tests,
# benchmarks, examples and scripts import from each other.
python_path() { echo "build/$1:python:tests:examples:bench"; }

build_cmd() {  # $1 = preset; two compile jobs: the pybind11 units are memory- and CPU-hungry
  echo "cmake --preset $1 >/dev/null && cmake --build --preset $1 -j ${ACCEL_BUILD_JOBS:-2}"
}

command=${1:-}
shift || true
# The remaining arguments, quoted for the command line run in the environment.
args=""
[ $# -eq 0 ] || args=$(printf ' %q' "$@")
case "$command" in
  build)
    in_env "$(build_cmd release)" ;;
  test)
    in_env "$(build_cmd release) && PYTHONPATH=$(python_path release) \$PYTHON -m pytest$args" ;;
  sanitize)
    # Python itself is not instrumented: preload the runtime, and leave leak
    # checking to a dedicated run (the interpreter keeps memory at exit).
    in_env "$(build_cmd sanitize) && \
      LD_PRELOAD=\$(g++ -print-file-name=libasan.so):\$(g++ -print-file-name=libubsan.so) \
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      PYTHONPATH=$(python_path sanitize) \$PYTHON -m pytest -p no:cacheprovider$args" ;;
  dev-test)
    in_env "$(build_cmd dev) && PYTHONPATH=$(python_path dev) \$PYTHON -m pytest -p no:cacheprovider$args" ;;
  compare-builds)
    dump() { echo "PYTHONPATH=$(python_path "$1") \$PYTHON scripts/compare_builds.py --dump build/$1/results.npz"; }
    in_env "$(build_cmd release) && $(build_cmd scalar-serial) && $(dump release) && $(dump scalar-serial) && \
      PYTHONPATH=tests:build/release \$PYTHON scripts/compare_builds.py \
        --compare build/release/results.npz build/scalar-serial/results.npz" ;;
  bench)
    in_env "$(build_cmd release) && PYTHONPATH=$(python_path release) \$PYTHON bench/run.py$args" ;;
  demo)
    in_env "$(build_cmd release) && PYTHONPATH=$(python_path release) \$PYTHON -m thinwire.cli.demo$args" ;;
  sweep)
    in_env "$(build_cmd release) && PYTHONPATH=$(python_path release) \$PYTHON -m thinwire.cli.sweep$args" ;;
  scale)
    in_env "$(build_cmd release) && PYTHONPATH=$(python_path release) \$PYTHON -m thinwire.cli.scale$args" ;;
  shell)
    in_env "$(build_cmd release) && export PYTHONPATH=$(python_path release) && ${*:-bash}" ;;
  *)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 2 ;;
esac
