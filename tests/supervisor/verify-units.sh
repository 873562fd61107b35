#!/usr/bin/env bash
# Renders the systemd units of packaging/ with the install script into a temp
# folder and checks them with systemd-analyze verify: no error, no warning.
# Exits 77 (skipped) where systemd-analyze is missing.
# Usage: verify-units.sh <source dir> <agent binary>
set -euo pipefail
src=$1
binary=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A stand-in browser: verify checks that every ExecStart program exists.
printf '#!/bin/sh\nexit 0\n' >"$tmp/chromium"
chmod 0755 "$tmp/chromium"
"$src/packaging/install.sh" --files-only --binary "$binary" --ui "$src/ui" \
  --base "$tmp/opt/orvo-agent" --unit-dir "$tmp/units" --settings "$tmp/etc/orvo-agent" --user orvo \
  --kiosk-user daemon \
  --browser "$tmp/chromium"
units=("$tmp"/units/*.service)
[[ ${#units[@]} -eq 3 ]] || { echo "expected 3 units, got ${#units[@]}"; exit 1; }
[[ -x "$tmp/opt/orvo-agent/current/runtime/orvo-agent" ]] || { echo "program not installed"; exit 1; }
[[ -f "$tmp/opt/orvo-agent/current/ui/index.html" ]] || { echo "UI not installed"; exit 1; }
out=$(systemd-analyze verify "${units[@]}" 2>&1) || { echo "$out"; exit 1; }
if [[ -n "$out" ]]; then
  echo "$out"
  echo "systemd-analyze verify printed warnings"
  exit 1
fi
grep -q "^ExecStart=$tmp/opt/orvo-agent/current/runtime/orvo-agent watchdog$" "$tmp/units/orvo-watchdog.service"
grep -q "^ExecStart=$tmp/chromium --kiosk .* http://localhost:3000/$" "$tmp/units/orvo-kiosk.service"
echo "units verified: ${units[*]##*/}"
