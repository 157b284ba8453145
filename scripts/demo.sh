#!/usr/bin/env bash
# A bench of simulated hardware, and what a user does at it with
# kestrane-updater: the real program, its real output.
#
#   bash scripts/demo.sh      installs what is missing, builds into build/demo
#                             (the tool, the bench's programs and the manual
#                             page) and runs the bench
#   KESTRANE_DEMO_BUILD=DIR bash scripts/demo.sh
#                             runs the bench with the programs of the build
#                             tree DIR (kestrane-updater, kestrane-sim and
#                             kestrane-birdwriter built there), building nothing
#
# kestrane-sim puts the modules on an emulated USB bus, on TCP/IP inside
# network namespaces of its own and on a serial port (a pty), and runs the
# simulated update server beside them; that needs root, so the bench runs
# under sudo when the build did not. Each step prints a heading and the
# command line it runs. The demo checks what each step must show (the
# modules found, the builds listed, the file downloaded, and after each
# update that the module's flash holds the BIRD file's images byte for
# byte) and exits with 1 at the first step that fails, 0 when all passed.
# Everything it makes goes into one temporary directory, removed at the end.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ -n ${KESTRANE_DEMO_BUILD:-} ]]; then
    build=$(realpath "$KESTRANE_DEMO_BUILD")
else
    bash scripts/setup.sh
    cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_BUILD_TESTS=OFF >/dev/null
    cmake --build build/demo -j"$(nproc)" --target kestrane-updater kestrane-sim kestrane-birdwriter \
        kestrane-updateserver kestrane-updater-docs
    build=$PWD/build/demo
fi
for program in updater/kestrane-updater sim/host/kestrane-sim sim/bird/kestrane-birdwriter; do
    if [[ ! -x $build/$program ]]; then
        echo "demo: $build/$program is missing (build it first)" >&2
        exit 1
    fi
done
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        echo "demo: the bench needs root (kestrane-sim makes network namespaces); run it as root" >&2
        exit 1
    fi
    echo "demo: the bench needs root (kestrane-sim makes network namespaces): running it under sudo"
    exec sudo env KESTRANE_DEMO_BUILD="$build" bash "$PWD/scripts/demo.sh"
fi
export PATH="$build/updater:$build/sim/host:$build/sim/bird:$PATH"

work=$(mktemp -d -t kestrane-demo.XXXXXXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work"

# ---------------------------------------------------------------------------
# The steps. Each runs inside a kestrane-sim session (the functions are
# exported to it), in $work, with the store under -i store.

# step HEADING EXPECTED ARG...
# Prints the heading and the command line, runs kestrane-updater ARG... on the
# bench's store (and its update server, when the session runs one) and fails
# the demo when it fails. EXPECTED holds texts its output must show, one a
# line; with none the output goes straight to the terminal, progress bar and
# all. With STEP_RETRY=N a run whose output lacks one of them is repeated up to
# N times, a quarter of a second apart, before that counts as a failure (a
# module coming back from its restart takes a moment, longer on a busy
# machine), and only the last run's output shows.
step() {
    local heading=$1 expected=$2
    shift 2
    local command=(kestrane-updater "$@" -i store)
    if [[ " $* " =~ \ -[BGUJ]\  ]]; then
        # The session's update server, as host:port (its URL is
        # http://host:port/cgi/u, which the tool makes of that).
        local server=${KESTRANE_SIM_SERVER_URL#http://}
        command+=(-u "${server%%/*}")
    fi
    printf '\n==> %s\n$ %s\n' "$heading" "${command[*]}"
    if [[ -z $expected ]]; then
        "${command[@]}" || fail "$heading: kestrane-updater ended with status $?"
        return 0
    fi
    local attempt status missing
    for ((attempt = 1; ; attempt++)); do
        status=0
        "${command[@]}" >output 2>&1 || status=$?
        missing=$(while IFS= read -r text; do
            grep -qF -- "$text" output || printf '%s\n' "$text"
        done <<<"$expected")
        if [[ $status -eq 0 && -z $missing ]] || ((attempt >= ${STEP_RETRY:-1})); then
            break
        fi
        sleep 0.25
    done
    cat output
    [[ $status -eq 0 ]] || fail "$heading: kestrane-updater ended with status $status"
    [[ -z $missing ]] || fail "$heading: the output does not show: ${missing//$'\n'/, }"
}

fail() {
    printf '\ndemo: FAILED: %s\n' "$*" >&2
    exit 1
}

note() { printf '\n==> %s\n' "$*"; }

export -f step fail note

# ---------------------------------------------------------------------------
# What the bench holds.

# Two builds on the server for each module that gets updated: the one it runs
# and a newer one. The newer builds carry random images, which the modules'
# flash is compared with after the updates.
mkdir -p images served flash
head -c 4096 /dev/urandom >images/loader.bin
head -c 65536 /dev/urandom >images/firmware.bin
bird() { # SERIAL BUILD VERSION MODEL BLOCK...
    local serial=$1 build=$2 version=$3 model=$4
    shift 4
    mkdir -p "served/$serial"
    local blocks=()
    for block in "$@"; do blocks+=(-e "$block"); done
    kestrane-birdwriter -o "served/$serial/$build.bird" \
        -e "info build=$build version=$version serial=$serial model=$model" "${blocks[@]}"
}
new_images=("loader address=0x20000000 file=$work/images/loader.bin"
    "firmware address=0x00000000 file=$work/images/firmware.bin")
bird 1A2B3C4D 12345 2.15.3 Dovran 'firmware address=0 fill=image size=64K'
bird 1A2B3C4D 12350 2.16.0 Dovran "${new_images[@]}"
bird 5A11C0DE 12210 2.15.2 Fenwyn 'firmware address=0 fill=image size=64K'
bird 5A11C0DE 12350 2.16.0 Fenwyn "${new_images[@]}"

# An LPC17xx chip whose firmware no longer runs, in its boot ROM's ISP mode:
# the server maps its fingerprint to the module 3E5D0B17 and build 12360,
# whose firmware is stored encoded with that fingerprint (the block of four
# bytes after it ends the image).
export lpc_uid=1C0B0A00:5B3E4D2A:8F000123:F5000042
bird 3E5D0B17 12360 2.16.1 Dovran \
    "firmware address=0x00000000 file=$work/images/firmware.bin" \
    'firmware address=0x00000000 hex=FFFFFFFF' \
    "key 0x${lpc_uid//:/ 0x}"
echo "fingerprint ${lpc_uid//:/ } 3E5D0B17 12360" >served/table.txt

usb_module="serial=1A2B3C4D model=14 address=6 version=2.15.3 build=12345
            next-version=2.16.0 next-build=12350"
router="serial=D272031D model=13 personality=router version=2.15.1 build=12001
        downstream=[serial=2181F0EE model=14 address=4 version=2.15.3 build=12345;
                    serial=2181F0EF model=15 address=6 version=2.14.0 build=11800]"
tcp_module="serial=5A11C0DE model=16 address=8 version=2.15.2 build=12210
            next-version=2.16.0 next-build=12350"

# session DESCRIPTION FUNCTION KESTRANE-SIM-OPTION...: runs FUNCTION's steps
# against the bench the options describe.
session() {
    local description=$1 function=$2
    shift 2
    printf '\n#### %s\n' "$description"
    kestrane-sim "$@" --server served --report report -- bash -c "set -euo pipefail; $function" ||
        exit 1
}

# check_flash SERIAL DIR: the module's memories, as the bench wrote them down
# when its session ended, hold the new build's loader and firmware images.
check_flash() {
    local serial=$1 dir=$2
    note "$serial's flash against build 12350's images (the bench's record of its memories)"
    local files
    files=$(cd "$dir" && ls)
    if [[ $files != $'firmware-00000000.bin\nloader-20000000.bin' ]] ||
        ! cmp -s "$dir/loader-20000000.bin" images/loader.bin ||
        ! cmp -s "$dir/firmware-00000000.bin" images/firmware.bin; then
        fail "$serial: its memories differ from the BIRD file's images (written: ${files//$'\n'/ })"
    fi
    echo "$serial: loader memory at 0x20000000 = the file's loader image (4096 bytes)"
    echo "$serial: flash at 0x00000000 = the file's firmware image (65536 bytes), nothing else written"
}

# ---------------------------------------------------------------------------
# The bench: a module on USB, a router on USB with two modules on its I2C
# network, a module on TCP/IP, and the update server.

bench_usb() {
    step "-D finds the modules on USB: a module and a router" $'1A2B3C4D\nD272031D' -D
    step "-D -t TCP finds the module on TCP/IP" 5A11C0DE -D -t TCP
    step "-D -r lists the modules behind router D272031D" $'2181F0EE\n2181F0EF' -D -r D272031D
    step "-B lists the builds the update server offers for 1A2B3C4D" $'12345\n12350' -B -d 1A2B3C4D
    step "-G downloads the latest build into the store" "" -G -d 1A2B3C4D
    [[ -f store/updater/1A2B3C4D/12350.bird ]] || fail "-G left no store/updater/1A2B3C4D/12350.bird"
    step "-I shows what the store holds for 1A2B3C4D" $'LATEST_DOWNLOAD      12350\n12350.bird' -I -d 1A2B3C4D
    step "-U writes it into 1A2B3C4D over USB: the loader, then (the module off the bus and back) the firmware" \
        "" -U -d 1A2B3C4D
    STEP_RETRY=120 step "-D: 1A2B3C4D is back on USB with the new firmware" "2.16.0 (12350)" -D
}
export -f bench_usb
session "The bench: a module and a router (two modules behind it) on USB, a module on TCP/IP, the update server" \
    bench_usb --usb "$usb_module dump=$work/flash/1A2B3C4D" --usb "$router" --tcp "$tcp_module"
check_flash 1A2B3C4D flash/1A2B3C4D

bench_tcp() {
    step "-G -U downloads the latest build of 5A11C0DE and writes it over TCP/IP" "" -G -U -d 5A11C0DE
    STEP_RETRY=120 step "-D -t TCP: 5A11C0DE runs the new firmware" "2.16.0 (12350)" -D -t TCP
}
export -f bench_tcp
session "The bench again, with the module on TCP/IP" bench_tcp --tcp "$tcp_module dump=$work/flash/5A11C0DE"
check_flash 5A11C0DE flash/5A11C0DE

bench_lpc() {
    step "-N reads the fingerprint of the LPC chip on serial port ttyLPC" \
        "[ ${lpc_uid//:/ } ]" -N -s ttyLPC
    step "-U -t RECOVER: the server names the chip's module and build, whose firmware goes into its flash" \
        "" -U -t RECOVER -s ttyLPC
}
export -f bench_lpc
session "The bench again, with an LPC17xx chip in its boot ROM's ISP mode on serial port ttyLPC" \
    bench_lpc --lpc-rom "uid=$lpc_uid port=$work/ttyLPC dump=$work/flash/lpc.bin"

note "The LPC chip's flash against build 12360's decoded firmware image"
# 512 KiB: the image from address 0, erased (0xFF) beyond it.
{
    cat images/firmware.bin
    head -c $((512 * 1024 - 65536)) /dev/zero | tr '\0' '\377'
} >images/lpc-expected.bin
cmp -s flash/lpc.bin images/lpc-expected.bin ||
    fail "the LPC chip's flash differs from the decoded firmware image"
echo "LPC chip: flash at 0x00000000 = the decoded firmware image (65536 bytes), the rest erased"

printf '\ndemo: every step passed\n'
