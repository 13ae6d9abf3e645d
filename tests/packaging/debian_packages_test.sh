#!/usr/bin/env bash
# The Debian packages of this build, as a user of them sees them: CPack makes both
# (qvxhlm01, qvxhlm01-dev) into a directory of the test's own; lintian finds no error and no
# warning in them; no installed file holds a path of the source or the build tree; the man
# pages are there, qvxnode's naming every environment variable it reads; a client program
# compiles and links against the -dev package alone, through its pkg-config file; and
# `cmake --install` installs the man pages without help2man. Exits 77 (skipped) where
# CPack's tools or lintian are missing.
# debian_packages_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
for tool in cpack dpkg-deb dpkg-shlibdeps lintian pkg-config g++ gzip; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: no $tool (scripts/test installs it)"
        exit 77
    fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/qvx-packages-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; exit 1; }
debs=("$work"/packages/*.deb)
names=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done | sort | tr '\n' ' ')
[ "$names" = "qvxhlm01 qvxhlm01-dev " ] || fail "packages: $names"

# lintian: no error and no warning (its notes of information are no fault).
lintian "${debs[@]}" >"$work/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian.log"; then
    fail "lintian found errors or warnings"
fi

for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$work/root"
done
root="$work/root"

# No path of the trees in an installed file, compressed ones read uncompressed.
while IFS= read -r -d '' file; do
    reader=cat
    [[ $file == *.gz ]] && reader="gzip -dc"
    for tree in "$source" "$build"; do
        if $reader "$file" | grep -aqF "$tree"; then
            fail "${file#"$root"} holds the path $tree"
        fi
    done
done < <(find "$root" -type f -print0)

# The man pages, and what qvxnode's must name.
for page in usr/share/man/man1/qvxnode.1.gz usr/share/man/man8/qvxhlm01.8.gz; do
    [ -f "$root/$page" ] || fail "no $page"
done
manual=$(gzip -dc "$root/usr/share/man/man1/qvxnode.1.gz")
for word in QVX_NODE_DIR XDG_RUNTIME_DIR QVX_LOG_MAX_BYTES PATH TZ 'SEE ALSO' 'qvxhlm01 (8)'; do
    grep -qF -- "$word" <<<"$manual" || fail "qvxnode.1 does not name $word"
done

# A client of the -dev package alone: its headers and library through qvx-node.pc.
cat >"$work/client.cpp" <<'PROGRAM'
#include <node/client.h>
int main() {
    uint32_t handle = 0;
    return client_attach("CLIENT.QVXNODE", 0, &handle) == 0 ? 0 : 1;
}
PROGRAM
export PKG_CONFIG_PATH="$root/usr/lib/i386-linux-gnu/pkgconfig"
# shellcheck disable=SC2046
g++ -m32 -std=c++20 "$work/client.cpp" -o "$work/client" $(pkg-config --cflags --libs qvx-node) \
    >"$work/client.log" 2>&1 || { cat "$work/client.log"; fail "a client does not build"; }

# A qvxnode copied away from its monitor starts none: the build's is no fallback.
mkdir "$work/alone"
cp "$root/usr/bin/qvxnode" "$work/alone/"
export QVX_NODE_DIR="$work/node"
"$work/alone/qvxnode" init >/dev/null
if PATH="$work/alone" "$work/alone/qvxnode" start >"$work/start.log" 2>&1; then
    fail "a qvxnode alone started a monitor: $(cat "$work/start.log")"
    "$work/alone/qvxnode" stop >/dev/null 2>&1 || true
fi
grep -q "no monitor program" "$work/start.log" || fail "start alone: $(cat "$work/start.log")"
"$work/alone/qvxnode" destroy >/dev/null

# cmake --install: the man pages come from the sources, whether help2man is there or not.
cmake --install "$build" --prefix "$work/install" >/dev/null
for page in share/man/man1/qvxnode.1.gz share/man/man8/qvxhlm01.8.gz; do
    [ -f "$work/install/$page" ] || fail "cmake --install put no $page"
done

cat "$work/lintian.log"
[ "$failures" -eq 0 ] && echo "the packages are clean"
exit $((failures > 0))
