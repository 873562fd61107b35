# Shared by the benchmark scripts: a work folder and the background
# processes whose pids the script adds to `pids`, all gone when the script exits.
# Usage: . "$(dirname "$0")/../lib.sh" <name>
work=$(mktemp -d "/tmp/orvo-$1.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
