import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "design.py"


def test_example_runs_without_warnings(tmp_path):
    # Run where it writes its pictures and files: a scratch folder, not the
    # checkout. Any warning fails the run.
    result = subprocess.run([sys.executable, "-W", "error", str(EXAMPLE)], cwd=tmp_path, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert (tmp_path / "examples" / "out" / "circuit.gds").stat().st_size > 0
