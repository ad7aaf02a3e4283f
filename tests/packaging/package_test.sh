#!/bin/bash
# Installs into a scratch root and builds the Debian package, then checks what
# they hold: `make install` layout, the unit (and systemd-analyze verify where
# it exists), the package's files, dependencies and maintainer scripts.
# usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d /tmp/portfwd-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
check() {  # name command...
  local name=$1
  shift
  if "$@" > /dev/null 2>&1; then
    passed=$((passed + 1)); echo "ok - $name"
  else
    failed=$((failed + 1)); echo "FAIL - $name"
  fi
}

# make install with another prefix, into a scratch root.
DESTDIR="$scratch/root" cmake --install "$build" --prefix /opt/pf > "$scratch/install.log"
unit="$scratch/root/opt/pf/lib/systemd/system/portfwd.service"
check "binary installed" test -x "$scratch/root/opt/pf/bin/portfwd"
check "README installed" test -f "$scratch/root/opt/pf/share/doc/portfwd/README.md"
check "unit installed" test -f "$unit"
check "unit runs the installed binary with its options" grep -qx 'ExecStart=/opt/pf/bin/portfwd $PORTFWD_OPTS' "$unit"
check "unit reads its options file" grep -qx "EnvironmentFile=-/opt/pf/etc/default/portfwd" "$unit"
check "options file installed, all commented but an empty PORTFWD_OPTS" \
  bash -c "grep -v '^#' '$scratch/root/opt/pf/etc/default/portfwd' | grep -qx 'PORTFWD_OPTS=\"\"'"
check "unit works in /var/lib/portfwd" grep -qx "WorkingDirectory=/var/lib/portfwd" "$unit"
check "unit has its state directory" grep -qx "StateDirectory=portfwd" "$unit"
check "unit kill mode is mixed" grep -qx "KillMode=mixed" "$unit"
check "unit restarts on failure" grep -qx "Restart=on-failure" "$unit"
for option in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
              AmbientCapabilities=CAP_NET_BIND_SERVICE SystemCallFilter=@system-service \
              RestrictNamespaces=yes ProtectProc=invisible MemoryDenyWriteExecute=yes; do
  check "unit has $option" grep -qx "$option" "$unit"
done
check "relay installed" test -x "$scratch/root/opt/pf/lib/portfwd/portfwd-relay"
check "relay reachable as socat on its own directory" \
  test "$(readlink "$scratch/root/opt/pf/lib/portfwd/relay/socat")" = "../portfwd-relay"
check "unit puts the relay first on PATH" \
  grep -qx "Environment=PATH=/opt/pf/lib/portfwd/relay:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" "$unit"
check "the installed relay answers as the relay" \
  bash -c "'$scratch/root/opt/pf/lib/portfwd/relay/socat' bogus 2>&1; test \$? -eq 2"
check "the page is built in (works without web/)" \
  bash -c "strings '$scratch/root/opt/pf/bin/portfwd' | grep -q 'id=\"create-form\"'"

check "man page installed" test -f "$scratch/root/opt/pf/share/man/man8/portfwd.8.gz"
check "changelog installed" test -f "$scratch/root/opt/pf/share/doc/portfwd/changelog.gz"
check "copyright installed" test -f "$scratch/root/opt/pf/share/doc/portfwd/copyright"
check "the binary is hardened (now binding)" \
  bash -c "readelf -d '$build/portfwd' | grep -q 'FLAGS.*BIND_NOW'"

if command -v systemd-analyze > /dev/null; then
  # Verify a copy that points at this build's binary, which exists here.
  sed "s|^ExecStart=.*|ExecStart=$build/portfwd|" "$unit" > "$scratch/portfwd.service"
  if systemd-analyze verify "$scratch/portfwd.service" > "$scratch/verify.log" 2>&1; then
    passed=$((passed + 1)); echo "ok - systemd-analyze verify"
  elif grep -qiE "portfwd.service:[0-9]+:|Unknown (key|section)|Invalid" "$scratch/verify.log"; then
    failed=$((failed + 1)); echo "FAIL - systemd-analyze verify"; cat "$scratch/verify.log"
  else
    # Without a running systemd the tool cannot load everything it wants;
    # only complaints about the unit itself count.
    passed=$((passed + 1)); echo "ok - systemd-analyze verify (no complaint about the unit)"
  fi
  # The sandbox's exposure score, offline (no running systemd needed).
  score=$(systemd-analyze security --offline=yes "$scratch/portfwd.service" 2>/dev/null |
          sed -n 's/.*Overall exposure level for portfwd.service: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security score: ${score:-none}"
  check "security exposure score at most 2.0" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }'
else
  echo "skip - systemd-analyze not installed"
fi

# The Debian package.
(cd "$build" && cpack -G DEB -B "$scratch/pkg" > "$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/pkg/portfwd_*.deb)
dpkg-deb -c "$deb" > "$scratch/contents"
dpkg-deb -I "$deb" > "$scratch/info"
check "package holds usr/bin/portfwd" grep -q " ./usr/bin/portfwd$" "$scratch/contents"
check "package holds the unit" grep -q " ./usr/lib/systemd/system/portfwd.service$" "$scratch/contents"
check "package holds the README" grep -q " ./usr/share/doc/portfwd/README.md$" "$scratch/contents"
check "package holds the relay" grep -q " ./usr/lib/portfwd/portfwd-relay$" "$scratch/contents"
check "package holds relay/socat" grep -q " ./usr/lib/portfwd/relay/socat -> ../portfwd-relay$" "$scratch/contents"
check "the packaged relay is stripped" \
  bash -c "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/lib/portfwd/portfwd-relay > '$scratch/relay' && file '$scratch/relay' | grep -q ', stripped'"
depends=$(grep "^ Depends:" "$scratch/info")
check "depends on socat" grep -q "socat" <<< "$depends"
check "depends on netcat-openbsd" grep -q "netcat-openbsd" <<< "$depends"
check "depends on libmicrohttpd" grep -q "libmicrohttpd" <<< "$depends"
dpkg-deb -e "$deb" "$scratch/control"
check "packaged unit runs /usr/bin/portfwd" \
  bash -c "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/lib/systemd/system/portfwd.service | grep -qx 'ExecStart=/usr/bin/portfwd \$PORTFWD_OPTS'"
check "packaged unit reads /etc/default/portfwd" \
  bash -c "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/lib/systemd/system/portfwd.service | grep -qx 'EnvironmentFile=-/etc/default/portfwd'"
check "package holds /etc/default/portfwd as a conffile" \
  bash -c "grep -q ' ./etc/default/portfwd$' '$scratch/contents' && grep -qx '/etc/default/portfwd' '$scratch/control/conffiles'"
check "package holds the login drop-in example" grep -q " ./usr/share/doc/portfwd/examples/login.conf$" "$scratch/contents"
check "package holds the scrape example and its alerting rules" \
    grep -q " ./usr/share/doc/portfwd/examples/portfwd-rules.yml$" "$scratch/contents"
check "maintainer scripts create no user" \
  bash -c "! grep -qE 'useradd|adduser' '$scratch'/control/*"
check "maintainer scripts start and stop only through deb-systemd-invoke" \
  bash -c "! cat '$scratch'/control/p* | grep -v '^ *#' | grep -qE 'systemctl +(start|stop|restart|enable|disable|try-restart)'"
check "an upgrade restarts a running service" grep -q "deb-systemd-invoke try-restart portfwd.service" "$scratch/control/postinst"
check "a removal stops the service" grep -q "deb-systemd-invoke stop portfwd.service" "$scratch/control/prerm"
check "a purge removes the state" grep -q "rm -rf /var/lib/portfwd" "$scratch/control/postrm"
check "package holds the man page" grep -q " ./usr/share/man/man8/portfwd.8.gz$" "$scratch/contents"
check "the packaged binary is stripped" \
  bash -c "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/bin/portfwd > '$scratch/bin' && file '$scratch/bin' | grep -q ', stripped'"
if command -v lintian > /dev/null; then
  lintian --tag-display-limit 0 "$deb" > "$scratch/lintian.log" 2>&1 || true
  grep -v "running with root privileges" "$scratch/lintian.log" || true
  check "lintian reports no error and no warning" bash -c "! grep -qE '^(E|W): ' '$scratch/lintian.log'"
else
  echo "skip - lintian not installed"
fi
cat "$scratch/info" | sed -n '1,20p'
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
