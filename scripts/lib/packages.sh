# Sourced by the scripts that install what they need.
# ensure_packages <package>...: installs the Debian packages not installed
# yet; touches apt only when one is missing. Waits for another apt to finish.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
apt_get() { apt-get -o DPkg::Lock::Timeout=900 "$@"; }
