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

# Waits up to $3 seconds (default 30) until a process of the program $1 has the device $2
# open.
wait_for_open() {
  left=$((${3:-30} * 20))
  until for pid in $(pidof "$1"); do ls -l "/proc/$pid/fd" 2>/dev/null; done |
    grep -q -- "-> $2\$"; do
    [ "$left" -gt 0 ] || return 1
    left=$((left - 1))
    usleep 50000
  done
}

# Waits up to $2 seconds (default 30) until udev has made the by-path names of $1 serial
# devices, then until its queue is empty: a device's node comes before udev has handled
# the device, so a settle alone may come too early.
wait_for_serial_names() {
  left=$((${2:-30} * 20))
  until [ "$(ls /dev/serial/by-path 2>/dev/null | wc -l)" -ge "$1" ]; do
    [ "$left" -gt 0 ] || return 1
    left=$((left - 1))
    usleep 50000
  done
  udevadm settle --timeout="${2:-30}"
}
