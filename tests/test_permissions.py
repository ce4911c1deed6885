"""Permission status, requests and explanations per domain, and the accounts methods."""
import json
import os

import pytest

import vek_native

DOMAINS = ["browser", "contacts", "calendar", "mail", "accessibility", "screen_capture", "automation", "camera",
           "microphone", "health_read"]
BUNDLES = ["/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
           "/Applications/Chromium.app/Contents/MacOS/Chromium",
           "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
           "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser"]
ARROW = "\u2192"

# domain: (status with no browser around, message, fix)
EXPLAINED = {
    "browser": ("denied", "Browser automation depends on a Chrome/Chromium binary being installed and launchable.",
                "Install Google Chrome (or any Chromium build) and ensure it is in /Applications or on PATH."),
    "contacts": ("not_determined", "macOS Contacts permission is required.",
                 f"System Settings {ARROW} Privacy & Security {ARROW} Contacts {ARROW} enable access for the calling binary."),
    "calendar": ("not_determined", "macOS Calendar permission is required.",
                 f"System Settings {ARROW} Privacy & Security {ARROW} Calendar {ARROW} enable access."),
    "mail": ("not_applicable", "Not applicable on macOS.", None),
    "accessibility": ("not_determined",
                      "macOS Accessibility permission is required to synthesize input or read AX trees of other processes.",
                      f"System Settings {ARROW} Privacy & Security {ARROW} Accessibility {ARROW} enable access."),
    "screen_capture": ("not_determined",
                       "macOS Screen Recording permission is required to capture pixels. Heads up: after granting, the "
                       "host process must relaunch before ScreenCaptureKit actually returns non-black frames.",
                       f"System Settings {ARROW} Privacy & Security {ARROW} Screen Recording {ARROW} enable access, "
                       "then quit and relaunch the app."),
    "automation": ("not_determined",
                   "macOS Automation permission is per (caller, target app) pair. Supply the target bundle ID via "
                   "Context::with_target when preflighting; otherwise you cannot tell whether your caller is "
                   "authorized for the specific app it is about to control, and users will loop on prompts across "
                   "multiple targets.",
                   f"System Settings {ARROW} Privacy & Security {ARROW} Automation {ARROW} enable the specific target "
                   "apps. A fresh target triggers a new prompt; the user must approve each."),
    "camera": ("not_determined", "macOS Camera permission is required.",
               f"System Settings {ARROW} Privacy & Security {ARROW} Camera {ARROW} enable access."),
    "microphone": ("not_determined", "macOS Microphone permission is required.",
                   f"System Settings {ARROW} Privacy & Security {ARROW} Microphone {ARROW} enable access."),
    "health_read": ("not_determined",
                    "macOS HealthKit read access requires the app to request per-data-type authorization (sleep, "
                    "workouts, HRV, etc.) and ship the com.apple.developer.healthkit entitlement in signed builds.",
                    "From your app, call the HealthKit authorization API for each data type you need; the user "
                    "chooses which to grant. Watch for partial grants \u2014 TCC doesn't block individual types, but "
                    "reads return empty for the declined ones."),
}


@pytest.fixture
def rt():
    return vek_native.VekRuntime()


@pytest.fixture
def no_browser(monkeypatch, tmp_path):
    if any(os.path.exists(b) for b in BUNDLES):
        pytest.skip("this host has a browser bundle under /Applications")
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    return tmp_path


def test_domains_in_code_order(rt):
    assert rt.permission_domains() == json.dumps({"domains": DOMAINS}, separators=(",", ":"))


@pytest.mark.parametrize("domain", DOMAINS)
@pytest.mark.parametrize("target", [None, "com.example.app"])
def test_status_request_and_explanation_of_every_domain(rt, no_browser, domain, target):
    status, message, fix = EXPLAINED[domain]
    expected = {"domain": domain, "status": status, "target_bundle_id": target}
    text = rt.permission_status(domain, target)
    assert text == json.dumps(expected, separators=(",", ":"))
    assert rt.permission_request(domain, target_bundle_id=target) == text
    explained = rt.permission_explain(domain, target)
    assert explained == json.dumps({"domain": domain, "fix": fix, "message": message, "status": status,
                                    "target_bundle_id": target}, separators=(",", ":"), ensure_ascii=False)


@pytest.mark.parametrize("text", ["Camera", " camera", "camera ", "", "screen-capture"])
@pytest.mark.parametrize("method", ["permission_status", "permission_request", "permission_explain"])
def test_unknown_domains_are_refused_with_the_text_unchanged(rt, method, text):
    with pytest.raises(RuntimeError) as e:
        getattr(rt, method)(text)
    assert json.loads(str(e.value)) == {"code": "invalid_domain", "message": f"unknown permission domain: {text}"}
    assert str(e.value).startswith('{"code":"invalid_domain","message":')


def test_browser_is_granted_by_a_name_on_path(rt, no_browser, monkeypatch):
    folder = no_browser / "bin"
    folder.mkdir()
    (folder / "chromium").write_text("")  # neither the kind nor the mode matters
    monkeypatch.setenv("PATH", f"{no_browser / 'empty-bin'}:{folder}")
    assert json.loads(rt.permission_status("browser"))["status"] == "granted"
    explained = json.loads(rt.permission_explain("browser"))
    assert (explained["message"], explained["fix"]) == ("Granted.", None)

    monkeypatch.delenv("PATH")
    assert json.loads(rt.permission_status("browser"))["status"] == "denied"


@pytest.mark.parametrize("path", [":{empty}", "{empty}:", "{empty}::{empty}"])
def test_an_empty_path_piece_looks_in_the_current_folder(rt, no_browser, monkeypatch, path):
    here = no_browser / "here"
    here.mkdir()
    monkeypatch.chdir(here)
    monkeypatch.setenv("PATH", path.format(empty=no_browser / "empty-bin"))
    assert json.loads(rt.permission_status("browser"))["status"] == "denied"
    os.symlink("/nonexistent/target", here / "chromium-browser")  # a dangling link is absent
    assert json.loads(rt.permission_status("browser"))["status"] == "denied"
    (here / "google-chrome").mkdir()
    assert json.loads(rt.permission_status("browser"))["status"] == "granted"


@pytest.mark.parametrize("call", [
    lambda r: r.permission_status(1),
    lambda r: r.permission_status("mail", 2),
    lambda r: r.permission_explain(),
    lambda r: r.permission_domains("x"),
    lambda r: r.accounts_list(1),
    lambda r: r.accounts_open(5),
    lambda r: r.accounts_open(account_id=b"x"),
])
def test_argument_kinds(rt, call):
    with pytest.raises(TypeError):
        call(rt)


# ---- accounts ----

ACCOUNTS_REASON = ("Apple Internet Accounts enumeration is not yet wired to Accounts.framework. API shape is stable; "
                   "downstream apps can code against it now.")
PANE = "x-apple.systempreferences:com.apple.preferences.AppleIDPrefPane"


def test_accounts_list_is_the_fixed_unavailable_answer(rt):
    assert rt.accounts_list() == ('{"accounts":[],"available":false,"provider":"apple_internet_accounts",'
                                  f'"reason":"{ACCOUNTS_REASON}"}}')
    assert len(ACCOUNTS_REASON) == 137


@pytest.fixture
def fake_open(tmp_path, monkeypatch):
    """An "open" first on PATH that logs its arguments and ends as VEK_FAKE_OPEN says."""
    folder = tmp_path / "fake-bin"
    folder.mkdir()
    log = tmp_path / "open.log"
    script = folder / "open"
    script.write_text('#!/bin/sh\nprintf "%s\\n" "$#" "$@" >> "$VEK_FAKE_OPEN_LOG"\n'
                      'case "$VEK_FAKE_OPEN" in kill) kill -KILL $$ ;; esac\nexit "${VEK_FAKE_OPEN:-0}"\n')
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{folder}:{os.environ['PATH']}")
    monkeypatch.setenv("VEK_FAKE_OPEN_LOG", str(log))
    return log


@pytest.mark.parametrize("call", [lambda r: r.accounts_open(), lambda r: r.accounts_open(None),
                                  lambda r: r.accounts_open("icloud-1"), lambda r: r.accounts_open(account_id="x")])
def test_accounts_open_runs_open_with_the_pane_address(rt, fake_open, call):
    assert call(rt) == '{"opened":true}'
    assert fake_open.read_text() == f"1\n{PANE}\n"


@pytest.mark.parametrize("ending,detail", [("3", "open: exited with status 3"),
                                           ("kill", "open: terminated by signal 9 (Killed)")])
def test_a_failing_open_is_a_failure(rt, fake_open, monkeypatch, ending, detail):
    monkeypatch.setenv("VEK_FAKE_OPEN", ending)
    with pytest.raises(RuntimeError) as e:
        rt.accounts_open()
    assert str(e.value) == f'{{"code":"backend","message":"accounts backend failed: {detail}"}}'
    assert fake_open.read_text() == f"1\n{PANE}\n"


def test_accounts_open_without_an_open_program(rt, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError) as e:
        rt.accounts_open()
    assert json.loads(str(e.value)) == {"code": "backend",
                                        "message": "accounts backend failed: open: No such file or directory"}
