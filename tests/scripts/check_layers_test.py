#!/usr/bin/env python3
"""scripts/check-layers on small trees: a clean one, then one fault each.

Each tree is a copy of CLEAN with a change; the script's whole output and its
exit status are checked.
"""
import copy
import functools
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# module -> (the project modules its kovrin_module call names, {file: [includes]}).
# One module per floor or two, each including what its floor allows.
CLEAN = {
    "base": ([], {"error.h": ["<string>"]}),
    "crypto": (["base"], {"keys.h": ['"base/error.h"'], "keys.cpp": ['"crypto/keys.h"', "<openssl/evp.h>"]}),
    "core/a": (["base", "crypto"], {"a.h": ['"base/error.h"', '"crypto/keys.h"']}),
    "core/b": (["core/a"], {"b.h": ['"core/a/a.h"']}),
    "port": (["core/b"], {"p.h": ['"core/b/b.h"']}),
    "redis": (["port"], {"client.cpp": ['"port/p.h"', "<hiredis/hiredis.h>"]}),
    "adapter/httpapi": (["port"], {"router.h": ['"port/p.h"'], "tls.cpp": ["<openssl/ssl.h>", "<boost/asio.hpp>"]}),
    "orchestrator": (["redis"], {"o.h": ['"redis/client.h"']}),
    "adapter/store": (["orchestrator", "redis"], {"s.cpp": ['"orchestrator/o.h"', '"redis/client.h"']}),
    "api/common": (["adapter/httpapi"], {"views.h": ['"adapter/httpapi/router.h"']}),
    "api/outer": (["api/common"], {"chain.h": ['"api/common/views.h"']}),
    "api/client": (["api/common", "adapter/httpapi", "port"],
                   {"routes.cpp": ['"api/common/views.h"', '"adapter/httpapi/router.h"', '"port/p.h"']}),
    "api/phone": (["api/common", "api/outer"], {"routes.cpp": ['"api/common/views.h"', '"api/outer/chain.h"']}),
    "gateway": (["api/client", "api/phone", "adapter/store"],
                {"server.cpp": ['"api/client/routes.h"', '"api/phone/routes.h"', '"adapter/store/s.h"']}),
    # main.cpp is the executable's: it links what it includes itself.
    "cmd/gw": (["base"], {"flags.cpp": ['"base/error.h"'], "main.cpp": ['"gateway/server.h"']}),
}


@functools.cache
def table():
    return subprocess.run([sys.executable, SCRIPT, "--table"], check=True, capture_output=True, text=True).stdout


def write_tree(root, modules, docs):
    for module, (deps, files) in modules.items():
        d = os.path.join(root, "src", module)
        os.makedirs(d, exist_ok=True)
        names = " ".join("kovrin_" + m.replace("/", "_") for m in deps)
        sources = " ".join(f for f in files if f.endswith(".cpp") and f != "main.cpp")
        with open(os.path.join(d, "CMakeLists.txt"), "w") as f:
            f.write(f"kovrin_module({module.replace('/', '_')}\n  SOURCES {sources}\n  PUBLIC {names})\n")
        for name, includes in files.items():
            with open(os.path.join(d, name), "w") as f:
                f.write("#pragma once\n" + "".join(f"#include {i}\n" for i in includes))
    os.makedirs(os.path.join(root, "docs"), exist_ok=True)
    with open(os.path.join(root, "docs", "architecture.md"), "w") as f:
        f.write(f"# Architecture\n\n## Layers\n\n{docs}\nMore text.\n\n## Modules\n")


def run(modules, docs=None, *flags):
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, modules, table() if docs is None else docs)
        r = subprocess.run([sys.executable, SCRIPT, "--root", root, *flags], capture_output=True, text=True)
    return r.returncode, r.stdout


def changed(edit):
    modules = copy.deepcopy(CLEAN)
    edit(modules)
    return modules


def include(module, file, header, declare=None):
    def edit(modules):
        deps, files = modules[module]
        files.setdefault(file, []).append(header)
        if declare:
            deps.append(declare)
    return edit


def add_module(module, deps, files):
    def edit(modules):
        modules[module] = (deps, files)
    return edit


CASES = [
    ("upward include",
     include("core/a", "a.h", '"port/p.h"', "port"),
     # core/a -> port -> core/b -> core/a is a cycle too
     ['src/core/a/a.h: #include "port/p.h": points up a floor (floor 2 domain -> floor 3 ports)',
      'src/core/a/CMakeLists.txt: names kovrin_port: module cycle in the declared dependencies '
      '(core/a -> port -> core/b -> core/a)',
      'src/core/a/a.h: #include "port/p.h": module cycle in the includes (core/a -> port -> core/b -> core/a)',
      'src/port/p.h: #include "core/b/b.h": module cycle in the includes (core/a -> port -> core/b -> core/a)',
      'src/core/b/b.h: #include "core/a/a.h": module cycle in the includes (core/a -> port -> core/b -> core/a)']),
    ("upward from an executable's main.cpp, which names nothing",
     include("orchestrator", "main.cpp", '"api/phone/routes.h"'),
     ['src/orchestrator/main.cpp: #include "api/phone/routes.h": points up a floor '
      '(floor 5 engine and services -> floor 8 API families)']),
    ("sideways between API families",
     include("api/client", "routes.cpp", '"api/phone/routes.h"', "api/phone"),
     ['src/api/client/routes.cpp: #include "api/phone/routes.h": an API family never includes another family '
      '(floor 8 API families)']),
    ("API family to the engine",
     include("api/phone", "routes.cpp", '"orchestrator/o.h"', "orchestrator"),
     ['src/api/phone/routes.cpp: #include "orchestrator/o.h": floor 8 API families may include floors 0-3, '
      'adapter/httpapi and floor 7; never another family, never an engine, adapter or other driver '
      '(they get ports), not floor 5 engine and services']),
    ("API family to a driver other than the transport",
     include("api/phone", "routes.cpp", '"redis/client.h"', "redis"),
     ['src/api/phone/routes.cpp: #include "redis/client.h": floor 8 API families may include floors 0-3, '
      'adapter/httpapi and floor 7; never another family, never an engine, adapter or other driver '
      '(they get ports), not floor 4 drivers']),
    ("API common to an adapter",
     include("api/common", "views.h", '"adapter/store/s.h"', "adapter/store"),
     ['src/api/common/views.h: #include "adapter/store/s.h": floor 7 API common may include floors 0-4, '
      'and each other without cycles, not floor 6 adapters']),
    ("cycle between API common and the outer chain",
     include("api/common", "views.cpp", '"api/outer/chain.h"', "api/outer"),
     ['src/api/common/CMakeLists.txt: names kovrin_api_outer: module cycle in the declared dependencies '
      '(api/common -> api/outer -> api/common)',
      'src/api/common/views.cpp: #include "api/outer/chain.h": module cycle in the includes '
      '(api/common -> api/outer -> api/common)',
      'src/api/outer/chain.h: #include "api/common/views.h": module cycle in the includes '
      '(api/common -> api/outer -> api/common)']),
    ("adapter to adapter",
     changed(add_module("adapter/push", ["adapter/store"], {"p.cpp": ['"adapter/store/s.h"']})),
     ['src/adapter/push/p.cpp: #include "adapter/store/s.h": an adapter never includes another adapter '
      '(floor 6 adapters)']),
    ("driver to driver",
     include("adapter/httpapi", "router.h", '"redis/client.h"', "redis"),
     ['src/adapter/httpapi/router.h: #include "redis/client.h": drivers never include each other (floor 4 drivers)']),
    ("OpenSSL outside crypto and the two TLS stacks",
     include("redis", "client.cpp", "<openssl/sha.h>"),
     ['src/redis/client.cpp: #include <openssl/sha.h>: belongs to src/crypto only '
      '(and the TLS of src/adapter/httpapi and src/httpclient)']),
    ("another library outside its module",
     include("orchestrator", "o.cpp", "<hiredis/hiredis.h>"),
     ["src/orchestrator/o.cpp: #include <hiredis/hiredis.h>: belongs to src/redis only"]),
    ("cycle in the includes of one floor",
     include("core/a", "a.cpp", '"core/b/b.h"', "core/b"),
     ['src/core/a/CMakeLists.txt: names kovrin_core_b: module cycle in the declared dependencies '
      '(core/a -> core/b -> core/a)',
      'src/core/a/a.cpp: #include "core/b/b.h": module cycle in the includes (core/a -> core/b -> core/a)',
      'src/core/b/b.h: #include "core/a/a.h": module cycle in the includes (core/a -> core/b -> core/a)']),
    ("cycle in the declared dependencies only",
     changed(lambda m: m["core/a"][0].append("core/b")),
     ['src/core/a/CMakeLists.txt: names kovrin_core_b: module cycle in the declared dependencies '
      '(core/a -> core/b -> core/a)']),
    ("include of a module not named",
     include("orchestrator", "o.cpp", '"core/b/b.h"'),
     ["src/orchestrator/CMakeLists.txt: kovrin_orchestrator includes headers of kovrin_core_b but does not name it"]),
    ("module without a floor",
     changed(add_module("tools", ["base"], {"t.h": ['"base/error.h"']})),
     ["src/tools/CMakeLists.txt: module tools has no floor in the layer table"]),
]


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(run(CLEAN), (0, ""))

    def test_faults(self):
        for name, tree, want in CASES:
            modules = tree if isinstance(tree, dict) else changed(tree)
            with self.subTest(name):
                code, out = run(modules)
                self.assertEqual(out.splitlines(), want)
                self.assertEqual(code, 1)

    def test_docs_table_must_be_the_scripts(self):
        t = table()
        for name, docs in [
                ("a row changed", t.replace("| 3 ports | `port` | floors 0-2 |", "| 3 ports | `port` | floors 0-3 |")),
                ("a row missing", "".join(t.splitlines(keepends=True)[:-1])),
                ("no table", "")]:
            with self.subTest(name):
                code, out = run(CLEAN, docs)
                self.assertEqual(out, 'docs/architecture.md: the table under "## Layers" is not the layer table of '
                                      "scripts/check-layers (replace it with the output of scripts/check-layers "
                                      "--table)\n")
                self.assertEqual(code, 1)

    def test_graph_lists_each_module_and_what_it_includes(self):
        code, out = run(CLEAN, None, "--graph")
        self.assertEqual(code, 0)
        lines = out.splitlines()
        self.assertEqual(len(lines), len(CLEAN))
        self.assertIn("base ->", lines)
        self.assertIn("api/client -> adapter/httpapi api/common port", lines)
        self.assertIn("cmd/gw -> base gateway", lines)


if __name__ == "__main__":
    unittest.main()
