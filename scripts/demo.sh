#!/usr/bin/env bash
# The road of one deployment, end to end, on this machine:
# publish the example plugins and scenarios as a static template repository,
# serve it on 127.0.0.1, start `dorvane server` against it, and then work as a
# user would: register the repository, sync and search the catalogue, pull the
# plugins, deploy a scenario and watch it, use what it deployed, and remove it.
#
#   scripts/demo.sh [ssh]   (`make demo`) three SSH hosts in network namespaces
#                           on a private 10.231.N.0/24 (tests/e2e/netns_hosts.py),
#                           one of them made to fail its preflight; the scenario
#                           ocr-hosts installs Tesseract over SSH and serves OCR
#                           on the others, a sentence rendered here is read back
#                           by each healthy host, then the service is removed.
#   scripts/demo.sh local   (`make demo-local`) the tiny completion model on
#                           127.0.0.1 with connection: local, for machines
#                           without network namespaces.
#
# Everything lives in one temporary folder (server HOME and storage, client
# HOME, the published repository); the server sees a private
# /etc/dorvane/server through a mount namespace, so the real one is neither
# read nor written. On exit, failed or not, the server, the repository server,
# the namespace hosts (their sshd, the services and files deployed on them)
# and everything started from the folder (playbooks, the model service) are
# stopped and the folder removed.
#
# Environment: DORVANE_BIN (default build/dorvane), DEMO_KEEP=1 keeps the
# temporary folder, DEMO_STEP_TIMEOUT bounds each step (seconds, default 300).
set -euo pipefail

road=${1:-ssh}
[[ $road == ssh || $road == local ]] || { echo "usage: scripts/demo.sh [ssh|local]" >&2; exit 2; }

cd "$(dirname "$0")/.."
root=$PWD
bin=${DORVANE_BIN:-build/dorvane}
[[ $bin == /* ]] || bin=$root/$bin
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3)
step_timeout=${DEMO_STEP_TIMEOUT:-300}
# The example scenario serves the model on this port (examples/scenarios).
model_port=8311

bold=$'\e[1m' reset=$'\e[0m'
[[ -t 1 ]] || bold='' reset=''

section() { printf '\n%s== %s%s\n' "$bold" "$*" "$reset"; }
fail() { echo "demo: $*" >&2; exit 1; }

if [[ $(id -u) -ne 0 ]]; then
    fail "needs root: the server reads its repository list from /etc/dorvane/server, and the" \
        "demo gives it a private one in a mount namespace (unshare --mount) so the real" \
        "/etc/dorvane stays untouched; run it as root (sudo make demo)"
fi
for tool in unshare mount ansible-playbook gpg; do
    command -v "$tool" >/dev/null || fail "$tool not found; run scripts/install-deps.sh"
done
if [[ $road == ssh ]]; then
    # The hosts are network namespaces with their own sshd; the targets get
    # Tesseract from apt themselves, the image is drawn with Pillow.
    for tool in ip ssh ssh-keygen /usr/sbin/sshd; do
        command -v "$tool" >/dev/null ||
            fail "$tool not found; the SSH road needs openssh-server, openssh-client and" \
                "iproute2 (scripts/install-deps.sh), or run make demo-local"
    done
    "$python" -c 'import PIL' 2>/dev/null || fail "python3-pil not found; run scripts/install-deps.sh"
    ip netns add "dvhdemo$$" 2>/dev/null && ip netns delete "dvhdemo$$" ||
        fail "cannot make network namespaces here; run make demo-local instead"
fi
[[ -x $bin ]] || fail "dorvane binary not found at $bin; run make build or set DORVANE_BIN"

port_open() {
    "$python" - "$1" <<'EOF'
import socket, sys
with socket.socket() as s:
    s.settimeout(1)
    sys.exit(0 if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0 else 1)
EOF
}
free_port() {
    "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for_port() {  # port, pid of the process that should open it
    for _ in $(seq 1 200); do
        port_open "$1" && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

work=$(mktemp -d /tmp/dorvane-demo.XXXXXX)
server_pid='' repo_pid='' hosts_pid='' made_etc=()

# Processes whose command line names this run's folder: the repository
# server, a task's ansible-playbook and the model service it started. The
# folder's name is unique to this run, so nothing else matches.
processes_of_this_run() {
    local proc cmdline
    for proc in /proc/[0-9]*; do
        [[ ${proc#/proc/} == "$$" ]] && continue
        cmdline=$(tr '\0' ' ' 2>/dev/null <"$proc/cmdline") || continue
        if [[ $cmdline == *"$work/"* ]]; then echo "${proc#/proc/}"; fi
    done
    return 0
}

# Stops what this run started: the server first (SIGINT, its graceful path),
# then whatever it or the repository left running, a playbook of an
# interrupted deployment or the model service included.
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    # Clean up as much as possible, whatever fails on the way.
    set +e
    if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill -INT "$server_pid" 2>/dev/null || true
        for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$server_pid" 2>/dev/null || true
    fi
    [[ -n $server_pid ]] && wait "$server_pid" 2>/dev/null || true
    # The namespace hosts remove themselves (their processes, namespaces,
    # bridge and files) on SIGTERM.
    if [[ -n $hosts_pid ]]; then
        kill -TERM "$hosts_pid" 2>/dev/null || true
        wait "$hosts_pid" 2>/dev/null || true
    fi
    # An orphaned playbook may still be starting processes: scan until none
    # is left, from the fourth round on with SIGKILL.
    local pids round
    for round in $(seq 1 20); do
        pids=$(processes_of_this_run)
        [[ -n $pids ]] || break
        # shellcheck disable=SC2086 # one pid per word
        kill $([[ $round -ge 4 ]] && echo -KILL) $pids 2>/dev/null || true
        sleep 0.5
    done
    [[ -n $repo_pid ]] && wait "$repo_pid" 2>/dev/null || true
    # Mount points made for the namespace go again (rmdir leaves anything
    # that is not an empty folder alone).
    for ((i = ${#made_etc[@]} - 1; i >= 0; i--)); do rmdir "${made_etc[i]}" 2>/dev/null || true; done
    if ((status != 0)) && [[ -f $work/server.log ]]; then
        echo "demo: failed (exit $status); the server's last log lines:" >&2
        tail -n 20 "$work/server.log" >&2 || true
    fi
    if [[ ${DEMO_KEEP:-} == 1 ]]; then
        echo "demo: kept $work"
    else
        rm -rf "$work"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$work"/{home,cwd,etc,client/.dorvane}

# Runs the client as a user would type it, printing the command first.
dorvane() {
    local shown='' arg
    for arg in "$@"; do
        [[ $arg =~ ^[A-Za-z0-9_./:=@%+-]+$ ]] && shown+=" $arg" || shown+=" '$arg'"
    done
    printf '%s$ dorvane%s%s\n' "$bold" "$shown" "$reset"
    HOME=$work/client timeout --foreground "$step_timeout" "$bin" "$@"
}

# The SSH road, once the repository is synced: deploy the OCR scenario to the
# namespace hosts, read a rendered sentence back from each healthy host, and
# remove the service again.
ocr_port=8320
ssh_road() {
    section "Installing the plugin the scenario uses"
    dorvane template pull ocr-server-1.0.0
    dorvane template list

    section "Deploying the scenario ocr-hosts (preflight on every host, then Tesseract and the OCR service)"
    dorvane deploy ocr-hosts-1.0.0 --watch | tee "$work/deploy.out"
    grep -q 'Task created: [0-9a-f]\{32\}' "$work/deploy.out" || fail "no task ID in the deploy output"

    section "Reading a sentence back from each host's OCR service"
    "$python" - "$work/hosts.json" "$ocr_port" "$work/sentence.png" <<'EOF'
import json, sys, urllib.error, urllib.request
from pathlib import Path
sys.path.insert(0, "tests/e2e")
from netns_hosts import sentence_png

hosts, port, image_path = json.load(open(sys.argv[1])), int(sys.argv[2]), Path(sys.argv[3])
sentence = "Every deployment starts with a preflight check of the host"
image_path.write_bytes(sentence_png(sentence))
print(f"rendered with Pillow: {sentence!r} -> {image_path} ({image_path.stat().st_size} bytes)")
rows, failures = [], 0
for name, address in sorted(hosts["addresses"].items()):
    verdict = Path(hosts["home"], ".dorvane", "ocr-server", name, "preflight.json")
    if verdict.exists() and not json.loads(verdict.read_text())["ok"]:
        rows.append((name, address, "excluded", json.loads(verdict.read_text())["reason"]))
        continue
    url = f"http://{address}:{port}/v1/ocr"
    print(f"POST {url} ({image_path.name})")
    try:
        request = urllib.request.Request(url, data=image_path.read_bytes(),
                                         headers={"Content-Type": "image/png"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            reply = json.load(answer)
    except (OSError, ValueError) as err:
        failures += 1
        rows.append((name, address, "error", str(err)))
        continue
    print("  " + json.dumps(reply, sort_keys=True))
    same = reply["text"] == sentence
    failures += not same
    rows.append((name, address, "match" if same else "differs",
                 f"{reply['text']!r} by {reply['model']} in {reply['elapsed_ms']:.0f} ms"))
print()
print(f"{'HOST':<7} {'ADDRESS':<14} {'RESULT':<9} DETAIL")
for row in rows:
    print(f"{row[0]:<7} {row[1]:<14} {row[2]:<9} {row[3]}")
healthy = [r for r in rows if r[2] != "excluded"]
if not healthy or failures:
    sys.exit("demo: the OCR service did not read the sentence back on every healthy host")
EOF

    section "Tasks"
    dorvane show --all

    section "Removing the OCR service from every host (the plugin's remove action)"
    dorvane deploy ocr-server-1.0.0 remove --set service_port=$ocr_port --watch
    "$python" - "$work/hosts.json" "$ocr_port" <<'EOF'
import json, socket, sys
from pathlib import Path
hosts, port = json.load(open(sys.argv[1])), int(sys.argv[2])
for name, address in sorted(hosts["addresses"].items()):
    with socket.socket() as s:
        s.settimeout(2)
        if s.connect_ex((address, port)) == 0:
            sys.exit(f"demo: {name} still answers on {address}:{port} after remove")
    if Path(hosts["home"], ".dorvane", "ocr-server", name).exists():
        sys.exit(f"demo: the files of {name} are still there after remove")
    print(f"{name}: nothing listens on {address}:{port}, no files left")
EOF

    section "Done"
    echo "Removing the namespace hosts; stopping the server and the repository server; removing $work."
}

section "Publishing examples/ as a static template repository"
publish_args=()
if [[ $road == local ]] && port_open "$model_port"; then
    # Another service (or another demo) holds the scenario's port: publish a
    # copy of the examples whose scenario serves the model on a free one.
    model_port=$(free_port)
    echo "port 8311 is taken here; the scenario is published with service_port $model_port"
    mkdir "$work/src"
    cp -R examples/plugins examples/scenarios "$work/src/"
    sed -i "s/^\( *service_port:\) 8311\$/\1 $model_port/" "$work/src/scenarios/local-model.yaml"
    publish_args=(--plugins "$work/src/plugins" --scenarios "$work/src/scenarios")
fi
# A throw-away signing key, made now in a private GNUPGHOME: the repository
# is published signed and registered with its public key (gpgcheck=1).
export GNUPGHOME=$work/gnupg
mkdir -m 0700 "$GNUPGHOME"
echo "\$ gpg --batch --passphrase '' --quick-gen-key 'Dorvane demo <demo@dorvane.invalid>' ed25519 sign 1d"
gpg --batch --quiet --passphrase '' --quick-gen-key 'Dorvane demo <demo@dorvane.invalid>' ed25519 sign 1d
gpg --batch --armor --export demo@dorvane.invalid >"$work/repo-key.asc"
echo "\$ examples/publish ${publish_args[*]} --sign demo@dorvane.invalid $work/repo"
"$python" examples/publish "${publish_args[@]}" --sign demo@dorvane.invalid "$work/repo"
gpgconf --kill all # the key's agent is not needed any more
(cd "$work/repo" && find . -type f | sort | sed 's/^/  /')

section "Serving the repository on 127.0.0.1"
repo_port=$(free_port)
echo "\$ python3 -m http.server --bind 127.0.0.1 --directory $work/repo $repo_port"
"$python" -m http.server --bind 127.0.0.1 --directory "$work/repo" "$repo_port" \
    >"$work/http.log" 2>&1 &
repo_pid=$!
wait_for_port "$repo_port" "$repo_pid" || fail "the repository server did not start"

server_env=()
if [[ $road == ssh ]]; then
    section "Making three SSH hosts in network namespaces"
    "$python" tests/e2e/netns_hosts.py 3 --failing-preflight ocr-3 --ready-file "$work/hosts.json" \
        >"$work/hosts.log" 2>&1 &
    hosts_pid=$!
    for _ in $(seq 1 600); do
        [[ -f $work/hosts.json ]] && break
        kill -0 "$hosts_pid" 2>/dev/null || fail "the hosts did not start: $(tail -n 5 "$work/hosts.log")"
        sleep 0.1
    done
    [[ -f $work/hosts.json ]] || fail "the hosts did not start within 60 s"
    inventory=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["inventory"])' \
        "$work/hosts.json")
    echo "each host: its own network namespace and sshd, reached as root with a key made for this run"
    echo "the Ansible inventory the server's playbooks use (ANSIBLE_INVENTORY=$inventory):"
    sed 's/^/  /' "$inventory"
    server_env=("ANSIBLE_INVENTORY=$inventory")
fi

section "Starting dorvane server (private /etc/dorvane/server, HOME in $work/home)"
api_port=$(free_port)
printf 'server:\n  port: %d\n  mode: release\n' "$api_port" >"$work/cwd/dorvane-server.yaml"
for dir in /etc/dorvane /etc/dorvane/server; do
    if [[ ! -d $dir ]]; then
        mkdir "$dir"
        made_etc+=("$dir")
    fi
done
(
    cd "$work/cwd"
    exec env -i PATH="$PATH" HOME="$work/home" LANG=C.UTF-8 ${server_env[@]+"${server_env[@]}"} \
        unshare --mount --propagation private sh -c \
        'mount --bind "$1" /etc/dorvane/server && shift && exec "$@"' sh \
        "$work/etc" "$bin" server
) >"$work/server.log" 2>&1 &
server_pid=$!
wait_for_port "$api_port" "$server_pid" || fail "the server did not start: $(tail -n 5 "$work/server.log")"
grep -m1 'Server started on' "$work/server.log" || true
color=true
[[ -t 1 ]] || color=false
printf 'client:\n  server_url: http://127.0.0.1:%d\n  output:\n    color: %s\n    confirm: false\n' \
    "$api_port" "$color" >"$work/client/.dorvane/client.yaml"
echo "client configuration: server_url http://127.0.0.1:$api_port"

section "Registering the repository"
dorvane repo add examples --name "Dorvane examples" --url "http://127.0.0.1:$repo_port" \
    --gpg-key "$work/repo-key.asc"
dorvane repo list

section "Syncing and searching the template catalogue"
dorvane template update
dorvane template search model

if [[ $road == ssh ]]; then
    ssh_road
    exit 0
fi

section "Installing the plugins the scenario uses"
dorvane template pull host-preflight-1.0.0
dorvane template pull model-server-1.0.0
dorvane template list

section "Deploying the scenario local-model (preflight, then the model server)"
dorvane deploy local-model-1.0.0 --watch | tee "$work/deploy.out"
task_id=$(sed -n 's/.*Task created: \([0-9a-f]\{32\}\).*/\1/p' "$work/deploy.out" | head -n 1)
[[ -n $task_id ]] || fail "no task ID in the deploy output"

section "Asking the deployed model"
body='{"model": "tiny", "prompt": "the model", "max_tokens": 8}'
echo "POST http://127.0.0.1:$model_port/v1/completions $body"
"$python" - "$model_port" "$body" <<'EOF'
import json, sys, urllib.request
port, body = sys.argv[1], sys.argv[2].encode()
request = urllib.request.Request(f"http://127.0.0.1:{port}/v1/completions", data=body,
                                 headers={"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=10) as answer:
    reply = json.load(answer)
print(json.dumps(reply, indent=2, sort_keys=True))
print("model answer:", json.dumps(reply["choices"][0]["text"]))
EOF

section "Tasks and the deployment's log"
dorvane show --all
dorvane logs "$task_id"

section "Removing the model (the plugin's remove action)"
dorvane deploy model-server-1.0.0 remove --set service_port=$model_port --watch
if port_open "$model_port"; then
    fail "the model endpoint still answers on port $model_port after remove"
fi
echo "the model endpoint on 127.0.0.1:$model_port is gone"

section "Done"
echo "Stopping the server and the repository server; removing $work."
