#!/bin/sh
# Builds the libFuzzer harnesses of this folder with clang into a folder of their own
# (default /tmp/ezo-fuzz): every library source once, then one program per *_fuzz.cpp.
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-/tmp/ezo-fuzz}
mkdir -p "$out/obj"
flags="-std=c++20 -O1 -g -fsanitize=address,undefined -I$root/src -I$root $(pkg-config --cflags libxml-2.0 yaml-cpp libpcre2-8 openssl)"
libs="$(pkg-config --libs libpcre2-8 libpcre2-posix openssl libxml-2.0 yaml-cpp zlib libbrotlienc libbrotlidec libzstd liblz4 liblzma libnghttp2 libidn2) -lbz2 -lacl -lpthread"
cd "$root"
find src app -name '*.cpp' ! -path app/main.cpp | while read -r source; do
    object="$out/obj/$(echo "$source" | tr / _).o"
    [ "$object" -nt "$source" ] || echo "$source $object"
done | xargs -r -P "${JOBS:-4}" -n 2 sh -c "clang++ $flags -fsanitize=fuzzer-no-link -c \"\$0\" -o \"\$1\""
for harness in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$harness" .cpp)
    clang++ $flags -fsanitize=fuzzer "$harness" "$out"/obj/*.o $libs -o "$out/$name"
    echo "$out/$name"
done
