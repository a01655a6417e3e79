#!/usr/bin/env python3
# The settings check (scripts/settingkeys) run over small trees: each case writes a settings
# page and a few sources, runs the check with --root, and reads its exit code and report.
#   settingkeys_test.py path/to/scripts/settingkeys
import subprocess
import sys
import tempfile
import unittest

from checkcases import assert_refuses_unknown_argument, run_table, write_tree

CHECK = None

PAGE = """# Settings

## eimtest.ini

### [TEST]

| key | default | bound | what it does |
|---|---|---|---|
| `stall_seconds` | 30 | at most 30 | a stall |
| `send_logcurl`, `recv_logcurl` | 0 | - | libcurl's logs |

## zedizurid.ini (the updater rnv)

| section / key | default | bound | what it does |
|---|---|---|---|
| `[UPDATE] url` | none | - | where the check goes |

## urlatlas.ini (the address library)

### [services]

| key | used for | without it |
|---|---|---|
| `control` | the location query | none |
"""

# A small tree that passes: each key of the page read once, in the file it belongs to.
BASE = {
    "docs/SETTINGS.md": PAGE,
    "core/http/CurlRequest.cpp": 'int a = NWO_ReadTestInt(u"TEST", u"stall_seconds", 0);\n',
    "filetrans/FTHttpEngine.cpp": 'if (NWO_ReadTestInt(u"TEST", u"send_logcurl", 0)) {}\n'
                                  'if (GetPrivateProfileIntA("TEST", "recv_logcurl", 0, f)) {}\n',
    "installer/Staging.cpp": 'GetPrivateProfileStringW(u"SWAP", u"dir", u"", folder, 260, file.c_str());\n'
                             'auto record = JoinPath(folder, u"Install.ini");\n',
    "installer/WorkerThread.cpp": 'auto channel = JoinPath(folder, u"Config.ini");\n',
    "platform/win32/src/ini.cpp": 'const std::string file = fileName.value_or("win.ini");\n',
    "core/http/EngineSettings.cpp": 'auto file = JoinPath(ApplicationFolder(), u"eimtest.ini");\n',
    "updater/core/Settings.cpp": 'std::string ReadSetting(const std::string& key) { return ReadIni("UPDATE", key); }\n'
                                 'std::string Url() { return ReadSetting("url"); }\n'
                                 'auto file = JoinPath(folder, "zedizurid.ini");\n',
    "platform/urlatlas/src/Urlatlas.cpp": 'std::string DefaultFile() { return JoinPath(folder, "urlatlas.ini"); }\n'
                                          'INT Get(const WCHAR* name) { return Copy(FirstUrl(qv::WideView(name))); }\n',
    "core/maincontrol/MainControlRequest.cpp": 'ADDRA_GetWebservoUrls(u"control", &entries, &count);\n',
}

# Each case: files added to (or replacing those of) the base tree, the exit code, texts the
# report must hold, and texts it must not.
CASES = [
    ("a tree whose page lists every key read, and only those, passes", {}, 0,
     ["every settings file the code names has its section in docs/SETTINGS.md, every key the code reads is listed there"], ["does not list", "no code reads"]),
    ("a key read but not listed fails, named by the read's file and line",
     {"core/net/Ping.cpp": '\nint i = NWO_ReadTestInt(u"PING", u"interval", 0);\n'}, 1,
     ["core/net/Ping.cpp:2: a key the code reads that docs/SETTINGS.md does not list: eimtest.ini [PING] interval",
      "1 keys read but not listed, 0 listed but not read"], []),
    ("a key listed but not read fails, named by the page's line",
     {"core/http/CurlRequest.cpp": "int a = 0;\n"}, 1,
     ["docs/SETTINGS.md:9: a key docs/SETTINGS.md lists that no code reads: eimtest.ini [TEST] stall_seconds"], []),
    ("sections and keys match without regard to case",
     {"core/http/CurlRequest.cpp": 'int a = NWO_ReadTestInt(u"test", u"Stall_Seconds", 0);\n'}, 0,
     [], ["does not list", "no code reads"]),
    ("a reader with a fixed section reads that section",
     {"core/http/CurlRequest.cpp": 'long s = NWO_TestBound(u"stall_seconds", 30);\n'}, 0, [], ["does not list"]),
    ("a call over several lines is read, named by the line of its name",
     {"core/http/CurlRequest.cpp": 'int a =\n  static_cast<int>(GetPrivateProfileIntW(\n    u"TEST",\n'
                                   '    u"stall_seconds", 0, file));\nint b = NWO_ReadTestInt(u"TEST",\n u"gone", 0);\n'}, 1,
     ["core/http/CurlRequest.cpp:5: a key the code reads that docs/SETTINGS.md does not list: eimtest.ini [TEST] gone"],
     ["no code reads"]),
    ("a read in a comment, a declaration or a test's source is not a read",
     {"core/a.cpp": '// NWO_ReadTestInt(u"TEST", u"in_comment", 0);\n/* GetPrivateProfileIntW(u"A", u"b", 0, f) */\n'
                    "int32_t NWO_ReadTestInt(const WCHAR* section, const WCHAR* key, int32_t value);\n",
      "tests/a_test.cpp": 'NWO_ReadTestInt(u"TEST", u"in_a_test", 0);\n',
      "fuzz/a_fuzzer.cpp": 'GetPrivateProfileStringA("fuzz", "written", "", b, 8, p);\n'}, 0,
     [], ["in_comment", "in_a_test", "written", "not a literal"]),
    ("a read in updater/ is of zedizurid.ini, not of eimtest.ini",
     {"updater/core/Workers.cpp": 'auto w = TestBoundMs("stall_seconds", 30000);\n'}, 1,
     ["updater/core/Workers.cpp:1: a key the code reads that docs/SETTINGS.md does not list: "
      "zedizurid.ini [TEST] stall_seconds"], []),
    ("a read whose key is not a literal outside a reader's own file fails",
     {"webhall/src/Bounds.cpp": 'const char* key = "stall_seconds";\nint b = GetPrivateProfileIntA("TEST", key, 0, f);\n'}, 1,
     ["webhall/src/Bounds.cpp:2: a settings read whose section or key is not a literal (name its reader in "
      "scripts/settingkeys)", "1 reads the check cannot see"], []),
    ("a reader's own file passes its key through, and its callers' keys are read",
     {"webhall/src/common/HttpRequest.cpp": 'int Shortened(const char* key) {\n'
                                            '  return GetPrivateProfileIntA("TEST", key, 0, ini.c_str()); }\n',
      "webhall/src/Disk.cpp": 'auto d = ShortenedForTests("disk_try_seconds", bound, unit);\n'}, 1,
     ["webhall/src/Disk.cpp:1: a key the code reads that docs/SETTINGS.md does not list: eimtest.ini [TEST] disk_try_seconds"],
     ["not a literal"]),
    ("a call with fewer arguments than the reader takes is another function",
     {"services/rollcall/src/Account.cpp": "std::string s = std::string(GetSignSalt()) + text;\n"}, 0,
     [], ["not a literal", "does not list"]),
    ("the installer's own record is no setting, and a listed exception that no read matches fails",
     {"installer/Staging.cpp": "int nothing = 0;\n"}, 1,
     ["installer/Staging.cpp: an ignored read not found (drop it from scripts/settingkeys): [SWAP] dir"], []),
    ("a service's name asked of the address library is a key of urlatlas.ini, wherever it is asked",
     {"webhall/src/EMailRequests.cpp": '\nADDRA_GetWebservoUrl(u"mail", base, 1024);\n'}, 1,
     ["webhall/src/EMailRequests.cpp:2: a key the code reads that docs/SETTINGS.md does not list: "
      "urlatlas.ini [services] mail"], []),
    ("the address library's own reads are of urlatlas.ini, in their sections",
     {"platform/urlatlas/src/Urlatlas.cpp": 'auto u = ReadSwitch(entries, "use_http_dns", false);\n'
                                            'auto f = JoinPath(folder, "urlatlas.ini");\n'
                                            'INT M() { return Copy(FirstUrl(u"mgt_site")); }\n'}, 1,
     ["platform/urlatlas/src/Urlatlas.cpp:1: a key the code reads that docs/SETTINGS.md does not list: "
      "urlatlas.ini [switches] use_http_dns",
      "platform/urlatlas/src/Urlatlas.cpp:3: a key the code reads that docs/SETTINGS.md does not list: "
      "urlatlas.ini [services] mgt_site"], []),
    ("a request class that passes a service's id through hides no read",
     {"webhall/src/common/HttpRequest.cpp": 'ADDRA_GetWebservoUrl(m_serviceId ? m_serviceId : u"", base, 5120);\n'}, 0,
     [], ["not a literal"]),
    ("a settings file the code names with no section on the page fails, named by where it is named",
     {"services/metrix/src/TestSettings.cpp": '\nauto file = JoinPath(folder, u"metrix.ini");\n'}, 1,
     ["services/metrix/src/TestSettings.cpp:2: a settings file the code names that docs/SETTINGS.md has no "
      "section for: metrix.ini", "1 faults of the settings files"], []),
    ("a section for a settings file no code names fails, named by the page's line",
     {"platform/urlatlas/src/Urlatlas.cpp": 'auto f = JoinPath(folder, "addresses.ini");\n',
      "core/maincontrol/MainControlRequest.cpp": "int none = 0;\n"}, 1,
     ["docs/SETTINGS.md:18: a section for a settings file no code names: urlatlas.ini",
      "addresses.ini"], []),
    ("a file named only in a comment, or as part of a longer name, is not named",
     {"core/a.cpp": '// see "other.ini"\nauto x = "my_other.ini.bak";\n'}, 0, [], ["other.ini"]),
    ("a file listed as no user's settings that no code names any more fails",
     {"installer/WorkerThread.cpp": "int none = 0;\n"}, 1,
     ["scripts/settingkeys: Config.ini is listed as no user's settings, but no code names it"], []),
]

# The bounds: the page's row of stall_seconds says "30 | at most 30"; each case's read of it
# through the bounded reader (the files over the base tree), the exit code, texts the report
# must hold, and texts it must not.
BOUNDED = "core/http/CurlRequest.cpp"
BOUND_CASES = [
    ("a bound given by a constant of the reading file that the page gives passes",
     {BOUNDED: "constexpr int32_t kStall = 30;\nint S() { return NWO_TestBound(u\"stall_seconds\", kStall); }\n"}, 0,
     ["every bound the code fixes is the page's"], []),
    ("a duration's constant, read through its count, is its number",
     {BOUNDED: "constexpr std::chrono::seconds kStall{30};\n"
               "int S() { return NWO_TestBound(u\"stall_seconds\", static_cast<int32_t>(kStall.count())); }\n"}, 0,
     [], ["bound of"]),
    ("a bound the page does not give fails, naming the page's line and the read",
     {BOUNDED: "int S() { return NWO_TestBound(u\"stall_seconds\", 20); }\n"}, 1,
     ["docs/SETTINGS.md:9: the bound of [TEST] stall_seconds is 'at most 30', but the code's is at most 20 "
      "(core/http/CurlRequest.cpp:1)", "docs/SETTINGS.md:9: the default of [TEST] stall_seconds is '30', but a key "
      "that only shortens its bound defaults to it, 20", "2 bounds or defaults not the code's"], []),
    ("the reading file's own constant counts, not another file's of the same name",
     {BOUNDED: "constexpr long kStall = 10;\nint S() { return NWO_TestBound(u\"stall_seconds\", kStall); }\n",
      "core/other/Other.cpp": "constexpr long kStall = 30;\n"}, 1, ["the code's is at most 10"], []),
    ("a constant defined with two numbers elsewhere, or a bound the code computes, is left to reading",
     {BOUNDED: "int S(int b) { return NWO_TestBound(u\"stall_seconds\", kStall) + NWO_TestBound(u\"stall_seconds\", b); }\n",
      "core/a.cpp": "constexpr long kStall = 20;\n", "core/b.cpp": "constexpr long kStall = 40;\n"}, 0, [],
     ["bound of"]),
    ("a page whose bound column says no number for a fixed bound fails",
     {BOUNDED: "int S() { return NWO_TestBound(u\"stall_seconds\", 30); }\n",
      "docs/SETTINGS.md": PAGE.replace("| 30 | at most 30 |", "| 30 | - |")}, 1,
     ["the bound of [TEST] stall_seconds is '-', but the code's is at most 30"], ["the default of"]),
]


class SettingKeys(unittest.TestCase):
    def test_cases(self):
        def run_case(files):
            with tempfile.TemporaryDirectory() as root:
                write_tree(root, {**BASE, **files})
                result = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
                return result.returncode, result.stdout + result.stderr

        run_table(self, CASES, run_case)
        run_table(self, BOUND_CASES, run_case)

    def test_an_unknown_argument_is_refused(self):
        assert_refuses_unknown_argument(self, CHECK, "unknown argument '--rot'")


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
