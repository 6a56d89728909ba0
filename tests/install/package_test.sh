#!/usr/bin/env bash
# The install rules and the Debian package, made from an already built tree (the tests' own, so
# no second build): `cmake --install` honours the prefix and DESTDIR and installs exactly the
# programs and their documents; the package holds the same under /usr, its fields are right,
# its Depends names the package of every library the programs load, and the programs it holds
# run. No clean system can be made here to install it into, so it is unpacked instead.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/bookglass-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

# Every file the package installs, under its prefix.
expected_files="bin/bookglass-sim
bin/bookglass-tui
share/bash-completion/completions/bookglass-sim
share/bash-completion/completions/bookglass-tui
share/doc/bookglass-tui/README.md
share/man/man1/bookglass-sim.1.gz
share/man/man1/bookglass-tui.1.gz"

# 1. cmake --install into a staging folder, to a prefix of the user's choosing.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/bookglass >/dev/null
installed=$(cd "$work/stage" && find . ! -type d | sed 's|^\./||' | sort)
if [ "$installed" != "$(echo "$expected_files" | sed 's|^|opt/bookglass/|')" ]; then
    fail "cmake --install put other files than expected under DESTDIR/prefix:"
    echo "$installed" >&2
fi

# 2. The package.
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null
version_text=$("$build/bookglass-tui" --version)
# "bookglass 0.9.271 (1a2b3c4d)" is version 0.9.271+1a2b3c4d.
version=$(echo "$version_text" | sed -E 's/^bookglass ([0-9.]+) \(([0-9a-f]+)\)$/\1+\2/')
arch=$(dpkg --print-architecture)
deb="$work/cpack/bookglass-tui_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
    fail "no package named $(basename "$deb"); made: $(cd "$work/cpack" && ls ./*.deb)"
    exit 1
fi

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = bookglass-tui ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[[ $(field Description) == "Level II market depth"* ]] || fail "Description: $(field Description)"

# Depends: for each library a program links (its NEEDED entries), the package owning it, or a
# name that package provides (libspdlog1.10 is depended on as libspdlog1.10-fmt9); and no
# development package. dpkg is asked once for all of them: each call reads its whole database.
depends=$(field Depends)
declare -A library_of=()  # "program soname" -> its path
for program in bookglass-tui bookglass-sim; do
    paths=$(ldd "$build/$program")
    for soname in $(readelf -d "$build/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        library_of["$program $soname"]=$(echo "$paths" | awk -v so="$soname" '$1 == so { print $3 }')
    done
done
# With /lib a link to /usr/lib, dpkg may know a file by either name.
declare -A owner_of=()  # a name of the file -> its package
candidates=()
for library in "${library_of[@]}"; do
    real=$(realpath "$library")
    candidates+=("$real" "${real#/usr}")
done
while IFS= read -r line; do
    owner_of["${line#*: }"]=${line%%:*}
done < <(dpkg -S "${candidates[@]}" 2>/dev/null)
declare -A provided_by=()  # package -> the names it answers to
while read -r package provides; do
    provided_by[$package]="$package ${provides//,/ }"
done < <(dpkg-query -W -f='${Package} ${Provides}\n' "${owner_of[@]}" | sed -E 's/ \([^)]*\)//g')
for key in "${!library_of[@]}"; do
    real=$(realpath "${library_of[$key]}")
    owner=${owner_of[$real]:-${owner_of[${real#/usr}]:-}}
    if [ -z "$owner" ]; then
        fail "no package owns ${library_of[$key]} ($key)"
        continue
    fi
    found=
    for name in ${provided_by[$owner]}; do
        if [[ ", $depends," == *", $name "* || ", $depends," == *", $name,"* ]]; then
            found=$name
        fi
    done
    [ -n "$found" ] || fail "Depends lacks $owner (for $key): $depends"
done
if [[ ", $depends" =~ ,\ [^,]*-dev[\ ,] ]]; then
    fail "Depends names a development package: $depends"
fi

# The same files under /usr, owned by root, programs executable and the rest not.
contents=$(dpkg-deb --contents "$deb")
files=$(echo "$contents" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | sort)
[ "$files" = "$expected_files" ] || fail "the package holds other files than expected: $files"
while read -r mode owner _ _ _ path; do
    case $path in
        */) want=drwxr-xr-x ;;
        ./usr/bin/*) want=-rwxr-xr-x ;;
        *) want=-rw-r--r-- ;;
    esac
    [ "$mode" = "$want" ] || fail "$path has mode $mode, expected $want"
    [ "$owner" = root/root ] || fail "$path is owned by $owner"
done <<<"$contents"

# 3. Unpacked: the programs run from where they land, stripped; the pages render, and the
# completions load.
dpkg -x "$deb" "$work/root"
[ "$("$work/root/usr/bin/bookglass-tui" --version)" = "$version_text" ] \
    || fail "the packaged bookglass-tui --version does not say $version_text"
"$work/root/usr/bin/bookglass-sim" --help >/dev/null || fail "the packaged bookglass-sim does not run"
for program in bookglass-tui bookglass-sim; do
    file "$work/root/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
    page="$work/root/usr/share/man/man1/$program.1.gz"
    if ! warnings=$(zcat "$page" | groff -ww -z -man 2>&1) || [ -n "$warnings" ]; then
        fail "$program.1.gz does not render cleanly: $warnings"
    fi
done
# bash-completion finds each program's script where the package put it, by the program's name.
for program in bookglass-tui bookglass-sim; do
    # shellcheck disable=SC1091
    XDG_DATA_DIRS="$work/root/usr/share" bash -c 'source /usr/share/bash-completion/bash_completion
        __load_completion "$1" && complete -p "$1"' _ "$program" >/dev/null 2>&1 \
        || fail "bash-completion does not find the packaged completion of $program"
done
exit "$failed"
