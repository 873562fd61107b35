# Sourced by the scripts that run Windows programs under Wine, headless.
wine=/usr/lib/wine/wine64
# wine_start <prefix dir>: makes <prefix dir> a private Wine prefix (without
# the Mono and Gecko installers, which console programs do not need) and
# starts Wine in it; its output goes to <prefix dir>.log. Non-zero when Wine
# cannot start here.
wine_start() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$(dirname "$1")"
  timeout 300 "$wine" wineboot --init >"$1.log" 2>&1
}
wine_stop() { timeout 30 /usr/lib/wine/wineserver -k 2>/dev/null || true; }
# The Windows name of a Linux path (Wine maps drive Z: to /).
wine_path() { echo "Z:$1"; }
