# shellcheck shell=sh
# Sourced by the boards' PID 1 scripts (init.sh, serve-init.sh): the simulated
# radios under the CN regulatory domain and the air of AIR_DIR on them (one
# hostapd configuration per radio from wlan1 on); wlan0, the board's own, is
# left down and idle. Calls the caller's finish with the reason when a step
# fails.
setup_radios() { # AIR_DIR RECORDS
    echo "$1" >"$2/air-dir"
    aps=$(cd "$1" && ls -- *.conf | sed 's/\.conf$//')
    radios=$(($(echo "$aps" | wc -l) + 1))

    # Regulatory domain first, so the radios come up under it.
    modprobe cfg80211 || finish "setup: no cfg80211"
    iw reg set CN
    modprobe mac80211_hwsim radios=$radios || finish "setup: no mac80211_hwsim"
    i=0
    while [ $i -lt "$radios" ]; do
        n=0
        until [ -n "$(ls /sys/devices/virtual/mac80211_hwsim/hwsim$i/net 2>/dev/null)" ] || [ $n -ge 50 ]; do
            sleep 0.1
            n=$((n + 1))
        done
        i=$((i + 1))
    done
    # The kernel's names need not follow the radios' order: go through temporary
    # names so that radio N ends up as wlanN.
    all=$(seq 0 $((radios - 1)))
    for i in $all; do
        dev=$(find "/sys/devices/virtual/mac80211_hwsim/hwsim$i/net" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | head -n1)
        [ -n "$dev" ] || finish "setup: radio $i has no network device"
        ip link set dev "$dev" down
        ip link set dev "$dev" name "radio$i" || finish "setup: cannot rename $dev"
    done
    for i in $all; do
        ip link set dev "radio$i" name "wlan$i" || finish "setup: cannot name wlan$i"
    done

    for ap in $aps; do
        board-ap start "$ap" || finish "setup: access points of ${1##*/}/$ap not enabled"
    done
    ip link set dev wlan0 down
    iw reg get >"$2/regulatory"
}
