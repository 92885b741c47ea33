#!/bin/sh
# Builds the server and runs a demonstration instance on port 2121.
#
#   scripts/demo.sh                      foreground; Ctrl-C stops it
#   ZORVAD_DEMO_DETACH=1 scripts/demo.sh background (-d), for scripted checks:
#                                        returns once the server listens; stop
#                                        it with the zorvad-2121.pid.sh it names
#
# ZORVAD_DEMO_BUILD names the build directory (default: build/),
# ZORVAD_DEMO_PORT the port (default: 2121) and ZORVAD_DEMO_DIR the directory
# that holds everything the demo needs: the two configuration files made from
# the templates in conf/, the anonymous area with its upload directory
# incoming/, the virtual user's home, the message files and the logs.  The
# anonymous and virtual sessions run as unprivileged accounts, which must be
# able to enter it, while a clone may sit where only root can (root's home,
# a private temporary directory): so the default is outside the clone,
# /var/tmp/zorvad-demo-<clone's name>-<checksum of its path>, one for each
# clone.  ZORVAD_DEMO_DEPS=0 skips installing the Debian packages (the tests
# run it so).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORVAD_DEMO_BUILD:-$top/build}
clone=$(basename "$top" | tr -c 'A-Za-z0-9._\n-' '_')
demo=${ZORVAD_DEMO_DIR:-/var/tmp/zorvad-demo-$clone-$(printf '%s' "$top" | cksum | cut -d ' ' -f 1)}
port=${ZORVAD_DEMO_PORT:-2121}
pidfile=$demo/zorvad-$port.pid.sh
[ "$port" != 21 ] || pidfile=$demo/zorvad.pid.sh

die() { echo "demo.sh: $*" >&2; exit 1; }
# True when a socket listens on TCP port $port (the kernel's tables; state 0A).
listening() {
    awk -v p=":$(printf '%04X' "$port")" '$2 ~ p "$" && $4 == "0A" { found = 1 } END { exit !found }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

[ "${ZORVAD_DEMO_DEPS:-1}" = 0 ] || "$top/scripts/deps.sh"
# Only the daemon and the helper that writes the demo's password database.
# A tree that exists is built with the generator it was made with.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target zorvad mkpasswddb

# Root runs the server's stop script from this directory and reads its
# configuration: one that someone else made or may write into is not used
# (/var/tmp is everybody's).
mkdir -p "$demo"
[ ! -L "$demo" ] && [ "$(stat -c %u "$demo")" = "$(id -u)" ] ||
    die "$demo belongs to someone else; remove it or choose another ZORVAD_DEMO_DIR"
chmod 755 "$demo"
mkdir -p "$demo/ftp/pub" "$demo/ftp/incoming" "$demo/logs" "$demo/etc"
chmod 755 "$demo/ftp" "$demo/ftp/pub"
[ -f "$demo/ftp/pub/README" ] ||
    printf 'Welcome to the Zorvad demonstration server.\n' > "$demo/ftp/pub/README"
for f in ftpusers welcome.msg login.msg login-anonymous.msg goodbye.msg; do
    [ -f "$demo/etc/$f" ] || cp "$top/conf/$f" "$demo/etc/$f"
done

# Anonymous sessions run as the first of these accounts the host has (the
# daemon's own choice); incoming/ is theirs to write into but not to list.
for anon in ftp _ftp zorvad zorva www web daemon nobody; do
    getent passwd "$anon" >/dev/null && break
done
chown "$anon:$(id -g "$anon")" "$demo/ftp/incoming"
chmod 0733 "$demo/ftp/incoming"

# A virtual user "demo" (password "demo") in the demo's password database,
# confined to home/demo in the demo directory and running as the "nobody" account.
mkdir -p "$demo/home/demo"
chown 65534:65534 "$demo/home/demo"
if [ ! -f "$demo/etc/passwd.db" ]; then
    "$build/tests/tools/mkpasswddb" "$demo/etc/passwd.db" \
        "demo:{plain}demo:65534:65534:Demo user:$demo/home/demo:/bin/sh"
    chmod 600 "$demo/etc/passwd.db"
fi

# The sessions start in these directories as those accounts: every directory
# above must let them through, or each login fails with "can't set startup dir".
if [ "$(id -u)" = 0 ]; then
    for who in "$anon:$demo/ftp" "65534:$demo/home/demo"; do
        uid=${who%%:*}
        setpriv --reuid="$uid" --regid="$(id -g "$uid")" --clear-groups test -x "${who#*:}" ||
            die "the account $uid cannot enter ${who#*:}; choose a ZORVAD_DEMO_DIR that every account may reach"
    done
fi

for f in general.cf domain.cf; do
    sed -e "s|@CONFDIR@|$demo/etc|g" -e "s|@LOGDIR@|$demo/logs|g" \
        -e "s|@FTPHOME@|$demo/ftp|g" -e "s|@RUNDIR@|$demo|g" "$top/conf/$f" > "$demo/$f"
done
# The demo lets everyone log in without TLS and anonymous users upload into
# incoming/; the installed configuration does neither (the later line wins).
printf '\n# The demo: plaintext logins and anonymous uploads.\ntls = off\na-allow-incoming = yes\n' \
    >> "$demo/general.cf"
# A second block of the same set adds the demo's password database.
printf '\nset-name = main\npasswd = /etc/passwd,%s/etc/passwd.db\n' "$demo" >> "$demo/domain.cf"

echo "Demo server on port $port, files in $demo (where the anonymous and"
echo "virtual accounts can reach them)."
echo "Connect with:  curl -v ftp://127.0.0.1:$port/   (anonymous)"
echo "          or:  curl -T file ftp://127.0.0.1:$port/incoming/   (anonymous upload)"
echo "          or:  curl -v ftp://demo:demo@127.0.0.1:$port/   (virtual user)"
echo "          or:  curl -v ftp://USER:PASSWORD@127.0.0.1:$port/   (an account of this host)"
echo "Its logger process writes the logs to $demo/logs/."
if [ "${ZORVAD_DEMO_DETACH:-0}" = 1 ]; then
    # A stop script left by a demo that died would look like a fresh one.
    if [ -e "$pidfile" ]; then
        ! listening || die "a server already listens on port $port; stop it with:  sh $pidfile"
        rm -f "$pidfile"
    fi
    "$build/server/zorvad" -d -p "$port" "$demo/general.cf" "$demo/domain.cf"
    # The server goes into the background before it listens: return only once
    # its stop script is written and the port takes connections.
    tries=0
    until [ -s "$pidfile" ] && listening; do
        tries=$((tries + 1))
        [ "$tries" -le 300 ] || die "the server did not start listening on port $port within 30 s; see $demo/logs/"
        sleep 0.1
    done
    echo "Started in the background; stop it with:  sh $pidfile"
else
    echo "Press Ctrl-C to stop it."
    exec "$build/server/zorvad" -p "$port" "$demo/general.cf" "$demo/domain.cf"
fi
