# Shared by the benchmark scripts: a scratch folder removed on exit, and
# starting and stopping our own child processes. Expects $build and die().
# Source it after setting bench_name.

tmp=$(mktemp -d "/tmp/norvaly-${bench_name:-bench}.XXXXXX")
# nginx's workers drop privileges and must still reach files in here.
chmod 755 "$tmp"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# TERM, then KILL if the process is still there after 20 s. Only our own
# children, and each only once, so a reused id is never hit.
stop_pid() {
  local pid=$1 i kept=()
  for i in "${pids[@]}"; do [ "$i" = "$pid" ] || kept+=("$i"); done
  [ ${#kept[@]} -lt ${#pids[@]} ] || return 0
  pids=("${kept[@]}")
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Sets server_pid and server_port. Further arguments go to the server.
start_server() { # DIR [ARG...]
  local dir=$1 out=$1/server.out i
  shift
  # Made here, as the child may open it only after the first look.
  : >"$out"
  # server_cpus (a taskset list) keeps the server on those cores.
  (cd "$dir" && exec ${server_cpus:+taskset -c "$server_cpus"} "$build/norvaly" --port 0 --no-console "$@") >"$out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  server_port=
  for ((i = 0; i < 100; i++)); do
    server_port=$(sed -n 's/^HTTPS\{0,1\} server listening on port \([0-9][0-9]*\)$/\1/p' "$out")
    [ -n "$server_port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$out" >&2
  die "the server did not start in $dir"
}

# nginx on a free loopback port, with its scratch files in DIR and the
# given lines inside its http block ("NGINX_PORT" in them becomes the port).
# Sets nginx_pid and nginx_port. Expects $nginx_bin and bench_load built.
# WORKERS and CONNECTIONS default to one worker of 64 connections.
start_nginx() { # DIR HTTP_LINES [WORKERS [CONNECTIONS]]
  local ng=$1
  mkdir -p "$ng"
  nginx_port=$("$build/bench/bench_load" freeport)
  cat >"$ng/nginx.conf" <<CONF
worker_processes ${3:-1};
daemon off;
pid $ng/nginx.pid;
error_log $ng/error.log warn;
events { worker_connections ${4:-64}; }
http {
  access_log off;
  client_body_temp_path $ng/client_body;
  proxy_temp_path $ng/proxy;
  fastcgi_temp_path $ng/fastcgi;
${2//NGINX_PORT/$nginx_port}
}
CONF
  "$nginx_bin" -p "$ng" -e "$ng/error.log" -c "$ng/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$nginx_port"
}

wait_port() { # PORT
  local i
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  die "nothing listens on port $1"
}

