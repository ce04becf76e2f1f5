#!/bin/sh
# The portable zip: one folder NIVRO\ with the program, its loader, the engine with its
# licence and notice (or, in a build given none, the note that marks its place) and the
# licences; unpacked under a path with spaces and Cyrillic letters, its NIVRO.exe
# starts and gets as far as asking for the WebView2 runtime, which Wine lacks.
# usage: zip_test.sh ZIP WINE_RUN
set -u
zip=$1
wine_run=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest="$work/Мои программы/NIVRO test"
mkdir -p "$dest"
(cd "$dest" && cmake -E tar xf "$zip") || { echo "cannot unpack $zip"; exit 1; }

if [ "$(ls -A "$dest")" != "NIVRO" ]; then
    echo "the zip should hold exactly one folder NIVRO, it holds: $(ls -A "$dest")"
    exit 1
fi
case "$zip" in
    *-without-engine*) engine_files="sing-box.exe.txt"; not_there="sing-box.exe" ;;
    *) engine_files="sing-box.exe licenses/GPL-3.0-sing-box.txt licenses/sing-box-NOTICE.txt"; not_there="sing-box.exe.txt" ;;
esac
for f in NIVRO.exe WebView2Loader.dll $engine_files licenses/WebView2-SDK-LICENSE.txt licenses/OFL-Manrope.txt; do
    [ -f "$dest/NIVRO/$f" ] || { echo "missing from the zip: $f"; exit 1; }
done
[ ! -e "$dest/NIVRO/$not_there" ] || { echo "the zip should not hold $not_there"; exit 1; }

out=$(NIVRO_TEST_NO_MESSAGE_BOX=1 NIVRO_TEST_INSTANCE_ID="zip$$" "$wine_run" --display "$dest/NIVRO/NIVRO.exe" 2>&1)
status=$?
if [ "$status" -ne 101 ]; then
    echo "NIVRO.exe ended with $status, not 101: $out"
    exit 1
fi
case "$out" in
    *"error while running NIVRO: the Microsoft Edge WebView2 runtime is not installed"*) ;;
    *) echo "unexpected start-up text: $out"; exit 1 ;;
esac
echo "the zip's NIVRO.exe starts from $dest/NIVRO"
