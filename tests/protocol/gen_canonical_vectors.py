#!/usr/bin/env python3
"""Writes testdata/canonical_vectors.json: inputs and their canonical JSON.

An implementation of the canonical form independent of the C++ one, built on
Python's json parser and decimal module:
  * every number is read as a double (parse_int=float) and written in its
    shortest round-trip digits (repr), plain when 1e-6 <= |x| < 1e21, else as
    d[.ddd]e[+-]N with no leading zeros in the exponent;
  * keys sorted by their UTF-8 bytes at every depth, the top-level
    "gateway_sig" removed;
  * strings escaped: \\" \\\\ \\b \\t \\n \\f \\r, other controls as \\u00xx,
    < > & U+2028 U+2029 as \\u escapes, everything else as UTF-8.

Run from this directory: python3 gen_canonical_vectors.py
"""
import json
from decimal import Decimal


def fmt_number(x: float) -> str:
    if x == 0:
        return "-0" if repr(x).startswith("-") else "0"
    d = Decimal(repr(x))  # repr gives the shortest round-trip digits
    if 1e-6 <= abs(x) < 1e21:
        s = format(d, "f")
        if "." in s:
            s = s.rstrip("0").rstrip(".")
        return s
    sign, digits, exp = d.as_tuple()
    digits = "".join(map(str, digits))
    e = exp + len(digits) - 1
    digits = digits.rstrip("0") or "0"
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    # Two exponent digits at least for positive exponents (1e+21); negative
    # ones without leading zeros (1e-7).
    exp_text = ("+" + str(e).rjust(2, "0")) if e >= 0 else ("-" + str(-e))
    return ("-" if sign else "") + mant + "e" + exp_text


def fmt_string(s: str) -> str:
    out = ['"']
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    for ch in s:
        c = ord(ch)
        if ch in short:
            out.append(short[ch])
        elif c < 0x20 or ch in "<>&" or c in (0x2028, 0x2029):
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canon(v, top=False) -> str:
    if isinstance(v, dict):
        items = sorted(((k, x) for k, x in v.items() if not (top and k == "gateway_sig")),
                       key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(fmt_string(k) + ":" + canon(x) for k, x in items) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, str):
        return fmt_string(v)
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return "null"
    return fmt_number(float(v))


CASES = [
    ("integer", '{"n":300}'),
    ("one_e21", '{"n":1e21}'),
    ("just_below_1e21", '{"n":999999999999999900000}'),
    ("one_e20_plain", '{"n":1e20}'),
    ("one_e_minus_7", '{"n":1e-7}'),
    ("one_e_minus_6_plain", '{"n":0.000001}'),
    ("negative_small", '{"n":-1.5e-7}'),
    ("two_pow_53_plus_1", '{"n":9007199254740993}'),
    ("negative_zero", '{"n":-0}'),
    ("negative_zero_top", '-0'),
    ("negative_zero_forms", '[-0,-0.0,-0e0,-0E+1,0,-0 ,{"a":-0},"-0","\\"-0"]'),
    ("exponent_minus_zero", '{"a":1e-0,"b":-2E-0,"c":-0e-0}'),
    ("zero_float", '{"n":0.0}'),
    ("point_one", '{"n":0.1}'),
    ("trailing_zeros", '{"n":2.50}'),
    ("one_point_zero", '{"n":1.0}'),
    ("huge_integer", '{"n":123456789012345678901234567890}'),
    ("large_exponent", '{"n":1.5e300}'),
    ("denormal", '{"n":5e-324}'),
    ("negative_integer", '{"n":-42}'),
    ("uint64_max", '{"n":18446744073709551615}'),
    ("e_plus_two", '{"n":1e+2}'),
    ("html_chars", '{"s":"<a href=\\"x\\">&</a>"}'),
    ("line_separators", '{"s":"a\\u2028b\\u2029c"}'),
    ("short_escapes", '{"s":"\\b\\f\\n\\r\\t\\"\\\\\\/"}'),
    ("controls", '{"s":"\\u0000\\u0001\\u001f\\u007f"}'),
    ("non_ascii", '{"s":"caf\\u00e9 \\u2014 \\u4e2d"}'),
    ("astral", '{"s":"\\ud83d\\ude00"}'),
    ("sorted_keys_bytewise", '{"b":1,"a":2,"B":3,"\\u00e9":4,"aa":5,"a_":6}'),
    ("nested_sorting", '{"z":{"y":[{"b":1,"a":2}],"x":null},"a":[3,{"d":true,"c":false}]}'),
    ("top_gateway_sig_removed", '{"type":"t","gateway_sig":{"signer_id":"k"},"x":1}'),
    ("nested_gateway_sig_kept", '{"inner":{"gateway_sig":{"b":1,"a":2}},"gateway_sig":null}'),
    ("duplicate_key_last_wins", '{"a":1,"a":2}'),
    ("top_array", '[{"b":1,"a":2},3,"x",{"gateway_sig":1}]'),
    ("top_string", '"<hi>"'),
    ("top_number", '1e21'),
    ("top_null", 'null'),
    ("empty_object", '{}'),
    ("empty_containers", '{"a":[],"b":{}}'),
    ("whitespace_dropped", ' { "a" : [ 1 , 2 ] , "b" : { } } '),
]


def main():
    vectors = []
    for name, text in CASES:
        v = json.loads(text, parse_int=float, parse_constant=float)
        vectors.append({"name": name, "input": text, "canonical": canon(v, top=True)})
    with open("testdata/canonical_vectors.json", "w", encoding="utf-8") as f:
        json.dump(vectors, f, ensure_ascii=True, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
