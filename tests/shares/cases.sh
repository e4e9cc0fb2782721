#!/bin/sh
# Runs in the Linux guest as its first process (tests/shares/guest): serves
# an ext4 disk over NFS (v3 and v4.2) and SMB 3.1.1, mounts each back twice
# with separate caches, as two machines would, and runs every case on each.
# One line a case goes to the console: "ok SHARE CASE" or "FAIL SHARE CASE:
# why"; the host reads them. The program is /RATELOK1.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
program=/RATELOK1
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
mount -t tmpfs run /run
mount -t tmpfs tmp /tmp
mkdir -p /run/sendsigs.omit.d /run/rpcbind /run/samba /var/lib/nfs/rpc_pipefs
hostname guest
ip link set lo up
for module in nfsd nfs nfsv3 nfsv4 cifs; do modprobe "$module"; done
mount -t nfsd nfsd /proc/fs/nfsd
mount -t rpc_pipefs sunrpc /var/lib/nfs/rpc_pipefs

# The server's disk, as the BBS on the server writes it.
server=/srv/export
mkfs.ext4 -q -F /dev/vdb
mkdir -p "$server" && mount /dev/vdb "$server" && chmod 0777 "$server"

# NFS, with locks through lockd (v3) and the server's own state (v4).
echo "$server *(rw,sync,no_subtree_check,no_root_squash,insecure,fsid=1)" >/etc/exports
rpcbind -w
rpc.statd --no-notify
exportfs -ra
rpc.nfsd 8
rpc.mountd

# Samba, with a user for each of the two mounts. A cifs client keeps a
# closed file's handle open a second (closetimeo), and with it a lease that
# hides what the server's own disk does to the name meanwhile: door folders
# on SMB are mounted with closetimeo=0, as the README says. The same share
# is mounted as it comes too (smbd), where the run must hold all the same.
cat >/etc/samba/smb.conf <<'EOF'
[global]
    server min protocol = SMB3_11
    map to guest = never
    disable netbios = yes
    smb ports = 445
[export]
    path = /srv/export
    read only = no
    create mask = 0666
    force user = root
EOF
useradd -M -s /bin/false door 2>/dev/null
for user in root door; do printf 'lane\nlane\n' | smbpasswd -s -a "$user" >/dev/null; done
smbd -D

mkdir -p /mnt/v3a /mnt/v3b /mnt/v42a /mnt/v42b /mnt/smba /mnt/smbb /mnt/smbda /mnt/smbdb
mounted=true
for pair in "v3 vers=3" "v42 vers=4.2"; do
    set -- $pair
    for side in a b; do
        mount -t nfs -o "$2,nosharecache" "127.0.0.1:$server" "/mnt/$1$side" || mounted=false
    done
done
for side in a b; do
    user=root
    [ $side = b ] && user=door
    mount -t cifs -o "vers=3.1.1,username=$user,password=lane,nosharesock,closetimeo=0" "//127.0.0.1/export" "/mnt/smb$side" \
        || mounted=false
    mount -t cifs -o "vers=3.1.1,username=$user,password=lane,nosharesock" "//127.0.0.1/export" "/mnt/smbd$side" \
        || mounted=false
done
$mounted || echo "FAIL all mounting: $(mount | grep -c ' /mnt/') of 8 mounts"

printf 'HARBOR LIGHT BBS\r\nSAM\r\nSYSOP\r\nCOM1\r\n2400 BAUD,N,8,1\r\n0\r\nJOHN\r\nDOE\r\nSPRINGFIELD\r\n1\r\n30\r\n45\r\n-1\r\n' >/tmp/old
sed 's/JOHN/MARY/; s/DOE/ROE/' /tmp/old >/tmp/next
sed '5s/^2400/19200/' /tmp/old >/tmp/old_19200
sed '5s/^2400/19200/' /tmp/next >/tmp/next_19200
sed '5s/^2400/38400/' /tmp/old >/tmp/old_38400
size_of_rewrite=$(stat -c %s /tmp/old_19200)
is() { cmp -s "$server/DORINFO1.DEF" "$1"; }

# Waits until the file holds a whole rewrite (the run has written it), for
# at most 10 seconds.
wait_for_rewrite() {
    for _ in $(seq 1000); do
        [ "$(stat -c %s "$1" 2>/dev/null)" = "$size_of_rewrite" ] && return 0
        sleep 0.01
    done
    return 1
}

fresh() { rm -f "$server"/DORINFO1.*; cp /tmp/old "$server/DORINFO1.DEF"; sync; }

result() {  # share, case, yes or no, why
    if [ "$3" = yes ]; then echo "ok $1 $2"; else echo "FAIL $1 $2: $4"; fi
}

slow_run() {  # mount, rate, status file: a run whose flush lasts a second
    (cd "$1" && timeout 60 strace -o /tmp/trace -e inject=fsync:delay_enter=1000000 "$program" "$2" \
        2>/tmp/console; echo $? >"$3") &
}

# The shares to try, as the kernel's command line may name them ("shares=v42,smb").
shares="v3 v42 smb smbd"
for word in $(cat /proc/cmdline); do
    case $word in shares=*) shares=$(echo "${word#shares=}" | tr , ' ') ;; esac
done
for share in $shares; do
    a=/mnt/${share}a
    b=/mnt/${share}b

    # A plain run, while a watcher on the server looks for the drop file
    # every moment: it is never missing.
    fresh
    (while [ ! -e /tmp/stop_watching ]; do [ -e "$server/DORINFO1.DEF" ] || echo missing; done) >/tmp/watch &
    watcher=$!
    ok=yes why=""
    for round in 1 2 3 4 5; do
        (cd "$a" && timeout 60 "$program" 19200 2>/tmp/console) || { ok=no; why="status $?: $(cat /tmp/console)"; }
        is /tmp/old_19200 || { ok=no; why="round $round: not the rewrite"; }
        [ -e "$server/DORINFO1.TMP" ] && { ok=no; why="round $round: DORINFO1.TMP left"; }
        cp /tmp/old "$server/DORINFO1.DEF"
    done
    touch /tmp/stop_watching; wait $watcher; rm -f /tmp/stop_watching
    [ -s /tmp/watch ] && { ok=no; why="the server had no drop file $(wc -l </tmp/watch) times"; }
    result $share plain_run $ok "$why"

    # The BBS on the server renames the next caller's file in (the old one
    # gone, or kept under another name, so that the share's cached name
    # still leads to a file that holds what the run read), then writes it
    # in place, and then a BBS on another machine renames it in through the
    # other mount, while the run flushes: the next caller's is rewritten.
    for how in rename rename_keeping_the_old in_place rename_through_the_other_mount; do
        # Two NFSv4 mounts of one machine are one client to the server,
        # which recalls no delegation of a client for what that client does
        # itself: through the other mount the run's mount still trusts the
        # old file. Two machines are two clients; on one, mount a door folder
        # once.
        [ $share = v42 ] && [ $how = rename_through_the_other_mount ] && continue
        fresh
        slow_run "$a" 19200 /tmp/status
        # Through the run's own mount: the share writes its data to the
        # server only when the run flushes.
        wait_for_rewrite "$a/DORINFO1.TMP"
        sleep 0.2
        case $how in
        rename) cp /tmp/next "$server/NEXT.NEW" && timeout 60 mv "$server/NEXT.NEW" "$server/DORINFO1.DEF" ;;
        rename_keeping_the_old)
            cp /tmp/next "$server/NEXT.NEW" && ln "$server/DORINFO1.DEF" "$server/DORINFO1.OLD" \
                && timeout 60 mv "$server/NEXT.NEW" "$server/DORINFO1.DEF" ;;
        in_place) timeout 60 dd if=/tmp/next of="$server/DORINFO1.DEF" conv=notrunc status=none ;;
        *) cp /tmp/next "$b/NEXT.NEW" && timeout 60 mv "$b/NEXT.NEW" "$b/DORINFO1.DEF" ;;
        esac
        wait
        status=$(cat /tmp/status)
        ok=no
        [ "$status" = 0 ] && is /tmp/next_19200 && ok=yes
        [ $ok = no ] && grep -v 'rt_sig\|mmap\|brk\|arch_prctl\|set_tid\|prlimit\|getrandom' /tmp/trace | tail -40
        result $share "bbs_${how}_mid_run" $ok "status $status: $(cat /tmp/console); file: $(sed -n '5p;7p' "$server/DORINFO1.DEF" | tr -d '\r' | tr '\n' ' ')"
    done

    # Two runs at once through the two mounts, as on two machines: the
    # second waits for the first's lock, then rewrites what it left.
    fresh
    slow_run "$a" 19200 /tmp/status
    wait_for_rewrite "$a/DORINFO1.TMP"
    (cd "$b" && timeout 60 "$program" 38400 2>/tmp/console_b); second=$?
    wait
    first=$(cat /tmp/status)
    ok=no
    [ "$first" = 0 ] && [ "$second" = 0 ] && is /tmp/old_38400 && ok=yes
    result $share two_runs_through_two_mounts $ok \
        "statuses $first and $second: $(cat /tmp/console /tmp/console_b); file: $(sed -n 5p "$server/DORINFO1.DEF")"
done

echo "lane done"
sync
umount -a -t nfs,nfs4,cifs 2>/dev/null
echo o >/proc/sysrq-trigger
sleep 60
