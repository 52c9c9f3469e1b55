#!/usr/bin/env python3
"""An OCR endpoint backed by Tesseract, standard library only.

POST /v1/ocr with an image as the body (PNG, JPEG, TIFF, anything Tesseract
reads) runs `tesseract` on it and answers
{"text": ..., "model": "tesseract-5-eng", "elapsed_ms": ...}; GET /health
answers {"status": "ok", "model": ..., "languages": ..., "psm": ...}.

With --daemon the process detaches (double fork, new session, output to the
log file) and the starting process exits only once the port is bound and the
pid file written, reporting a start failure with a non-zero status."""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Larger bodies are refused before they are read.
MAX_IMAGE_BYTES = 20 << 20
# One recognition may take this long before it is given up.
TESSERACT_TIMEOUT = 60


def model_name(languages):
    """tesseract-<major>-<languages>, e.g. tesseract-5-eng."""
    try:
        version = subprocess.run(["tesseract", "--version"], capture_output=True, text=True,
                                 timeout=10).stdout.split()
        major = version[1].split(".")[0] if len(version) > 1 else "unknown"
    except (OSError, subprocess.TimeoutExpired):
        major = "unknown"
    return "tesseract-%s-%s" % (major, languages)


class Handler(BaseHTTPRequestHandler):
    server_version = "dorvane-ocr/1.0"
    protocol_version = "HTTP/1.1"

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
        self.close_connection = True
        self.answer(status, {"error": message})

    def do_GET(self):
        if self.path.rstrip("/") != "/health":
            return self.error(404, "unknown path %s" % self.path)
        s = self.server
        self.answer(200, {"status": "ok", "model": s.model, "languages": s.languages,
                          "psm": s.psm, "pid": os.getpid()})

    def do_POST(self):
        if self.path.rstrip("/") != "/v1/ocr":
            return self.error(404, "unknown path %s" % self.path)
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return self.error(411, "a Content-Length is required")
        if length <= 0:
            return self.error(400, "the body must be an image")
        if length > MAX_IMAGE_BYTES:
            return self.error(413, "images are limited to %d bytes" % MAX_IMAGE_BYTES)
        image = self.rfile.read(length)
        started = time.monotonic()
        with tempfile.NamedTemporaryFile(prefix="ocr-", dir=self.server.work_dir) as f:
            f.write(image)
            f.flush()
            try:
                run = subprocess.run(
                    ["tesseract", f.name, "stdout", "-l", self.server.languages,
                     "--psm", str(self.server.psm)],
                    capture_output=True, timeout=TESSERACT_TIMEOUT)
            except subprocess.TimeoutExpired:
                return self.error(504, "tesseract took longer than %d s" % TESSERACT_TIMEOUT)
        elapsed_ms = round((time.monotonic() - started) * 1000, 1)
        if run.returncode != 0:
            detail = run.stderr.decode(errors="replace").strip().splitlines()
            return self.error(422, "tesseract could not read the image: %s"
                              % (detail[-1] if detail else "exit %d" % run.returncode))
        self.answer(200, {"text": run.stdout.decode(errors="replace").strip(),
                          "model": self.server.model, "elapsed_ms": elapsed_ms})


def daemonize(log_path):
    """Detaches; returns in the service process with a pipe to report on, and
    exits in the starting process with the service's verdict."""
    read_end, write_end = os.pipe()
    if os.fork() > 0:
        os.close(write_end)
        with os.fdopen(read_end) as verdict:
            message = verdict.read()
        if message != "ok":
            sys.stderr.write(message or "the OCR service exited before it was ready\n")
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
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--languages", default="eng", help="Tesseract languages, e.g. eng+deu")
    parser.add_argument("--psm", type=int, default=3, help="Tesseract page segmentation mode")
    parser.add_argument("--pid-file")
    parser.add_argument("--log-file", default=os.devnull)
    parser.add_argument("--daemon", action="store_true")
    args = parser.parse_args()

    report = daemonize(args.log_file) if args.daemon else None
    try:
        server = ThreadingHTTPServer((args.host, args.port), Handler)
    except OSError as err:
        if report is not None:
            os.write(report, ("cannot start the OCR service on %s:%d: %s\n"
                              % (args.host, args.port, err)).encode())
            os._exit(1)
        raise
    server.daemon_threads = True
    server.languages, server.psm = args.languages, args.psm
    server.model = model_name(args.languages)
    server.work_dir = os.path.dirname(os.path.abspath(args.pid_file)) if args.pid_file else None
    if args.pid_file:
        with open(args.pid_file, "w", encoding="ascii") as f:
            f.write("%d\n" % os.getpid())

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    print("serving %s on http://%s:%d" % (server.model, args.host, args.port), flush=True)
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
