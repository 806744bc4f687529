#!/bin/sh
# Builds the consumer program against an unpacked Windows .zip of the kit,
# with the compiler family the .zip names, and runs it under Wine:
#   windows-zip.sh ZIP TOOLCHAIN-FILE WINEPREFIX WORK-DIR
# The consumer's line break reaches the file through Windows text mode, which
# writes its line feed as carriage return and line feed.
set -eu
zip=$1 toolchain=$2 prefix=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
python3 -m zipfile -e "$zip" "$work/unpacked"
package=$(ls -d "$work"/unpacked/vemla-*)
cmake -S "$here" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -Dvemla_DIR="$package/lib/cmake/vemla" >/dev/null
cmake --build "$work/build" >/dev/null

export WINEPREFIX="$prefix" WINEDEBUG=-all
case $(basename "$toolchain") in
*x86_64*) export WINEARCH=win64 ;;
*) export WINEARCH=win32 ;;
esac
mkdir -p "$WINEPREFIX"
wine "$work/build/consumer.exe" > "$work/output" 2>/dev/null </dev/null
wineserver -k 2>/dev/null || true
printf '7 days, 7 nights\r\r\n' > "$work/expected"
if ! cmp "$work/expected" "$work/output"; then
    echo "expected:"; od -An -tx1 "$work/expected"
    echo "got:"; od -An -tx1 "$work/output"
    exit 1
fi
echo "$(basename "$zip"): consumer built with $(basename "$toolchain" .cmake)'s compiler wrote the expected bytes under Wine"
