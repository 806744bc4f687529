#!/bin/sh
# Builds the consumer program outside the kit's build tree in one of three
# ways and checks its bytes:
#   run.sh find-package PREFIX WORK   against an installed copy, with CMake
#   run.sh pkg-config   PREFIX WORK   against an installed copy, with pkg-config
#   run.sh build-tree   BUILD  WORK   against the kit's build tree, not installed
#   run.sh subproject   SOURCE WORK   with the kit's source as a subproject, which
#                                     leaves the consumer's build type its own
set -eu
mode=$1 where=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"

case $mode in
find-package)
    cmake -S "$here" -B "$work" -DCMAKE_PREFIX_PATH="$where" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$work" >/dev/null
    program=$work/consumer ;;
pkg-config)
    if ! command -v pkg-config >/dev/null; then
        echo "pkg-config not found: install Debian package pkgconf"
        exit 77
    fi
    flags=$(PKG_CONFIG_PATH="$where/lib/pkgconfig" pkg-config --cflags --libs vemla)
    # shellcheck disable=SC2086
    ${CXX:-c++} -std=c++20 -O2 "$here/main.cpp" -o "$work/consumer" $flags
    program=$work/consumer ;;
build-tree)
    cmake -S "$here" -B "$work" -Dvemla_DIR="$where" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$work" >/dev/null
    program=$work/consumer ;;
subproject)
    # No build type given: the kit must not choose one for its parent.
    cmake -S "$here/subproject" -B "$work" -DVEMLA_SOURCE_DIR="$where" >/dev/null
    build_type=$(cmake -N -L "$work" | sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p')
    if [ -n "$build_type" ]; then
        echo "the kit set its parent's build type to $build_type"
        exit 1
    fi
    cmake --build "$work" >/dev/null
    program=$work/consumer ;;
*)
    echo "usage: $0 find-package|pkg-config|build-tree|subproject PREFIX-BUILD-OR-SOURCE WORK-DIR" >&2
    exit 2 ;;
esac

printf '7 days, 7 nights\r\n' > "$work/expected"
"$program" > "$work/output"
if ! cmp "$work/expected" "$work/output"; then
    echo "expected:"; od -An -tx1 "$work/expected"
    echo "got:"; od -An -tx1 "$work/output"
    exit 1
fi
echo "$mode: consumer wrote the expected bytes"
