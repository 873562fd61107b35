#!/usr/bin/env bash
# Requests per second and p99 latency of a small GET through the agent's
# /proxy/ route and through nginx (proxy_pass) in front of the same backend.
#   proxy_bench.sh <cloud_proxy_server> [cloud_token_bench] [seconds per run] [rounds]
# Needs nginx and wrk (ORVO_WITH_BENCH=1 scripts/install-deps). Loopback only.
set -euo pipefail

server_bin=${1:?usage: proxy_bench.sh <cloud_proxy_server> [cloud_token_bench] [seconds] [rounds]}
token_bin=${2:-}
seconds=${3:-10}
rounds=${4:-3}
threads=${WRK_THREADS:-2}
# Concurrent connections, one measurement per entry: a kiosk browser opens at
# most 6 per host, so 8 is its busiest case; 32 shows the agent under a flood.
conn_levels=${WRK_CONNECTIONS:-8 32}
nginx_bin=${NGINX:-/usr/sbin/nginx}
path=/api/v1/ping
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

. "$(dirname "$0")/../lib.sh" proxy-bench

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_http() {  # url
  for _ in $(seq 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$1" || true) == 200 ]] && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

# nginx as a foreground child with its own prefix, config and pid file.
start_nginx() {  # name config-body
  local dir=$work/$1
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-auto};
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  $2
}
CONF
  if [[ $(id -u) == 0 ]]; then sed -i '1i user root;' "$dir/nginx.conf"; fi
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" &
  pids+=($!)
}

backend_port=$(free_port)
orvo_port=$(free_port)
nginx_port=$(free_port)
floor_port=$(free_port)

# The backend: a small JSON answer.
start_nginx backend "server { listen 127.0.0.1:$backend_port; location / { default_type application/json; return 200 '{\"ok\":true}'; } }"
wait_http "http://127.0.0.1:$backend_port$path"

# nginx in front of it, with kept-alive upstream connections as the agent's client keeps them.
start_nginx front "upstream backend { server 127.0.0.1:$backend_port; keepalive 64; }
  server { listen 127.0.0.1:$nginx_port;
    location /proxy/ { proxy_pass http://backend/; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"

# The agent's proxy, with the credential where an enrolled terminal keeps it.
mkdir -p "$work/local/TarnwickSystems/Orvo-Proxy" "$work/home"
printf '{\n  "token": "12345678901234567890"\n}' >"$work/local/TarnwickSystems/Orvo-Proxy/certificate-token.json"
env -u CERTIFICATE_TOKEN_PATH -u BACKEND_PROTOCOL -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY \
  ORVO_HOME="$work/home" LOCALAPPDATA="$work/local" PROGRAMDATA="$work/programdata" \
  BACKEND_HOST=127.0.0.1 BACKEND_PORT="$backend_port" \
  "$server_bin" "$orvo_port" >"$work/orvo.log" 2>&1 &
pids+=($!)
# The same server answering by itself: what the server costs without the proxying.
ORVO_HOME="$work/home" "$server_bin" "$floor_port" --static >"$work/floor.log" 2>&1 &
pids+=($!)

orvo_url="http://127.0.0.1:$orvo_port/proxy$path"
nginx_url="http://127.0.0.1:$nginx_port/proxy$path"
floor_url="http://127.0.0.1:$floor_port/proxy$path"
wait_http "$orvo_url"
wait_http "$nginx_url"
wait_http "$floor_url"
[[ $(curl -s "$orvo_url") == '{"ok":true}' ]] || { echo "unexpected proxy answer" >&2; exit 1; }

# One wrk run: prints "<requests per second> <p99 in ms>".
measure() {  # url seconds
  wrk -t"$threads" -c"$conns" -d"$2"s --latency "$1" | awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : v
    }
    END { printf "%.0f %.3f\n", rps, p99 }'
}

median() {  # column values...
  local col=$1; shift
  printf '%s\n' "$@" | awk -v c="$col" '{ print $c }' | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

conns=32
measure "$orvo_url" 2 >/dev/null
measure "$nginx_url" 2 >/dev/null
echo "load average at start: $load_before (other work on the machine skews both sides)"
for conns in $conn_levels; do
  orvo_runs=() nginx_runs=() floor_runs=()
  for ((i = 1; i <= rounds; i++)); do
    orvo_runs+=("$(measure "$orvo_url" "$seconds")")
    nginx_runs+=("$(measure "$nginx_url" "$seconds")")
    floor_runs+=("$(measure "$floor_url" "$seconds")")
  done

  orvo_rps=$(median 1 "${orvo_runs[@]}") orvo_p99=$(median 2 "${orvo_runs[@]}")
  nginx_rps=$(median 1 "${nginx_runs[@]}") nginx_p99=$(median 2 "${nginx_runs[@]}")
  floor_rps=$(median 1 "${floor_runs[@]}") floor_p99=$(median 2 "${floor_runs[@]}")

  echo
  echo "GET /proxy$path -> 127.0.0.1 backend, wrk -t$threads -c$conns, $rounds x ${seconds}s, median of rounds"
  for i in "${!orvo_runs[@]}"; do
    echo "  round $((i + 1)): orvo ${orvo_runs[$i]% *} req/s p99 ${orvo_runs[$i]#* } ms | nginx ${nginx_runs[$i]% *} req/s p99 ${nginx_runs[$i]#* } ms"
  done
  printf 'orvo /proxy/      : %8.0f req/s   p99 %7.3f ms\n' "$orvo_rps" "$orvo_p99"
  printf 'nginx proxy_pass  : %8.0f req/s   p99 %7.3f ms\n' "$nginx_rps" "$nginx_p99"
  printf 'orvo server alone : %8.0f req/s   p99 %7.3f ms   (same reply, no backend call)\n' "$floor_rps" "$floor_p99"
  awk -v a="$orvo_rps" -v b="$nginx_rps" -v p="$orvo_p99" -v q="$nginx_p99" 'BEGIN {
    printf "ratio orvo/nginx : %.2f of the rate (target >= 0.70), p99 %.2fx of nginx (target <= 1.00)\n", a / b, p / q }'
done
if [[ -n $token_bin ]]; then
  token_us=$(ORVO_HOME="$work/home" LOCALAPPDATA="$work/local" PROGRAMDATA="$work/programdata" \
    env -u CERTIFICATE_TOKEN_PATH "$token_bin" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_LoadToken/ { printf "%s%s %.2f", sep, $1, $4; sep = "," }')
  echo "credential read per request, CPU time in us: $token_us (kept verdict; file state new)"
fi
