#!/bin/sh
# The first process of the emulated PC. It mounts what the programs need and then either
# serves the rig on the console (brovik.mode=agent) or gives a shell (brovik.mode=shell).
# Either way the machine powers off when it is done.
#
# The rig's commands come as lines on the console:
#   run TAG COMMAND...   runs the shell command, then reports it (below)
#   bg TAG COMMAND...    starts it in the background: "@@ started TAG <uptime>"
#   wait TAG             waits for a background command and reports it
#   off                  powers off
# A report is "@@ begin TAG", the command's standard output as lines "|o ...", its
# standard error as lines "|e ...", and "@@ end TAG <exit code> <start> <end>", the times
# in seconds of uptime. Every other line on the console is the kernel's or a program's.

export PATH=/bin:/sbin HOME=/root
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /run /tmp /root
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /run

. /rig/functions.sh

# A file's lines with a prefix, the last one also without a line break.
quote() {
  while IFS= read -r line || [ -n "$line" ]; do echo "$1$line"; done <"$2"
}

report() { # TAG CODE START END
  echo "@@ begin $1"
  quote "|o " "/tmp/rig.$1.out"
  quote "|e " "/tmp/rig.$1.err"
  echo "@@ end $1 $2 $3 $4"
}

agent() {
  stty -echo 2>/dev/null
  echo "@@ ready $(now) $(uname -r)"
  while read -r verb tag command; do
    case "$verb" in
      run)
        start=$(now)
        (eval "$command") </dev/null >"/tmp/rig.$tag.out" 2>"/tmp/rig.$tag.err"
        code=$?
        report "$tag" "$code" "$start" "$(now)"
        ;;
      bg)
        (
          start=$(now)
          (eval "$command") </dev/null >"/tmp/rig.$tag.out" 2>"/tmp/rig.$tag.err"
          echo "$? $start $(now)" >"/tmp/rig.$tag.code"
        ) &
        echo "@@ started $tag $(now)"
        ;;
      wait)
        while [ ! -s "/tmp/rig.$tag.code" ]; do usleep 20000; done
        read -r code start end <"/tmp/rig.$tag.code"
        report "$tag" "$code" "$start" "$end"
        ;;
      off) break ;;
      *) echo "@@ unknown $verb" ;;
    esac
  done
}

case " $(cat /proc/cmdline) " in
  *" brovik.mode=shell "*)
    echo "The emulated PC: ttyS1 leads to the simulator on the host; 'poweroff -f' ends it."
    echo "start_udev, then load_usb_modules, bring up the USB adapters with their stable names."
    ENV=/rig/functions.sh setsid cttyhack sh
    ;;
  *) agent ;;
esac
sync
poweroff -f
