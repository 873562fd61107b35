#!/usr/bin/env bash
# Installs orvo-agent on a Linux kiosk PC: the program and the kiosk UI below
# the install base, the systemd units of the agent, the watchdog and the kiosk
# browser (Chromium), the settings folder, the agent's system user; then
# enables and starts them. Run as root from the checkout after "make build"
# (see the README).
#
# Who owns what: everything root runs or reads (the program, the UI, the
# units, the settings folder) belongs to root and no one else may write it.
# The agent's user writes only its state folder /var/lib/orvo-agent, which
# systemd creates for it (StateDirectory=).
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: packaging/install.sh [options]
  --binary PATH      the program (default: build/release/src/app/orvo-agent)
  --ui DIR           the built kiosk UI (default: ui/dist, made by make ui)
  --base DIR         install base; the installation goes to DIR/current
                     (default: /opt/orvo-agent)
  --unit-dir DIR     where the units go (default: /etc/systemd/system)
  --user NAME        the agent's system user, created when missing (default: orvo)
  --kiosk-user NAME  the user logged in at the kiosk's graphical session
                     (default: the user of the active graphical session)
  --browser PATH     Chromium (default: chromium, chromium-browser or
                     google-chrome on the search path)
  --settings DIR     the administrator's settings folder (default: /etc/orvo-agent)
  --root DIR         install into DIR as if it were /: every path above lies
                     below it; creates no user and calls no systemctl
  --files-only       put the files in place and render the units; create no
                     user, change no owner, call no systemctl
  -h, --help         this text
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
binary=$root/build/release/src/app/orvo-agent
ui=$root/ui/dist
base=/opt/orvo-agent
unit_dir=/etc/systemd/system
settings=/etc/orvo-agent
dest_root=
user=orvo
kiosk_user=
browser=
files_only=0

while (($#)); do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --ui) ui=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --unit-dir) unit_dir=$2; shift 2 ;;
    --settings) settings=$2; shift 2 ;;
    --root) dest_root=${2%/}; shift 2 ;;
    --user) user=$2; shift 2 ;;
    --kiosk-user) kiosk_user=$2; shift 2 ;;
    --browser) browser=$2; shift 2 ;;
    --files-only) files_only=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "install.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

die() { echo "install.sh: $*" >&2; exit 1; }

# Every value ends up in a unit file: no white space, no characters that
# systemd or the substitution below would read specially.
safe() {
  [[ -n "$2" && "$2" =~ ^[A-Za-z0-9/._@:+-]+$ ]] || die "$1 \"$2\" has characters a unit file cannot take"
}

[[ -x "$binary" ]] || die "no program at $binary (run \"make build\" first, or pass --binary)"
[[ -f "$ui/index.html" ]] || die "no kiosk UI at $ui (index.html missing; make ui builds it)"
[[ "$base" == /* ]] || die "--base must be an absolute path"
[[ "$settings" == /* ]] || die "--settings must be an absolute path"
[[ -z "$dest_root" || "$dest_root" == /* ]] || die "--root must be an absolute path"

if [[ -z "$browser" ]]; then
  for candidate in chromium chromium-browser google-chrome-stable google-chrome; do
    if browser=$(command -v "$candidate"); then break; fi
    browser=
  done
  [[ -n "$browser" ]] || die "no Chromium found (apt-get install chromium, or pass --browser)"
fi
[[ "$browser" == /* && -x "$browser" ]] || die "browser \"$browser\" is not an executable absolute path"

if [[ -z "$kiosk_user" ]]; then
  session=$(loginctl show-seat seat0 --property=ActiveSession --value 2>/dev/null || true)
  if [[ -n "$session" ]]; then
    kiosk_user=$(loginctl show-session "$session" --property=Name --value 2>/dev/null || true)
  fi
  [[ -n "$kiosk_user" ]] || die "no graphical session found; pass --kiosk-user"
fi
kiosk_entry=$(getent passwd "$kiosk_user") || die "kiosk user \"$kiosk_user\" does not exist"
kiosk_uid=$(cut -d: -f3 <<<"$kiosk_entry")
kiosk_home=$(cut -d: -f6 <<<"$kiosk_entry")

for pair in "--base:$base" "--settings:$settings" "--user:$user" "--kiosk-user:$kiosk_user" \
            "--browser:$browser" "kiosk home:$kiosk_home" "kiosk uid:$kiosk_uid"; do
  safe "${pair%%:*}" "${pair#*:}"
done

# Owner and mode of what root runs or reads: root's, writable by root alone.
# Without root (--files-only as another user) the owner stays the caller's.
as_root=0
[[ $EUID -eq 0 ]] && as_root=1
own_root() {
  if ((as_root)); then chown -hR root:root "$@"; fi
  chmod -R go-w "$@"
}

current=$dest_root$base/current
install -d -m 0755 "$dest_root$base" "$current" "$current/runtime"
install -m 0755 "$binary" "$current/runtime/orvo-agent.new"
mv -f "$current/runtime/orvo-agent.new" "$current/runtime/orvo-agent"
rm -rf "$current/ui.new"
cp -R "$ui" "$current/ui.new"
chmod -R u=rwX,go=rX "$current/ui.new"
rm -rf "$current/ui"
mv "$current/ui.new" "$current/ui"

# The settings folder. Settings that an earlier install kept in the
# installation move here, where updates leave them alone.
settings_dir=$dest_root$settings
install -d -m 0755 "$settings_dir"
for name in .env orvo-agent.config.json config.json config; do
  if [[ -e "$current/$name" && ! -e "$settings_dir/$name" ]]; then
    mv "$current/$name" "$settings_dir/$name"
  fi
done
own_root "$settings_dir"
# Settings may hold secrets: readable by root and the agent's group only.
if ((as_root)) && getent group "$user" >/dev/null; then
  for name in .env orvo-agent.config.json; do
    if [[ -f "$settings_dir/$name" ]]; then chgrp "$user" "$settings_dir/$name"; chmod 0640 "$settings_dir/$name"; fi
  done
fi

# An earlier install gave the installation to the agent's user: take it back.
own_root "$dest_root$base"

install -d -m 0755 "$dest_root$unit_dir"
unit_dir=$dest_root$unit_dir
for template in "$here"/systemd/*.service.in; do
  name=$(basename "$template" .in)
  sed -e "s|@BASE@|$base|g" -e "s|@SETTINGS@|$settings|g" -e "s|@USER@|$user|g" -e "s|@KIOSK_USER@|$kiosk_user|g" \
      -e "s|@KIOSK_HOME@|$kiosk_home|g" -e "s|@KIOSK_UID@|$kiosk_uid|g" \
      -e "s|@BROWSER@|$browser|g" "$template" >"$unit_dir/$name.tmp"
  if grep -q '@[A-Z_]*@' "$unit_dir/$name.tmp"; then
    rm -f "$unit_dir/$name.tmp"
    die "$name: a placeholder was left unfilled"
  fi
  chmod 0644 "$unit_dir/$name.tmp"
  own_root "$unit_dir/$name.tmp"
  mv "$unit_dir/$name.tmp" "$unit_dir/$name"
done

if ((files_only)) || [[ -n "$dest_root" ]]; then
  echo "install.sh: files in place below $current, settings in $settings_dir, units in $unit_dir"
  exit 0
fi

((as_root)) || die "run as root (or pass --files-only)"
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --user-group --home-dir /var/lib/orvo-agent --no-create-home \
    --shell /usr/sbin/nologin "$user"
fi
# The agent writes only its state folder (logs, credential, outbox), which
# systemd creates for it; the card reader is reached through pcscd, which
# every user may use.
systemctl daemon-reload
systemctl enable --now orvo-agent.service orvo-watchdog.service orvo-kiosk.service
echo "install.sh: orvo-agent installed in $current; units orvo-agent, orvo-watchdog and orvo-kiosk enabled and started"
