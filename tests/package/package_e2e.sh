#!/usr/bin/env bash
# The Debian package end to end: `package_e2e.sh BUILD_DIR` builds it with the build's package
# target, checks it with lintian, installs it with dpkg, and uses the installed service as a normal
# user would; quorgui, where the package has it, holds off removal while it runs and is the
# double-click handler of volume files. Removal and purge must leave nothing of the service.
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

step "building the package"
deb=$(cmake --build "$build" --target package | tail -n 1)
deb=${deb##* }
[[ -f $deb ]] || fail "the package target made no package (last line: $deb)"
echo "$deb"
contents=$(dpkg-deb -c "$deb")
has_gui=0
grep -q ' ./usr/lib/quorvane/quorgui$' <<<"$contents" && has_gui=1

step "lintian"
lintian_out=$(lintian --info "$deb" 2>&1 || true)
echo "${lintian_out:-(no tags)}"
if grep -E '^[EW]: ' <<<"$lintian_out"; then fail "lintian reports errors or warnings"; fi

step "dpkg -i"
dpkg -i "$deb"
[[ $(service_status) == "running (driver version 2.1.0.1)" ]] || fail "service after install: $(service_status)"
[[ -L /etc/systemd/system/multi-user.target.wants/quorvane.service ]] || fail "the systemd unit was not enabled"
[[ -x /usr/bin/quorctl ]] || fail "quorctl is not on PATH"
[[ -f /usr/share/man/man1/quorctl.1.gz && -f /usr/share/bash-completion/completions/quorctl ]] ||
  fail "man page or completion of quorctl missing"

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
as_user quorctl remove --all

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

step "dpkg -r"
[[ -n $(service_pids) ]] || fail "no process runs the service's image"
dpkg -r quorvane
[[ ! -e /usr/lib/quorvane && ! -e /usr/bin/quorctl ]] || fail "program files stayed after removal"
[[ -z $(service_pids) ]] || fail "the service's process $(service_pids) still runs after removal"
[[ ! -S /run/quorvane/quorvane.sock ]] || fail "the service's socket stayed"

step "dpkg --purge"
dpkg --purge quorvane
package_known && fail "the package is still known to dpkg"
[[ ! -e /var/lib/quorvane && ! -e /run/quorvane ]] || fail "the machine state stayed after purge"
units_after=$(find /etc/systemd/system /var/lib/systemd -path '*quorvane*' 2>/dev/null | sort || true)
[[ $units_after == "$units_before" ]] || fail "systemd files stayed after purge: $units_after"
echo "PASSED"
