#!/usr/bin/env bash
# start: creates the private Wine prefix on first use (64-bit, so that x86 and
# x64 test programs run in it alike) and starts one persistent wineserver for
# it; stop: ends that wineserver; running: succeeds when a wineserver of the
# prefix is up (whoever started it), for tools that must leave it alone.
#
# Every helper process gets its standard streams on /dev/null: Wine's services
# inherit them, and a test runner reading a pipe that a service holds open
# would wait for the service to exit.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the rig prefix}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

detached() { setsid "$@" </dev/null >/dev/null 2>&1; }

case "${1:-}" in
  start)
    # A prefix made while only wine32 was installed runs 32-bit programs only.
    if grep -q '^#arch=win32' "$WINEPREFIX/system.reg" 2>/dev/null; then
      echo "wine rig: $WINEPREFIX is a 32-bit prefix, which cannot run the x64 tests;" \
        "remove it, and the rig makes a 64-bit one" >&2
      exit 1
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      WINEARCH=win64 detached wineboot -i || true
      detached wineserver -w || true
    fi
    detached wineserver -k || true
    detached wineserver -w || true
    # Linux processes that tests of an earlier, interrupted run left behind.
    bash "$(dirname "$0")/rig-reap.sh" prefix "$WINEPREFIX"
    # Modem levels of pty lines that earlier runs kept (see tools/wine-run.sh).
    rm -rf "$WINEPREFIX/pty-lines"
    setsid wineserver -p </dev/null >/dev/null 2>&1 &
    # The first client starts Wine's services; later test processes find them running.
    detached wine cmd /c exit
    # Test groups that need the prefix prepared (registry keys, links) add a
    # script here; each runs with the server up.
    for hook in "$(dirname "$0")"/../tests/*/rig.d/*.sh; do
      [ -f "$hook" ] && bash "$hook"
    done
    echo "wine rig ready: $WINEPREFIX"
    ;;
  stop)
    # Each test's runner ends what the test started; this is the last net,
    # for a runner that was itself ended before it could.
    bash "$(dirname "$0")/rig-reap.sh" prefix "$WINEPREFIX"
    detached wineserver -k || true
    echo "wine rig stopped"
    ;;
  running)
    # A wineserver works in a directory named after its prefix's device and
    # inode (server-<dev>-<inode>, in hex).
    [ -d "$WINEPREFIX" ] || exit 1
    read -r dev inode < <(stat -L -c '%d %i' "$WINEPREFIX")
    server_dir=$(printf 'server-%x-%x' "$dev" "$inode")
    for pid in $(pgrep -x 'wineserver(32|64)?' || true); do
      [ "$(basename "$(readlink "/proc/$pid/cwd" 2>/dev/null)")" = "$server_dir" ] && exit 0
    done
    exit 1
    ;;
  *)
    echo "usage: $0 start|stop|running" >&2
    exit 2
    ;;
esac
