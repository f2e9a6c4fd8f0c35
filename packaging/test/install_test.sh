#!/usr/bin/env bash
# The installed library as its users meet it: one step per ctest test.
#   install      cmake --install into a prefix, and with DESTDIR into a staging
#                root: the exact file list, the library as built, the
#                pkg-config prefix and the manual page
#   pkg-config   docs/c-and-cpp.md's C example built with pkg-config --cflags --libs
#   cmake        a C++ program built with find_package(vorntext)
#   cmake-dedup  a C++ program built with find_package(vorntext COMPONENTS
#                dedup) that deduplicates files and keeps them in an index
#   java         a Java program against the installed jar
#   tool         the installed vorn-text (which needs no libvorntext.so),
#                moved away from its prefix, run from a directory outside the
#                build tree
#   deb          the Debian package, built with cpack
#   deb-root     the package unpacked into an empty root, and its vorn-text run
#   deb-lintian  lintian reports neither error nor warning on the package
# Usage: install_test.sh STEP, with VORN_SOURCE_DIR, VORN_BUILD_DIR,
# VORN_VERSION, VORN_LIBDIR, VORN_CONFIG, VORN_LIBRARY, VORN_TEXT,
# VORN_C_EXAMPLE, VORN_GENERATOR, VORN_JAVA and VORN_JAVAC in the environment.
# A tool that is missing skips its step (exit 77), but fails it under CI.
set -euo pipefail
step=$1
src=$VORN_SOURCE_DIR build=$VORN_BUILD_DIR version=$VORN_VERSION libdir=$VORN_LIBDIR
work=$build/install-test
prefix=$work/prefix                        # cmake --install --prefix
staged=$work/stage/opt/vorntext            # DESTDIR=stage, --prefix /opt/vorntext
debwork=$build/deb-test
deb() { echo "$debwork/vorntext_${version}_$(dpkg --print-architecture).deb"; }
samples=("$src/tools/samples/harbour-a.txt" "$src/tools/samples/harbour-b.txt")

fail() { echo "FAIL: $*" >&2; exit 1; }
need() {  # need COMMAND DEBIAN_PACKAGE
  command -v "$1" >/dev/null && return
  [ -z "${CI:-}" ] || fail "$1 is missing (Debian package $2)"
  echo "skipped: $1 is missing (apt-get install $2)"; exit 77
}
# Runs a command quietly, showing its output only when it fails.
quiet() {
  local log; log=$(mktemp)
  "$@" >"$log" 2>&1 || { cat "$log"; rm -f "$log"; fail "$*"; }
  rm -f "$log"
}
# The similarity of the two samples, from the build tree's vorn-text.
reference() { "$VORN_TEXT" compare "${samples[@]}"; }
same_number() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 == b + 0) }' || fail "$3: $1, expected $2"; }
# Without a SONAME the linker records the name it was given: a consumer must
# hold the bare file name, not a path into one prefix.
needs_bare_name() {
  readelf -d "$1" | grep -q '(NEEDED).*\[libvorntext\.so\]$' || fail "$1 does not need libvorntext.so by name"
}
# The library's exports, as exports.map lists them.
exports() { sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$src/exports.map"; }
elsewhere() { mkdir -p "$work/elsewhere" && cd "$work/elsewhere"; }

case $step in
install)
  rm -rf "$work" && mkdir -p "$work"
  quiet cmake --install "$build" --prefix "$prefix"
  DESTDIR=$work/stage quiet cmake --install "$build" --prefix /opt/vorntext
  # The engine's public headers, as many as the source tree has.
  headers=$(cd "$src/dedup/include" && find vorn -name '*.h' | sed 's|^|./include/|')
  [ -n "$headers" ] || fail "no public headers of the engine in $src/dedup/include"
  expected=$(sort <<EOF
./bin/vorn-text
./include/vorn_text.h
./include/vorn_text.hpp
$headers
./$libdir/cmake/vorntext/vorntextConfig.cmake
./$libdir/cmake/vorntext/vorntextConfigVersion.cmake
./$libdir/cmake/vorntext/vorntextDedupTargets-$VORN_CONFIG.cmake
./$libdir/cmake/vorntext/vorntextDedupTargets.cmake
./$libdir/cmake/vorntext/vorntextTargets-$VORN_CONFIG.cmake
./$libdir/cmake/vorntext/vorntextTargets.cmake
./$libdir/libvorntext_dedup.a
./$libdir/pkgconfig/vorntext.pc
./$libdir/vorntext/libvorntext.so
./share/java/vorntext-$version.jar
./share/java/vorntext.jar
./share/man/man1/vorn-text.1.gz
EOF
)
  for root in "$prefix" "$staged"; do
    actual=$(cd "$root" && find . -type f -o -type l | sort)
    [ "$actual" = "$expected" ] || fail "files under $root:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
    cmp "$VORN_LIBRARY" "$root/$libdir/vorntext/libvorntext.so" || fail "the installed library is not the one built"
  done
  [ "$(ls "$work/stage")" = opt ] || fail "DESTDIR install wrote outside opt/"
  grep -qx 'prefix=/opt/vorntext' "$staged/$libdir/pkgconfig/vorntext.pc" ||
    fail "pkg-config file of the DESTDIR install: $(head -1 "$staged/$libdir/pkgconfig/vorntext.pc")"
  [ "$(readlink "$prefix/share/java/vorntext.jar")" = "vorntext-$version.jar" ] || fail "vorntext.jar link"
  man=$(gzip -dc "$prefix/share/man/man1/vorn-text.1.gz")
  if ! grep -qF 'vorn\-text \- ' <<<"$man" || ! grep -qxF "vorn-text $version" <<<"$man"; then
    fail "manual page:"$'\n'"$man"
  fi
  ;;
pkg-config)
  need pkg-config pkgconf
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  [ "$(pkg-config --modversion vorntext)" = "$version" ] || fail "pkg-config --modversion"
  # shellcheck disable=SC2046  # the flags are words
  quiet cc -std=c11 -Wall -Wextra -Werror "$src/tests/c_example.c" $(pkg-config --cflags --libs vorntext) \
    -o "$work/c_example"
  needs_bare_name "$work/c_example"
  elsewhere
  [ "$("$work/c_example")" = "$("$VORN_C_EXAMPLE")" ] || fail "c_example against the installed library"
  ;;
cmake)
  quiet cmake -S "$src/packaging/test/cmake_consumer" -B "$work/cmake-consumer" -G "$VORN_GENERATOR" \
    -DCMAKE_PREFIX_PATH="$prefix" -DVORN_EXPECTED_VERSION="$version"
  quiet cmake --build "$work/cmake-consumer"
  needs_bare_name "$work/cmake-consumer/consumer"
  ref=$(reference)
  elsewhere
  out=$("$work/cmake-consumer/consumer" "${samples[@]}")
  [ "$out" = "$version $ref" ] || fail "consumer printed '$out', expected '$version $ref'"
  ;;
cmake-dedup)
  quiet cmake -S "$src/packaging/test/dedup_consumer" -B "$work/dedup-consumer" -G "$VORN_GENERATOR" \
    -DCMAKE_PREFIX_PATH="$prefix" -DVORN_EXPECTED_VERSION="$version"
  quiet cmake --build "$work/dedup-consumer"
  # The engine is in the program: it needs no libvorntext.so.
  ! readelf -d "$work/dedup-consumer/dedup_consumer" | grep -q 'libvorntext' || fail "dedup_consumer needs libvorntext.so"
  ref=$(reference)
  elsewhere
  rm -rf index
  out=$("$work/dedup-consumer/dedup_consumer" index "${samples[0]}" "$src/packaging/copyright" "${samples[1]}")
  expected="pair ${samples[0]} ${samples[1]} $ref"$'\n'"match ${samples[0]} $ref"
  [ "$out" = "$expected" ] || fail "dedup_consumer printed:"$'\n'"$out"$'\n'"expected:"$'\n'"$expected"
  [ -f index/MANIFEST ] || fail "dedup_consumer made no index"
  ;;
java)
  jar=$prefix/share/java/vorntext.jar
  quiet "$VORN_JAVAC" -d "$work/java" -cp "$jar" "$src/packaging/test/Consumer.java"
  ref=$(reference)
  elsewhere
  # The library inside the jar, then the installed one.
  same_number "$("$VORN_JAVA" -cp "$jar:$work/java" Consumer "${samples[@]}")" "$ref" "java, the jar's library"
  same_number "$("$VORN_JAVA" -Dvorn.text.library="$prefix/$libdir/vorntext/libvorntext.so" -cp "$jar:$work/java" \
    Consumer "${samples[@]}")" "$ref" "java, the installed library"
  ;;
tool)
  tool=$staged/bin/vorn-text
  # It carries the text module itself: no library to find, no run path.
  dynamic=$(readelf -d "$tool")
  ! grep -q '(NEEDED).*\[libvorntext\.so\]' <<<"$dynamic" || fail "vorn-text needs libvorntext.so"
  ! grep -q '(RUNPATH)' <<<"$dynamic" || fail "vorn-text has a run path: $dynamic"
  ref=$(reference)
  elsewhere
  [ "$(env -u LD_LIBRARY_PATH "$tool" compare "${samples[@]}")" = "$ref" ] || fail "installed vorn-text compare"
  [ "$("$tool" --version | head -n 1)" = "vorn-text $version" ] || fail "vorn-text --version: $("$tool" --version)"
  ;;
deb)
  need dpkg-shlibdeps dpkg-dev
  need file file  # cpack finds the programs and libraries with it
  rm -rf "$debwork" && mkdir -p "$debwork"
  quiet cpack -G DEB --config "$build/CPackConfig.cmake" -B "$debwork"
  depends=$(dpkg-deb -f "$(deb)" Depends)
  grep -q 'libc6 (>= ' <<<"$depends" || fail "Depends: $depends"
  # vorn-text serve's HTTP library, found by dpkg-shlibdeps.
  grep -q 'libmicrohttpd12 (>= ' <<<"$depends" || fail "Depends: $depends"
  ;;
deb-root)
  root=$debwork/root
  rm -rf "$root" && dpkg -x "$(deb)" "$root"
  # shellcheck disable=SC2046  # one argument a symbol
  "$src/tests/check_exports.sh" "$root/usr/$libdir/vorntext/libvorntext.so" $(exports)
  ref=$(reference)
  cd "$debwork"
  [ "$(env -u LD_LIBRARY_PATH "$root/usr/bin/vorn-text" compare "${samples[@]}")" = "$ref" ] ||
    fail "the package's vorn-text compare"
  [ "$("$root/usr/bin/vorn-text" --version | head -n 1)" = "vorn-text $version" ] || fail "the package's --version"
  ;;
deb-lintian)
  need lintian lintian
  status=0
  lintian --fail-on error,warning --info "$(deb)" >"$debwork/lintian.log" 2>&1 || status=$?
  grep -v '^running with root privileges' "$debwork/lintian.log" || true
  [ $status -eq 0 ] || fail "lintian"
  ;;
*) fail "unknown step $step" ;;
esac
echo "$step ok"
