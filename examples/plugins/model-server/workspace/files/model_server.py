#!/usr/bin/env python3
"""A tiny OpenAI-style completion endpoint, standard library only.

GET /v1/models lists the served model names; POST /v1/completions continues
a prompt with a word-bigram model learnt from the built-in corpus below, always
taking the most frequent next word, so the same prompt gives the same answer.

With --daemon the process detaches (double fork, new session, output to the
log file) and the starting process exits only once the port is bound and the
pid file written, reporting a bind failure with a non-zero status."""

import argparse
import hashlib
import json
import os
import signal
import sys
from collections import Counter, defaultdict
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CORPUS = """
the model answers every prompt with the words it knows best .
the server listens on the loopback address and answers in json .
dorvane deploys the model with ansible and keeps the task log .
every deployment starts with a preflight check of the host .
the host needs python and free disk space and a free port .
the model is small and the answer is always the same for the same prompt .
"""


def learn(text):
    words = text.split()
    following = defaultdict(Counter)
    for current, nxt in zip(words, words[1:]):
        following[current][nxt] += 1
    # Ties go to the word that sorts first, so the choice never depends on
    # the order the corpus happened to list them in.
    return {w: min(c.items(), key=lambda kv: (-kv[1], kv[0]))[0] for w, c in following.items()}


NEXT = learn(CORPUS)


def complete(prompt, max_tokens):
    words = prompt.lower().split()
    current = words[-1] if words else "the"
    if current not in NEXT:
        current = "the"
    out = []
    for _ in range(max_tokens):
        current = NEXT.get(current)
        if current is None or current == ".":
            break
        out.append(current)
    return " " + " ".join(out) if out else ""


class Handler(BaseHTTPRequestHandler):
    server_version = "tiny-model/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def answer(self, status, payload):
        body = json.dumps(payload, sort_keys=True).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, message):
        self.answer(status, {"error": {"message": message, "type": "invalid_request_error"}})

    def do_GET(self):
        if self.path.rstrip("/") != "/v1/models":
            return self.error(404, "unknown path %s" % self.path)
        names = self.server.names
        self.answer(200, {"object": "list", "data": [
            {"id": n, "object": "model", "created": 0, "owned_by": "dorvane-examples"}
            for n in names]})

    def do_POST(self):
        if self.path.rstrip("/") != "/v1/completions":
            return self.error(404, "unknown path %s" % self.path)
        try:
            length = int(self.headers.get("Content-Length", "0"))
            request = json.loads(self.rfile.read(min(length, 1 << 20)) or b"{}")
            if not isinstance(request, dict):
                raise ValueError("the body must be a JSON object")
        except ValueError as err:
            return self.error(400, "invalid JSON body: %s" % err)
        model = request.get("model", self.server.names[0])
        if model not in self.server.names:
            return self.error(404, "model %s is not served here" % model)
        prompt = request.get("prompt", "")
        max_tokens = request.get("max_tokens", 16)
        if not isinstance(prompt, str) or not isinstance(max_tokens, int) or max_tokens < 0:
            return self.error(400, "prompt must be text and max_tokens a non-negative integer")
        text = complete(prompt, min(max_tokens, 256))
        digest = hashlib.sha256(("%s\0%s\0%d" % (model, prompt, max_tokens)).encode()).hexdigest()
        self.answer(200, {
            "id": "cmpl-" + digest[:24],
            "object": "text_completion",
            "created": 0,
            "model": model,
            "choices": [{"text": text, "index": 0, "logprobs": None, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": len(prompt.split()), "completion_tokens": len(text.split()),
                      "total_tokens": len(prompt.split()) + len(text.split())},
        })


def served_names(card_path, aliases):
    with open(card_path, encoding="utf-8") as f:
        card = json.load(f)
    names = [card["id"]] + [a for a in aliases.split(",") if a]
    return list(dict.fromkeys(n.strip() for n in names if n.strip()))


def daemonize(log_path):
    """Detaches; returns in the service process with a pipe to report on, and
    exits in the starting process with the service's verdict."""
    read_end, write_end = os.pipe()
    if os.fork() > 0:
        os.close(write_end)
        with os.fdopen(read_end) as verdict:
            message = verdict.read()
        if message != "ok":
            sys.stderr.write(message or "the model server exited before it was ready\n")
            sys.exit(1)
        sys.exit(0)
    os.close(read_end)
    os.setsid()
    if os.fork() > 0:
        os._exit(0)
    null = os.open(os.devnull, os.O_RDONLY)
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(null, 0)
    os.dup2(log, 1)
    os.dup2(log, 2)
    os.close(null)
    os.close(log)
    return write_end


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--card", required=True, help="JSON file whose id names the model")
    parser.add_argument("--aliases", default="", help="more names, comma-separated")
    parser.add_argument("--pid-file")
    parser.add_argument("--log-file", default=os.devnull)
    parser.add_argument("--daemon", action="store_true")
    args = parser.parse_args()

    report = daemonize(args.log_file) if args.daemon else None
    try:
        names = served_names(args.card, args.aliases)
        server = ThreadingHTTPServer((args.host, args.port), Handler)
    except (OSError, ValueError, KeyError) as err:
        if report is not None:
            os.write(report, ("cannot start the model server on %s:%d: %s\n"
                              % (args.host, args.port, err)).encode())
            os._exit(1)
        raise
    server.names = names
    if args.pid_file:
        with open(args.pid_file, "w", encoding="ascii") as f:
            f.write("%d\n" % os.getpid())

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    print("serving %s on http://%s:%d" % (", ".join(names), args.host, args.port), flush=True)
    if report is not None:
        os.write(report, b"ok")
        os.close(report)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        if args.pid_file:
            try:
                os.remove(args.pid_file)
            except FileNotFoundError:
                pass


if __name__ == "__main__":
    main()
