#!/usr/bin/env python3
"""Writes golden_bodies.json: what a webhook, a Slack and a Telegram channel
receive for a set of events, worked out here independently of the gateway.

The gateway's JSON is HTML-safe ("<", ">", "&", U+2028 and U+2029 escaped as
\\u003c ..., everything else as UTF-8); its HTML escaping is the standard one
with numeric entities for the quotes (&#39; and &#34;). Run it from this
directory and commit the output:

    python3 make_golden.py > golden_bodies.json
"""
import datetime
import hashlib
import html
import json
import string

GATEWAY_KEY_ID = "a3f1c9" * 10 + "beef"
NOW = 1767225600 + 3 * 3600 + 7 * 60 + 9  # 2026-01-01T03:07:09Z
EXPIRES = NOW + 30 * 60  # 03:37:09Z


def go_json(value):
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for raw, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                     ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, esc)
    return text


def escape_html(s):
    return html.escape(s, quote=True).replace("&#x27;", "&#39;").replace("&quot;", "&#34;")


PATH_SAFE = set(string.ascii_letters + string.digits + "-_.~$&+:=@")
QUERY_SAFE = set(string.ascii_letters + string.digits + "-_.~")


def escape(s, safe, space_plus):
    out = []
    for b in s.encode():
        c = chr(b)
        if b < 0x80 and c in safe:
            out.append(c)
        elif space_plus and c == " ":
            out.append("+")
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def page_path(kind, event_id):
    p = "/" + escape(kind, PATH_SAFE, False)
    if event_id:
        p += "/" + escape(event_id, PATH_SAFE, False)
    return p


def app_link(gw, kind, event_id):
    gw = gw.rstrip("/")
    if not gw:
        return ""
    return "roderurer://open" + page_path(kind, event_id) + "?gw=" + escape(gw, QUERY_SAFE, True)


def open_page(gw, kind, event_id):
    gw = gw.rstrip("/")
    if not gw:
        return ""
    return gw + "/v1/open" + page_path(kind, event_id)


def gateway_id():
    return hashlib.sha256(("zor-gateway-id:" + GATEWAY_KEY_ID).encode()).hexdigest()[:16]


def utc_text(unix):
    return datetime.datetime.fromtimestamp(unix, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def utc_clock(unix):
    return datetime.datetime.fromtimestamp(unix, datetime.timezone.utc).strftime("%H:%M UTC")


ADMIN_TEXTS = {
    "relay_pending": "A gateway is waiting to be let onto the relay",
    "device_pending": "A new device is waiting for approval",
    "signer_pending": "A new signer is waiting for approval",
    "client_policy_set": "A minimum client version was set \u2014 older builds will stop connecting at its "
                         "deadline. Update before then",
    "client_policy_cleared": "The minimum client version was removed \u2014 every build is served again",
}
RESOLVED_TEXTS = {
    "approved": "An access request was approved",
    "denied": "An access request was denied",
    "expired": "An access request expired with no answer",
    "failed": "An access request was approved but the CA refused to sign it",
}


def message(ev):
    kind = ev["kind"]
    if kind == "test":
        return "Test message from your ZOR gateway \u2014 this channel works"
    if kind == "admin_notify":
        return ADMIN_TEXTS.get(ev["topic"], "Something on the gateway needs an admin")
    if kind == "approval_resolved":
        return RESOLVED_TEXTS.get(ev["resolution"], "An access request was closed")
    if kind == "approval_requested":
        if ev["step"] <= 1:
            return "An access request is waiting for approval"
        return "An access request is waiting for approval (step %d)" % ev["step"]
    if kind == "web_action_requested":
        return "A web-admin change is waiting for a signature on the phone"
    return "Gateway event"


def page_kind(ev):
    return ev["topic"] or ev["kind"]


def shows_expiry(ev):
    return ev["expires_unix"] != 0 and ev["kind"] != "approval_resolved"


def webhook(ev, s):
    body = {"version": 1, "event": ev["kind"], "event_id": ev["id"]}
    if ev["topic"]:
        body["topic"] = ev["topic"]
    if ev["resolution"]:
        body["resolution"] = ev["resolution"]
    if ev["step"]:
        body["step"] = ev["step"]
    body["gateway_id"] = gateway_id()
    body["occurred_at"] = utc_text(NOW)
    if ev["expires_unix"]:
        body["expires_at"] = utc_text(ev["expires_unix"])
    body["message"] = message(ev)
    if s["console_url"]:
        body["url"] = s["console_url"].rstrip("/")
    link = app_link(s["gateway_url"], page_kind(ev), ev["id"])
    if link:
        body["app_url"] = link
    return go_json(body)


SLACK_RESOLVED = {"approved": ":white_check_mark:", "denied": ":no_entry:", "expired": ":hourglass:"}


def slack(ev, s):
    if ev["kind"] == "test":
        mark = ":wave:"
    elif ev["kind"] == "approval_resolved":
        mark = SLACK_RESOLVED.get(ev["resolution"], ":warning:")
    else:
        mark = ":bell:"
    text = mark + " *ZOR* \u2014 " + message(ev)
    if shows_expiry(ev):
        text += " \u00b7 expires <!date^%d^{time}|%s>" % (ev["expires_unix"], utc_clock(ev["expires_unix"]))
    console = s["console_url"].rstrip("/")
    if console:
        text += " \u00b7 <" + console + "|Open console>"
    link = app_link(s["gateway_url"], page_kind(ev), ev["id"])
    if link:
        text += " \u00b7 <" + link + "|Open in ZOR app>"
    if ev["id"]:
        text += " \u00b7 `" + ev["id"] + "`"
    return go_json({"text": text})


KIND_EMOJI = {"approval_requested": "\U0001F514", "web_action_requested": "\u270D\uFE0F",
              "admin_notify": "\U0001F464", "test": "\U0001F44B"}
TELEGRAM_RESOLVED = {"approved": "\u2705", "denied": "\u26D4", "expired": "\u231B"}


def telegram(ev, s, chat_id):
    if ev["kind"] == "approval_resolved":
        mark = TELEGRAM_RESOLVED.get(ev["resolution"], "\u26A0\uFE0F")
    else:
        mark = KIND_EMOJI.get(ev["kind"], "\U0001F514")
    text = mark + " <b>ZOR</b> \u2014 " + escape_html(message(ev))
    if shows_expiry(ev):
        text += "\nExpires " + utc_clock(ev["expires_unix"])
    if ev["id"]:
        text += "\n<code>" + escape_html(ev["id"]) + "</code>"
    body = {"chat_id": chat_id, "text": text, "parse_mode": "HTML"}
    buttons = []
    page = open_page(s["gateway_url"], page_kind(ev), ev["id"])
    if page:
        buttons.append({"text": "Open in ZOR app", "url": page})
    console = s["console_url"].rstrip("/")
    if console:
        buttons.append({"text": "Open console", "url": console})
    if buttons:
        body["reply_markup"] = {"inline_keyboard": [buttons]}
    return go_json(body)


def event(kind, id="req-7f3a", topic="", resolution="", step=0, expires=0):
    return {"kind": kind, "id": id, "topic": topic, "resolution": resolution, "step": step,
            "expires_unix": expires}


LINKS = {"console_url": "https://console.example.org/", "gateway_url": "https://gw.example.org:8443//"}
NO_LINKS = {"console_url": "", "gateway_url": ""}
CONSOLE_ONLY = {"console_url": "https://console.example.org", "gateway_url": ""}


def cases():
    out = []

    def add(name, kind, ev, settings, chat_id=""):
        if kind == "webhook":
            body = webhook(ev, settings)
        elif kind == "slack":
            body = slack(ev, settings)
        else:
            body = telegram(ev, settings, chat_id)
        out.append({"name": name, "kind": kind, "chat_id": chat_id, "settings": settings, "event": ev,
                     "body": body})

    # Webhook: the access request at steps 1 and 2, with and without links.
    add("webhook step 1 links", "webhook", event("approval_requested", step=1, expires=EXPIRES), LINKS)
    add("webhook step 1 no links", "webhook", event("approval_requested", step=1, expires=EXPIRES), NO_LINKS)
    add("webhook step 2 links", "webhook", event("approval_requested", step=2, expires=EXPIRES), LINKS)
    add("webhook step 2 no links", "webhook", event("approval_requested", step=2, expires=EXPIRES), NO_LINKS)
    # Every message line, through the webhook body.
    lines = [event("test", id="test_1a2b3c4d"), event("approval_requested", step=0),
             event("approval_requested", step=3), event("web_action_requested", id="act-1", expires=EXPIRES),
             event("admin_notify", id="", topic="other_topic"), event("something_else", id="x-1")]
    lines += [event("admin_notify", id="s-1", topic=t) for t in ADMIN_TEXTS]
    lines += [event("approval_resolved", resolution=r, expires=EXPIRES) for r in RESOLVED_TEXTS]
    lines.append(event("approval_resolved", resolution="withdrawn"))
    for ev in lines:
        add("webhook line %s/%s/%s/%d" % (ev["kind"], ev["topic"], ev["resolution"], ev["step"]), "webhook", ev,
            LINKS)
    # Ids and topics that need escaping in links and JSON.
    add("webhook odd id", "webhook", event("admin_notify", id="dev/1 a&b<c>", topic="device pending"), LINKS)

    # Slack with and without expiry; a resolved request never shows its expiry.
    add("slack expiry links", "slack", event("approval_requested", step=1, expires=EXPIRES), LINKS)
    add("slack no expiry no links", "slack", event("approval_requested", step=2), NO_LINKS)
    add("slack resolved with expiry", "slack", event("approval_resolved", resolution="denied", expires=EXPIRES),
        LINKS)
    add("slack test no id", "slack", event("test", id=""), CONSOLE_ONLY)
    for r in ["approved", "expired", "failed"]:
        add("slack resolved " + r, "slack", event("approval_resolved", resolution=r), NO_LINKS)
    add("slack web action", "slack", event("web_action_requested", id="a<b>&c", expires=EXPIRES), LINKS)

    # Telegram: "<" and the other special characters in the id, no markup
    # without links, both buttons with them.
    add("telegram escaped id", "telegram", event("approval_requested", id="<req> & 'q' \"d\"", step=1,
                                                  expires=EXPIRES), LINKS, "-1001234567890")
    add("telegram no markup", "telegram", event("approval_requested", step=2, expires=EXPIRES), NO_LINKS,
        "@zor_alerts")
    add("telegram console only", "telegram", event("test", id="test_9f8e7d6c"), CONSOLE_ONLY, "42")
    add("telegram resolved with expiry", "telegram",
        event("approval_resolved", resolution="expired", expires=EXPIRES), LINKS, "42")
    for r in ["approved", "denied", "failed", "withdrawn"]:
        add("telegram resolved " + r, "telegram", event("approval_resolved", resolution=r), NO_LINKS, "42")
    add("telegram web action", "telegram", event("web_action_requested", id="act-2"), NO_LINKS, "42")
    add("telegram admin", "telegram", event("admin_notify", id="", topic="signer_pending"), NO_LINKS, "42")
    add("telegram unknown kind", "telegram", event("something_else"), NO_LINKS, "42")
    return out


def main():
    doc = {"gateway_key_id": GATEWAY_KEY_ID, "gateway_id": gateway_id(), "now_unix": NOW, "cases": cases()}
    print(json.dumps(doc, ensure_ascii=False, indent=1))


if __name__ == "__main__":
    main()
