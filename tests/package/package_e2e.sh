#!/usr/bin/env bash
# The Debian package through its life: `package_e2e.sh BUILD_DIR` builds it with the build's
# package target, and a second package of the next version from the same tree (a build of its own
# beside BUILD_DIR, configured with -DQUOR_VERSION), checks it with lintian, installs it with dpkg,
# and uses the installed service as a normal user would; quorgui, where the package has it, holds
# off removal while it runs and is the double-click handler of volume files. With a storage open
# and a shell inside its drive holding a file open for writing, it upgrades (through the prerm that
# version 2.1.0.1 installed), reinstalls, reconfigures and downgrades: each finishes and the storage
# and the file stay usable; the new driver serves the next open once the storage is removed. A
# removal while the drive is in use is refused naming the shell, and goes through once it is free.
# Removal and purge must leave nothing of the service.
#
# The service runs under exactly the capability bounding set and no-new-privileges of the systemd
# unit (started with setpriv through the unit's own start command), so a capability the unit lacks
# fails the test.
#
# The test changes this machine: it refuses to run where Quorvane is installed already, takes a
# machine-wide lock so that two build trees never run it at once, and puts everything back on any
# exit. Its service runs in the package's fixed locations (/run/quorvane, /var/lib/quorvane): no
# QUORVANE_ROOT reaches dpkg or the programs.
set -euo pipefail

build=$(cd "$1" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== $(date +%T) $*"; }
# Whether dpkg knows the package in any state but "not installed" (config files left included).
package_known() {
  local state
  state=$(dpkg-query -W -f='${Status}' quorvane 2>/dev/null || true)
  [[ -n $state && $state != *not-installed ]]
}

((EUID == 0)) || skip "installing a package needs root"
# The desktop programs' first instances are abstract sockets of the network namespace, which the
# removal's CheckGuiPresent looks for machine-wide: in a namespace of its own the test sees only its
# own quorgui, not those that other tests on this machine run meanwhile.
if [[ -z ${QUOR_PACKAGE_TEST_OWN_NETNS:-} ]]; then
  export QUOR_PACKAGE_TEST_OWN_NETNS=1
  exec unshare --net -- "$0" "$@"
fi
unset QUORVANE_ROOT
export LC_ALL=C.UTF-8

exec 9>/run/lock/quorvane-package-e2e.lock
flock -w 1200 9 || fail "another run of this test holds /run/lock/quorvane-package-e2e.lock"

if package_known || [[ -e /usr/lib/quorvane || -e /var/lib/quorvane || -e /run/quorvane ]]; then
  skip "this machine has a Quorvane installation (package, /usr/lib/quorvane, /var/lib/quorvane or /run/quorvane); the test leaves it alone"
fi

user=quorpkgtest
work=$(mktemp -d /tmp/quor-package-XXXXXX)
gui_pid=
units_before=$(find /etc/systemd/system /var/lib/systemd -path '*quorvane*' 2>/dev/null | sort || true)

# The service's processes: whatever runs the image that the package's install copied, also once
# the copy is deleted.
service_pids() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) == /var/lib/quorvane/drivers/* ]] && { exe=${exe#/proc/}; echo "${exe%/exe}"; }
  done
  return 0
}

# Whatever happened, the machine goes back to how it was: quorgui closed, the service stopped
# before anything else (a service left running would write its state again), the package purged
# (forcibly when its scripts refuse), drives unmounted, the state folders gone, the test user
# deleted.
cleanup() {
  local status=$?
  set +e
  echo "cleanup $(date +%T)"
  [[ -n $gui_pid ]] && kill "$gui_pid" 2>/dev/null && wait "$gui_pid" 2>/dev/null
  [[ -x /usr/lib/quorvane/quorctl ]] && timeout 60 /usr/lib/quorvane/quorctl service uninstall --force
  local pid
  for pid in $(service_pids); do echo "cleanup: stopping the service's process $pid"; kill "$pid"; done
  sleep 1
  for pid in $(service_pids); do kill -9 "$pid"; done
  grep -o ' /run/quorvane/[^ ]*' /proc/mounts | sort -r | while read -r mount; do
    fusermount3 -u -z "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null
  done
  if package_known; then
    echo "cleanup: purging the package"
    dpkg --purge quorvane >/dev/null 2>&1 || {
      rm -f /var/lib/dpkg/info/quorvane.prerm
      dpkg --purge --force-remove-reinstreq quorvane >/dev/null 2>&1
    }
    package_known && dpkg --purge quorvane >/dev/null 2>&1
    package_known && echo "cleanup: dpkg still knows the package quorvane" >&2
  fi
  rm -rf /var/lib/quorvane /run/quorvane
  id "$user" >/dev/null 2>&1 && userdel "$user" >/dev/null 2>&1
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Runs a command as the test user with a home of its own, outside any Quorvane root. setpriv and
# env replace themselves with the command, so a command started in the background is the process
# whose id $! gives.
as_user() { "${as_user_prefix[@]}" "$@"; }
as_user_prefix=(setpriv --reuid="$user" --regid="$user" --init-groups
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
  XDG_DATA_HOME="$work/home/.local/share" XDG_SESSION_ID=9501 LC_ALL=C.UTF-8)
service_status() { /usr/lib/quorvane/quorctl service status; }

# dpkg -r while the program gui_pid runs is refused with the installer's message and leaves the
# service running; the program is closed afterwards.
removal_refused_while_running() {
  for _ in $(seq 300); do
    grep -qF "$mailslot" /proc/net/unix && break
    kill -0 "$gui_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF "$mailslot" /proc/net/unix || fail "no first instance appeared; its output: $(cat "$work/quorgui.log" 2>/dev/null)"
  if refused=$(dpkg -r quorvane 2>&1); then fail "dpkg -r went through while a first instance ran"; fi
  echo "$refused"
  grep -q "A Quorvane application is running. Please exit the application and restart the installer" <<<"$refused" ||
    fail "dpkg -r was refused without the installer's message"
  [[ $(service_status) == "running (driver version 2.1.0.1)" ]] || fail "service after the refused removal: $(service_status)"
  [[ -x /usr/lib/quorvane/quorctl ]] || fail "the refused removal took files away"
  kill "$gui_pid"
  wait "$gui_pid" 2>/dev/null || true
  gui_pid=
}
mailslot='\\.\mailslot\{7c1e4b90-2f6d-4a83-b5e2-9d04c6a1f378}'

user=quorpkgtest
work=$(mktemp -d /tmp/quor-package-XXXXXX)
gui_pid=
holder_pid=
units_before=$(find /etc/systemd/system /var/lib/systemd -path '*quorvane*' 2>/dev/null | sort || true)

# The service's processes: whatever runs the image that the package's install copied, also once
# the copy is deleted.
service_pids() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) == /var/lib/quorvane/drivers/* ]] && { exe=${exe#/proc/}; echo "${exe%/exe}"; }
  done
  return 0
}

# Whatever happened, the machine goes back to how it was: quorgui and the drive's holder closed,
# the service stopped before anything else (a service left running would write its state again),
# the package purged (forcibly when its scripts refuse), drives unmounted, the state folders gone,
# the test user deleted.
cleanup() {
  local status=$?
  set +e
  echo "cleanup $(date +%T)"
  exec 8>&- 2>/dev/null
  [[ -n $holder_pid ]] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
  [[ -n $gui_pid ]] && kill "$gui_pid" 2>/dev/null && wait "$gui_pid" 2>/dev/null
  [[ -x /usr/lib/quorvane/quorctl ]] && timeout 60 /usr/lib/quorvane/quorctl service uninstall --force
  local pid
  for pid in $(service_pids); do echo "cleanup: stopping the service's process $pid"; kill "$pid"; done
  sleep 1
  for pid in $(service_pids); do kill -9 "$pid"; done
  grep -o ' /run/quorvane/[^ ]*' /proc/mounts | sort -r | while read -r mount; do
    fusermount3 -u -z "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null
  done
  if package_known; then
    echo "cleanup: purging the package"
    dpkg --purge quorvane >/dev/null 2>&1 || {
      rm -f /var/lib/dpkg/info/quorvane.prerm
      dpkg --purge --force-remove-reinstreq quorvane >/dev/null 2>&1
    }
    package_known && dpkg --purge quorvane >/dev/null 2>&1
    package_known && echo "cleanup: dpkg still knows the package quorvane" >&2
  fi
  rm -rf /var/lib/quorvane /run/quorvane
  id "$user" >/dev/null 2>&1 && userdel "$user" >/dev/null 2>&1
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Runs a command as the test user with a home of its own, outside any Quorvane root. setpriv and
# env replace themselves with the command, so a command started in the background is the process
# whose id $! gives.
as_user() { "${as_user_prefix[@]}" "$@"; }
as_user_prefix=(setpriv --reuid="$user" --regid="$user" --init-groups
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
  XDG_DATA_HOME="$work/home/.local/share" XDG_SESSION_ID=9501 LC_ALL=C.UTF-8)
service_status() { /usr/lib/quorvane/quorctl service status; }
installed_version() { dpkg-query -W -f='${Version} ${Status}' quorvane; }
expect_status() {  # the status line that `quorctl service status` must print, what happened before
  [[ $(service_status) == "$1" ]] || fail "service after $2: '$(service_status)', expected '$1'"
}
# Waits up to 30 s for the service status to become the given line.
await_status() {
  for _ in $(seq 60); do
    [[ $(service_status) == "$1" ]] && return 0
    sleep 0.5
  done
  fail "the service did not become '$1' $2; it says '$(service_status)'; its log: $(tail -n 5 "$work/host.log")"
}

# dpkg -r while the program gui_pid runs is refused with the installer's message and leaves the
# service running; the program is closed afterwards.
removal_refused_while_running() {
  for _ in $(seq 300); do
    grep -qF "$mailslot" /proc/net/unix && break
    kill -0 "$gui_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF "$mailslot" /proc/net/unix || fail "no first instance appeared; its output: $(cat "$work/quorgui.log" 2>/dev/null)"
  if refused=$(dpkg -r quorvane 2>&1); then fail "dpkg -r went through while a first instance ran"; fi
  echo "$refused"
  grep -q "A Quorvane application is running. Please exit the application and restart the installer" <<<"$refused" ||
    fail "dpkg -r was refused without the installer's message"
  expect_status "running (driver version $older)" "the refused removal"
  [[ -x /usr/lib/quorvane/quorctl ]] || fail "the refused removal took files away"
  kill "$gui_pid"
  wait "$gui_pid" 2>/dev/null || true
  gui_pid=
}
mailslot='\\.\mailslot\{7c1e4b90-2f6d-4a83-b5e2-9d04c6a1f378}'

# The open storage's holder: the user's shell sits in the drive with note.txt open for appending
# and writes there each line that the test sends through the pipe on descriptor 8.
start_holder() {
  mkfifo "$work/feed" && chown "$user:" "$work/feed"
  "${as_user_prefix[@]}" bash -c 'cd "$1" && exec 3>>note.txt && while IFS= read -r line; do
      printf "%s\n" "$line" >&3; done <"$2"' _ "$folder" "$work/feed" &
  holder_pid=$!
  exec 8>"$work/feed"
}
# A line written through the holder's open file and read back from the drive.
holder_writes() {
  echo "$1" >&8
  for _ in $(seq 50); do
    as_user grep -qx "$1" "$folder/note.txt" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the line '$1' written through the open file did not reach the drive ($2)"
}
storage_intact() {  # what happened before
  [[ $(readlink "/proc/$holder_pid/cwd") == "$folder" ]] || fail "the shell's folder is $(readlink "/proc/$holder_pid/cwd") after $1"
  as_user grep -qx kept "$folder/note.txt" || fail "note.txt lost what was written before $1"
  holder_writes "after $1" "$1"
  as_user sh -c "echo written > '$folder/new-after-$1.txt'" || fail "the drive is not writable after $1"
}
stop_holder() {
  exec 8>&-
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=
  rm -f "$work/feed"
}

step "building the packages"
deb=$(cmake --build "$build" --target package | tail -n 1)
deb=${deb##* }
[[ -f $deb ]] || fail "the package target made no package (last line: $deb)"
older=$(dpkg-deb -f "$deb" Version)
# The next version from the same tree: a build of its own without the desktop programs, which the
# upgrade does not need; compiled through the shared compiler cache where the tree has one.
newer=${older%.*}.$((${older##*.} + 1))
upgrade_build=$build/package-upgrade
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
CCACHE_BASEDIR=$source_dir CCACHE_NOHASHDIR=true cmake -S "$source_dir" -B "$upgrade_build" -G Ninja \
  -DCMAKE_BUILD_TYPE="$build_type" -DQUOR_WERROR=ON -DQUOR_VERSION="$newer" \
  -DQUOR_BUILD_UI=OFF -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCH=OFF >/dev/null
newer_deb=$(CCACHE_BASEDIR=$source_dir CCACHE_NOHASHDIR=true nice cmake --build "$upgrade_build" --target package -j 2 | tail -n 1)
newer_deb=${newer_deb##* }
[[ -f $newer_deb && $(dpkg-deb -f "$newer_deb" Version) == "$newer" ]] || fail "no package of version $newer: $newer_deb"
echo "$deb ($older) and $newer_deb ($newer)"
contents=$(dpkg-deb -c "$deb")
has_gui=0
grep -q ' ./usr/lib/quorvane/quorgui$' <<<"$contents" && has_gui=1

step "lintian"
lintian_out=$(lintian --info "$deb" 2>&1 || true)
echo "${lintian_out:-(no tags)}"
if grep -E '^[EW]: ' <<<"$lintian_out"; then fail "lintian reports errors or warnings"; fi

step "dpkg -i $older"
dpkg -i "$deb"
expect_status "running (driver version $older)" "install"
[[ -L /etc/systemd/system/multi-user.target.wants/quorvane.service ]] || fail "the systemd unit was not enabled"
[[ -x /usr/bin/quorctl ]] || fail "quorctl is not on PATH"
[[ -f /usr/share/man/man1/quorctl.1.gz && -f /usr/share/bash-completion/completions/quorctl ]] ||
  fail "man page or completion of quorctl missing"
# What users of 2.1.0.1 have installed: its prerm, which removes the service before an upgrade and
# fails while a storage cannot be removed.
cp "$(dirname "$0")/prerm-2.1.0.1" /var/lib/dpkg/info/quorvane.prerm

step "the service as the unit runs it: capabilities $(sed -n 's/^CapabilityBoundingSet=//p' /lib/systemd/system/quorvane.service)"
bounding=-all
for capability in $(sed -n 's/^CapabilityBoundingSet=//p' /lib/systemd/system/quorvane.service); do
  capability=${capability#CAP_}
  bounding+=,+${capability,,}
done
[[ $bounding != -all ]] || fail "the unit names no capability bounding set"
/usr/lib/quorvane/quorctl service stop
setsid setpriv --bounding-set="$bounding" --no-new-privs /usr/lib/quorvane/quorctl service run \
  </dev/null >>"$work/host.log" 2>&1 &
await_status "running (driver version $older)" "under setpriv"
service_pid=$(service_pids)
grep '^CapBnd' "/proc/$service_pid/status"

step "quorctl create and open as a normal user against the installed service"
useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
mkdir -p "$work/home" && chown "$user:" "$work/home" && chmod 0755 "$work"
volume=$work/home/box.vol
created=$(echo 2468 | as_user quorctl create --name "Package test" --size 4M --pin-stdin "$volume") ||
  fail "create as $user: $created"
echo "$created"
folder=$(sed -n 's/^folder //p' <<<"$created")
[[ $folder == /run/quorvane/drives/* ]] || fail "the drive is not in the service's runtime folder: $folder"
as_user sh -c "echo kept > '$folder/note.txt'"
as_user quorctl remove --all
opened=$(echo 2468 | as_user quorctl open --pin-stdin "$volume") || fail "open as $user: $opened"
folder=$(sed -n 's/^folder //p' <<<"$opened")
[[ $(as_user cat "$folder/note.txt") == kept ]] || fail "the file written before did not come back"

if ((has_gui)); then
  step "volume files open in quorgui"
  # As a desktop's file manager sees them: outside any desktop xdg-mime asks file(1), which judges
  # by content, and a volume's content is random; GIO, which file managers use, goes by the MIME
  # database's globs.
  filetype=$(as_user env XDG_CURRENT_DESKTOP=GNOME xdg-mime query filetype "$volume")
  [[ $filetype == application/x-quorvane-volume ]] || fail "a .vol file is $filetype"
  handler=$(as_user env XDG_CURRENT_DESKTOP=GNOME xdg-mime query default application/x-quorvane-volume)
  [[ $handler == quorgui.desktop ]] || fail "the double-click handler of volume files is '$handler'"

  step "dpkg -r while quorgui runs"
  "${as_user_prefix[@]}" QT_QPA_PLATFORM=offscreen /usr/bin/quorgui -hidegui >"$work/quorgui.log" 2>&1 &
  gui_pid=$!
  removal_refused_while_running
else
  step "SKIPPED: this build has no quorgui: neither the double-click handler nor the refusal while quorgui runs can be tried"
  # What the refusal rests on still can: a process of the user that binds its session's mailslot,
  # as quorgui's first instance does, stands in for the program.
  step "dpkg -r while a stand-in first instance holds the session mailslot"
  "${as_user_prefix[@]}" python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(b"\0" + sys.argv[1].encode())
time.sleep(120)' "$mailslot\\9501" &
  gui_pid=$!
  removal_refused_while_running
fi

step "upgrade to $newer with the storage open and a shell in its drive holding a file open"
start_holder
holder_writes "before the upgrade" "the start"
# The old prerm's removal is refused (the drive is in use); the new package carries on.
dpkg -i "$newer_deb" || fail "the upgrade failed"
[[ $(installed_version) == "$newer install ok installed" ]] || fail "after the upgrade dpkg says: $(installed_version)"
storage_intact upgrade
[[ $(service_pids) == "$service_pid" ]] || fail "the service's process changed under the open storage"
expect_status "running (driver version $older; the installed driver $newer takes over once no storage is open)" "the upgrade"
as_user quorctl list | grep -q "Package test" || fail "the storage is no longer listed"

step "dpkg -i $newer again and dpkg-reconfigure with the storage open"
dpkg -i "$newer_deb" || fail "the reinstallation failed"
storage_intact reinstallation
dpkg-reconfigure quorvane || fail "dpkg-reconfigure failed"
storage_intact reconfiguration
expect_status "running (driver version $older; the installed driver $newer takes over once no storage is open)" "the reconfiguration"

step "the storage removed: $newer takes over and serves the next open"
stop_holder
as_user quorctl remove --all
await_status "running (driver version $newer)" "after the last storage was removed"
[[ $(service_pids) == "$service_pid" ]] || fail "the new driver does not run in the service's process $service_pid"
[[ $(grep '^CapBnd' "/proc/$service_pid/status") == $(setpriv --bounding-set="$bounding" grep '^CapBnd' /proc/self/status) ]] ||
  fail "the new driver lost the unit's bounding set"
opened=$(echo 2468 | as_user quorctl open --pin-stdin "$volume") || fail "open after the take-over: $opened"
folder=$(sed -n 's/^folder //p' <<<"$opened")
as_user grep -qx "after reconfiguration" "$folder/note.txt" || fail "what was written through the open file is gone"
as_user quorctl --version | grep -q "^driver $newer" || fail "the open was not served by $newer: $(as_user quorctl --version)"

step "downgrade to $older with the storage open"
start_holder
dpkg -i "$deb" || fail "the downgrade failed"
[[ $(installed_version) == "$older install ok installed" ]] || fail "after the downgrade dpkg says: $(installed_version)"
storage_intact downgrade
expect_status "running (driver version $newer; the installed driver $older takes over once no storage is open)" "the downgrade"

step "dpkg -r while the shell holds the drive"
if refused=$(dpkg -r quorvane 2>&1); then fail "dpkg -r went through while a shell held the drive"; fi
echo "$refused"
grep -q "is in use by bash (pid $holder_pid)" <<<"$refused" || fail "the refusal does not name the shell (pid $holder_pid)"
[[ $(installed_version) == "$older "*" ok installed" ]] || fail "after the refused removal dpkg says: $(installed_version)"
storage_intact "refused removal"

step "dpkg -r once the drive is free"
stop_holder
dpkg -r quorvane
[[ ! -e /usr/lib/quorvane && ! -e /usr/bin/quorctl ]] || fail "program files stayed after removal"
[[ -z $(service_pids) ]] || fail "the service's process $(service_pids) still runs after removal"
[[ ! -S /run/quorvane/quorvane.sock ]] || fail "the service's socket stayed"
grep -q ' /run/quorvane/' /proc/mounts && fail "a drive stayed mounted after removal"

step "dpkg --purge"
dpkg --purge quorvane
package_known && fail "the package is still known to dpkg"
[[ ! -e /var/lib/quorvane && ! -e /run/quorvane ]] || fail "the machine state stayed after purge"
units_after=$(find /etc/systemd/system /var/lib/systemd -path '*quorvane*' 2>/dev/null | sort || true)
[[ $units_after == "$units_before" ]] || fail "systemd files stayed after purge: $units_after"
echo "PASSED"
