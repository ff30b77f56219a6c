# Shell functions of the emulated PC, for the rig's commands and for a shell there.

# Seconds since boot, to the hundredth.
now() { cut -d' ' -f1 /proc/uptime; }

# Loads the modules of a group (usb, gadget) in the order of their dependencies, except
# those loaded already.
load_modules() {
  while read -r module; do
    name=$(basename "$module" .ko | tr - _)
    [ -d "/sys/module/$name" ] && continue
    insmod "/lib/modules/$(uname -r)/$module" || return 1
  done <"/rig/modules-$1"
}

# Loads the modules of the USB adapters.
load_usb_modules() { load_modules usb; }

# The USB serial gadget: a CDC ACM function on the kernel's dummy controller, made in
# configfs with the USB ids, strings and serial number given. Its gadget end is
# /dev/ttyGS0; once bound, the dummy controller's host side finds it and cdc_acm makes
# /dev/ttyACM0.
ACM_GADGET=/sys/kernel/config/usb_gadget/brovik
make_acm_gadget() { # VENDOR:PRODUCT MANUFACTURER PRODUCT SERIAL
  load_modules gadget || return 1
  grep -q " /sys/kernel/config " /proc/mounts || mount -t configfs none /sys/kernel/config ||
    return 1
  mkdir "$ACM_GADGET" "$ACM_GADGET/strings/0x409" "$ACM_GADGET/configs/c.1" || return 1
  echo "0x${1%:*}" >"$ACM_GADGET/idVendor"
  echo "0x${1#*:}" >"$ACM_GADGET/idProduct"
  echo "$2" >"$ACM_GADGET/strings/0x409/manufacturer"
  echo "$3" >"$ACM_GADGET/strings/0x409/product"
  echo "$4" >"$ACM_GADGET/strings/0x409/serialnumber"
  mkdir "$ACM_GADGET/functions/acm.line" || return 1
  ln -s "$ACM_GADGET/functions/acm.line" "$ACM_GADGET/configs/c.1/" || return 1
  bind_acm_gadget
}

# Binds the gadget to the dummy controller (the host side sees a device plugged in), or
# unbinds it (the device is gone).
bind_acm_gadget() { ls /sys/class/udc | head -n 1 >"$ACM_GADGET/UDC"; }
unbind_acm_gadget() { echo "" >"$ACM_GADGET/UDC"; }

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
