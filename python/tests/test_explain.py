"""The pixel explanation: JSON traces become numpy arrays holding the same
float32 values, and the plot renders a PNG of the expected size that is not
blank, with the trial panel for procedure 1 only."""

import json
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from picture import assert_picture  # noqa: E402
from trace_fixture import synthetic_json, synthetic_trace  # noqa: E402
from landaod import explanation as ex  # noqa: E402


def test_json_becomes_float32_arrays_with_the_same_values():
    text = synthetic_json(iproce=1)
    t = ex.Explanation.from_json(text)
    raw = json.loads(text)
    assert t.slots["rhostar_466"].shape == (2, 7)
    assert t.slots["rhostar_466"].dtype == np.float32
    np.testing.assert_array_equal(t.slots["rhostar_644"][1],
                                  np.float32(raw["slots"][1]["rhostar_644"]))
    assert t.trials["sorted_trials"].dtype == np.int32
    assert t.trials["eta"][1] == np.float32(0.0) and t.trials["eta"][11] == np.float32(1.0)
    # The shortest text of a float32 reads back as that float32, bit for bit.
    eta = 0.1 * np.arange(1, 14, dtype=np.float32) - np.float32(0.2)
    assert t.trials["eta"].tobytes() == eta.tobytes()
    assert np.isinf(t.results["masscon"]) and t.results["masscon"].dtype == np.float32
    assert t.id == "7" and t.models[1]["label"] == "DUST "
    assert t.inverted and "eta=" in repr(t)


def test_text_members_stay_text():
    t = ex.Explanation(synthetic_trace(pixel_id="NaN"))
    assert t.id == "NaN"


def test_other_schema_versions_are_refused():
    trace = synthetic_trace()
    trace["schema_version"] = 2
    with pytest.raises(ValueError, match="schema version 2"):
        ex.Explanation(trace)


@pytest.mark.parametrize("iproce, size", [(1, (1300, 520)), (2, (750, 520))])
def test_plot_renders(tmp_path, iproce, size):
    t = ex.Explanation(synthetic_trace(iproce=iproce))
    out = tmp_path / "pixel.png"
    fig = t.plot(str(out))
    assert_picture(out, *size)
    titles = [ax.get_title() for ax in fig.axes]
    assert any(t.endswith("simulated reflectance per optical-depth node") for t in titles)
    assert ("fit at 0.65 µm over the trial weights" in titles) == (iproce == 1)
    # A single panel carries the pixel's title itself, centred over it.
    assert (fig._suptitle is None) == (iproce == 2)
    assert any(t.startswith("pixel ") for t in titles) == (iproce == 2)


def test_command_line_draws_a_trace_file(tmp_path):
    trace = tmp_path / "trace.json"
    trace.write_text(synthetic_json(iproce=1))
    out = tmp_path / "pixel.png"
    assert ex.main([str(trace), "-o", str(out)]) == 0
    assert_picture(out, 1300, 520)


def test_a_pixel_that_was_not_inverted_is_not_drawn(tmp_path, capsys):
    trace = synthetic_trace()
    trace.update(stage="gate", outcome={"code": "outside_gate", "value": 2, "sentence": "outside"},
                 map_cell=None, models=None, height=None, surface_relations=None, slots=None,
                 mixture=None, trials=None, solution=None)
    path = tmp_path / "trace.json"
    path.write_text(json.dumps(trace))
    assert ex.main([str(path), "-o", str(tmp_path / "p.png")]) == 1
    assert "outside_gate" in capsys.readouterr().err
