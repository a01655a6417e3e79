#!/usr/bin/env python3
# The layer check (scripts/layers) run over small trees: each case writes its files and a
# compile database, runs the check with --root, and reads its exit code and report.
#   layers_test.py path/to/scripts/layers
import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None

# Each case: files (path -> text), compiles (source, extra -I folders), the exit code, and
# texts the report must hold.
CASES = [
    ("includes that look down pass",
     {"records/Rec.h": "#pragma once\n",
      "core/Net.h": '#include "records/Rec.h"\n#include <vector>\n',
      "core/Net.cpp": '#include "Net.h"\n',
      "api/Api.cpp": '#include "core/Net.h"\n'},
     [("core/Net.cpp", []), ("api/Api.cpp", [])], 0, ["every enforced include looks down"]),
    ("an include that looks up fails",
     {"records/Rec.h": '#include "core/Net.h"\n',
      "core/Net.h": "#pragma once\n",
      "records/Rec.cpp": '#include "Rec.h"\n'},
     [("records/Rec.cpp", [])], 1, ["records/Rec.h:1: includes core/Net.h (core is above records)"]),
    ("a folder on two lines is checked on each",
     {"core/tcp/Tcp.h": '#include "filetrans/File.h"\n',
      "filetrans/File.h": "#pragma once\n",
      "core/tcp/Tcp.cpp": '#include "Tcp.h"\n'},
     [("core/tcp/Tcp.cpp", [])], 1, ["core/tcp/Tcp.h:1: includes filetrans/File.h (filetrans is above core)"]),
    ("a quoted include that resolves nowhere fails",
     {"core/Net.cpp": '#include "Missing.h"\n'},
     [("core/Net.cpp", [])], 1, ['core/Net.cpp:1: includes "Missing.h", which resolves nowhere']),
    ("a bare name reached through the compile's include path is seen",
     {"webhall/src/Top.h": "#pragma once\n",
      "webhall/src/mgmt/Mgt.h": '#include "Top.h"\n',
      "webhall/src/mgmt/Mgt.cpp": '#include "Mgt.h"\n'},
     [("webhall/src/mgmt/Mgt.cpp", ["webhall/src"])], 1,
     ["webhall/src/mgmt/Mgt.h:1: includes webhall/src/Top.h (webhall/src is above webhall/src/mgmt)"]),
    ("a bare name through the include path that looks down passes",
     {"webhall/src/common/Common.h": "#pragma once\n",
      "webhall/src/mgmt/Mgt.cpp": '#include "Common.h"\n'},
     [("webhall/src/mgmt/Mgt.cpp", ["webhall/src/common"])], 0, []),
    ("a header that no compile reaches is checked too",
     {"core/Net.cpp": "int x;\n",
      "core/Unused.h": '#include "api/Api.h"\n',
      "api/Api.h": "#pragma once\n"},
     [("core/Net.cpp", [])], 1, ["core/Unused.h:1: includes api/Api.h (api is above core)"]),
    ("an include the compile's path lacks resolves nowhere",
     {"webhall/src/Top.h": "#pragma once\n",
      "webhall/src/Use.cpp": '#include "mgmt/Mgt.h"\n',
      "webhall/src/mgmt/Mgt.h": "#pragma once\n",
      "webhall/src/mgmt/Other.cpp": '#include "Top.h"\n'},
     [("webhall/src/mgmt/Other.cpp", [])], 1, ['webhall/src/mgmt/Other.cpp:1: includes "Top.h", which resolves nowhere']),
    ("a library that includes one above it fails",
     {"services/kelda/src/Kelda.cpp": '#include "webhall/src/common/Common.h"\n',
      "webhall/src/common/Common.h": "#pragma once\n"},
     [("services/kelda/src/Kelda.cpp", [])], 1,
     ["services/kelda/src/Kelda.cpp:1: includes webhall/src/common/Common.h (webhall is above services/kelda)"]),
    ("the shared parts stand below the libraries that link them",
     {"shared/include/shared/Common.h": "#pragma once\n",
      "services/kelda/src/Kelda.cpp": '#include "shared/Common.h"\n',
      "core/Net.cpp": '#include "shared/Common.h"\n'},
     [("services/kelda/src/Kelda.cpp", ["shared/include"]), ("core/Net.cpp", ["shared/include"])], 0, []),
    ("mediabridge includes only what the messaging library exports",
     {"mediabridge/src/Module.cpp": '#include "api/NWOA.h"\n#include "core/net/Kinds.h"\n',
      "api/NWOA.h": '#include "core/net/Kinds.h"\n#include "records/NWOS.h"\n',
      "records/NWOS.h": "#pragma once\n",
      "core/net/Kinds.h": "#pragma once\n"},
     [("mediabridge/src/Module.cpp", [])], 1,
     ["mediabridge/src/Module.cpp:2: includes core/net/Kinds.h, which the messaging library does not export"]),
]


def run_case(files, compiles):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as out:
                out.write(text)
        build = os.path.join(root, "build")
        os.makedirs(build)
        database = [{"directory": build, "file": os.path.join(root, source),
                     "command": " ".join(["c++", f"-I{root}"] + [f"-I {os.path.join(root, d)}" for d in extra]
                                         + ["-isystem", "/usr/include", "-c", os.path.join(root, source)])}
                    for source, extra in compiles]
        with open(os.path.join(build, "compile_commands.json"), "w") as out:
            json.dump(database, out)
        result = subprocess.run([sys.executable, CHECK, "--root", root, "--build", "build"],
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr


def run_link_case(sources):
    """Compiles each source into the engine's object folder and counts the symbols that look up."""
    with tempfile.TemporaryDirectory() as root:
        build = os.path.join(root, "build")
        database = []
        for path, text in sources.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as out:
                out.write(text)
            layer = path.split("/")[0]
            output = os.path.join("CMakeFiles", f"Wirelane{layer.capitalize()}.dir", path + ".o")
            os.makedirs(os.path.join(build, os.path.dirname(output)), exist_ok=True)
            command = ["c++", "-std=c++20", "-c", os.path.join(root, path), "-o", output]
            subprocess.run(command, cwd=build, check=True)
            database.append({"directory": build, "file": os.path.join(root, path), "command": " ".join(command)})
        with open(os.path.join(build, "compile_commands.json"), "w") as out:
            json.dump(database, out)
        result = subprocess.run([sys.executable, CHECK, "--root", root, "--link", build, "-v"],
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr


class LayerCheck(unittest.TestCase):
    def test_symbols_a_layer_takes_from_above_fail_the_check(self):
        code, report = run_link_case({
            "core/Net.cpp": "int Upload(); int Send() { return Upload(); }\nint Clock() { return 1; }\n",
            "filetrans/File.cpp": "int Clock(); int Upload() { return Clock(); }\n",
        })
        self.assertEqual(code, 1, report)
        self.assertIn("core -> filetrans 1", report)
        self.assertIn("core -> filetrans: Upload()", report)
        self.assertNotIn("filetrans -> core", report)

    def test_without_upward_symbols_none_are_counted(self):
        code, report = run_link_case({"core/Net.cpp": "int Clock() { return 1; }\n",
                                      "api/Api.cpp": "int Clock(); int Call() { return Clock(); }\n"})
        self.assertEqual(code, 0, report)
        self.assertIn("symbols that look up: none", report)

    def test_cases(self):
        for name, files, compiles, code, texts in CASES:
            with self.subTest(name):
                returned, report = run_case(files, compiles)
                self.assertEqual(returned, code, report)
                for text in texts:
                    self.assertIn(text, report)

    def test_without_a_configured_tree_it_says_so(self):
        with tempfile.TemporaryDirectory() as root:
            result = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
            self.assertEqual(result.returncode, 2)
            self.assertIn("configure a build tree first", result.stderr)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
