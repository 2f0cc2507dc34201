#!/usr/bin/env bash
# Runs the Win32 serial backend's test under Wine: a throw-away Wine prefix whose
# COM5 links to a pseudo-terminal served by the simulated device, and no COM77.
# Usage: run_under_wine.sh TEST_EXE DEVSIM
# Passes when the test passes and the device reported the key that the test wrote.
set -euo pipefail

test_exe="$1"
devsim="$2"
key=13

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

work="$(mktemp -d)"
devsim_pid=""
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer at the prefix's creation, and no window.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
    "$wineserver" -k 2>/dev/null || true
    [ -z "$devsim_pid" ] || kill "$devsim_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "wine: $("$wine" --version)"
timeout 60 "$wine" wineboot --init >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
timeout 60 "$wineserver" -w

# A fixed display whose byte k is 7 k mod 256: the test's read gets 208 bytes
# that differ, zero, the line ends and XON/XOFF among them.
for k in $(seq 0 1023); do
    printf "\\x$(printf %02x $((k * 7 % 256)))"
done >"$work/frame.bin"

"$devsim" --pty --log --frame "$work/frame.bin" >"$work/devsim.out" 2>&1 &
devsim_pid=$!
pty=""
for _ in $(seq 100); do
    pty=$(awk '$1 == "pty" { print $2; exit }' "$work/devsim.out")
    [ -n "$pty" ] && break
    sleep 0.05
done
[ -n "$pty" ] || { echo "devsim did not start:"; cat "$work/devsim.out"; exit 1; }

ln -sfn "$pty" "$WINEPREFIX/dosdevices/com5"
rm -f "$WINEPREFIX/dosdevices/com77"
echo "COM5 -> $pty"

status=0
timeout 60 "$wine" "$test_exe" COM5 COM77 "$key" || status=$?

echo "--- devsim"
cat "$work/devsim.out"
if ! grep -qx "key $key" "$work/devsim.out"; then
    echo "FAIL: the device did not report key $key"
    status=1
fi
exit "$status"
