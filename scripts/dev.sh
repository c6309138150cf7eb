#!/usr/bin/env bash
# Build, test, benchmark and run _accelerators and the thinwire commands on CPython 3.14.
#
#   bash scripts/dev.sh build       build the module
#   bash scripts/dev.sh test        build, then run the test suite
#   bash scripts/dev.sh sanitize    the test suite on an ASan + UBSan build
#   bash scripts/dev.sh dev-test    the test suite on the debug build (library assertions)
#   bash scripts/dev.sh compare-builds  release results against the scalar serial build
#   bash scripts/dev.sh bench       build, then run the benchmarks
#   bash scripts/dev.sh demo        build, then the demo (thinwire.cli.demo)
#   bash scripts/dev.sh sweep       build, then a frequency sweep on a Dask cluster (thinwire.cli.sweep)
#   bash scripts/dev.sh scale       build, then the H-matrix scaling study (thinwire.cli.scale)
#   bash scripts/dev.sh run         build, then thinwire.cli.run
#   bash scripts/dev.sh station     build, then thinwire.cli.station
#   bash scripts/dev.sh shell [cmd] a shell (or a command) in the environment
#
# The arguments after the subcommand go to its command.  shell takes ONE
# argument as a bash command line ('cd tests && pytest -q test_x.py'), SEVERAL
# as a command and its arguments, passed on as they are
# (shell python3 -c 'print(1+2)'), and none as an interactive bash.
#
# demo, sweep, scale, run, station and shell run in the directory dev.sh was
# started from, so relative paths are the caller's; the build, the test suites
# and the benchmarks run in the repository.  PYTHONPATH names the release build
# and the repository's source directories by absolute path.
# ACCEL_SKIP_BUILD=1 skips the build and uses the module as last built.
#
# INT, TERM and HUP sent to dev.sh reach the command's whole process group,
# and whatever is left of that group when the command ends is terminated.
#
# A machine with python3.14, NumPy, pybind11, scikit-build-core, pytest, CMake
# and Ninja is used as it is.  Anywhere else (e.g. Debian 12, as root) the
# script makes a Debian-unstable root with mmdebstrap under
# $ACCEL_ENV_CACHE (default /var/cache/accelerators-env), keyed by the package
# list in scripts/packages.txt, and runs everything inside it.  Only the
# repository, the caller's directory and, for each argument that is an absolute
# path (or --option=/path), its nearest existing directory are bound into the
# root, each at its own path; /dev, /proc and /sys are the host's.  A path in
# the root's own system directories (/, /usr, /etc, /lib, ...) cannot be bound:
# dev.sh refuses it (exit 2).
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

# The release build's directory first, then the Python sources that tests,
# benchmarks, examples and scripts import from each other, by absolute path so
# that they hold in any working directory.
python_path() { echo "$repo/build/$1:$repo/python:$repo/tests:$repo/examples:$repo/bench"; }

build_cmd() {  # $1 = preset; two compile jobs: the pybind11 units are memory- and CPU-hungry
  if [ -n "${ACCEL_SKIP_BUILD:-}" ]; then echo true; return; fi
  echo "cmake --preset $1 >/dev/null && cmake --build --preset $1 -j ${ACCEL_BUILD_JOBS:-2}"
}

# Runs its arguments as a process group of its own and exits as that group's
# leader does: by the same signal, or with the same status.  INT, TERM, HUP
# and QUIT sent to it go to the whole group, and members left when the leader
# ends are terminated, so nothing keeps computing once dev.sh is gone.  When
# dev.sh holds the terminal, the group gets it, as a shell's foreground job
# does: Ctrl-C then reaches the group once, from the terminal, and the group
# can read it.
group_runner=$(cat <<'PYEOF'
import os, signal, sys, time

FORWARDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
command = sys.argv[1:]
terminal = None
for fd in (0, 1, 2):
    try:
        if os.tcgetpgrp(fd) == os.getpgrp():
            terminal = fd
            break
    except OSError:
        pass


def hand_terminal(pgid):
    if terminal is None:
        return
    # Setting the foreground group from outside it raises SIGTTOU.
    previous = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    try:
        os.tcsetpgrp(terminal, pgid)
    except OSError:
        pass
    signal.signal(signal.SIGTTOU, previous)


signal.pthread_sigmask(signal.SIG_BLOCK, FORWARDED)
leader = os.fork()
if leader == 0:
    os.setpgid(0, 0)
    hand_terminal(os.getpgrp())
    # Python ignores SIGPIPE and SIGXFSZ; the command gets the usual defaults.
    for signum in (*FORWARDED, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, FORWARDED)
    try:
        os.execvp(command[0], command)
    except OSError as error:
        print(f"[dev] {command[0]}: {error.strerror}", file=sys.stderr)
        os._exit(127)
try:
    os.setpgid(leader, leader)  # either side may win the race; both set the same
except OSError:
    pass
hand_terminal(leader)


def forward(signum, frame):
    try:
        os.killpg(leader, signum)
    except ProcessLookupError:
        pass


for signum in FORWARDED:
    signal.signal(signum, forward)
signal.pthread_sigmask(signal.SIG_UNBLOCK, FORWARDED)

while True:
    # WNOWAIT keeps the leader a zombie, so its group id cannot be reused
    # while the rest of the group is terminated below.
    info = os.waitid(os.P_PID, leader, os.WEXITED | os.WSTOPPED | os.WNOWAIT)
    if info.si_code != os.CLD_STOPPED:
        break
    # Ctrl-Z stopped the command: stop with it, and resume it when resumed.
    os.waitid(os.P_PID, leader, os.WSTOPPED)
    hand_terminal(os.getpgrp())
    os.kill(os.getpid(), signal.SIGSTOP)
    hand_terminal(leader)
    os.killpg(leader, signal.SIGCONT)

try:
    os.killpg(leader, signal.SIGTERM)
    os.killpg(leader, signal.SIGCONT)
except ProcessLookupError:
    pass
_, status = os.waitpid(leader, 0)


def group_running():
    # Zombies still count as members for kill(); only running ones matter.
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                state, _, group = stat.read().rsplit(")", 1)[1].split()[:3]
        except (OSError, ValueError):
            continue
        if int(group) == leader and state not in "ZX":
            return True
    return False


deadline = time.monotonic() + 2.0
while group_running() and time.monotonic() < deadline:
    time.sleep(0.05)
try:
    os.killpg(leader, signal.SIGKILL)
except ProcessLookupError:
    pass
hand_terminal(os.getpgrp())
if os.WIFSIGNALED(status):
    signum = os.WTERMSIG(status)
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    sys.exit(128 + signum)
sys.exit(os.WEXITSTATUS(status))
PYEOF
)

# The runner's source travels in the environment, which it leaves clean for
# the command, so that ps shows a short command line.
run_group='import os; exec(os.environ.pop("DEV_GROUP_RUNNER"))'

# The directories of the root's own system: the host's cannot be bound there.
system_dirs=(/usr /etc /bin /sbin /lib /lib32 /lib64 /libx32 /boot)

under() {  # is path $1 the directory $2 or inside it?
  [ "$1" = "$2" ] || [[ "$1" == "$2"/* ]]
}

# The host directory that makes path $2 visible in the root $1: the path
# itself when it is a directory, else its nearest existing parent.  Prints
# nothing when the root sees the path already; exits 2 for a path in the
# root's system directories that the root does not have (or, with $3 empty,
# for any path there).
bind_dir_for() {
  local root=$1 path dir system in_system= own_ok=${3-1}
  path=$(realpath -ms -- "$2")
  if under "$path" "$repo" || under "$path" /dev || under "$path" /proc || under "$path" /sys; then
    return
  fi
  [ "$path" != / ] || in_system=1
  for system in "${system_dirs[@]}"; do under "$path" "$system" && in_system=1; done
  if [ -n "$in_system" ]; then
    # The root's own file of that name (/usr/bin/python3) is the one meant;
    # never the root's own directory as the working one, where files written
    # by relative path would be lost with the root.
    [ -n "$own_ok" ] && [ -e "$root$path" ] && return
    log "$2: in the environment's system directories, which cannot be bound from this machine"
    exit 2
  fi
  dir=$path
  while [ ! -d "$dir" ]; do dir=$(dirname -- "$dir"); done
  if [ "$dir" = / ]; then
    log "$2: its nearest existing directory is /, which cannot be bound into the environment"
    exit 2
  fi
  echo "$dir"
}

# Run a bash command line in the environment: in the repository, as the
# leader of a process group of its own (group_runner).  $1 is the caller's
# directory when the command runs there ('' otherwise); the remaining
# arguments are the command's, scanned for absolute paths.
in_env() {
  local here=$1 line="cd $(printf %q "$repo") && $2"
  shift 2
  if native_ready; then
    exec env PYTHON=python3.14 DEV_GROUP_RUNNER="$group_runner" python3.14 -I -S -c "$run_group" bash -c "$line"
  fi
  [ "$(id -u)" = 0 ] || { log "needs root to build and enter the Debian-unstable root"; exit 1; }
  local root
  root=$(ensure_root)
  local binds=("$repo") arg path
  [ -z "$here" ] || binds+=("$(bind_dir_for "$root" "$here" "")")
  for arg in "$@"; do
    case $arg in
      /*) path=$arg ;;
      -*=/*) path=${arg#*=} ;;
      *) continue ;;
    esac
    binds+=("$(bind_dir_for "$root" "$path")")
  done
  # One mount for each directory that no other covers, outer ones first.
  local mounts=() dir kept covered
  while IFS= read -r dir; do
    [ -n "$dir" ] || continue
    covered=
    for kept in "${mounts[@]}"; do under "$dir" "$kept" && covered=1; done
    [ -n "$covered" ] || mounts+=("$dir")
  done < <(printf '%s\n' "${binds[@]}" | LC_ALL=C sort -u)
  local pass_env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
                  LANG=C.UTF-8 PYTHON=python3 TERM="${TERM:-dumb}")
  local name
  for name in CI OPENBLAS_NUM_THREADS OMP_NUM_THREADS OMP_PROC_BIND OMP_STACKSIZE PYTEST_ADDOPTS ACCEL_BUILD_JOBS; do
    [ -n "${!name:-}" ] && pass_env+=("$name=${!name}")
  done
  exec unshare -m --propagation private bash -c '
    set -e
    root=$1 count=$2; shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t sysfs sysfs "$root/sys" 2>/dev/null || true
    for dir in "${@:1:count}"; do
      # A symbolic link on the way (e.g. /lib -> usr/lib) would lead the
      # mount elsewhere, possibly out of the root.
      probe=$root
      IFS=/ read -ra parts <<< "${dir#/}"
      for part in "${parts[@]}"; do
        probe=$probe/$part
        if [ -L "$probe" ]; then
          echo "[dev] $dir: ${probe#"$root"} is a symbolic link in the environment; cannot bind there" >&2
          exit 2
        fi
      done
      mkdir -p "$root$dir"
      mount --rbind "$dir" "$root$dir"
    done
    shift "$count"
    exec chroot "$root" /usr/bin/env -i "$@"
  ' bash "$root" "${#mounts[@]}" "${mounts[@]}" "${pass_env[@]}" \
    DEV_GROUP_RUNNER="$group_runner" python3 -I -S -c "$run_group" bash -c "$line"
}

command=${1:-}
shift || true
# The remaining arguments, quoted for the command line run in the environment.
args=""
[ $# -eq 0 ] || args=$(printf ' %q' "$@")
here=$(printf %q "$PWD")
# Build, then run a module of the driver with the user's arguments, where the user is.
driver_command() {
  in_env "$PWD" "$(build_cmd release) && cd $here && export PYTHONPATH=$(python_path release) && \
    exec \$PYTHON -m $1$args" "${@:2}"
}
case "$command" in
  build)
    in_env "" "$(build_cmd release)" ;;
  test)
    in_env "" "$(build_cmd release) && PYTHONPATH=$(python_path release) \$PYTHON -m pytest$args" "$@" ;;
  sanitize)
    # Python itself is not instrumented: preload the runtime, and leave leak
    # checking to a dedicated run (the interpreter keeps memory at exit).
    in_env "" "$(build_cmd sanitize) && \
      LD_PRELOAD=\$(g++ -print-file-name=libasan.so):\$(g++ -print-file-name=libubsan.so) \
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      PYTHONPATH=$(python_path sanitize) \$PYTHON -m pytest -p no:cacheprovider$args" "$@" ;;
  dev-test)
    in_env "" "$(build_cmd dev) && PYTHONPATH=$(python_path dev) \$PYTHON -m pytest -p no:cacheprovider$args" "$@" ;;
  compare-builds)
    dump() { echo "PYTHONPATH=$(python_path "$1") \$PYTHON scripts/compare_builds.py --dump build/$1/results.npz"; }
    in_env "" "$(build_cmd release) && $(build_cmd scalar-serial) && $(dump release) && $(dump scalar-serial) && \
      PYTHONPATH=$repo/tests:$repo/build/release \$PYTHON scripts/compare_builds.py \
        --compare build/release/results.npz build/scalar-serial/results.npz" ;;
  bench)
    in_env "" "$(build_cmd release) && PYTHONPATH=$(python_path release) \$PYTHON bench/run.py$args" "$@" ;;
  demo|sweep|scale|run|station)
    driver_command "thinwire.cli.$command" "$@" ;;
  shell)
    # One argument is a command line for bash, several a command and its
    # arguments as they are (the command itself names a program of the
    # environment, not a path to bind); none, an interactive bash.
    case $# in
      0) run="exec bash" scan=() ;;
      1) run="exec bash -c $(printf %q "$1")" scan=() ;;
      *) run="exec$args" scan=("${@:2}") ;;
    esac
    in_env "$PWD" "$(build_cmd release) && cd $here && export PYTHONPATH=$(python_path release) && $run" \
      "${scan[@]}" ;;
  *)
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
    exit 2 ;;
esac
