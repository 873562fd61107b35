#!/usr/bin/env bash
# Runs the install script into a temp root, over an earlier install that had
# handed the installation to another user, and checks owner and mode of
# everything root runs or reads: the program and the UI, the units, the
# settings folder and its files, and every folder above them. Needs root
# (for the owners); exits 77 (skipped) otherwise.
# Usage: install-root.sh <source dir> <agent binary>
set -euo pipefail
src=$1
binary=$2
if [[ $EUID -ne 0 ]]; then
  echo "not root: skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
printf '#!/bin/sh\nexit 0\n' >"$tmp/chromium"
chmod 0755 "$tmp/chromium"
fail() { echo "FAIL: $*"; failed=1; }
failed=0

# The layout of the earlier install: the installation owned by the agent's
# user (uid 1 stands in for it), settings and logs inside it.
old=$tmp/root/opt/orvo-agent/current
mkdir -p "$old/runtime" "$old/logs"
echo "PORT=3100" >"$old/.env"
echo '{"port": 3100}' >"$old/orvo-agent.config.json"
echo 'old' >"$old/runtime/orvo-agent"
chown -R 1:1 "$tmp/root/opt/orvo-agent"
chmod -R a+w "$old"

# A small UI of its own: the checkout's ui/ may hold node_modules.
mkdir -p "$tmp/ui/assets"
echo '<!doctype html>' >"$tmp/ui/index.html"
echo 'x' >"$tmp/ui/assets/app.js"
"$src/packaging/install.sh" --root "$tmp/root" --binary "$binary" --ui "$tmp/ui" \
  --kiosk-user daemon --browser "$tmp/chromium" >/dev/null

r=$tmp/root
# Everything root runs or reads, and the folders above it up to the root.
paths=("$r/opt/orvo-agent" "$r/etc/orvo-agent" "$r/etc/systemd/system")
while IFS= read -r -d '' p; do paths+=("$p"); done < <(find "$r/opt/orvo-agent" "$r/etc" -print0)
for p in "${paths[@]}"; do
  d=$p
  while [[ "$d" != "$r" && "$d" == "$r"/* ]]; do
    owner=$(stat -c %u "$d")
    mode=$(stat -c %a "$d")
    [[ $owner == 0 ]] || fail "$d owned by uid $owner"
    (( (8#$mode & 8#022) == 0 )) || fail "$d has mode $mode (writable by group or others)"
    d=$(dirname "$d")
  done
done

prog=$r/opt/orvo-agent/current/runtime/orvo-agent
[[ $(stat -c %a "$prog") == 755 ]] || fail "program mode $(stat -c %a "$prog")"
cmp -s "$prog" "$binary" || fail "program not installed"
[[ -f $r/opt/orvo-agent/current/ui/index.html ]] || fail "UI not installed"
for f in "$r"/etc/systemd/system/*.service; do
  [[ $(stat -c %a "$f") == 644 ]] || fail "$f mode $(stat -c %a "$f")"
done
# The earlier settings moved to the settings folder.
[[ $(cat "$r/etc/orvo-agent/.env") == "PORT=3100" ]] || fail ".env not moved to the settings folder"
[[ -f $r/etc/orvo-agent/orvo-agent.config.json ]] || fail "config file not moved"
[[ ! -e $old/.env ]] || fail ".env left in the installation"

units=$r/etc/systemd/system
grep -qx 'User=orvo' "$units/orvo-agent.service" || fail "agent does not run as orvo"
grep -qx 'Environment=ORVO_STATE_DIR=/var/lib/orvo-agent' "$units/orvo-agent.service" || fail "agent state folder"
grep -qx 'StateDirectory=orvo-agent' "$units/orvo-agent.service" || fail "agent state folder not made by systemd"
grep -qx 'User=root' "$units/orvo-watchdog.service" || fail "watchdog user"
grep -qx 'Environment=ORVO_STATE_DIR=/var/lib/orvo-watchdog' "$units/orvo-watchdog.service" || fail "watchdog state"
! grep -q '^Group=\|^ReadWritePaths=/opt\|^UMask' "$units/orvo-watchdog.service" || fail "watchdog shares files with the agent"
grep -qx 'ExecStart=/opt/orvo-agent/current/runtime/orvo-agent watchdog' "$units/orvo-watchdog.service" ||
  fail "watchdog program"
# Nothing outside the temp root was touched by name: no unit file of ours in the real system folder was written
# by this run (the root flag keeps every path below it).
[[ ! -e $r/var/lib/orvo-agent ]] || fail "the install script made the agent's state folder (systemd's job)"

((failed == 0)) || exit 1
echo "install into a temp root verified"
