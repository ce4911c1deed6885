"""The secret store over a Secret Service daemon: round trips, missing items, refused addresses,
data other programs stored, and the answers when no service can be reached."""
import json
import os
import shutil
import subprocess
import sys
import uuid

import pytest

import vek_native

SETTINGS_TOOL = shutil.which("secret-tool")


@pytest.fixture
def rt():
    """A runtime on the private Secret Service that scripts/test starts; never a desktop keyring."""
    if not os.environ.get("VEK_SECRET_SERVICE"):
        pytest.skip("needs the private Secret Service that scripts/test starts")
    runtime = vek_native.VekRuntime()
    assert json.loads(runtime.secret_available()) == {"available": True}
    return runtime


@pytest.fixture
def key():
    return "k-" + uuid.uuid4().hex


def error_of(excinfo):
    assert type(excinfo.value) is RuntimeError
    return json.loads(str(excinfo.value))


def test_put_get_replace_and_delete_round_trip(rt, key):
    assert rt.secret_put(key, "first") == f'{{"key":"{key}","service":"vek-runtime","stored":true}}'
    assert rt.secret_get(key) == f'{{"key":"{key}","service":"vek-runtime","value":"first"}}'
    rt.secret_put(key, "sécond ✓")
    assert json.loads(rt.secret_get(key))["value"] == "sécond ✓"
    assert rt.secret_status(key) == f'{{"exists":true,"key":"{key}","service":"vek-runtime"}}'

    deleted = f'{{"deleted":true,"key":"{key}","service":"vek-runtime"}}'
    assert rt.secret_delete(key) == deleted
    assert rt.secret_delete(key) == deleted  # idempotent
    assert rt.secret_status(key) == f'{{"exists":false,"key":"{key}","service":"vek-runtime"}}'
    with pytest.raises(RuntimeError) as e:
        rt.secret_get(key)
    assert str(e.value) == (f'{{"code":"not_found","context":{{"key":"{key}","service":"vek-runtime"}},'
                            f'"message":"no entry for service=vek-runtime key={key}"}}')


def test_secrets_outlive_the_runtime_and_the_process(rt, key):
    rt.secret_put(key, "kept", service="svc-a")
    assert json.loads(vek_native.VekRuntime().secret_get(key, "svc-a"))["value"] == "kept"
    code = f"import vek_native; print(vek_native.VekRuntime().secret_get({key!r}, service='svc-a'))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.path.dirname(vek_native.__file__)))
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {"key": key, "service": "svc-a", "value": "kept"}
    rt.secret_delete(key, "svc-a")


def test_services_address_separate_items_and_none_is_the_default(rt, key):
    rt.secret_put(key, "default")
    rt.secret_put(key, "other", "svc-b")
    assert json.loads(rt.secret_get(key, None))["value"] == "default"
    assert json.loads(rt.secret_get(key, service="vek-runtime"))["value"] == "default"
    assert json.loads(rt.secret_get(key, "svc-b"))["value"] == "other"
    rt.secret_delete(key, service=None)
    assert json.loads(rt.secret_status(key, "svc-b"))["exists"] is True
    rt.secret_delete(key, "svc-b")


def test_status_never_reveals_the_value(rt, key):
    rt.secret_put(key, "hidden-value")
    text = rt.secret_status(key)
    assert "hidden-value" not in text and json.loads(text)["exists"] is True
    rt.secret_delete(key)


@pytest.mark.parametrize("call,message", [
    (lambda r: r.secret_get("k", ""), "secret store error: entry: the service is empty"),
    (lambda r: r.secret_get(""), "secret store error: entry: the account is empty"),
    (lambda r: r.secret_put("", "v"), "secret store error: entry: the account is empty"),
    (lambda r: r.secret_delete("k", ""), "secret store error: entry: the service is empty"),
    (lambda r: r.secret_status("", ""), "secret store error: entry: the service is empty"),
    (lambda r: r.secret_put("a\0b", "v"), "secret store error: entry: the account contains a NUL character"),
])
def test_empty_or_cut_addresses_are_refused_at_the_entry(rt, call, message):
    with pytest.raises(RuntimeError) as e:
        call(rt)
    assert error_of(e) == {"code": "backend", "message": message}


def test_keys_that_need_escaping_are_escaped_in_answers_and_errors(rt):
    key = 'q"b\\n\nl-' + uuid.uuid4().hex
    rt.secret_put(key, 'v"\n')
    assert json.loads(rt.secret_get(key)) == {"key": key, "service": "vek-runtime", "value": 'v"\n'}
    rt.secret_delete(key)
    with pytest.raises(RuntimeError) as e:
        rt.secret_get(key)
    assert error_of(e)["context"] == {"key": key, "service": "vek-runtime"}
    assert '\\"' in str(e.value) and "\\n" in str(e.value)


def store_with_tool(data, *attributes):
    subprocess.run([SETTINGS_TOOL, "store", "--label=other program", *attributes], input=data, check=True,
                   timeout=30)


@pytest.mark.skipif(SETTINGS_TOOL is None, reason="secret-tool (libsecret-tools) is not installed")
def test_data_stored_by_another_program(rt, key):
    store_with_tool(b"plain", "service", "svc-tool", "account", key)
    assert json.loads(rt.secret_get(key, "svc-tool"))["value"] == "plain"
    rt.secret_put(key, "replaced", "svc-tool")  # the same item gets the new data
    out = subprocess.run([SETTINGS_TOOL, "lookup", "service", "svc-tool", "account", key], capture_output=True,
                         timeout=30)
    assert out.stdout == b"replaced"

    store_with_tool(b"\xff\xfesecret-bytes", "service", "svc-tool", "account", key)
    for call, step in [(rt.secret_get, "get_password"), (rt.secret_status, "status")]:
        with pytest.raises(RuntimeError) as e:
            call(key, "svc-tool")
        assert error_of(e) == {"code": "backend", "message": f"secret store error: {step}: value encoding"}
    assert json.loads(rt.secret_available())["available"] is True

    store_with_tool(b"second", "service", "svc-tool", "account", key, "extra", "1")
    with pytest.raises(RuntimeError) as e:
        rt.secret_get(key, "svc-tool")
    assert error_of(e) == {"code": "backend",
                           "message": "secret store error: get_password: 2 matching entries found in the secret service"}
    rt.secret_delete(key, "svc-tool")  # removes every item at the address
    assert json.loads(rt.secret_status(key, "svc-tool"))["exists"] is False


@pytest.mark.skipif(SETTINGS_TOOL is None, reason="secret-tool (libsecret-tools) is not installed")
def test_the_probe_only_reads(rt):
    rt.secret_available()
    out = subprocess.run([SETTINGS_TOOL, "lookup", "service", "vek-runtime-internal", "account",
                          "__availability_probe__"], capture_output=True, timeout=30)
    assert out.returncode != 0 and out.stdout == b""


@pytest.mark.parametrize("call", [
    lambda r: r.secret_get(1),
    lambda r: r.secret_get("k", 2),
    lambda r: r.secret_put("k", None),
    lambda r: r.secret_put("k", b"v"),
    lambda r: r.secret_status(),
    lambda r: r.secret_available(1),
    lambda r: r.secret_delete("k", service="s", other=1),
])
def test_argument_kinds_are_checked_before_the_store(call):
    with pytest.raises(TypeError):
        call(vek_native.VekRuntime())


def test_without_a_service_the_store_is_unavailable_and_writes_nothing(tmp_path):
    """A process whose session bus does not exist: every operation answers unavailable."""
    home = tmp_path / "isolated-home"
    run = tmp_path / "isolated-run"
    home.mkdir()
    run.mkdir(mode=0o700)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SECRET_BACKEND")}
    env.update(HOME=str(home), XDG_RUNTIME_DIR=str(run), DBUS_SESSION_BUS_ADDRESS=f"unix:path={tmp_path}/no-bus",
               PYTHONPATH=os.path.dirname(vek_native.__file__))
    code = """
import json, vek_native
rt = vek_native.VekRuntime()
out = {"available": rt.secret_available()}
for name, call in [("get", lambda: rt.secret_get("k")), ("put", lambda: rt.secret_put("k", "TOPSECRET-VALUE")),
                   ("delete", lambda: rt.secret_delete("k")), ("status", lambda: rt.secret_status("k", "s"))]:
    try:
        out[name] = "answered " + call()
    except RuntimeError as e:
        out[name] = json.loads(str(e))
print(json.dumps(out))
"""
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out.pop("available") == '{"available":false}'
    for name, step in [("get", "get_password"), ("put", "set_password"), ("delete", "delete_credential"),
                       ("status", "status")]:
        assert out[name]["code"] == "unavailable", out[name]
        assert out[name]["message"].startswith(f"secret store unavailable: {step}: "), out[name]
        assert set(out[name]) == {"code", "message"}
    assert "TOPSECRET" not in proc.stdout + proc.stderr
    assert [p for p in home.rglob("*")] == []  # no file stands in for the service


def test_a_value_the_bus_cannot_carry_is_refused_before_it_is_sent(rt, key):
    with pytest.raises(RuntimeError) as e:
        rt.secret_put(key, "x" * (64 << 20))
    assert error_of(e) == {"code": "backend", "message": "secret store error: set_password: the value is 67108864 "
                                                         "bytes, more than the 16777216 the secret service takes"}
    assert json.loads(rt.secret_status(key))["exists"] is False
    rt.secret_put(key, "y" * (16 << 20))  # the longest value taken
    assert json.loads(rt.secret_get(key))["value"] == "y" * (16 << 20)
    rt.secret_delete(key)


CLOSE_THE_BUS = """
import ctypes, json, os, socket, sys, time, vek_native
rt = vek_native.VekRuntime()
rt.secret_put(sys.argv[2], "before")
gio = ctypes.CDLL("libgio-2.0.so.0")
for name, res, args in [("g_bus_get_sync", ctypes.c_void_p, [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]),
                        ("g_dbus_connection_close_sync", ctypes.c_int, [ctypes.c_void_p] * 3),
                        ("g_dbus_connection_get_stream", ctypes.c_void_p, [ctypes.c_void_p]),
                        ("g_socket_connection_get_socket", ctypes.c_void_p, [ctypes.c_void_p]),
                        ("g_socket_get_fd", ctypes.c_int, [ctypes.c_void_p]),
                        ("g_dbus_connection_is_closed", ctypes.c_int, [ctypes.c_void_p]),
                        ("g_object_unref", None, [ctypes.c_void_p])]:
    f = getattr(gio, name)
    f.restype, f.argtypes = res, args
bus = gio.g_bus_get_sync(2, None, None)  # the session-bus connection libsecret shares
if sys.argv[1] == "here":
    gio.g_dbus_connection_close_sync(bus, None, None)
else:  # as when the bus ends it: the socket is shut, the connection sees its peer gone
    fd = gio.g_socket_get_fd(gio.g_socket_connection_get_socket(gio.g_dbus_connection_get_stream(bus)))
    socket.socket(fileno=os.dup(fd)).shutdown(socket.SHUT_RDWR)
# Either way GLib's worker thread marks the connection closed, which can come after close_sync returns.
for _ in range(500):
    if gio.g_dbus_connection_is_closed(bus):
        break
    time.sleep(0.01)
assert gio.g_dbus_connection_is_closed(bus)
gio.g_object_unref(bus)
out = [json.loads(rt.secret_get(sys.argv[2]))["value"], json.loads(vek_native.VekRuntime().secret_available())]
rt.secret_delete(sys.argv[2])
print(json.dumps(out))
"""


@pytest.mark.parametrize("closed_by", ["here", "the peer"])
def test_a_connection_the_bus_closed_is_replaced(rt, key, closed_by):
    """The process's session-bus connection closed under the store: the next call opens another,
    and the process lives on."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(vek_native.__file__))
    proc = subprocess.run([sys.executable, "-c", CLOSE_THE_BUS, closed_by, key], env=env, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, (proc.returncode, proc.stderr)
    assert json.loads(proc.stdout) == ["before", {"available": True}]
