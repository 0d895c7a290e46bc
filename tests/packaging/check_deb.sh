#!/usr/bin/env bash
# Builds the Debian package from a configured build tree and checks what it
# installs: the file layout, the control fields and maintainer scripts, the
# sample configuration's service paths, the unit's settings, and that the
# unpacked binary runs.
#   check_deb.sh <build dir>
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/fl-deb-check-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/ferrolane-agent_*_amd64.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no .deb produced"

dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/list"
expect_entry() {  # mode owner path
  grep -qxF -e "$1 $2 $3" "$work/list" || fail "missing or wrong entry: $*"
}
expect_entry -rwxr-xr-x root/root ./usr/bin/ferrolane-agent
expect_entry -rw-r--r-- root/root ./lib/systemd/system/ferrolane-agent.service
expect_entry -rw-r--r-- root/root ./etc/ferrolane/agent.conf
expect_entry drwxr-xr-x root/root ./var/lib/ferrolane/data/
expect_entry drwxr-xr-x root/root ./var/log/ferrolane/
expect_entry -rw-r--r-- root/root ./usr/share/doc/ferrolane-agent/README.md
# Nothing of the test suite, the simulators or the benchmarks is shipped.
if grep -Eq 'test|sim|bench|include/' "$work/list"; then
  grep -E 'test|sim|bench|include/' "$work/list" >&2
  fail "development files in the package"
fi

dpkg-deb -f "$deb" Package | grep -qx ferrolane-agent || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q 'libcurl4' || fail "Depends lacks libcurl4"
dpkg-deb -f "$deb" Depends | grep -q 'adduser' || fail "Depends lacks adduser"
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/ferrolane/agent.conf "$work/control/conffiles" || fail "agent.conf is not a conffile"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || fail "$s missing or not executable"
  sh -n "$work/control/$s" || fail "$s has a syntax error"
done
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst does not create the user"

root="$work/root"
dpkg -x "$deb" "$root"
conf="$root/etc/ferrolane/agent.conf"
grep -Eq '^LogPath = /var/log/ferrolane$' "$conf" || fail "sample LogPath"
grep -Eq '^DataPath = /var/lib/ferrolane/data$' "$conf" || fail "sample DataPath"
grep -Eq '^RsaPrivateKeyFile = /etc/ferrolane/private.pem$' "$conf" || fail "sample key file"
if grep -q '\./run' "$conf"; then fail "sample keeps a relative ./run path"; fi

unit="$root/lib/systemd/system/ferrolane-agent.service"
for line in 'Type=simple' 'User=ferrolane' 'LimitNOFILE=1048576' \
            'ExecStart=/usr/bin/ferrolane-agent -c /etc/ferrolane' 'WantedBy=multi-user.target'; do
  grep -qx "$line" "$unit" || fail "unit lacks '$line'"
done

# Restart policy: back after any exit (a failed start included), with a
# delay, and no start limit that would end the retries. Exactly one Restart=
# line, so no later one overrides it.
[ "$(grep -c '^Restart=' "$unit")" = 1 ] || fail "unit has not exactly one Restart= line"
grep -qx 'Restart=always' "$unit" || fail "unit does not restart after every exit"
delay=$(sed -n 's/^RestartSec=\([0-9]\+\)s\?$/\1/p' "$unit")
[ -n "$delay" ] && [ "$delay" -ge 1 ] || fail "unit has no restart delay of 1 s or more"
grep -qx 'StartLimitIntervalSec=0' "$unit" || fail "a start limit could end the restarts"
if grep -q '^RestartPreventExitStatus=' "$unit"; then fail "an exit status prevents restarts"; fi
# What systemd itself makes of the unit's lines, where it can tell (it
# ignores a line it cannot parse, with a message; the binary's absence from
# /usr/bin here is expected).
if command -v systemd-analyze >/dev/null 2>&1; then
  verify=$(systemd-analyze verify "$unit" 2>&1 || true)
  if echo "$verify" | grep -Eq 'Unknown key|Failed to parse|ignoring'; then
    echo "$verify" >&2
    fail "systemd ignores some of the unit's settings"
  fi
fi

version=$("$root/usr/bin/ferrolane-agent" -v)
echo "$version" | grep -q '^ferrolane agent v' || fail "unpacked binary: $version"
echo "ok: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
