#!/usr/bin/env bash
# HTTPS against its anchors, same run:
#  a. search throughput, 64 keep-alive sessions, over HTTPS beside the same
#     server's plain HTTP on the same data (goal >= 0.8): the median of
#     rounds of both back to back, with the servers and the load client on
#     cores of their own;
#  b. new TLS connections a second (connect, handshake, one small request,
#     close) against nginx terminating TLS with the same certificate and
#     serving the same small static file. Measured for an ECDSA P-256 and an
#     RSA 2048 certificate, with full handshakes and with sessions resumed
#     (as a browser does on its next connection), both sides on their
#     default settings.
#
#   bench/tls.sh [--records]
# Builds what it needs in build-bench (or $NORVALY_BENCH_BUILD). With
# --records it prints result lines for bench/run.sh's table instead of its own.
source "$(dirname "${BASH_SOURCE[0]}")/standalone.sh" "$@"

command -v openssl >/dev/null || bash scripts/install-deps.sh
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || bash scripts/install-deps.sh
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || die "nginx not found (scripts/install-deps.sh installs nginx-light)"

build_bench norvaly bench_load bench_make_db
bench_name=tls
source "$root/bench/lib.sh"
load=$build/bench/bench_load

# One certificate of each kind for localhost, shared by both servers.
make_cert() { # NAME KEY-OPTIONS...
  local name=$1
  shift
  openssl req -x509 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    "$@" -keyout "$tmp/$name.key" -out "$tmp/$name.crt" 2>/dev/null || die "openssl could not make a certificate"
}
make_cert ecdsa -newkey ec -pkeyopt ec_paramgen_curve:P-256
make_cert rsa -newkey rsa:2048
chmod 644 "$tmp"/*.key  # nginx's master reads them as the same user; only scratch keys

uncapped=(--max-sessions 1000000 --max-sessions-per-address 1000000)
for w in plain tls; do mkdir -p "$tmp/$w/wwwroot/DB"; done
"$build/bench/bench_make_db" "$tmp/plain/wwwroot/DB/BZ.DB" 10000
cp "$tmp/plain/wwwroot/DB/BZ.DB" "$tmp/tls/wwwroot/DB/BZ.DB"

# The load client on a core of its own and both servers on the other, as
# over a network: the client's own TLS then costs the server nothing.
client_cpus=()
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  server_cpus=0 client_cpus=(taskset -c 1)
fi
rounds=7
say "a. search throughput over HTTPS vs plain HTTP, 10,000 rows, 64 sessions, median of $rounds rounds a pass${server_cpus:+, server on core 0 and client on core 1}"
start_server "$tmp/plain" "${uncapped[@]}"
plain_pid=$server_pid plain_port=$server_port
start_server "$tmp/tls" "${uncapped[@]}" --tls-cert "$tmp/ecdsa.crt" --tls-key "$tmp/ecdsa.key"
tls_pid=$server_pid tls_port=$server_port
server_cpus=
search() { # PORT [TLS-OPTIONS...]
  local port=$1
  shift
  timeout 120 "${client_cpus[@]}" "$load" throughput --port "$port" --sessions 64 --seconds 3 --number "JB/T 4" "$@"
}
for pass in "${passes[@]}"; do
  # Each round a plain and an HTTPS run back to back, the order turning each
  # pass; the median round's ratio stands, as a stall of the shared machine
  # falls on one run and spoils only its round.
  rounds_seen=()
  for ((round = 0; round < rounds; round++)); do
    if [ "$pass" = 1 ]; then
      p=$(search "$plain_port") t=$(search "$tls_port" --tls 1)
    else
      t=$(search "$tls_port" --tls 1) p=$(search "$plain_port")
    fi
    rounds_seen+=("$(calc "$(field "$t" rps)/$(field "$p" rps)" 4) $(field "$t" rps) $(field "$p" rps) $(field "$t" errors) $(field "$p" errors) $(field "$t" rows) $(field "$p" rows)")
  done
  read -r ratio t_rps p_rps t_err p_err t_rows p_rows < <(printf '%s\n' "${rounds_seen[@]}" | sort -n | sed -n "$((rounds / 2 + 1))p")
  record "tls a. search req/s over HTTPS, 64 sessions" "$pass" "$t_rps/s" "$p_rps/s plain" "$(calc "$ratio")" ">= 0.8" \
    "median of $rounds rounds; rows $t_rows/$p_rows; errors $t_err/$p_err; ECDSA, AES-128-GCM as a browser picks${client_cpus:+; pinned}"
done
stop_pid "$tls_pid"
stop_pid "$plain_pid"

# The same small static file on both sides: ours from the program's folder.
small=/iwbs/iwbs.css
[ -f "$build/wwwroot$small" ] || die "no $build/wwwroot$small"
mkdir -p "$tmp/nginx/www/iwbs"
cp "$build/wwwroot$small" "$tmp/nginx/www$small"
chmod -R a+rX "$tmp/nginx/www"

# nginx with as many workers as cores, TLS on its defaults (tickets on).
start_tls_nginx() { # CERT-NAME
  start_nginx "$tmp/nginx" "  sendfile on;
  types { text/css css; }
  server {
    listen 127.0.0.1:NGINX_PORT ssl;
    ssl_certificate $tmp/$1.crt;
    ssl_certificate_key $tmp/$1.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $tmp/nginx/www;
  }" "$(nproc)" 1024
}

clients=16
say "b. new TLS connections/s vs nginx, $clients clients"
for cert in ecdsa rsa; do
  start_server "$tmp/tls" --tls-cert "$tmp/$cert.crt" --tls-key "$tmp/$cert.key"
  start_tls_nginx "$cert"
  for mode in full resumed; do
    extra=(--tls 1 --new-connection 1 --clients $clients --seconds 2 --path "$small")
    [ "$mode" = resumed ] && extra+=(--tls-resume 1)
    for pass in "${passes[@]}"; do
      n_req=0 n_sec=0 n_err=0 s_req=0 s_sec=0 s_err=0 n_res=0 s_res=0
      # Short alternating slices, so that noise falls on both alike.
      for slice in 1 2 3; do
        n=$(timeout 60 "$load" get --port "$nginx_port" "${extra[@]}")
        s=$(timeout 60 "$load" get --port "$server_port" "${extra[@]}")
        n_req=$((n_req + $(field "$n" requests))) n_err=$((n_err + $(field "$n" errors)))
        s_req=$((s_req + $(field "$s" requests))) s_err=$((s_err + $(field "$s" errors)))
        n_res=$((n_res + $(field "$n" resumed))) s_res=$((s_res + $(field "$s" resumed)))
        n_sec=$(calc "$n_sec+$(field "$n" seconds)" 3) s_sec=$(calc "$s_sec+$(field "$s" seconds)" 3)
      done
      n_rps=$(calc "$n_req/$n_sec" 1) s_rps=$(calc "$s_req/$s_sec" 1)
      record "tls b. new connections/s, $cert, $mode" "$pass" "$s_rps/s" "$n_rps/s nginx" \
        "$(calc "$s_rps/$n_rps")" "-" \
        "$(field "$s" bytes_per_request) B file; resumed $s_res / nginx $n_res; errors $s_err / nginx $n_err"
    done
  done
  stop_pid "$nginx_pid"
  stop_pid "$server_pid"
done

print_results
