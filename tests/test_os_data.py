"""The calendar, contacts, mail and health methods: their exact answers, date arguments, id
lists and the mail request reader."""
import json

import pytest

import vek_native

EVENTKIT = "EventKit backend not yet wired. API shape is stable; downstream apps can code against it now."
CONTACTS = "Contacts.framework backend not yet wired. API shape is stable; downstream apps can code against it now."
MAIL = ("Mail requires IMAP/SMTP client + per-OS Mail app inspection, not yet wired. Depends on vek-accounts (which "
        "accounts to use) and vek-secrets (credentials). API shape is stable.")
HEALTH = ("HealthKit backend not yet wired. Needs the com.apple.developer.healthkit entitlement in signed builds, or "
          "a documented sideload path. API shape is stable; downstream apps can code against it now.")
GUIDANCE = ("macOS HealthKit requires the host app to ship the com.apple.developer.healthkit entitlement and request "
            "per-type authorization via `vek permissions request health_read`. Data appears on Mac only when an "
            "iPhone/Apple Watch pair is iCloud-syncing HealthKit.")
START, END = "2024-03-01T00:00:00Z", "2024-03-08T00:00:00Z"
SEND = '{"account_id":"a","to":["b@example.com"],"subject":"s","body":"hello"}'


def envelope(backend, reason, **payload):
    return json.dumps(dict(sorted({"available": False, "backend": backend, "reason": reason, **payload}.items())),
                      separators=(",", ":"))


@pytest.fixture
def rt():
    return vek_native.VekRuntime()


@pytest.mark.parametrize("call,expected", [
    (lambda r: r.calendar_list(), envelope("eventkit", EVENTKIT, calendars=[])),
    (lambda r: r.calendar_events(START, END), envelope("eventkit", EVENTKIT, events=[])),
    (lambda r: r.calendar_events(START, END, ["c1", "c2"]), envelope("eventkit", EVENTKIT, events=[])),
    (lambda r: r.contacts_containers(), envelope("contacts_framework", CONTACTS, containers=[])),
    (lambda r: r.contacts_find("ada"), envelope("contacts_framework", CONTACTS, contacts=[], total=0)),
    (lambda r: r.contacts_find("", 0, []), envelope("contacts_framework", CONTACTS, contacts=[], total=0)),
    (lambda r: r.mail_accounts(), envelope("imap_smtp", MAIL, accounts=[])),
    (lambda r: r.mail_inbox(), envelope("imap_smtp", MAIL, summaries=[])),
    (lambda r: r.mail_inbox(("a", "b")), envelope("imap_smtp", MAIL, summaries=[])),
    (lambda r: r.mail_inbox(None), envelope("imap_smtp", MAIL, summaries=[])),
    (lambda r: r.mail_send(SEND), envelope("imap_smtp", MAIL, message_id=None, sent=False)),
    (lambda r: r.health_status(), envelope("healthkit", HEALTH, guidance=GUIDANCE, paired=False)),
    (lambda r: r.health_sleep(START, END), envelope("healthkit", HEALTH, windows=[])),
    (lambda r: r.health_workouts(START, END), envelope("healthkit", HEALTH, workouts=[])),
    (lambda r: r.health_activity("2024-03-01", "2024-03-08"), envelope("healthkit", HEALTH, days=[])),
])
def test_answers_are_exact(rt, call, expected):
    assert call(rt) == expected


def test_key_orders_and_texts_spelled_out(rt):
    assert rt.calendar_list() == f'{{"available":false,"backend":"eventkit","calendars":[],"reason":"{EVENTKIT}"}}'
    assert list(json.loads(rt.contacts_find("q"))) == ["available", "backend", "contacts", "reason", "total"]
    assert list(json.loads(rt.mail_accounts())) == ["accounts", "available", "backend", "reason"]
    assert list(json.loads(rt.mail_send(SEND))) == ["available", "backend", "message_id", "reason", "sent"]
    assert list(json.loads(rt.health_status())) == ["available", "backend", "guidance", "paired", "reason"]
    assert len(GUIDANCE) == 255


@pytest.mark.parametrize("start,end", [
    ("2024-03-01 10:00:00+02:00", "2024-03-01t10:00:00.123-05:30"),
    ("2024-03-08T00:00:00Z", "2024-03-01T00:00:00Z"),  # end before start
])
def test_date_times_in_other_spellings_and_orders(rt, start, end):
    assert json.loads(rt.calendar_events(start, end))["events"] == []
    assert json.loads(rt.health_sleep(start, end))["windows"] == []
    assert json.loads(rt.health_workouts(start, end))["workouts"] == []


@pytest.mark.parametrize("call,message", [
    (lambda r: r.calendar_events("2024-03-01", END), "parse start: premature end of input"),
    (lambda r: r.calendar_events(START, "tomorrow"), "parse end: input contains invalid characters"),
    (lambda r: r.calendar_events("tomorrow", "2024"), "parse start: input contains invalid characters"),
    (lambda r: r.health_sleep(START, "2024-03-01T25:00:00Z"), "parse end: input is out of range"),
    (lambda r: r.health_workouts("2024-03-01T00:00:00Z+", END), "parse start: trailing input"),
    (lambda r: r.health_activity("2024-03-01T00:00:00Z", "2024-03-08"), "parse start: trailing input"),
    (lambda r: r.health_activity("2024-03-01", "2024-02-30"), "parse end: input is out of range"),
])
def test_unreadable_dates_are_value_errors(rt, call, message):
    with pytest.raises(ValueError) as e:
        call(rt)
    assert type(e.value) is ValueError
    assert str(e.value) == message


def test_dates_in_any_order_are_accepted(rt):
    assert json.loads(rt.health_activity("2024-03-08", "2024-03-01"))["days"] == []


@pytest.mark.parametrize("call,message", [
    (lambda r: r.mail_inbox("acct"), "argument 'account_ids': Can't extract `str` to `Vec`"),
    (lambda r: r.calendar_events(START, END, "c1"), "argument 'calendar_ids': Can't extract `str` to `Vec`"),
    (lambda r: r.contacts_find("q", 5, "x"), "argument 'container_ids': Can't extract `str` to `Vec`"),
    (lambda r: r.contacts_find("q", None), "argument 'limit': 'NoneType' object cannot be interpreted as an integer"),
])
def test_argument_kind_messages(rt, call, message):
    with pytest.raises(TypeError) as e:
        call(rt)
    assert str(e.value) == message


@pytest.mark.parametrize("call", [
    lambda r: r.calendar_list(1),
    lambda r: r.health_status(None),
    lambda r: r.contacts_find(),
    lambda r: r.contacts_find(1),
    lambda r: r.contacts_find("q", "5"),
    lambda r: r.mail_inbox([1]),
    lambda r: r.mail_send({}),
    lambda r: r.health_activity("2024-03-01"),
    lambda r: r.calendar_events(START, END, calendar_ids=None, extra=1),
])
def test_other_argument_errors_are_type_errors(rt, call):
    with pytest.raises(TypeError):
        call(rt)


def test_negative_limit_overflows(rt):
    with pytest.raises(OverflowError):
        rt.contacts_find("q", -1)


def test_a_type_error_wins_over_an_unreadable_date(rt):
    with pytest.raises(TypeError):
        rt.calendar_events("not a date", END, "c1")


@pytest.mark.parametrize("text", [
    '{"account_id":"a","to":["b"],"subject":"s","body":"b","extra":{"x":[1]}}',
    '{"account_id":"a","to":[],"cc":["c"],"bcc":["d"],"subject":"s","body":"b","draft_only":true}',
    '["a",["b"],[],[],"s","b"]',
    '["a",["b"],[],[],"s","b",true]',
    '  {"account_id":"a","to":["b"],"subject":"s","body":"b"}\n',
])
def test_readable_send_requests(rt, text):
    assert json.loads(rt.mail_send(text))["sent"] is False


@pytest.mark.parametrize("text,message", [
    ("{}", "missing field `account_id` at line 1 column 2"),
    ('{"account_id":"a","subject":"s"}', "missing field `to` at line 1 column 32"),
    ('{"account_id":"a","to":[],"body":"b"}', "missing field `subject` at line 1 column 37"),
    ('{"account_id":"a","account_id":"b"}', "duplicate field `account_id` at line 1 column 30"),
    (SEND + " x", f"trailing characters at line 1 column {len(SEND) + 2}"),
    ('["a",["b"],[],[]]', "invalid length 4, expected struct SendRequest with 7 elements at line 1 column 17"),
    ('"text"', 'invalid type: string "text", expected struct SendRequest at line 1 column 6'),
    ('{"account_id":"a","to":["b"],"cc":null,"subject":"s","body":"b"}',
     "invalid type: null, expected a sequence at line 1 column 38"),
    ('{"account_id":"a","to":["b"],"subject":"s","body":"b","draft_only":null}',
     "invalid type: null, expected a boolean at line 1 column 71"),
])
def test_unreadable_send_requests(rt, text, message):
    with pytest.raises(RuntimeError) as e:
        rt.mail_send(text)
    assert json.loads(str(e.value)) == {"code": "parse", "message": "parse SendRequest: " + message}
    assert str(e.value).startswith('{"code":"parse","message":')
