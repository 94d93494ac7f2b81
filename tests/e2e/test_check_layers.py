"""scripts/check-layers over small fixture trees: each way an include could point up the
layers is caught, and what the layers allow passes."""

import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

# Headers every fixture tree has, one per layer that matters here.
BASE = {
    "util/tools.hpp": "",
    "config/settings.hpp": "",
    "config/readcfg.hpp": '#include "util/tools.hpp"\n',
    "process/client.hpp": '#include "config/readcfg.hpp"\n',
    "protocol/protocol.hpp": "",
}

# (files added to the tree, the complaint, or None for a sound tree)
CASES = {
    "sound": ({"util/tools.cpp": '#include "config/settings.hpp"\n#include <vector>\n',
               "config/readcfg.cpp": '#include "readcfg.hpp"\n#include "util/tools.hpp"\n'},
              None),
    "plain include up": ({"config/readcfg.cpp": '#include "process/client.hpp"\n'},
                         "config/readcfg.cpp:1: config includes process/client.hpp from a layer above"),
    "relative path up": ({"config/readcfg.cpp": '\n#include "../process/client.hpp"\n'},
                         "config/readcfg.cpp:2: config includes process/client.hpp from a layer above"),
    "angle brackets": ({"process/main.cpp": "#include <config/readcfg.hpp>\n"},
                       "process/main.cpp:1: <config/readcfg.hpp> is a project header: "
                       "include it with quotes"),
    "nested directory": ({"config/parse/deep.cpp": '#  include "protocol/protocol.hpp"\n'},
                         "config/parse/deep.cpp:1: config includes protocol/protocol.hpp "
                         "from a layer above"),
    ".h file": ({"util/old.h": '#include "config/readcfg.hpp"\n'},
                "util/old.h:1: util includes config/readcfg.hpp from a layer above"),
    "module without a layer": ({"misc/a.cpp": ""},
                               "misc/a.cpp: module `misc' has no layer in scripts/check-layers"),
}


@pytest.mark.parametrize("case", CASES)
def test_check_layers(tmp_path, case):
    files, complaint = CASES[case]
    for name, text in {**BASE, **files}.items():
        p = tmp_path / "src" / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    r = subprocess.run([SCRIPT, tmp_path / "src"], capture_output=True, text=True, timeout=60)
    if complaint is None:
        assert (r.returncode, r.stderr) == (0, "")
    else:
        assert r.returncode == 1 and r.stderr.splitlines() == [complaint], r.stderr


def test_the_source_tree_keeps_its_layers():
    r = subprocess.run([SCRIPT], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")
