#!/bin/sh
# Builds the server and runs a demonstration instance on port 2121.
#
#   scripts/demo.sh                      foreground; Ctrl-C stops it
#   ZORVAD_DEMO_DETACH=1 scripts/demo.sh background (-d), for scripted checks;
#                                        stop it with demo/zorvad-2121.pid.sh
#
# ZORVAD_DEMO_BUILD names the build directory (default: build/).  Everything
# the demo needs lives in demo/ at the top of the repository (git-ignored):
# the two configuration files made from conf/, the anonymous area, the
# message files and the logs.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORVAD_DEMO_BUILD:-$top/build}
demo=$top/demo
port=2121

"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$build"

mkdir -p "$demo/ftp/pub" "$demo/ftp/incoming" "$demo/logs" "$demo/etc"
chmod 755 "$demo" "$demo/ftp" "$demo/ftp/pub"
[ -f "$demo/ftp/pub/README" ] ||
    printf 'Welcome to the Zorvad demonstration server.\n' > "$demo/ftp/pub/README"
[ -f "$demo/etc/ftpusers" ] || printf 'root\n' > "$demo/etc/ftpusers"
[ -f "$demo/etc/welcome.msg" ] ||
    printf 'This is the Zorvad demonstration server on %%L.\nLocal time: %%T\n' > "$demo/etc/welcome.msg"
[ -f "$demo/etc/login-anonymous.msg" ] ||
    printf 'Hello %%U, you are user %%N of %%M.\n' > "$demo/etc/login-anonymous.msg"
[ -f "$demo/etc/login.msg" ] || cp "$demo/etc/login-anonymous.msg" "$demo/etc/login.msg"
[ -f "$demo/etc/goodbye.msg" ] ||
    printf 'You transferred %%sbt bytes in %%stf.  Goodbye.\n' > "$demo/etc/goodbye.msg"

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
    sed "s|@DEMO@|$demo|g" "$top/conf/$f" > "$demo/$f"
done

echo "Demo server on port $port, files in $demo."
echo "Connect with:  curl -v ftp://127.0.0.1:$port/   (anonymous)"
echo "          or:  curl -v ftp://demo:demo@127.0.0.1:$port/   (virtual user)"
echo "Its logger process writes the logs to $demo/logs/."
if [ "${ZORVAD_DEMO_DETACH:-0}" = 1 ]; then
    "$build/server/zorvad" -d -p "$port" "$demo/general.cf" "$demo/domain.cf"
    echo "Started in the background; stop it with:  sh $demo/zorvad-$port.pid.sh"
else
    echo "Press Ctrl-C to stop it."
    exec "$build/server/zorvad" -p "$port" "$demo/general.cf" "$demo/domain.cf"
fi
