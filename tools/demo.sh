#!/bin/sh
# The tool at work without any device: simulated devices on loopback addresses
# and the real window.
#   tools/demo.sh                     open the window; the simulators stop when it closes
#   tools/demo.sh --screenshot FILE   drive a run in the window (under an X server,
#                                     e.g. xvfb-run) and save a picture of it mid-run
#   tools/demo.sh --batch             the same devices upgraded by pellmore-batch, four
#                                     at once, in the terminal
# Everything it starts listens on 127.0.0.x only; the ping probes of the run go
# to those addresses too.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
tools="$build/tools"
demo="$build/demo"

# "UPGRADE SAFELY" devices: all take the demo login except one, which refuses it.
tcp_devices="127.0.0.2,127.0.0.4,127.0.0.5"
tcp_refusing="127.0.0.3"
tftp_devices="127.0.0.10 127.0.0.11"
user=admin
password=tamsk
package="$demo/pdu-demo.bin"
window_title="PDU Pellmore V1.8--Signature"
screenshot_timeout=180

screenshot=""
batch=""
if [ "${1:-}" = "--batch" ]; then
    batch=yes
elif [ "${1:-}" = "--screenshot" ]; then
    screenshot=${2:?"--screenshot needs the picture's path"}
    case "$screenshot" in /*) ;; *) screenshot="$(pwd)/$screenshot" ;; esac
fi

pids=""
stop_all() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        wait "$pid" 2>/dev/null || true
    done
    pids=""
}
trap stop_all EXIT
trap 'exit 130' INT TERM

for program in pellmore pellmore-batch tools/pellmore-devsim tools/pellmore-sign; do
    if [ ! -x "$build/$program" ]; then
        echo "demo: $build/$program is missing; run 'make build' first" >&2
        exit 1
    fi
done
# A build that trusts the development key says so in its title.
if "$build/pellmore" --version | head -n 1 | grep -q '(development key)$'; then
    window_title="$window_title (development key)"
fi

make_package() {
    rm -rf "$demo"
    mkdir -p "$demo/tcp-received" "$demo/tftp-10" "$demo/tftp-11"
    # A made-up firmware image, large enough that the bars have something to show.
    head -c 600000 /dev/urandom > "$demo/firmware.img"
    "$tools/pellmore-sign" --key "$root/keys/dev-signing-key.pem" --trailer '&PDU&demo&' \
        --output "$package" "$demo/firmware.img"
}

# Starts one simulator and waits until it listens.
start_simulator() {
    name=$1
    shift
    "$tools/pellmore-devsim" "$@" > "$demo/$name.log" 2>&1 &
    pid=$!
    pids="$pids $pid"
    tries=0
    until grep -qE 'TCP on|TFTP on' "$demo/$name.log" 2>/dev/null; do
        if ! kill -0 "$pid" 2>/dev/null || [ "$tries" -ge 100 ]; then
            echo "demo: the simulator $name did not start:" >&2
            cat "$demo/$name.log" >&2
            echo "(started by hand? 'make demo' runs it through tools/netns-run, where no other" >&2
            echo " program of the machine holds the devices' ports)" >&2
            exit 1
        fi
        tries=$((tries + 1))
        sleep 0.1
    done
}

start_simulators() {
    start_simulator tcp --tcp "$tcp_devices" --user "$user" --password "$password" --save "$demo/tcp-received"
    start_simulator tcp-refusing --tcp "$tcp_refusing" --user "$user" --password "not-$password"
    for address in $tftp_devices; do
        start_simulator "tftp-${address##*.}" --tftp "$address" --root "$demo/tftp-${address##*.}"
    done
}

show_window() {
    cat <<TEXT
Simulated devices are up:
  UPGRADE SAFELY  127.0.0.2 127.0.0.4 127.0.0.5 (login $user / $password)
                  127.0.0.3 (refuses that login)
  IP-PDU/MPDU     127.0.0.10 127.0.0.11 (TFTP)
Sample package:   $package
Received files:   $demo/tcp-received, $demo/tftp-10, $demo/tftp-11
The simulators stop when the window closes.
TEXT
    (cd "$build" && ./pellmore)
}

take_screenshot() {
    log="$demo/driver.log"
    (
        cd "$build"
        export QT_PLUGIN_PATH="$tools/plugins" QT_QPA_GENERIC_PLUGINS=pellmorewindowdriver
        export PELLMORE_DRIVER_LOG="$log" PELLMORE_DRIVER_MODE=watch
        export PELLMORE_DRIVER_TYPE="UPGRADE SAFELY" PELLMORE_DRIVER_USER="$user" PELLMORE_DRIVER_PASSWORD="$password"
        # Typed relative to the program's working directory, a short text for the picture.
        export PELLMORE_DRIVER_RANGE="127.0.0.2,127.0.0.5" PELLMORE_DRIVER_PACKAGE="demo/$(basename "$package")"
        exec ./pellmore
    ) &
    window=$!
    pids="$pids $window"
    waited=0
    until grep -q '"ready"' "$log" 2>/dev/null; do
        if ! kill -0 "$window" 2>/dev/null || [ "$waited" -ge $((screenshot_timeout * 10)) ]; then
            echo "demo: the run did not get halfway; driver log:" >&2
            cat "$log" >&2 2>/dev/null || true
            exit 1
        fi
        waited=$((waited + 1))
        sleep 0.1
    done
    mkdir -p "$(dirname "$screenshot")"
    xwd -silent -name "$window_title" | convert xwd:- "png:$screenshot"
    echo "demo: saved $screenshot"
}

# The example of the README's "From a terminal"; its journal goes to the demo folder.
run_batch() {
    set -- --range 127.0.0.2 127.0.0.5 --type upgrade-safely --user "$user" --package "$package" \
        --at-once 4 --canary 1 --max-failures 25% --journal "$demo/journal.csv" --export "$demo/run.xlsx"
    echo "demo: PELLMORE_PASSWORD=... pellmore-batch $*"
    status=0
    PELLMORE_PASSWORD="$password" "$build/pellmore-batch" "$@" || status=$?
    echo "demo: pellmore-batch ended with exit status $status"
}

make_package
start_simulators
if [ -n "$batch" ]; then
    run_batch
elif [ -n "$screenshot" ]; then
    take_screenshot
else
    show_window
fi
