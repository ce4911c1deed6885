"""scripts/check_layers: the folders' order, the tighter lists and the narrow doors."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "check_layers"
FOLDERS = ["vek-base", "records", "vek-array", "vek-tokenizer", "vek-ast", "vek-models", "vek-inference"]


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root), *FOLDERS], capture_output=True, text=True)


@pytest.mark.parametrize(
    "path, include, breach",
    [
        ("vek-models/qwen3/qwen3.hpp", "vek-inference/service.hpp", "comes after it"),
        ("vek-base/file.cpp", "records/json/json.hpp", "comes after it"),
        # vek-ast comes before vek-models, yet is not among the families' dependencies.
        ("vek-models/common/device.cpp", "vek-ast/parse.hpp", "it may use only"),
        ("vek-inference/service.cpp", "vek-models/flux/flux_steps.hpp", "only its public headers"),
        ("vek-inference/service.cpp", "vek-models/flux/flux.hpp", None),
        ("vek-inference/service.cpp", "vek-models/common/image_io.hpp", None),
        ("vek-models/kokoro/kokoro_load.cpp", "vek-models/qwen3/qwen3.hpp", None),
        ("vek-models/ltx/ltx_test.cpp", "tests/fakes/scoped_env.hpp", None),
        ("vek-inference/service.cpp", "vek-array/cpu/detail/isa.hpp", "internal to vek-array"),
        ("vek-inference/service_test.cpp", "vek-array/detail/kernels.hpp", "internal to vek-array"),
        ("vek-array/ops.cpp", "vek-array/detail/kernels.hpp", None),
        ("vek-inference/service.cpp", "vek-array/testing/cases.hpp", "outside a test"),
        ("vek-models/qwen3/qwen3_test.cpp", "vek-array/cpu/testing/levels.hpp", None),
        ("vek-models/ltx/testing/fixture.hpp", "vek-array/testing/cases.hpp", None),
    ],
)
def test_breaches_are_named(tmp_path, path, include, breach):
    source = tmp_path / path
    source.parent.mkdir(parents=True)
    source.write_text(f'#include <vector>\n#include "{include}"\n')
    result = run(tmp_path)
    if breach is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1
        assert f"{path}:2:" in result.stdout and breach in result.stdout

