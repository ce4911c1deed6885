"""One observe step of a 2,000-element page in a real headless Chromium, end to end: the
accessibility tree, the boxes of its nodes, perception and rendering.

    PYTHONPATH=build /usr/bin/python3 bench/browser_bench.py [--elements 2000] [--repeats 10]
    taskset -c 0,1 ...   (the same on two cores)

The page is served from 127.0.0.1; the browser is launched and the page loaded outside the
clock. Each repeat times one browse script holding one observe. Prints the median, minimum and
maximum, the observation's element count and summary size, and the load average.
"""
import argparse
import json
import os
import statistics
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import vek_native


def page(n):
    rows = []
    for i in range(n // 4):
        rows.append(f'<div><button>Button {i}</button><a href="#{i}">Link {i}</a>'
                    f'<input aria-label="Field {i}"><span>Text {i}</span></div>')
    return "<!doctype html><title>Many</title><body>" + "".join(rows) + "</body>"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elements", type=int, default=2000)
    ap.add_argument("--repeats", type=int, default=10)
    args = ap.parse_args()
    body = page(args.elements).encode()

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    rt = vek_native.VekRuntime()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    rt.browser_run(json.dumps({"operations": [{"op": "navigate", "url": url}]}))
    observe = json.dumps({"operations": [{"op": "observe"}]})
    samples, data = [], None
    for _ in range(args.repeats):
        t = time.perf_counter()
        data = json.loads(rt.browser_run(observe))["steps"][0]["data"]
        samples.append((time.perf_counter() - t) * 1000)
    rt.browser_close()
    print(f"observe of a {args.elements}-element page: median {statistics.median(samples):.1f} ms, "
          f"min {min(samples):.1f}, max {max(samples):.1f} ({args.repeats} repeats)")
    print(f"elements {data['element_count']}, summary {len(data['summary'])} bytes, "
          f"{data['summary'].count(chr(10) + '[el_')} interactive lines")
    print("load average", " ".join(f"{x:.2f}" for x in os.getloadavg()), "cpus", len(os.sched_getaffinity(0)))


if __name__ == "__main__":
    main()
