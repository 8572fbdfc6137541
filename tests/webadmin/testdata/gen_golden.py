#!/usr/bin/env python3
"""Writes <case>.golden for every case of cases.json: the descriptor the phone
is shown and the ledger entries an approval writes, worked out here on their
own from the rules of each action and the test world (tests/webadmin/world.h),
so the C++ catalogue is checked against a second implementation.

Run from this directory: python3 gen_golden.py
"""
import datetime as dt
import json
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# The test world, as world.h seeds it.
NOW = dt.datetime(2026, 3, 1, 10, 0, 0, tzinfo=dt.timezone.utc)
SIGNERS = {
    "root-1": ("Rita Root", "root", ""),
    "super-1": ("Sam <Super>", "super_admin", ""),
    "super-2": ("Sue Super", "super_admin", ""),
    "admin-0123456789abcdef": ("", "admin", ""),
    "admin-scoped": ("Ann Scoped", "admin", "grp-a"),
    "user-1": ("Ulla User", "user", ""),
    "odd-1": ("Odd Role", "operator", ""),
    "pending-1": ("Pat Pending", "user", ""),
}
GROUPS = {"grp-a": "Alpha", "grp-b": ""}
SERVERS = {"srv-a": "web-1.example.com", "srv-b": "db-1.example.com"}
# id: (name, hostname, client name, version)
DEVICES = {
    "dev-1": ("Laptop", "lap.local", "ZOR-Client", "2.3.0"),
    "dev-2": ("", "ws-2", "zor-cli", "1.0.0"),
    "device-3-abcdefghij": ("", "", "ZOR-Client", ""),
}
STORED_CHANNEL = {"id": "ch-x", "kind": "slack", "name": "Ops", "enabled": False,
                  "target": "slack:https://old.example.com/\u2026"}
RELAY_URL = "https://gw.example.com"
LABELS = {"zor-client": "ZOR Client Desktop", "zor-cli": "ZOR CLI"}


def new_id(n):
    return "00000000-0000-4000-8000-%012d" % n


def enc(v):
    """JSON as the gateway writes it: compact, HTML-safe, members in the order given."""
    s = json.dumps(v, ensure_ascii=False, separators=(",", ":"))
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(a, b)
    return s


def texts(d):
    return enc(dict(sorted(d.items())))


def rfc3339(t):
    t = t.astimezone(dt.timezone.utc)
    s = t.strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond:
        s += ("." + "%06d" % t.microsecond).rstrip("0")
    return s + "Z"


def parse_time(s):
    return dt.datetime.fromisoformat(s.replace("Z", "+00:00"))


def text(p, k):
    v = p.get(k)
    return v if isinstance(v, str) else ""


def number(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return 0
    if isinstance(v, int):
        return max(min(v, 2**63 - 1), -2**63)
    return max(min(math.trunc(v), 2**63 - 1), -2**63)


def text_list(p, k):
    v = p.get(k)
    return [e for e in v if isinstance(e, str) and e] if isinstance(v, list) else []


def signer_label(i):
    name = SIGNERS[i][0] if i in SIGNERS else ""
    return name or i[:12]


def device_label(i):
    name, host = DEVICES[i][0], DEVICES[i][1]
    return name or host or i[:12]


def go_duration(sec):
    h, rest = divmod(sec, 3600)
    m, s = divmod(rest, 60)
    if h:
        return "%dh%dm%ds" % (h, m, s)
    if m:
        return "%dm%ds" % (m, s)
    return "%ds" % s


def date_line(t):
    return t.astimezone(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def version(v):
    out = []
    for part in v.split("."):
        digits = ""
        for ch in part:
            if not ch.isdigit():
                break
            digits += ch
        if not digits:
            break
        out.append(int(digits))
        if digits != part:
            break
    return out or None


def below(component, minimum):
    """(machines below as (name, version), approved machines of the component)"""
    want = version(minimum)
    rows, count = [], 0
    for i, (name, host, client, ver) in DEVICES.items():
        if ("zor-client" if client == "ZOR-Client" else "zor-cli") != component:
            continue
        count += 1
        have = version(ver)
        n = max(len(want), len(have or []))
        if have is None or (have + [0] * n)[:n] < (want + [0] * n)[:n]:
            rows.append((name or host or i, ver or "unreported", i))
    rows.sort(key=lambda r: (r[0].encode(), r[2].encode()))
    return [(r[0], r[1]) for r in rows], count


def older_line(rows):
    if not rows:
        return None
    items = ["%s (%s)" % r for r in rows[:10]]
    if len(rows) > 10:
        items.append("and %d more" % (len(rows) - 10))
    return "Older: " + ", ".join(items)


def policy_json(component, minimum, deadline, reason, set_by):
    d = {"component": component, "min_version": minimum, "deadline": rfc3339(deadline)}
    if reason:
        d["reason"] = reason
    d["set_by"] = set_by
    d["set_at"] = rfc3339(NOW)
    return enc(d)


EFFECT = "Effect: from that time an older build cannot get a certificate or enroll until it is updated"
UNTIL = "Until then older builds keep working and are told to update"


def reason_line(r):
    return "Reason: " + (r or "(none)")


def case(c):
    """(descriptor, entries): descriptor (type, id, title, details); entries [(action, type, id, payload)]."""
    a, p, actor = c["action"], c["params"], c["actor"]
    if a == "promote":
        t, role = text(p, "target_key_id"), text(p, "target_role")
        d = ("admin", t, "Promote signer role", ["Signer: " + signer_label(t), "New role: " + role])
        return d, [("PROMOTE", "admin", t, texts({"name": SIGNERS[t][0], "previous_role": SIGNERS[t][1],
                                                    "target_key_id": t, "target_role": role}))]
    if a == "revoke_signer":
        s = text(p, "signer_id")
        d = ("admin", s, "Revoke signer access", ["Signer: " + signer_label(s), "Role: " + SIGNERS[s][1]])
        return d, [("REVOKE", "admin", s, texts({"name": SIGNERS[s][0], "role": SIGNERS[s][1], "signer_id": s}))]
    if a == "freeze":
        r = text(p, "reason")
        return (("system", "system", "Freeze the system", [reason_line(r)]),
                [("FREEZE", "system", "system", texts({"reason": r}))])
    if a == "unfreeze":
        return (("system", "system", "Unfreeze the system", ["Freeze type: soft"]),
                [("UNFREEZE", "system", "system", texts({"reason": text(p, "reason")}))])
    if a == "create_server":
        host = text(p, "hostname").strip()
        name = " ".join(text(p, "name").split())[:64].strip()
        primary = number(p.get("port"))
        ports = []
        for e in p.get("ports", []):
            if isinstance(e, (int, float)) and not isinstance(e, bool):
                n = number(e)
                if n and n not in ports:
                    ports.append(n)
        if primary and primary not in ports:
            ports.append(primary)
        first = primary or ports[0]
        ports = [first] + [x for x in ports if x != first]
        g = text(p, "group_id")
        details = ["Host: " + host]
        if name:
            details.append("Name: " + name)
        details.append("Group: " + (GROUPS[g] or g))
        ip = text(p, "ip")
        if ip:
            addr = "%s (ports %s)" % (ip, ", ".join(map(str, ports))) if len(ports) > 1 else "%s:%d" % (ip, first)
            details.append("Address: " + addr)
        elif ports:
            details.append("Ports: " + ", ".join(map(str, ports)))
        rec = {"id": new_id(1)}
        if name:
            rec["name"] = name
        rec["hostname"] = host
        if ip:
            rec["ip"] = ip
        if first:
            rec["port"] = first
        if ports:
            rec["ports"] = ports
        rec["group_id"] = g
        tags = text_list(p, "tags")
        if tags:
            rec["tags"] = tags
        rec["created_at"] = rfc3339(NOW)
        rec["created_by"] = actor
        return ("server", host, "Add server", details), [("CREATE", "server", new_id(1), enc(rec))]
    if a == "create_server_group":
        n = text(p, "name")
        rec = {"id": new_id(1), "name": n, "created_at": rfc3339(NOW), "created_by": actor}
        return (("server_group", n, "Add server group", ["Name: " + n]),
                [("CREATE", "server_group", new_id(1), enc(rec))])
    if a == "create_rule":
        devices = text_list(p, "device_ids") or [text(p, "device_id") or "*"]
        ttl = number(p.get("ttl_seconds"))
        ttl = ttl if ttl > 0 else 3600
        chain = [{"step": i + 1, "signer_id": s, "signer_name": signer_label(s) if s in SIGNERS else s}
                 for i, s in enumerate(text_list(p, "approver_ids"))]
        name = text(p, "name") or "rule-" + text(p, "principal")
        rec = {"rule_id": new_id(1), "name": name, "device_ids": devices,
               "source_network": text(p, "source_network") or "*", "server_id": text(p, "server_id"),
               "principal": text(p, "principal"), "approval_chain": chain, "ttl_seconds": ttl,
               "created_by": actor, "created_at": rfc3339(NOW), "updated_at": rfc3339(NOW)}
        d = ("rule", name, "Add access rule",
             ["Server: " + SERVERS[text(p, "server_id")], "Principal: " + text(p, "principal"),
              "Device: " + ", ".join(devices), "TTL: %ds" % ttl, "Approvers: %d" % len(chain)])
        return d, [("CREATE", "rule", new_id(1), enc(rec))]
    if a == "revoke_device":
        i = text(p, "device_id")
        return (("system", i, "Revoke enrolled device", ["Device: " + device_label(i)]),
                [("REVOKE", "system", i, texts({"device_id": i}))])
    if a == "set_device_owner":
        i, o = text(p, "device_id"), text(p, "owner_signer_id")
        owner = "Owner: " + (signer_label(o) if o else "(none \u2014 ownership cleared)")
        return (("system", i, "Set device owner", ["Device: " + device_label(i), owner]),
                [("UPDATE", "system", i, texts({"device_id": i, "owner_signer_id": o}))])
    if a == "allow_ip":
        prefix = text(p, "address").strip() + "/32"
        ttl = number(p.get("ttl_seconds"))
        window = 8 * 3600 if ttl <= 0 else min(ttl, 24 * 3600)
        grant = "gr_" + new_id(1)[:8]
        expiry = NOW + dt.timedelta(seconds=window)
        out = "allow|%s|%s|%d|%s|" % (prefix, grant, int(expiry.timestamp()), actor)
        d = ("network", prefix, "Open SSH access for one address",
             ["Address: " + prefix, "For: " + go_duration(window), reason_line(text(p, "reason"))])
        return d, [("CREATE", "network", prefix, texts({"grant_id": grant, "address": prefix,
                                                          "expires_at": rfc3339(expiry),
                                                          "reason": text(p, "reason"), "hook_output": out}))]
    if a == "revoke_ip":
        prefix = text(p, "address").strip() + "/128"
        g = text(p, "grant_id")
        out = "revoke|%s|%s|%d|%s|" % (prefix, g, int(NOW.timestamp()), actor)
        d = ("network", prefix, "Close SSH access for one address",
             ["Address: " + prefix, "Effect: it can no longer reach the servers behind the firewall",
              reason_line(text(p, "reason"))])
        return d, [("DELETE", "network", prefix, texts({"grant_id": g, "address": prefix,
                                                          "reason": text(p, "reason"), "hook_output": out}))]
    if a == "client_policy_set":
        comp, minimum = text(p, "component"), text(p, "min_version").strip()
        deadline, reason = parse_time(text(p, "deadline")), text(p, "reason").strip()
        rows, count = below(comp, minimum)
        details = ["Minimum version: " + minimum, "Enforced from: " + date_line(deadline),
                   "%d of %d approved machines running the %s last reported an older version"
                   % (len(rows), count, LABELS[comp])]
        if older_line(rows):
            details.append(older_line(rows))
        details += [EFFECT, UNTIL, reason_line(reason)]
        d = ("system", "client_policy/" + comp, "Require a minimum version of the " + LABELS[comp], details)
        return d, [("UPDATE", "system", "client_policy/" + comp, policy_json(comp, minimum, deadline, reason, actor))]
    if a == "client_policy_require":
        deadline, reason = parse_time(text(p, "deadline")), text(p, "reason").strip()
        pairs = [("zor-client", text(p, "desktop_min_version").strip()), ("zor-cli", text(p, "cli_min_version").strip())]
        details, rows_all, n_below, n_all, entries = [], [], 0, 0, []
        for comp, minimum in pairs:
            details.append("%s: %s or newer" % (LABELS[comp], minimum))
            rows, count = below(comp, minimum)
            rows_all += rows
            n_below += len(rows)
            n_all += count
            entries.append(("UPDATE", "system", "client_policy/" + comp,
                            policy_json(comp, minimum, deadline, reason, actor)))
        details.append("Enforced from: " + date_line(deadline))
        details.append("%d of %d approved machines last reported an older version" % (n_below, n_all))
        if older_line(rows_all):
            details.append(older_line(rows_all))
        details += [EFFECT, UNTIL, reason_line(reason)]
        return ("system", "client_policy", "Require minimum versions of the ZOR clients", details), entries
    if a == "client_policy_clear":
        comp = text(p, "component")
        d = ("system", "client_policy/" + comp, "Stop requiring a minimum version of the " + LABELS[comp],
             ["No minimum is set, so this changes nothing"])
        return d, [("DELETE", "system", "client_policy/" + comp, texts({"component": comp}))]
    if a == "notify_channel_save":
        kind, name = text(p, "kind"), text(p, "name")
        target = kind + ":" + text(p, "url").strip()
        d = ("notify_channel", "new", "Add a notification channel",
             ["Channel: " + (name or kind), "Kind: " + kind, "Sends to: " + target, "Enabled: yes",
              "Receives: a bell and a link only \u2014 no requester, host or user"])
        payload = enc({"channel_id": "ch-1", "created": True, "enabled": True, "kind": kind, "name": name,
                       "target": target})
        return d, [("CREATE", "notify_channel", "ch-1", payload)]
    if a == "notify_channel_delete":
        ch = STORED_CHANNEL
        d = ("notify_channel", ch["id"], "Remove a notification channel",
             ["Channel: " + ch["name"], "Kind: " + ch["kind"], "Sends to: " + ch["target"],
              "Effect: this channel stops hearing about access requests"])
        return d, [("DELETE", "notify_channel", ch["id"],
                    texts({"channel_id": ch["id"], "kind": ch["kind"], "name": ch["name"], "target": ch["target"]}))]
    if a == "push_relay_enroll":
        cid = text(p, "customer_id")
        d = ("system", "push_relay", "Turn on phone notifications through Harbrane",
             ["Register as: " + cid, "Gateway address: " + RELAY_URL,
              "Effect: approval pushes go through Harbrane's relay, sealed to each phone's key",
              "Harbrane must approve this gateway before any phone rings"])
        return d, [("CREATE", "system", "push_relay", texts({"customer_id": cid, "public_url": RELAY_URL}))]
    if a == "push_relay_leave":
        cid = c["relay_registered"]
        d = ("system", "push_relay", "Stop phone notifications through Harbrane",
             ["Registered as: " + cid, "Effect: the registration is withdrawn from Harbrane's relay and its name is freed",
              "Approvers' phones stop ringing until root turns the relay on again"])
        return d, [("DELETE", "system", "push_relay", texts({"customer_id": cid}))]
    raise SystemExit("no rule for action " + a)


def render(c):
    (rtype, rid, title, details), entries = case(c)
    lines = ["resource_type=" + rtype, "resource_id=" + rid, "title=" + title]
    lines += ["detail=" + d for d in details]
    role = SIGNERS[c["actor"]][1]
    for action, etype, eid, payload in entries:
        lines += ["entry.action=" + action, "entry.resource_type=" + etype, "entry.resource_id=" + eid,
                  "entry.actor=" + c["actor"], "entry.role=" + role, "entry.payload=" + payload]
    return "\n".join(lines) + "\n"


def main():
    with open(os.path.join(HERE, "cases.json"), encoding="utf-8") as f:
        cases = json.load(f)
    for c in cases:
        with open(os.path.join(HERE, c["name"] + ".golden"), "w", encoding="utf-8", newline="\n") as f:
            f.write(render(c))


if __name__ == "__main__":
    main()
