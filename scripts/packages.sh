# What the scripts in this folder share; sourced by them: installing the
# Debian packages a script runs, once another apt at work has finished, and
# the source tree's time for files made the same way every time.

# Runs a command as root: sudo unless the script runs as root already.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# How long, in seconds, the scripts wait for another apt or dpkg to finish
# (unattended-upgrades, at a new machine's first boot, takes minutes).
APT_LOCK_WAIT=${APT_LOCK_WAIT:-900}

# Waits while another program holds a lock of apt or dpkg (dpkg's database,
# the package lists, the downloads), at most APT_LOCK_WAIT seconds in all,
# saying what it waits for. apt and dpkg lock with fcntl, which flock(1)
# does not see; lslocks reads those locks. apt-get waits for dpkg's locks
# itself (DPkg::Lock::Timeout), but not for the other two.
wait_for_apt() {
  local lists archives status
  eval "$(apt-config shell lists Dir::State::lists/d archives Dir::Cache::archives/d \
    status Dir::State::status/f)"
  local deadline=$((SECONDS + APT_LOCK_WAIT)) lock holder said
  for lock in "${status%/*}/lock-frontend" "${status%/*}/lock" "${lists%/}/lock" \
    "${archives%/}/lock"; do
    lock=$(readlink -m "$lock")
    said=
    while holder=$(as_root lslocks -n -r -o PID,PATH | awk -v f="$lock" '$2 == f { print $1; exit }')
      [ -n "$holder" ]; do
      holder="process $holder ($(ps -o comm= -p "$holder" || true))"
      if [ "$SECONDS" -ge "$deadline" ]; then
        echo "Gave up waiting for another apt after $APT_LOCK_WAIT s (APT_LOCK_WAIT):" \
          "$lock is held by $holder" >&2
        return 1
      fi
      if [ -z "$said" ]; then
        echo "Waiting for another apt to finish (at most $APT_LOCK_WAIT s):" \
          "$lock is held by $holder"
        said=1
      fi
      sleep 1
    done
  done
}

# apt-get with ARGUMENTS, as root and without questions, once apt's locks
# are free.
apt_get() {
  wait_for_apt
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" \
    "$@" </dev/null
}

# Installs the Debian packages named as arguments that are not installed yet.
# A first argument --no-install-recommends leaves out what they only recommend.
install_packages() {
  local options=()
  if [ "${1:-}" = --no-install-recommends ]; then
    options+=("$1")
    shift
  fi
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq "${options[@]}" "${missing[@]}"
}

# Prints the time of the source tree, in seconds since 1970, that every file
# made from it carries: SOURCE_DATE_EPOCH when set, else the time of the last
# commit of the git checkout the script runs in. A tree that is not one (a
# source archive) must set SOURCE_DATE_EPOCH.
source_date_epoch() {
  local name top
  name="scripts/${0##*/}"
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    [[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || {
      echo "$name: SOURCE_DATE_EPOCH is '$SOURCE_DATE_EPOCH', not a number of seconds" >&2
      return 1
    }
    echo "$SOURCE_DATE_EPOCH"
    return 0
  fi
  # The tree's own checkout, not one that happens to hold it.
  if [ -e .git ]; then
    install_packages git >&2
    top=$(git rev-parse --show-toplevel 2>/dev/null) || top=
  fi
  if [ "${top:-}" != "$(pwd -P)" ]; then
    echo "$name: not a git checkout: set SOURCE_DATE_EPOCH" >&2
    return 1
  fi
  git log -1 --format=%ct
}
