#!/usr/bin/env bash
# Soak of the agent: /health and /proxy/ traffic side by side for a while,
# with the agent's resident memory and open descriptors at the start and at
# the end (they should stay flat).
# Usage: bench/app/soak.sh [path-to-orvo-agent] [seconds, default 600]
# Needs nginx (the backend) and wrk: ORVO_WITH_BENCH=1 scripts/install-deps.
set -euo pipefail
bin=${1:-build/bench/src/app/orvo-agent}
secs=${2:-600}
conns=${ORVO_SOAK_CONNECTIONS:-8}
nginx_bin=${NGINX:-/usr/sbin/nginx}
. "$(dirname "$0")/../lib.sh" soak

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_http() {
  for _ in $(seq 200); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$1" || true) == 200 ]] && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2
  return 1
}
backend_port=$(free_port); agent_port=$(free_port)

mkdir -p "$work/nginx" "$work/home/ui" "$work/local/TarnwickSystems/Orvo-Proxy"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$backend_port; location / { default_type application/json; return 200 '{"ok":true}'; } }
}
CONF
if [[ $(id -u) == 0 ]]; then sed -i '1i user root;' "$work/nginx/nginx.conf"; fi
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_http "http://127.0.0.1:$backend_port/api/v1/ping"

printf '{\n  "token": "12345678901234567890"\n}' >"$work/local/TarnwickSystems/Orvo-Proxy/certificate-token.json"
echo '<!doctype html>' >"$work/home/ui/index.html"
env -u CERTIFICATE_TOKEN_PATH -u BACKEND_PROTOCOL -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY \
  ORVO_HOME="$work/home" PORT="$agent_port" LOCALAPPDATA="$work/local" PROGRAMDATA="$work/pd" \
  BACKEND_HOST=127.0.0.1 BACKEND_PORT="$backend_port" \
  "$bin" run >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
wait_http "http://127.0.0.1:$agent_port/health"
wait_http "http://127.0.0.1:$agent_port/proxy/api/v1/ping"

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$agent_pid/status"; }
fds() { ls "/proc/$agent_pid/fd" | wc -l; }

# A first short burst on both routes, so the start figures show the agent
# after warm-up: the proxy keeps its pooled backend connections (each with
# libcurl's wake-up pair) open between requests, a plateau rather than growth.
wrk -t1 -c"$conns" -d2s "http://127.0.0.1:$agent_port/health" >/dev/null &
wrk -t1 -c"$conns" -d2s "http://127.0.0.1:$agent_port/proxy/api/v1/ping" >/dev/null
wait $!
sleep 1
rss0=$(rss_mb) fds0=$(fds)
echo "soak ${secs}s, wrk -c$conns each on /health and /proxy/ at once"
echo "  start: RSS $rss0 MB, open descriptors $fds0"
wrk -t1 -c"$conns" -d"${secs}s" "http://127.0.0.1:$agent_port/health" >"$work/health.wrk" &
w1=$!
wrk -t1 -c"$conns" -d"${secs}s" "http://127.0.0.1:$agent_port/proxy/api/v1/ping" >"$work/proxy.wrk" &
w2=$!
wait $w1 $w2
sleep 1  # connections closed, threads gone
rss1=$(rss_mb) fds1=$(fds)
echo "  end:   RSS $rss1 MB, open descriptors $fds1"
awk '/Requests\/sec/ { printf "  /health %s req/s\n", $2 }' "$work/health.wrk"
awk '/Requests\/sec/ { printf "  /proxy/ %s req/s\n", $2 }' "$work/proxy.wrk"
grep -h "Non-2xx\|Socket errors" "$work/health.wrk" "$work/proxy.wrk" | sed 's/^/  /' || true
awk -v a="$rss0" -v b="$rss1" -v c="$fds0" -v d="$fds1" 'BEGIN {
  printf "  RSS %+.1f MB, descriptors %+d (target: flat; idle RSS < 8 MB)\n", b - a, d - c }'
