#!/usr/bin/env bash
# Builds the libraries that fanfetch.exe links statically and that Debian does not ship for
# mingw-w64: OpenSSL 3, nghttp2, libunistring and libidn2, each
# from Debian's own source package of the version installed for the Linux build, so both
# builds use the same code. (zlib comes ready-made from libz-mingw-w64-dev.)
#
# Each library is built into a folder of its own under the cache (lib/NAME-VERSION_HASH),
# named after its package version, the cross compiler's version and its own recipe (and the
# folders it was built against), so changing one library's recipe rebuilds that one alone: a
# restart after a failure, or a fix to libidn2, does not build OpenSSL again. The folders
# are then merged into one prefix (include/, lib/, licenses/), named after them, which the
# build is pointed at. Prints that prefix as its last line.
#
#   scripts/windows-deps.sh            # build what is missing, print the prefix
#   FANFETCH_WINDOWS_CACHE=DIR ...     # another cache folder (default ~/.cache/fanfetch-windows)
set -euo pipefail
host=x86_64-w64-mingw32
cache_root=${FANFETCH_WINDOWS_CACHE:-$HOME/.cache/fanfetch-windows}

# apt-get source needs deb-src entries. When the machine has none, they are derived from its
# own deb entries (same mirrors, suites, components and keys), never from a mirror named here.
ensure_deb_src() {
  if grep -rqsE '^deb-src|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  local f out=/etc/apt/sources.list.d/fanfetch-deb-src
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    # deb822: each stanza again with Types: deb-src.
    sed -E 's/^Types:.*/Types: deb-src/' "$f" | "${sudo[@]}" tee -a "$out.sources" >/dev/null
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    sed -nE 's/^deb[[:space:]]/deb-src /p' "$f" | "${sudo[@]}" tee -a "$out.list" >/dev/null
  done
  echo "windows-deps: added deb-src entries derived from the apt sources" >&2
  "${sudo[@]}" apt-get update -q >&2
}

# The versions of the Linux development packages installed beside, whose source is built (or
# the nearest one the archive still serves, see fetch_source).
installed_src() { dpkg-query -W -f='${source:Version}' "$1"; }
gcc_v=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
toolchain=$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64-x86_64.cmake

jobs=${FANFETCH_JOBS:-2}
# Debian's patches touch configure.ac and m4 files of the autotools packages; their generated
# files are used as shipped rather than regenerated (automake need not be installed).
no_autotools=(ACLOCAL=: AUTOCONF=: AUTOMAKE=: AUTOHEADER=:)
run() { nice -n 10 "$@"; }

# Debian's own source with its patches applied, in the folder PACKAGE-src of the current
# folder. The version is the one installed for the Linux build when the archive still serves
# it; a security update may have replaced it there (and a mirror may serve a version's tarball
# but not its .dsc), so the others the archive lists are tried newest first. The one built is
# noted in the library's VERSION file.
fetch_source() {
  local pkg=$1 want=$2 out=$3 v
  ensure_deb_src
  for v in "$want" $(apt-cache showsrc --only-source "$pkg" | sed -n 's/^Version: //p' |
                       sort -u | sort -r -V); do
    rm -f "$pkg"_*
    if apt-get source -q --download-only "$pkg=$v" >/dev/null 2>&1; then
      dpkg-source -x "$pkg"_*.dsc "$pkg-src" >/dev/null
      echo "$pkg $v" >"$out/VERSION"
      echo "windows-deps: building $pkg $v" >&2
      return
    fi
  done
  echo "windows-deps: cannot fetch any source of $pkg" >&2
  exit 1
}

# One recipe per library: build_NAME OUT VERSION [folders it builds against], run in an empty
# work folder, installing into OUT (include/, lib/, licenses/).

# OpenSSL: libraries only, no engines or modules to load from files (a static program).
build_openssl() {
  local out=$1 version=$2
  fetch_source openssl "$version" "$out"
  (cd openssl-src &&
    run ./Configure mingw64 no-shared no-module no-engine no-tests \
      --cross-compile-prefix=$host- --prefix="$out" --libdir=lib >&2 &&
    run make -j"$jobs" build_libs >/dev/null &&
    make install_dev >/dev/null)
  cp openssl-src/LICENSE.txt "$out/licenses/OpenSSL-LICENSE.txt"
}

# nghttp2: the library alone (Debian's source has no generated configure; its CMake build is
# the upstream one). Users of the static library define NGHTTP2_STATICLIB. Its clock is told
# to be GetTickCount64: mingw has clock_gettime too (winpthreads), and with both the patched
# nghttp2_time.c calls a fallback it did not define.
build_nghttp2() {
  local out=$1 version=$2
  fetch_source nghttp2 "$version" "$out"
  run cmake -S nghttp2-src -B nghttp2-src/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$out" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=0 >/dev/null
  run cmake --build nghttp2-src/build -j"$jobs" >/dev/null
  cmake --install nghttp2-src/build >/dev/null
  cp nghttp2-src/COPYING "$out/licenses/nghttp2-COPYING.txt"
}

# libunistring: the quoting of error texts asks it for Unicode categories, and libidn2 is
# built against it rather than with its own partial copy (two copies would clash when linked
# statically).
build_libunistring() {
  local out=$1 version=$2
  fetch_source libunistring "$version" "$out"
  (cd libunistring-src &&
    run ./configure --host=$host --prefix="$out" --disable-shared --enable-static \
      --disable-dependency-tracking >/dev/null &&
    run make -j"$jobs" "${no_autotools[@]}" -C lib >/dev/null &&
    make "${no_autotools[@]}" -C lib install >/dev/null)
  cp libunistring-src/COPYING.LIB "$out/licenses/libunistring-COPYING.LIB.txt"
}

# libidn2: the library only, without iconv or gettext, against the libunistring built above.
# Its unistring/ folder is always linked in; against an external libunistring it holds only
# what that one lacks.
build_libidn2() {
  local out=$1 version=$2 unistring=$3
  fetch_source libidn2 "$version" "$out"
  (cd libidn2-src &&
    run ./configure --host=$host --prefix="$out" --disable-shared --enable-static \
      --disable-doc --disable-nls --disable-valgrind-tests --disable-dependency-tracking \
      --with-libunistring-prefix="$unistring" --without-libiconv-prefix >/dev/null &&
    run make -j"$jobs" "${no_autotools[@]}" -C gl >/dev/null &&
    run make -j"$jobs" "${no_autotools[@]}" -C unistring >/dev/null &&
    run make -j"$jobs" "${no_autotools[@]}" -C lib >/dev/null &&
    make "${no_autotools[@]}" -C lib install >/dev/null &&
    make "${no_autotools[@]}" install-pkgconfigDATA >/dev/null)
  cp libidn2-src/COPYING.LESSERv3 "$out/licenses/libidn2-COPYING.LESSERv3.txt"
  cp libidn2-src/COPYINGv2 "$out/licenses/libidn2-COPYINGv2.txt"
}

# library NAME VERSION [EXTRA...]: the cached folder of one library, built when missing. Its
# name holds the version and a hash of what decides the result: the recipe and the helpers
# it calls, the compiler's version, and EXTRA (the toolchain file, the folders it builds
# against). Sets $dir.
library() {
  local name=$1 version=$2; shift 2
  local hash
  hash=$({ declare -f "build_$name" fetch_source run; declare -p no_autotools host;
           echo "$gcc_v"; printf '%s\n' "$@"; } | sha256sum | cut -c1-12)
  dir=$cache_root/lib/$name-${version//[:~+]/_}_$hash
  if [[ -f $dir/.complete ]]; then
    echo "windows-deps: reusing $dir" >&2
    return
  fi
  local t0=$SECONDS work=$dir.work
  rm -rf "$work" "$dir"
  mkdir -p "$work" "$dir/licenses"
  # A plain command, not part of an && list: inside one, bash would ignore errexit in the
  # recipe and a failed step would go unnoticed.
  (
    cd "$work"
    "build_$name" "$dir" "$version" "$@"
  )
  rm -rf "$work"
  touch "$dir/.complete"
  echo "windows-deps: $name built in $((SECONDS - t0)) s" >&2
}

library openssl "$(installed_src libssl-dev)";           openssl=$dir
library nghttp2 "$(installed_src libnghttp2-dev)" "$(cat "$toolchain")"; nghttp2=$dir
library libunistring "$(installed_src libunistring-dev)"; unistring=$dir
library libidn2 "$(installed_src libidn2-dev)" "$unistring"; idn2=$dir

# libunistring installs its own <unistring/stdint.h> wherever the C library is not glibc's (its
# Makefile makes it from stdint.mini.h whatever configure found, so no configure setting
# avoids it): it defines uint32_t and its kin as macros for typedefs of its own, which would
# rename std::uint32_t in C++ code that includes <unictype.h>. mingw-w64's <stdint.h> is
# complete and its types have the same widths, so the merged prefix's copy includes it alone.
# Done to the merged prefix, not in libunistring's recipe: that would build libunistring and
# libidn2 again (about 23 minutes here) for a header that no compiled code changes with.
fix_prefix() {
  local prefix=$1
  printf '%s\n' '/* The C library'"'"'s own <stdint.h> (scripts/windows-deps.sh). */' \
    '#include <stddef.h>' '#include <stdint.h>' >"$prefix/include/unistring/stdint.h"
}

# The merged prefix, named after the four folders and the fix above (and zlib's notice, which
# goes with the others: zlib itself is Debian's mingw package).
parts=("$openssl" "$nghttp2" "$unistring" "$idn2")
prefix=$cache_root/prefix-$({ printf '%s\n' "${parts[@]##*/}"; declare -f fix_prefix; } |
                            sha256sum | cut -c1-12)
if [[ ! -f $prefix/.complete ]]; then
  rm -rf "$prefix"
  mkdir -p "$prefix"
  for part in "${parts[@]}"; do
    for sub in include lib licenses; do
      [[ -d $part/$sub ]] && cp -a "$part/$sub" "$prefix/"
    done
    cat "$part/VERSION" >>"$prefix/VERSIONS"
  done
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$prefix/licenses/zlib-copyright.txt"
  # The pkg-config files name the folder each library was installed into; they now describe
  # the merged prefix, so the build never depends on a library's own folder.
  for part in "${parts[@]}"; do
    sed -i "s|$part|$prefix|g" "$prefix"/lib/pkgconfig/*.pc
  done
  fix_prefix "$prefix"
  touch "$prefix/.complete"
fi
echo "windows-deps: prefix $prefix" >&2
echo "$prefix"
