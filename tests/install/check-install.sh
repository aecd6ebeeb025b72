#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What `cmake --install` lays down under each kind of prefix, and what `cpack -G DEB` packs.
#   check-install.sh layout BUILD-DIR PROGRAM...
#   check-install.sh deb-make BUILD-DIR PACKAGE-DIR   the package, made afresh in PACKAGE-DIR
#   check-install.sh deb BUILD-DIR VERSION PACKAGE-DIR    its fields, files and scripts
#   check-install.sh deb-lintian BUILD-DIR PACKAGE-DIR    what lintian finds in it
# CMAKE and CPACK name the tools of the build (default: the ones on PATH).
set -euo pipefail

mode=$1 build=$2
work=$(mktemp -d /tmp/usbprint-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
appstream_id=org.usbprint.usbprint

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

need() {
    command -v "$1" >/dev/null || fail "$1 is missing (Debian package $2)"
}

# The rule must open the printer to the user at the seat and to nobody else.
check_rule() {
    local rule=$1 lines
    lines=$(grep -vE '^[[:space:]]*(#|$)' "$rule")
    grep -qE '^SUBSYSTEM=="usb", ATTR\{idVendor\}=="0483", ATTR\{idProduct\}=="5710",.*TAG\+="uaccess"' \
        <<<"$lines" || fail "$rule: no uaccess rule for 0483:5710"
    local mode
    while read -r mode; do
        [ -z "$mode" ] || (((8#$mode & 2) == 0)) ||
            fail "$rule: MODE=$mode lets every user write to the device"
    done < <(grep -oE 'MODE:?="[0-7]+"' <<<"$lines" | grep -oE '[0-7]+')
}

# check_unit FILE PROGRAM MANDIR: a valid user unit that starts PROGRAM, the installed path, and
# whose manual page is the one installed in MANDIR.
check_unit() {
    need systemd-analyze systemd
    grep -qx "ExecStart=$2" "$1" || fail "$1 does not start $2: $(grep ExecStart "$1")"
    # Verified where the program it names exists: a copy with the built one's path.
    sed "s|^ExecStart=.*|ExecStart=$serve_program|" "$1" >"$work/usbprint-serve.service"
    mkdir -p -m 0700 "$work/runtime"
    MANPATH=$3 XDG_RUNTIME_DIR=$work/runtime SYSTEMD_LOG_LEVEL=warning systemd-analyze --user verify "$work/usbprint-serve.service" \
        >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify $1"; }
    [ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze warns about $1"; }
}

# check_desktop FILE BINDIR ICONDIR: valid, and it starts the installed program with its icon
check_desktop() {
    desktop-file-validate "$1" || fail "$1 is not a valid desktop entry"
    local exec icon
    exec=$(sed -n 's/^Exec=//p' "$1")
    icon=$(sed -n 's/^Icon=//p' "$1")
    [ -x "$2/${exec%% *}" ] || fail "Exec=$exec is not the installed program"
    [ -f "$3/$icon.svg" ] || fail "Icon=$icon is not installed"
    grep -qx 'Terminal=false' "$1" || fail "$1 would open a terminal"
}

# The installed files, one per line, relative to $1.
files_under() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort); }

layout() {
    need desktop-file-validate desktop-file-utils
    serve_program=$3
    local programs=("$@") prefix bin rules share root n=0 program units
    # prefix         program folder      udev rules folder            data folder
    while read -r prefix bin rules share; do
        units=${bin%/bin}/lib/systemd/user
        root=$work/$((n++))
        DESTDIR=$root "${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >/dev/null
        local want
        want=$(printf '%s\n' "$bin/usbprint" "$bin/usbprint-send" "$bin/usbprint-serve" \
            "$rules/70-usbprint.rules" "$units/usbprint-serve.service" \
            "$share/applications/usbprint.desktop" \
            "$share/doc/usbprint/changelog.gz" "$share/doc/usbprint/copyright" \
            "$share/icons/hicolor/scalable/apps/usbprint.svg" \
            "$share/man/man1/usbprint-send.1.gz" "$share/man/man1/usbprint-serve.1.gz" \
            "$share/man/man1/usbprint.1.gz" \
            "$share/metainfo/$appstream_id.metainfo.xml" | LC_ALL=C sort)
        [ "$(files_under "$root")" = "$want" ] ||
            fail "prefix $prefix installed:"$'\n'"$(files_under "$root")"$'\n'"want:"$'\n'"$want"
        for program in "${programs[@]}"; do
            [ -x "$root/$bin/${program##*/}" ] || fail "prefix $prefix: ${program##*/} is not executable"
            cmp -s "$root/$bin/${program##*/}" "$program" ||
                fail "prefix $prefix: ${program##*/} is not the built program"
        done
        check_rule "$root/$rules/70-usbprint.rules"
        check_unit "$root/$units/usbprint-serve.service" "/${bin}/usbprint-serve" \
            "$root/$share/man"
        check_desktop "$root/$share/applications/usbprint.desktop" "$root/$bin" \
            "$root/$share/icons/hicolor/scalable/apps"
    done <<'EOF'
/usr            usr/bin             lib/udev/rules.d             usr/share
/usr/           usr/bin             lib/udev/rules.d             usr/share
/usr/local      usr/local/bin       usr/local/lib/udev/rules.d   usr/local/share
/opt/usbprint   opt/usbprint/bin    opt/usbprint/lib/udev/rules.d opt/usbprint/share
EOF
}

# check_man ROOT: every program has a page that renders without a warning and names it.
check_man() {
    local program name page out
    for program in "$1"/usr/bin/*; do
        name=${program##*/}
        page=$1/usr/share/man/man1/$name.1.gz
        [ -f "$page" ] || fail "$name has no man page"
        # What lintian runs, and plain groff, which has no preconv to hide stray bytes.
        out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)$(
            zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
        [ -z "$out" ] || fail "$name.1 renders with warnings:"$'\n'"$out"
        out=$(lexgrog "$page") || fail "$name.1: lexgrog finds no NAME line"
        grep -qF "\"$name - " <<<"$out" || fail "$name.1 describes another program: $out"
    done
}

# check_metainfo ROOT VERSION: valid, launches the menu entry, names every program, and its
# latest release is this version.
check_metainfo() {
    local xml=$1/usr/share/metainfo/$appstream_id.metainfo.xml
    appstreamcli validate --no-net "$xml" >"$work/appstream.log" 2>&1 ||
        { cat "$work/appstream.log" >&2; fail "appstreamcli rejects $xml"; }
    grep -qF "<id>$appstream_id</id>" "$xml" || fail "the metainfo's id is not $appstream_id"
    local launchable binaries programs release
    launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$xml")
    [ -f "$1/usr/share/applications/$launchable" ] || fail "launchable $launchable is not installed"
    binaries=$(sed -n 's|.*<binary>\(.*\)</binary>.*|\1|p' "$xml" | LC_ALL=C sort)
    programs=$(ls "$1/usr/bin" | LC_ALL=C sort)
    [ "$binaries" = "$programs" ] || fail "metainfo provides binaries"$'\n'"$binaries"$'\n'"not"$'\n'"$programs"
    release=$(grep -m1 -o '<release version="[^"]*"' "$xml" | cut -d'"' -f2)
    [ "$release" = "$2" ] || fail "latest release in the metainfo is $release, not $2"
}

# run_script SCRIPT ARG: a maintainer script must succeed whether or not udev runs here; where it
# runs, it must have been told about the rule.
run_script() {
    local script=$1 arg=$2 fake=$work/fakebin calls=$work/udevadm-calls
    mkdir -p "$fake"
    rm -f "$calls"
    # A udevadm that fails: the scripts must not fail with it.
    printf '#!/bin/sh\necho "$*" >>%q\nexit 1\n' "$calls" >"$fake/udevadm"
    chmod +x "$fake/udevadm"
    PATH=$fake:$PATH sh "$script" "$arg" || fail "$(basename "$script") $arg failed"
    if [ -S /run/udev/control ]; then
        grep -q '^control --reload-rules' "$calls" || fail "$(basename "$script") did not reload"
    else
        [ ! -e "$calls" ] || fail "$(basename "$script") called udevadm without udev: $(cat "$calls")"
    fi
}

deb_make() {
    local out=$1
    rm -rf "$out"
    "${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
}

# package PACKAGE-DIR: the one package deb_make made there.
package() {
    local debs=("$1"/*.deb)
    if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        fail "cpack made ${#debs[@]} packages"
    fi
    echo "${debs[0]}"
}

deb_lintian() {
    need lintian lintian
    local pkg
    pkg=$(package "$1")
    # Errors and warnings fail; info tags (hardening-no-bindnow and the like) may stay.
    lintian --fail-on error,warning --display-info "$pkg" >"$work/lintian.log" 2>&1 ||
        { grep -v '^running with root' "$work/lintian.log" >&2; fail "lintian"; }
}

deb() {
    local version=$1
    need dpkg-deb dpkg
    need dpkg-shlibdeps dpkg-dev
    need dpkg-parsechangelog dpkg-dev
    need desktop-file-validate desktop-file-utils
    need appstreamcli appstream
    need man man-db
    need lexgrog man-db
    need groff groff-base
    local pkg
    pkg=$(package "$2")

    [ "$(dpkg-deb -f "$pkg" Package)" = usbprint ] || fail "package name"
    [ "$(dpkg-deb -f "$pkg" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$pkg" Version)"
    [ "$(dpkg-deb -f "$pkg" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
    local depends names
    depends=$(dpkg-deb -f "$pkg" Depends)
    names=$(tr ',|' '\n' <<<"$depends" | awk '{ print $1 }')
    for dep in libqt5widgets5 libusb-0.1-4 libwebsockets17; do
        grep -qx -- "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
    done
    ! grep -qE 'umockdev|glib' <<<"$names" || fail "Depends on the test tools: $depends"
    # Without a CJK font the window's Japanese text shows as boxes.
    dpkg-deb -f "$pkg" Recommends | tr ',|' '\n' | awk '{ print $1 }' | grep -qx fonts-noto-cjk ||
        fail "Recommends lacks fonts-noto-cjk: $(dpkg-deb -f "$pkg" Recommends)"

    # Files (not folders) with their modes and owners.
    local listing want
    listing=$(dpkg-deb -c "$pkg" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)
    want="-rw-r--r-- root/root ./lib/udev/rules.d/70-usbprint.rules
-rwxr-xr-x root/root ./usr/bin/usbprint
-rwxr-xr-x root/root ./usr/bin/usbprint-send
-rwxr-xr-x root/root ./usr/bin/usbprint-serve
-rw-r--r-- root/root ./usr/lib/systemd/user/usbprint-serve.service
-rw-r--r-- root/root ./usr/share/applications/usbprint.desktop
-rw-r--r-- root/root ./usr/share/doc/usbprint/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/usbprint/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/usbprint.svg
-rw-r--r-- root/root ./usr/share/man/man1/usbprint-send.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/usbprint-serve.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/usbprint.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/$appstream_id.metainfo.xml"
    [ "$listing" = "$want" ] || fail "package holds:"$'\n'"$listing"$'\n'"want:"$'\n'"$want"

    dpkg-deb -x "$pkg" "$work/root"
    check_rule "$work/root/lib/udev/rules.d/70-usbprint.rules"
    check_desktop "$work/root/usr/share/applications/usbprint.desktop" "$work/root/usr/bin" \
        "$work/root/usr/share/icons/hicolor/scalable/apps"
    check_man "$work/root"
    serve_program=$work/root/usr/bin/usbprint-serve
    check_unit "$work/root/usr/lib/systemd/user/usbprint-serve.service" /usr/bin/usbprint-serve \
        "$work/root/usr/share/man"
    check_metainfo "$work/root" "$version"
    local doc=$work/root/usr/share/doc/usbprint
    zcat "$doc/changelog.gz" >"$work/changelog"
    [ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
        fail "the changelog's latest entry is not $version"
    grep -qx 'License: GPL-3.0-or-later' "$doc/copyright" || fail "copyright names another licence"

    dpkg-deb -e "$pkg" "$work/control"
    local script
    for script in postinst postrm; do
        [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not executable"
    done
    run_script "$work/control/postinst" configure
    run_script "$work/control/postrm" remove
}

case $mode in
layout) layout "${@:3}" ;;
deb-make) deb_make "$3" ;;
deb) deb "$3" "$4" ;;
deb-lintian) deb_lintian "$3" ;;
*) fail "unknown mode $mode" ;;
esac
echo "PASS: $mode"
