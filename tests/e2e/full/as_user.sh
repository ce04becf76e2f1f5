#!/usr/bin/env bash
# as_user.sh E2E-PROGRAM ARGS...: runs the end-to-end program as a user without rights
# (nobody), in network and mount namespaces of its own: loopback up, and a TUN device node
# that anybody may open (as on a desktop system) bind-mounted over /dev/net/tun there, so
# interfaces the engine makes never reach the machine's own namespace. The build's programs
# are copied where that user can reach them; the pkexec stand-in is set-user-ID root, as
# pkexec is. Screenshots come back into the build's screens folder.
set -euo pipefail
program=$1
shift
build_screens=$(dirname "$program")/screens

[ "$(id -u)" -eq 0 ] || { echo "as_user.sh: must start as root to make the namespaces"; exit 1; }
work=$(mktemp -d /tmp/nivro-e2e-user.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/bin" "$work/screens"
for p in "$program" "$NIVRO_BIN" "$NIVRO_STANDIN_ENGINE" "$NIVRO_DEVSERVICE" "$NIVRO_STANDIN_PKEXEC"; do
    install -m 755 "$p" "$work/bin/"
done
chmod 4755 "$work/bin/$(basename "$NIVRO_STANDIN_PKEXEC")"
mkdir -p "$work/home"
chown nobody "$work/screens" "$work/home"

status=0
unshare -m -n -- bash -s "$work" "$(basename "$program")" "$@" <<'INSIDE' || status=$?
set -euo pipefail
work=$1 name=$2
shift 2
mount --make-rprivate /
ip link set lo up
mknod "$work/tun" c 10 200
chmod 666 "$work/tun"
mount --bind "$work/tun" /dev/net/tun
cd "$work"
exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    env HOME="$work/home" NIVRO_E2E_BIN="$work/bin" NIVRO_E2E_SCREENS="$work/screens" "$work/bin/$name" "$@"
INSIDE
if compgen -G "$work/screens/*.png" >/dev/null; then
    mkdir -p "$build_screens"
    cp "$work/screens/"*.png "$build_screens/"
fi
exit "$status"
