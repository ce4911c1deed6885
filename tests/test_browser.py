"""Browse scripts against a real headless Chromium and pages served from 127.0.0.1: navigation,
observation, clicks, typing, scrolling, keys, waits, cookies, headers, local storage, stored
sessions, the session kept between calls, browser_close and the browser's teardown."""
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import vek_native

pytestmark = pytest.mark.skipif(shutil.which("chromium") is None, reason="needs chromium")

PAGES = {
    "/form.html": """<!doctype html><html><head><title>Form</title></head><body style="margin:0">
<h1>Welcome back</h1>
<button id="go" onclick="document.getElementById('out').textContent='clicked ' + document.getElementById('who').value">Press me</button>
<input id="who" aria-label="Your name">
<a href="/second.html">Go second</a>
<p id="out">idle</p>
<p id="keys">no key</p>
<p id="size"></p>
<div style="height:3000px"></div>
<button onclick="document.getElementById('out').textContent='far clicked'">Far away</button>
<script>
document.getElementById('size').textContent = 'size ' + innerWidth + 'x' + innerHeight;
addEventListener('keydown', e => { document.getElementById('keys').textContent =
  'key ' + e.key + (e.ctrlKey ? ' ctrl' : '') + (e.shiftKey ? ' shift' : '') + (e.metaKey ? ' meta' : ''); });
// The scroll that brings the far button into view may be reported after its click: it must
// not overwrite what the click wrote.
addEventListener('scroll', () => { const out = document.getElementById('out');
  if (out.textContent !== 'far clicked') out.textContent = 'scrolled ' + Math.round(scrollY); });
</script></body></html>""",
    "/keys.html": """<!doctype html><title>Keys</title>
<textarea id="f" aria-label="Typed here"></textarea><p id="seen">nothing seen</p>
<script>
// Each character must reach the field as keypress, beforeinput and input, in that order, with the
// character appended to the value, and nothing else: no keydown, no keyup.
const f = document.getElementById('f'), seen = document.getElementById('seen');
let events = [], count = 0, fault = '';
for (const type of ['keydown', 'keypress', 'beforeinput', 'input', 'keyup'])
  f.addEventListener(type, e => {
    events.push(type + ' ' + (type === 'keypress' ? String.fromCharCode(e.charCode) : e.data));
    if (type === 'keydown' || type === 'keyup') fault ||= type + ' after ' + count;
    if (type === 'input') {
      const c = f.value.slice(-1), want = ['keypress ' + c, 'beforeinput ' + c, 'input ' + c].join(', ');
      if (events.join(', ') !== want) fault ||= 'at ' + count + ': ' + events.join(', ');
      events = [];
      count++;
    }
    seen.textContent = fault ? 'fault ' + fault : 'typed ' + count + ' in order: ' + f.value;
  });
</script>""",
    "/hop.html": """<!doctype html><title>Hop</title><script>
const there = location.href.replace("127.0.0.1", "localhost").replace("hop", "second");
if (location.hash === "#now") location = there;
else addEventListener("load", () => setTimeout(() => { location = there; }, 300));
</script>""",
    "/second.html": "<!doctype html><title>Second</title><p>Second page</p>",
    "/covered.html": """<!doctype html><title>Covered</title><body style="margin:0">
<button style="position:absolute;top:10px;left:10px;width:100px;height:40px">Hidden target</button>
<div style="position:fixed;top:0;left:0;width:100%;height:100%;background:#fff"></div></body>""",
    "/late.html": """<!doctype html><title>Late</title><p id="p">waiting</p>
<script>setTimeout(() => { document.getElementById('p').textContent = 'arrived late'; }, 300);
setTimeout(() => { location.hash = 'moved'; }, 300);</script>""",
    "/storage.html": """<!doctype html><title>Storage</title><p id="s"></p>
<script>document.getElementById('s').textContent = 'stored ' + Object.keys(localStorage).sort()
  .map(k => k + '=' + localStorage.getItem(k)).join(',');</script>""",
}


class Site(BaseHTTPRequestHandler):
    seen = {}  # path -> headers of its last request

    def do_GET(self):
        path = self.path.split("?")[0]
        Site.seen[path] = {k.lower(): v for k, v in self.headers.items()}
        if path == "/echo.html":
            body = "<!doctype html><title>Echo</title><p>cookie " + self.headers.get("Cookie", "none") + "</p>"
        elif path in PAGES:
            body = PAGES[path]
        else:
            self.send_error(404)
            return
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def site():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Site)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()


@pytest.fixture(scope="module")
def rt():
    """One browser for the module: launched by the first script, closed at the end."""
    runtime = vek_native.VekRuntime()
    yield runtime
    runtime.browser_close()


def run(runtime, *ops, width=None, height=None, **script):
    answer = json.loads(runtime.browser_run(json.dumps({"operations": list(ops), **script}), width, height))
    for step in answer["steps"]:
        assert isinstance(step.pop("duration_ms"), int)
    return answer["steps"]


def ok(op, data):
    return {"data": data, "error": None, "op": op, "status": "ok"}


def failed(op, error):
    return {"data": None, "error": error, "op": op, "status": "error"}


def nav(url):
    return {"op": "navigate", "url": url}


def wait(condition, timeout_ms=5000):
    return {"op": "wait", "condition": condition, "timeout_ms": timeout_ms}


FORM_SUMMARY = ("\n## Visible Text\n"
                "  (link) Go second\n  (button) Press me\n  (text_input) Your name\n  (button) Far away\n"
                "  (other:rootwebarea) Form\n  (text) Welcome back\n  (text) idle\n  (text) no key\n"
                "  (text) size 1280x720\n"
                "\n## Interactive Elements\n"
                "[el_0] link \"Go second\"\n[el_1] button \"Press me\"\n[el_2] text_input \"Your name\"\n"
                "[el_3] button \"Far away\"\n")


def test_navigate_and_observe_give_their_exact_json(rt, site):
    steps = run(rt, nav(site + "/form.html"), {"op": "observe"})
    assert steps[0] == ok("navigate", {"url": site + "/form.html"})
    observed = steps[1]["data"]
    assert steps[1] == ok("observe", {"element_count": observed["element_count"], "summary": FORM_SUMMARY,
                                      "title": "Form", "url": site + "/form.html"})
    assert observed["element_count"] >= 9
    # The answer is compact with its keys in byte order at every level.
    text = rt.browser_run(json.dumps({"operations": [nav(site + "/second.html")]}))
    assert text.startswith('{"steps":[{"data":{"url":"') and '"error":null,"op":"navigate","status":"ok"}]}' in text


def test_click_and_type_resolve_ids_of_an_earlier_call(rt, site):
    run(rt, nav(site + "/form.html"), {"op": "observe"})
    steps = run(rt, {"op": "type", "element_id": "el_2", "text": "Zoë €"},
                {"op": "click", "element_id": "el_1"}, wait("a11y_contains_text:clicked Zoë €"))
    assert steps[0]["data"]["element_id"] == "el_2" and steps[0]["data"]["resolved_to"].startswith("ax_")
    assert steps[1]["data"]["element_id"] == "el_1" and steps[1]["data"]["resolved_to"].startswith("ax_")
    assert steps[2] == ok("wait", {"condition": "a11y_contains_text:clicked Zoë €", "success": True})
    # An accessibility id passes through unchanged.
    ax = steps[1]["data"]["resolved_to"]
    assert run(rt, {"op": "click", "element_id": ax})[0]["data"] == {"element_id": ax, "resolved_to": ax}


def test_typing_gives_the_page_one_keypress_and_input_per_character_in_order(rt, site):
    # More characters than go out before the first answer is looked at.
    text = "Zé€ " + "abc" * 200
    summary = run(rt, nav(site + "/keys.html"), {"op": "observe"})[1]["data"]["summary"]
    field = re.search(r'\[(el_\d+)\] \S+ "Typed here"', summary).group(1)
    steps = run(rt, {"op": "type", "element_id": field, "text": text},
                wait(f"a11y_contains_text:typed {len(text)} in order: {text}", 10000))
    assert steps[0]["status"] == "ok", steps[0]
    if not steps[1]["data"]["success"]:
        seen = run(rt, {"op": "observe"})[0]["data"]["summary"]
        pytest.fail("the page saw otherwise:" + "".join(l for l in seen.splitlines(True) if "typed" in l or "fault" in l))


def test_a_click_below_the_fold_scrolls_first_and_a_covered_one_fails(rt, site):
    steps = run(rt, nav(site + "/form.html"), {"op": "observe"}, {"op": "click", "element_id": "el_3"},
                wait("a11y_contains_text:far clicked"))
    assert steps[3]["data"]["success"] is True
    steps = run(rt, nav(site + "/covered.html"), {"op": "observe"}, {"op": "click", "element_id": "el_0"},
                {"op": "observe"})
    assert len(steps) == 3 and steps[2]["status"] == "error"
    assert steps[2]["error"].startswith("Input injection failed: a click at (60, 30) would not reach 'ax_")


def test_scroll_and_keys(rt, site):
    steps = run(rt, nav(site + "/form.html"), {"op": "scroll", "delta_y": 300}, wait("a11y_contains_text:scrolled 300"),
                {"op": "scroll", "delta_y": -300}, wait("a11y_contains_text:scrolled 0"),
                {"op": "keypress", "key": "Enter", "modifiers": ["Ctrl", "Hyper", "SHIFT"]},
                wait("a11y_contains_text:key Enter ctrl shift"), {"op": "keypress", "key": "x"},
                wait("a11y_contains_text:key x"))
    assert steps[1] == ok("scroll", {"delta_y": 300})
    assert steps[3] == ok("scroll", {"delta_y": -300})
    assert steps[5] == ok("keypress", {"key": "Enter", "modifiers": ["Ctrl", "Hyper", "SHIFT"]})
    assert steps[7] == ok("keypress", {"key": "x", "modifiers": []})
    assert [s["data"]["success"] for s in steps if s["op"] == "wait"] == [True] * 4


def test_waits_look_at_the_page_until_they_hold_or_time_out(rt, site):
    steps = run(rt, nav(site + "/late.html"), wait("element_with_name:arrived late", 300 * 10),
                wait("url_changed", 10), wait("page_loaded"), wait("element_with_name:never there", 300),
                wait("a11y_contains_text:nowhere", 0), wait("page_loaded "), {"op": "observe"})
    assert steps[1] == ok("wait", {"condition": "element_with_name:arrived late", "success": True})
    assert steps[2] == ok("wait", {"condition": "url_changed", "success": False})
    assert steps[3] == ok("wait", {"condition": "page_loaded", "success": True})
    assert steps[4] == ok("wait", {"condition": "element_with_name:never there", "success": False})
    assert steps[5] == ok("wait", {"condition": "a11y_contains_text:nowhere", "success": False})
    assert steps[6] == failed("wait", "unknown wait condition: page_loaded ")
    assert len(steps) == 7  # the observe after the failure never ran
    steps = run(rt, nav(site + "/late.html"), wait("url_changed", 3000))
    assert steps[1]["data"]["success"] is True


def test_cookies_headers_and_local_storage(rt, site):
    origin = site
    steps = run(rt, nav(site + "/second.html"),
                {"op": "set_cookies", "cookies": [{"name": "sid", "value": "abc", "domain": "127.0.0.1"},
                                                  {"name": "k2", "value": "v2", "domain": "127.0.0.1", "path": "/",
                                                   "http_only": True}]},
                {"op": "set_extra_headers", "headers": {"X-Vek-Test": "yes", "X-Other": "1"}},
                {"op": "set_local_storage", "origin": origin + "/any/path", "items": {"a": "1", "b": "two \"q\""}},
                nav(site + "/echo.html"), wait("a11y_contains_text:sid=abc"),
                nav(site + "/storage.html"), wait("a11y_contains_text:stored a=1,b=two \"q\""))
    assert steps[1] == ok("set_cookies", {"cookies_set": 2})
    assert steps[2] == ok("set_extra_headers", {"headers_set": 2})
    assert steps[3] == ok("set_local_storage", {"items_set": 2, "origin": origin + "/any/path"})
    assert steps[5]["data"]["success"] is True and steps[7]["data"]["success"] is True
    assert Site.seen["/echo.html"]["x-vek-test"] == "yes"
    assert "k2=v2" in Site.seen["/echo.html"]["cookie"]
    steps = run(rt, {"op": "set_local_storage", "origin": "http://elsewhere.test", "items": {"x": "1"}})
    assert steps == [failed("set_local_storage", "Platform internal error: set_local_storage: page must be at origin "
                            f"'http://elsewhere.test' first (currently '{site}/storage.html'). Add a `navigate` op "
                            "before set_local_storage, or call set_local_storage before any navigate (pre-page state).")]
    run(rt, {"op": "set_extra_headers", "headers": {}})


def test_local_storage_is_not_written_after_the_page_left_its_origin(rt, site):
    # The page moves to another origin on its own; the session's URL still names the old one.
    other = site.replace("127.0.0.1", "localhost")
    steps = run(rt, nav(site + "/hop.html"), wait("a11y_contains_text:Second page"),
                {"op": "set_local_storage", "origin": site, "items": {"leak": "1"}})
    assert steps[1]["data"]["success"] is True
    assert steps[2] == failed("set_local_storage", "Platform internal error: localStorage.setItem failed: Error: "
                              f"the page is at {other}, not {site}")


def test_a_navigation_that_moves_on_at_once_ends_with_the_page_it_reached(rt, site):
    other = site.replace("127.0.0.1", "localhost")
    steps = run(rt, nav(site + "/hop.html#now"), {"op": "observe"})
    assert steps[0] == ok("navigate", {"url": site + "/hop.html#now"})
    assert steps[1]["data"]["url"] == other + "/second.html#now" and steps[1]["data"]["title"] == "Second"


def test_a_running_script_lets_other_python_threads_run(rt, site):
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        steps = run(rt, wait("element_with_name:not on any page", 500))
    finally:
        done.set()
        ticker.join()
    assert steps[0]["data"]["success"] is False
    assert len(ticks) > 1000


def test_script_errors_and_an_empty_script(rt, site):
    assert json.loads(rt.browser_run('{"operations":[]}')) == {"steps": []}
    with pytest.raises(RuntimeError, match=r"^parse script: "):
        rt.browser_run("not json")
    with pytest.raises(RuntimeError, match=r"^parse script: .*unknown variant `fly`"):
        rt.browser_run('{"operations":[{"op":"fly"}]}')
    with pytest.raises(TypeError):
        rt.browser_run(5)
    with pytest.raises(OverflowError):
        rt.browser_run("{}", width=-1)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]
    steps = run(rt, nav(site + "/second.html"), nav(f"http://127.0.0.1:{closed_port}/"), nav(site + "/form.html"))
    assert len(steps) == 2 and steps[1]["status"] == "error" and steps[1]["data"] is None
    assert steps[1]["error"].startswith("Navigation failed: net::ERR_CONNECTION_REFUSED")
    # Sizes count only at launch: the window stays 1280 x 720.
    run(rt, nav(site + "/form.html"), wait("a11y_contains_text:size 1280x720"), width=800, height=600)


def private_folders():
    return set(glob.glob(os.path.join(os.environ.get("TMPDIR", "/tmp"), "vek-chromium-*")))


def browsers_on(folder):
    out = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if folder in line and "chrom" in line]


def browser_gone(folder):
    """Whether the folder and every browser process using it are gone. The browser's crash
    handler leaves its process group and ends on its own once the browser is killed, so it is
    given a few seconds."""
    deadline = time.monotonic() + 5
    while os.path.exists(folder) or browsers_on(folder):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def test_close_then_run_launches_afresh_and_dropping_a_runtime_ends_its_browser(site):
    before = private_folders()
    runtime = vek_native.VekRuntime()
    runtime.browser_close()  # nothing launched yet
    # Two first calls at once: one launches, the other waits for it and shares its browser.
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(run(runtime, width=800, height=600))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [[], []]
    (folder,) = private_folders() - before
    assert run(runtime, nav(site + "/second.html"))[0]["status"] == "ok"
    assert browsers_on(folder)
    runtime.browser_close()
    runtime.browser_close()
    assert browser_gone(folder), browsers_on(folder)
    steps = run(runtime, nav(site + "/form.html"), wait("a11y_contains_text:size 1280x720"))
    assert steps[1]["data"]["success"] is True
    (folder,) = private_folders() - before
    del runtime
    assert browser_gone(folder), browsers_on(folder)


EXIT_SCRIPT = textwrap.dedent("""
    import json, sys, vek_native
    rt = vek_native.VekRuntime()
    rt.browser_run(json.dumps({"operations": [{"op": "navigate", "url": sys.argv[1]}]}))
    vek_native.kept = rt  # still referenced while the interpreter exits
    print("launched", flush=True)
""")


def test_the_browser_ends_with_the_interpreter(site):
    before = private_folders()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(vek_native.__file__)))
    out = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, site + "/second.html"], capture_output=True, text=True,
                         timeout=120, env=env)
    assert out.returncode == 0 and "launched" in out.stdout, out.stderr
    assert private_folders() - before == set()
    out = subprocess.run([sys.executable, "-c", "import vek_native; vek_native.VekRuntime().browser_run('{}')"],
                         capture_output=True, text=True, timeout=60, env=dict(env, PATH="/nonexistent"))
    assert "RuntimeError: launch chrome: Browser not available: Config error: could not find a browser" in out.stderr


TEMP_SCRIPT = textwrap.dedent("""
    import json, os, sys, vek_native
    nav = json.dumps({"operations": [{"op": "navigate", "url": sys.argv[1]}]})
    listed = lambda: sorted(os.listdir(os.environ["TMPDIR"]))
    rt = vek_native.VekRuntime()
    rt.browser_run(nav)
    print(json.dumps(listed()))
    rt.browser_close()
    print(json.dumps(listed()))
    rt.browser_run(nav)
    del rt
    print(json.dumps(listed()))
""")


def test_the_browser_keeps_its_temporary_files_in_its_private_folder(site):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(vek_native.__file__)))
    short = tempfile.mkdtemp(prefix="vt-", dir="/tmp")  # a Unix socket's path is short
    try:
        out = subprocess.run([sys.executable, "-c", TEMP_SCRIPT, site + "/second.html"], capture_output=True,
                             text=True, timeout=120, env=dict(env, TMPDIR=short))
        assert out.returncode == 0, out.stderr
        running, closed, dropped = [json.loads(line) for line in out.stdout.splitlines()]
        assert len(running) == 1 and running[0].startswith("vek-chromium-")
        assert closed == [] and dropped == []
        # Where the browser's socket would not fit inside the private folder, it still starts.
        deep = os.path.join(short, "d" * (50 - len(short)))
        os.mkdir(deep)
        out = subprocess.run([sys.executable, "-c", TEMP_SCRIPT, site + "/second.html"], capture_output=True,
                             text=True, timeout=120, env=dict(env, TMPDIR=deep))
        assert out.returncode == 0, out.stderr
    finally:
        shutil.rmtree(short)


@pytest.fixture
def secrets():
    if not os.environ.get("VEK_SECRET_SERVICE"):
        pytest.skip("needs the private Secret Service that scripts/test starts")
    runtime = vek_native.VekRuntime()
    keys = []

    def put(value, service="vek-runtime"):
        key = "browser-" + uuid.uuid4().hex
        runtime.secret_put(key, value, service)
        keys.append((key, service))
        return key

    yield put
    for key, service in keys:
        runtime.secret_delete(key, service)


def test_a_stored_session_restores_into_a_fresh_browser_and_after_close(site, secrets):
    bundle = {"cookies": [{"name": "sid", "value": "stored", "domain": "127.0.0.1"}],
              "local_storage": {site: {"tok": "t1"}}, "headers": {"X-Restored": "1"}}
    key = secrets(json.dumps(bundle), service="vek-browser-test")
    runtime = vek_native.VekRuntime()
    script = dict(session_ref={"service": "vek-browser-test", "key": key})
    for _ in range(2):  # a fresh browser, then one launched again after browser_close
        steps = run(runtime, nav(site + "/storage.html"), wait("a11y_contains_text:stored tok=t1", 3000),
                    nav(site + "/echo.html"), wait("a11y_contains_text:sid=stored", 3000), **script)
        assert [s["op"] for s in steps[:3]] == ["set_cookies", "set_local_storage", "set_extra_headers"]
        assert steps[0] == ok("set_cookies", {"cookies_set": 1})
        assert steps[1] == ok("set_local_storage", {"items_set": 1, "origin": site})
        assert steps[4]["data"]["success"] is True and steps[6]["data"]["success"] is True
        assert Site.seen["/echo.html"]["x-restored"] == "1"
        runtime.browser_close()


def test_stored_session_failures_raise_before_any_operation_and_hide_the_secret(rt, secrets):
    missing = "browser-missing-" + uuid.uuid4().hex
    with pytest.raises(RuntimeError) as e:
        rt.browser_run(json.dumps({"operations": [], "session_ref": {"key": missing}}))
    assert str(e.value).startswith('session_ref: {"code":"not_found"')
    key = secrets('{"cookies": "hunter2-secret"}')
    with pytest.raises(RuntimeError) as e:
        rt.browser_run(json.dumps({"operations": [], "session_ref": {"key": key}}))
    assert str(e.value).startswith("session_ref value is not a valid SessionBundle: ")
    assert "hunter2" not in str(e.value)


def test_a_stored_session_expands_into_leading_operations_in_order(rt, site, secrets):
    two = {"cookies": [{"name": "a", "value": "1", "domain": "127.0.0.1"}, {"name": "b", "value": "2", "domain": "127.0.0.1"}],
           "local_storage": {site: {"k": "v"}, "http://zz.test": {"x": "y"}}}
    run(rt, nav(site + "/second.html"))
    steps = run(rt, nav(site + "/form.html"), session_ref={"key": secrets(json.dumps(two))})
    assert [s["op"] for s in steps] == ["set_cookies", "set_local_storage", "set_local_storage"]
    assert steps[0] == ok("set_cookies", {"cookies_set": 2})
    assert steps[1] == ok("set_local_storage", {"items_set": 1, "origin": site})
    assert steps[2]["status"] == "error" and "page must be at origin 'http://zz.test'" in steps[2]["error"]
    assert run(rt, session_ref={"key": secrets("{}")}) == []


def kill_browser(folder):
    """Kills the browser that uses `folder` (its process group), as a crash would end it."""
    out = subprocess.run(["ps", "-eo", "pid,pgid,args"], capture_output=True, text=True).stdout
    groups = {int(line.split()[1]) for line in out.splitlines()[1:] if folder in line and "chrom" in line}
    assert groups
    for group in groups:
        os.killpg(group, 9)


def test_a_browser_that_died_is_launched_again_with_what_the_session_was_given(site):
    before = private_folders()
    runtime = vek_native.VekRuntime()
    try:
        steps = run(runtime, {"op": "set_local_storage", "origin": site, "items": {"tok": "t1"}},
                    {"op": "set_cookies", "cookies": [{"name": "sid", "value": "kept", "domain": "127.0.0.1"}]},
                    {"op": "set_extra_headers", "headers": {"X-Kept": "1"}},
                    nav(site + "/storage.html"), wait("a11y_contains_text:stored tok=t1", 3000),
                    {"op": "set_local_storage", "origin": site, "items": {"tok": "t2", "more": "m"}})
        assert [s["status"] for s in steps] == ["ok"] * 6 and steps[4]["data"]["success"] is True
        (folder,) = private_folders() - before
        kill_browser(folder)
        deadline = time.monotonic() + 5
        while browsers_on(folder) and time.monotonic() < deadline:
            time.sleep(0.05)
        after_crash = (nav(site + "/echo.html"), wait("a11y_contains_text:sid=kept", 3000),
                       nav(site + "/storage.html"), wait("a11y_contains_text:stored more=m,tok=t2", 3000))
        steps = run(runtime, *after_crash)
        if steps[0]["status"] == "error" and "DevTools connection lost" in steps[0]["error"]:
            # The connection saw the crash before the process check did: that call fails, the
            # next one recovers.
            steps = run(runtime, *after_crash)
        assert [s["status"] for s in steps] == ["ok"] * 4, steps
        assert steps[1]["data"]["success"] is True and steps[3]["data"]["success"] is True
        assert Site.seen["/echo.html"]["x-kept"] == "1"
        assert not os.path.exists(folder)  # the dead browser's folder went with it
        (folder,) = private_folders() - before
        assert browsers_on(folder)
    finally:
        runtime.browser_close()
    assert private_folders() - before == set()
