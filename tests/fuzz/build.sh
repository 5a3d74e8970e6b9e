#!/bin/sh
# Builds the libFuzzer harnesses of this folder with clang into a folder of their own
# (default /tmp/ezo-fuzz): every library source once, then one program per *_fuzz.cpp.
# A sanitizer finding stops the run (no recovery); ignore.txt lists third-party code the
# checks skip. An object is rebuilt when its source, or any header, is newer.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-/tmp/ezo-fuzz}
mkdir -p "$out/obj"
flags="-std=c++20 -O1 -g -Wno-ambiguous-reversed-operator -fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize-ignorelist=$here/ignore.txt"
flags="$flags -I$root/src -I$root $(pkg-config --cflags libxml-2.0 yaml-cpp libpcre2-8 openssl)"
libs="$(pkg-config --libs libpcre2-8 openssl libxml-2.0 yaml-cpp zlib libbrotlienc libbrotlidec libzstd liblz4 liblzma libnghttp2 libidn2) -lbz2 -lacl -lpthread"
cd "$root"
# Objects whose source went away would be linked in all the same.
for object in "$out"/obj/*.o; do
    [ -e "$object" ] || continue
    found=$(find src app -name '*.cpp' | tr / _ | grep -Fx "$(basename "$object" .o)" || true)
    [ -n "$found" ] || rm -f "$object"
done
# The newest header: every object older than it is stale too.
newest=$(find src app tests/fuzz -name '*.hpp' -newer "$out/obj/.stamp" 2>/dev/null | head -1)
[ -f "$out/obj/.stamp" ] || newest=all
find src app -name '*.cpp' ! -path app/main.cpp | while read -r source; do
    object="$out/obj/$(echo "$source" | tr / _).o"
    if [ -n "$newest" ] || [ ! "$object" -nt "$source" ]; then echo "$source $object"; fi
done | xargs -r -P "${JOBS:-4}" -n 2 sh -c "clang++ $flags -fsanitize=fuzzer-no-link -c \"\$0\" -o \"\$1\""
touch "$out/obj/.stamp"
for harness in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$harness" .cpp)
    clang++ $flags -fsanitize=fuzzer "$harness" "$out"/obj/*.o $libs -o "$out/$name"
    echo "$out/$name"
done
