# Shell functions of the emulated PC, for the rig's commands and for a shell there.

# Seconds since boot, to the hundredth.
now() { cut -d' ' -f1 /proc/uptime; }

# Loads the modules of the USB adapters, in the order of their dependencies.
load_usb_modules() {
  while read -r module; do
    insmod "/lib/modules/$(uname -r)/$module" || return 1
  done </rig/modules
}

# Starts udev, which makes the /dev/serial/by-id and by-path names of the devices added
# from then on (the USB adapters: load the modules after this).
start_udev() {
  /lib/systemd/systemd-udevd --daemon --resolve-names=never
}

# Waits up to $2 seconds (default 30) until the path $1 exists.
wait_for() {
  left=$((${2:-30} * 20))
  while [ ! -e "$1" ]; do
    [ "$left" -gt 0 ] || return 1
    left=$((left - 1))
    usleep 50000
  done
}

# Waits up to $3 seconds (default 30) until the file $2 has a line with the text $1.
wait_for_line() {
  left=$((${3:-30} * 20))
  until grep -q -F -- "$1" "$2" 2>/dev/null; do
    [ "$left" -gt 0 ] || return 1
    left=$((left - 1))
    usleep 50000
  done
}
