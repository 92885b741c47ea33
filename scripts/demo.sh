#!/bin/sh
# Builds the server and runs a demonstration instance on port 2121.
#
#   scripts/demo.sh                      foreground; Ctrl-C stops it
#   ZORVAD_DEMO_DETACH=1 scripts/demo.sh background (-d), for scripted checks;
#                                        stop it with sh demo/zorvad-2121.pid.sh
#
# ZORVAD_DEMO_BUILD names the build directory (default: build/),
# ZORVAD_DEMO_PORT the port (default: 2121) and ZORVAD_DEMO_DIR the directory
# that holds everything the demo needs (default: demo/ at the top of the
# repository, git-ignored): the two configuration files made from the
# templates in conf/, the anonymous area with its upload directory incoming/,
# the message files and the logs.  ZORVAD_DEMO_DEPS=0 skips installing the
# Debian packages (the tests run it so).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORVAD_DEMO_BUILD:-$top/build}
demo=${ZORVAD_DEMO_DIR:-$top/demo}
port=${ZORVAD_DEMO_PORT:-2121}

[ "${ZORVAD_DEMO_DEPS:-1}" = 0 ] || "$top/scripts/deps.sh"
# Only the daemon and the helper that writes the demo's password database.
[ -f "$build/build.ninja" ] || cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target zorvad mkpasswddb

mkdir -p "$demo/ftp/pub" "$demo/ftp/incoming" "$demo/logs" "$demo/etc"
chmod 755 "$demo" "$demo/ftp" "$demo/ftp/pub"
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
# confined to demo/home/demo and running as the "nobody" account.
mkdir -p "$demo/home/demo"
chown 65534:65534 "$demo/home/demo"
if [ ! -f "$demo/etc/passwd.db" ]; then
    "$build/tests/tools/mkpasswddb" "$demo/etc/passwd.db" \
        "demo:{plain}demo:65534:65534:Demo user:$demo/home/demo:/bin/sh"
    chmod 600 "$demo/etc/passwd.db"
fi

for f in general.cf domain.cf; do
    sed -e "s|@CONFDIR@|$demo/etc|g" -e "s|@LOGDIR@|$demo/logs|g" \
        -e "s|@FTPHOME@|$demo/ftp|g" -e "s|@RUNDIR@|$demo|g" "$top/conf/$f" > "$demo/$f"
done
# A second block of the same set adds the demo's password database.
printf '\nset-name = main\npasswd = /etc/passwd,%s/etc/passwd.db\n' "$demo" >> "$demo/domain.cf"

echo "Demo server on port $port, files in $demo."
echo "Connect with:  curl -v ftp://127.0.0.1:$port/   (anonymous)"
echo "          or:  curl -T file ftp://127.0.0.1:$port/incoming/   (anonymous upload)"
echo "          or:  curl -v ftp://demo:demo@127.0.0.1:$port/   (virtual user)"
echo "          or:  curl -v ftp://USER:PASSWORD@127.0.0.1:$port/   (an account of this host)"
echo "Its logger process writes the logs to $demo/logs/."
if [ "${ZORVAD_DEMO_DETACH:-0}" = 1 ]; then
    "$build/server/zorvad" -d -p "$port" "$demo/general.cf" "$demo/domain.cf"
    echo "Started in the background; stop it with:  sh $demo/zorvad-$port.pid.sh"
else
    echo "Press Ctrl-C to stop it."
    exec "$build/server/zorvad" -p "$port" "$demo/general.cf" "$demo/domain.cf"
fi
