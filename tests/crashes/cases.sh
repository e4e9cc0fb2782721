#!/bin/sh
# Runs in the Linux guest as its first process (tests/crashes/guest): for
# each file system asked for, records every write that five runs of the
# program make to a disk (the kernel's dm-log-writes target), then writes
# the record again onto a second disk one write at a time. Each state a
# power cut could have left there, after every single write and every flush,
# is mounted on a snapshot as a boot would (its fsck, then the mount's own
# journal recovery) and must hold the drop file whole: the old one or a
# run's rewrite, never missing, empty or cut short, and never one older than
# a run that had already ended with status 0 wrote; and the next run there,
# as after the boot, must end with status 0, its rewrite in place and
# nothing left beside it. One line for each file system goes to the
# console: "ok crash FS: N states" or "FAIL crash FS: why"; the host reads
# them.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
mount -t tmpfs run /run
mount -t tmpfs tmp /tmp
for module in dm-mod dm-log-writes dm-snapshot ext4 xfs btrfs vfat f2fs; do modprobe "$module" 2>/dev/null; done
export DM_DISABLE_UDEV=1
data=/dev/vdb
log=/dev/vdc
replay=/dev/vdd
cow=/dev/vde
size=$(blockdev --getsz "$data")
filesystems=$(sed -n 's/.* crashes=\([^ ]*\).*/\1/p' /proc/cmdline | tr , ' ')

# The drop file as the BBS wrote it, and as each of the five runs leaves it.
mkdir -p /expected /mnt/disk /mnt/state
cp /DORINFO1.DEF /expected/0
for run in 1 2 3 4 5; do
    sed "5s/^[^,]*/1920$run BAUD/" /expected/0 >/expected/$run
done
sed "5s/^[^,]*/38400 BAUD/" /expected/0 >/expected/next

# Made without discards, which the record would only have to zero again.
make_fs() {
    case $1 in
    ext4 | ext4-writeback) mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0,nodiscard "$2" ;;
    xfs) mkfs.xfs -q -f -K "$2" ;;
    btrfs) mkfs.btrfs -q -f -K "$2" ;;
    vfat | vfat-ahead) mkfs.vfat "$2" >/dev/null ;;
    f2fs) mkfs.f2fs -q -f -t 0 "$2" >/dev/null ;;
    esac
}

mount_options() {
    case $1 in
    ext4-writeback) echo data=writeback ;;
    *) echo defaults ;;
    esac
}

# What a boot does before it mounts: the file system's own check, made to
# repair what it finds (ext4's replays its journal first). xfs and btrfs
# recover at the mount, and are checked after it, without repairs.
check_before_mount() {
    case $1 in
    ext4 | ext4-writeback) e2fsck -fy "$2" >/tmp/fsck.log 2>&1; [ $? -le 1 ] ;;
    # What fsck.fat mends of the drop file (its entry on freed clusters, or
    # on clusters it shares with another entry) it mends by cutting it short:
    # no state may leave it anything to say of it.
    vfat | vfat-ahead)
        fsck.fat -a "$2" >/tmp/fsck.log 2>&1
        [ $? -le 1 ] && ! grep -q DORINFO1.DEF /tmp/fsck.log
        ;;
    f2fs) fsck.f2fs -a "$2" >/tmp/fsck.log 2>&1 ;;
    *) true ;;
    esac
}

check_after_mount() {
    case $1 in
    xfs) xfs_repair -n "$2" >/tmp/fsck.log 2>&1 ;;
    btrfs) btrfs check "$2" >/tmp/fsck.log 2>&1 ;;
    *) true ;;
    esac
}

# Whether the state now on the replay disk holds the drop file of run
# `ended` (0: the BBS's own) or of the run after it, whole. Says why not.
state_holds() {
    fs=$1
    ended=$2
    dmsetup create state --table "0 $size snapshot $replay $cow N 8" || { echo "no snapshot"; return 1; }
    why=""
    if ! check_before_mount "$fs" /dev/mapper/state; then
        why="its check failed: $(tail -n 3 /tmp/fsck.log | tr '\n' ' ')"
    elif ! mount -o "$(mount_options "$fs")" /dev/mapper/state /mnt/state 2>/tmp/mount.log; then
        why="it cannot be mounted: $(cat /tmp/mount.log)"
    else
        drop=/mnt/state/DORINFO1.DEF
        if [ ! -e "$drop" ]; then
            why="no drop file"
        elif cmp -s "$drop" /expected/$ended; then
            :
        elif [ "$ended" -lt 5 ] && cmp -s "$drop" /expected/$((ended + 1)); then
            :
        else
            why="a drop file of $(wc -c <"$drop") bytes that is neither run $ended's nor the next one's: $(sed -n 5p "$drop" | tr -d '\r')"
            for older in 0 1 2 3 4; do
                [ "$older" -lt "$ended" ] && cmp -s "$drop" /expected/$older && why="run $older's drop file, after run $ended ended"
            done
        fi
        # The first door after the boot: its run finishes or clears whatever
        # the cut left beside the drop file, and rewrites it.
        if [ -z "$why" ]; then
            if ! (cd /mnt/state && /RATELOK1 38400) >/tmp/next.log 2>&1; then
                why="the next run failed: $(tr '\n' ' ' </tmp/next.log)"
            elif ! cmp -s "$drop" /expected/next; then
                why="the next run left a drop file of $(wc -c <"$drop") bytes: $(sed -n 5p "$drop" | tr -d '\r')"
            else
                for left in DORINFO1.TMP DORINFO1.NEW; do
                    [ ! -e "/mnt/state/$left" ] || why="the next run left $left"
                done
            fi
        fi
        umount /mnt/state
        if [ -z "$why" ] && ! check_after_mount "$fs" /dev/mapper/state; then
            why="its check failed: $(tail -n 3 /tmp/fsck.log | tr '\n' ' ')"
        fi
    fi
    dmsetup remove state
    [ -z "$why" ] || { echo "$why"; return 1; }
}

crash_lane() {
    fs=$1
    # The record: the file system made, the BBS's drop file written and
    # flushed, then five runs, a mark after each one's end.
    dd if=/dev/zero of="$log" bs=4096 count=1 conv=notrunc 2>/dev/null
    dmsetup create record --table "0 $size log-writes $data $log" || { echo "FAIL crash $fs: no dm-log-writes"; return; }
    make_fs "$fs" /dev/mapper/record
    mount -o "$(mount_options "$fs")" /dev/mapper/record /mnt/disk || { echo "FAIL crash $fs: cannot mount"; return; }
    # Flushed file by file: a mark jumps ahead of writes the disk has not
    # been told to flush, and vfat's sync tells it nothing, its fsync does.
    # On vfat-ahead the folder's first entry is free when the first run
    # makes its temporary file, which takes it: a disk check meets the drop
    # file second.
    [ "$fs" = vfat-ahead ] && : >/mnt/disk/AHEAD
    cp /expected/0 /mnt/disk/DORINFO1.DEF
    [ "$fs" = vfat-ahead ] && rm /mnt/disk/AHEAD
    sync /mnt/disk/DORINFO1.DEF /mnt/disk
    dmsetup message record 0 mark ready
    echo "progress crash $fs: recording"
    for run in 1 2 3 4 5; do
        if ! (cd /mnt/disk && /RATELOK1 1920$run) >/tmp/run.log 2>&1; then
            echo "FAIL crash $fs: run $run: $(cat /tmp/run.log)"
            umount /mnt/disk
            dmsetup remove record
            return
        fi
        dmsetup message record 0 mark run$run
    done
    umount /mnt/disk
    dmsetup remove record

    /crash-replay list "$log" >/tmp/entries || { echo "FAIL crash $fs: cannot read the record"; return; }
    # The next runs come after a boot, which gives the system a new boot id.
    cat /proc/sys/kernel/random/uuid >/tmp/boot_id
    mount --bind /tmp/boot_id /proc/sys/kernel/random/boot_id
    ready=$(sed -n 's/^\([0-9]*\) mark ready$/\1/p' /tmp/entries)
    /crash-replay apply "$log" "$replay" 0 "$ready"
    ended=0
    states=0
    failures=0
    while read -r index kind name blocks; do
        [ "$index" -le "$ready" ] && continue
        case "$kind" in
        mark)
            case "$name" in run*) ended=${name#run} ;; *) continue ;; esac
            ;;
        *)
            /crash-replay apply "$log" "$replay" "$index" $((index + 1))
            name=""
            ;;
        esac
        states=$((states + 1))
        [ $((states % 20)) -eq 0 ] && echo "progress crash $fs: $states states"
        if ! why=$(state_holds "$fs" "$ended"); then
            failures=$((failures + 1))
            [ "$failures" -le 3 ] && echo "FAIL crash $fs: after entry $index ($kind${name:+ $name}): $why"
        fi
    done </tmp/entries
    umount /proc/sys/kernel/random/boot_id
    if [ "$failures" -eq 0 ]; then
        echo "ok crash $fs: $states states"
    else
        echo "FAIL crash $fs: $failures of $states states"
    fi
}

for fs in $filesystems; do
    crash_lane "$fs"
done
echo "lane done"
sync
echo o >/proc/sysrq-trigger
sleep 60
