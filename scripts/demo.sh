#!/usr/bin/env bash
# Sets up, builds the tool and runs it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target kestrane-updater
./build/demo/updater/kestrane-updater -h

# Download, build lists and token from the simulated update server, which
# kestrane-sim runs on the loopback of the tool's own network namespace.
if [[ $(id -u) -ne 0 ]]; then
    echo "(the rest of the demo needs root: kestrane-sim makes network namespaces)"
    exit 0
fi
cmake --build build/demo -j"$(nproc)" --target kestrane-sim kestrane-birdwriter
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
mkdir -p "$demo/served/40F5849A"
for build in "12340 1.4.1" "12345 1.4.2"; do
    set -- $build
    ./build/demo/sim/bird/kestrane-birdwriter -o "$demo/served/40F5849A/$1.bird" \
        -e "info build=$1 version=$2 serial=40F5849A model=QB-HUB" \
        -e 'firmware address=0 fill=image size=256K'
done
echo 'token 40F5849A eyJhbGciOiJub25lIn0.eyJmZWF0dXJlcyI6WyJkZW1vIl19.c2lnbmF0dXJl' \
    >"$demo/served/table.txt"
run() {
    echo
    echo "\$ kestrane-updater $* -u @SERVER_URL@"
    ./build/demo/sim/host/kestrane-sim --server "$demo/served" --report "$demo/report" -- \
        ./build/demo/updater/kestrane-updater -i "$demo" -u @SERVER_URL@ "$@"
}
run -B -d 40F5849A
run -G -d 40F5849A
run -L -d 40F5849A
run -J -d 40F5849A

# Discovery: two modules on the emulated USB bus, one of them a router with
# two modules on its I2C network, and one on the test network.
modules=(
    --usb "serial=40F5849A model=14 address=6 version=2.15.3 build=12345"
    --usb "serial=D272031D model=13 personality=router version=2.15.1 build=12001
           downstream=[serial=2181F0EE model=14 address=4 version=2.15.3 build=12345;
                       serial=2181F0EF model=15 address=6 version=2.14.0 build=11800]"
    --tcp "serial=5A11C0DE model=16 address=8 version=2.15.2 build=12210"
)
discover() {
    echo
    echo "\$ kestrane-updater $*"
    ./build/demo/sim/host/kestrane-sim "${modules[@]}" --report "$demo/report" -- \
        ./build/demo/updater/kestrane-updater -i "$demo" "$@"
}
discover -D
discover -D -t TCP
discover -D -r D272031D

# Update: a module on the emulated USB bus and one on the test network get
# the build the simulated server offers them. Both show in discovery, -G
# downloads each build and -U writes it (loader stage, the USB module off the
# bus and back, firmware stage, reboot); discovery then shows the new
# version. When the session ends each module's memories go into
# $demo/flash/SERIAL, which is compared with the images in the BIRD file.
head -c 4096 /dev/urandom >"$demo/loader.bin"
head -c 65536 /dev/urandom >"$demo/firmware.bin"
for serial in 1A2B3C4D 2181F0EE; do
    mkdir -p "$demo/served/$serial"
    ./build/demo/sim/bird/kestrane-birdwriter -o "$demo/served/$serial/12350.bird" \
        -e "info build=12350 version=2.16.0 serial=$serial model=Dovran" \
        -e "loader address=0x20000000 file=$demo/loader.bin" \
        -e "firmware address=0x00000000 file=$demo/firmware.bin"
done
updated=(
    --usb "serial=1A2B3C4D model=14 address=6 version=2.15.3 build=12345
           next-version=2.16.0 next-build=12350 dump=$demo/flash/1A2B3C4D"
    --tcp "serial=2181F0EE model=14 address=4 version=2.15.3 build=12345
           next-version=2.16.0 next-build=12350 dump=$demo/flash/2181F0EE"
)
session=$(
    cat <<'SESSION'
run() {
    echo
    echo "\$ kestrane-updater $*"
    "$TOOL" -i "$STORE" -u "$KESTRANE_SIM_SERVER_URL" "$@"
}
run -D
run -D -t TCP
run -G -U -d 1A2B3C4D
run -G -U -d 2181F0EE
sleep 1 # the USB module restarts into its new firmware
run -D
run -D -t TCP
SESSION
)
TOOL=./build/demo/updater/kestrane-updater STORE="$demo" \
    ./build/demo/sim/host/kestrane-sim --server "$demo/served" "${updated[@]}" \
    --report "$demo/report" -- bash -c "$session"
echo
for serial in 1A2B3C4D 2181F0EE; do
    if cmp -s "$demo/flash/$serial/loader-20000000.bin" "$demo/loader.bin" &&
        cmp -s "$demo/flash/$serial/firmware-00000000.bin" "$demo/firmware.bin"; then
        echo "$serial: its flash holds the file's loader (0x20000000) and firmware" \
            "(0x00000000) images, byte for byte"
    else
        echo "$serial: its flash differs from the file's images" >&2
        exit 1
    fi
done

# Recovery: an LPC17xx chip whose firmware no longer runs, in its boot ROM's
# ISP mode on a serial port. -U -t RECOVER reads the chip's fingerprint, the
# server names the device and build it belongs to, and the build (its
# firmware stored encoded with the fingerprint) is decoded and written into
# the chip's flash, which goes into $demo/lpc-flash.bin when the session
# ends and is compared with the image.
uid=1C0B0A00:5B3E4D2A:8F000123:F5000042
mkdir -p "$demo/served/1A2B3C4E"
./build/demo/sim/bird/kestrane-birdwriter -o "$demo/served/1A2B3C4E/12360.bird" \
    -e "info build=12360 version=2.16.1 serial=1A2B3C4E model=Dovran" \
    -e "firmware address=0x00000000 file=$demo/firmware.bin" \
    -e "firmware address=0x00000000 hex=FFFFFFFF" \
    -e "key 0x${uid//:/ 0x}"
echo "fingerprint ${uid//:/ } 1A2B3C4E 12360" >>"$demo/served/table.txt"
echo
echo "\$ kestrane-updater -N -s $demo/lpc; kestrane-updater -U -t RECOVER -s $demo/lpc"
./build/demo/sim/host/kestrane-sim --server "$demo/served" --report "$demo/report" \
    --lpc-rom "uid=$uid port=$demo/lpc dump=$demo/lpc-flash.bin" -- bash -c '
    "$0" -i "$1" -u "$KESTRANE_SIM_SERVER_URL" -N -s "$2" &&
    "$0" -i "$1" -u "$KESTRANE_SIM_SERVER_URL" -U -t RECOVER -s "$2"' \
    ./build/demo/updater/kestrane-updater "$demo" "$demo/lpc"
echo
if cmp -s -n 65536 "$demo/lpc-flash.bin" "$demo/firmware.bin"; then
    echo "LPC chip: its flash holds the decoded firmware image (0x00000000), byte for byte"
else
    echo "LPC chip: its flash differs from the decoded image" >&2
    exit 1
fi
