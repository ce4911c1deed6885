"""The generation road's own cost beside the loopback fake provider it talks to, in one run.

    PYTHONPATH=build /usr/bin/python3 bench/generation_bench.py [--events 4000] [--requests 300]
    taskset -c 0,1 ...   (the same on two cores)

  streaming   infer_stream of one answer of N text events to a callback that does nothing,
              against reading the same body with http.client and calling the same callback N
              times: per event, (stream - direct read - bare calls) / N, what the road adds to
              each event (parsing, the channel, the event JSON, taking the interpreter lock).
  infer       infer on a remote model at the fake, statistics files saved after every call,
              against a direct POST of a request of the same size on a kept-alive connection:
              the p50 of each and the p50 added by the road.

HOME is a fresh temporary folder (under VEK_BENCH_DIR when set, e.g. /dev/shm), so the
statistics files are written there, each replaced whole (not synced) after every call. The
load average is printed with the figures.
"""
import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

FAKE = os.path.join(os.path.dirname(__file__), "..", "tests", "fakes", "provider_fake.py")
KEY = "VEK_BENCH_KEY"


def start_fake(folder, routes):
    config = os.path.join(folder, "config.json")
    with open(config, "w") as f:
        json.dump({"routes": routes}, f)
    proc = subprocess.Popen([sys.executable, FAKE, config, os.path.join(folder, "log.jsonl")],
                            stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline().split()[1])
    return proc, port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=4000)
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--repeats", type=int, default=15)
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="vek-bench-", dir=os.environ.get("VEK_BENCH_DIR"))
    os.environ["HOME"] = home
    os.environ[KEY] = "sk-bench"
    os.makedirs(os.path.join(home, ".vek", "models"))
    import vek_native  # after HOME is set

    events = "".join("data: %s\n\n" % json.dumps({"choices": [{"delta": {"content": "tok%d " % i}}]})
                     for i in range(args.events)) + "data: [DONE]\n\n"
    reply = json.dumps({"choices": [{"message": {"role": "assistant", "content": "hello there"}}]})
    routes = {"/v1/chat/completions": [{"headers": [["Content-Type", "application/json"]], "body": reply}],
              "/stream/v1/chat/completions": [{"headers": [["Content-Type", "text/event-stream"]],
                                               "chunks": [{"data": events}]}]}
    proc, port = start_fake(home, routes)
    base = "http://127.0.0.1:%d" % port
    models = [{"id": "m", "name": "m", "provider": "p", "family": "f", "capabilities": ["generate"],
               "context_length": 100000,
               "source": {"type": "remote_api", "endpoint": base, "api_key_env": KEY, "protocol": "open_ai_compat"}},
              {"id": "s", "name": "s", "provider": "p", "family": "f", "capabilities": ["generate"],
               "context_length": 100000,
               "source": {"type": "remote_api", "endpoint": base + "/stream", "api_key_env": KEY,
                          "protocol": "open_ai_compat"}}]
    with open(os.path.join(home, ".vek", "models.json"), "w") as f:
        json.dump(models, f)
    rt = vek_native.VekRuntime()

    def noop(event):
        pass

    try:
        # ---- streaming ----
        body = json.dumps({"model": "s", "messages": [{"role": "user", "content": "hi"}], "stream": True})
        conn = http.client.HTTPConnection("127.0.0.1", port)
        stream_s, direct_s, calls_s = [], [], []
        rt.infer_stream("hi", noop, model="s")  # warm: engine, connection
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            rt.infer_stream("hi", noop, model="s")
            stream_s.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            conn.request("POST", "/stream/v1/chat/completions", body, {"Content-Type": "application/json"})
            resp = conn.getresponse()
            while resp.read(65536):
                pass
            direct_s.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            for _ in range(args.events):
                noop('{"data":"tok0 ","type":"text"}')
            calls_s.append(time.perf_counter() - t0)
        per_event = (statistics.median(stream_s) - statistics.median(direct_s) - statistics.median(calls_s)) / args.events
        print("streaming %d events: infer_stream %.2f ms, direct read %.2f ms, bare calls %.2f ms; "
              "added per event %.2f us (target < 5)" % (args.events, statistics.median(stream_s) * 1e3,
                                                        statistics.median(direct_s) * 1e3,
                                                        statistics.median(calls_s) * 1e3, per_event * 1e6))

        # ---- infer next to a direct request ----
        plain = json.dumps({"max_tokens": 4096, "messages": [{"content": "Say hi", "role": "user"}], "model": "m",
                            "temperature": 0.7})
        rt.infer("Say hi", model="m")
        infer_s, post_s = [], []
        for _ in range(args.requests):
            t0 = time.perf_counter()
            rt.infer("Say hi", model="m")
            infer_s.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            conn.request("POST", "/v1/chat/completions", plain,
                         {"Content-Type": "application/json", "Authorization": "Bearer sk-bench"})
            conn.getresponse().read()
            post_s.append(time.perf_counter() - t0)
        p50_infer, p50_post = statistics.median(infer_s), statistics.median(post_s)
        saved = os.path.exists(os.path.join(home, ".vek", "models", "outcome_profiles.json"))
        print("infer p50 %.3f ms, direct POST p50 %.3f ms: added %.3f ms (target < 1), statistics saved: %s"
              % (p50_infer * 1e3, p50_post * 1e3, (p50_infer - p50_post) * 1e3, saved))
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
