"""landaod.process: many granules on a LocalCluster of two worker processes,
skipped when up to date, redone when an input or a data file changes,
failures isolated in the manifest and the exit status, and a worker killed
in the middle of a granule leaving no partial output."""

import datetime
import glob
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import distributed
import netCDF4
import numpy as np
import pytest

import landaod
from conftest import assert_same, program
from landaod import process

# A granule takes well under a second here; a run that is not over after
# this is hung.
HANG_GUARD_S = 120


@pytest.fixture(scope="module")
def day(tmp_path_factory):
    """The MODIS demo data set with four small granules of one day in day/."""
    generator = program("LANDAOD_MAKE_DEMO_DATA", "tools/make_demo_data")
    root = tmp_path_factory.mktemp("day")
    subprocess.run(
        [generator, "--instrument", "MODIS", "--out", str(root), "--no-granule",
         "--day", "4", "--day-rows", "16"],
        check=True, capture_output=True,
    )
    granules = sorted(glob.glob(str(root / "day" / "*.nc")))
    assert len(granules) == 4
    return root


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", scheduler_port=0) as c:
        yield c


def copy_day(day, to):
    """A private copy of the data set and its granules (tests change them)."""
    shutil.copytree(day, to)
    return to


def pattern_name(granule):
    """The output name of a granule that says its platform and times."""
    with netCDF4.Dataset(granule) as f:
        times = [f.getncattr(a).replace("-", "").replace(":", "").rstrip("Z").replace("T", "")
                 for a in ("time_coverage_start", "time_coverage_end")]
        platform = {"Terra": "EOS_Terra", "Aqua": "EOS_Aqua"}.get(f.platform, f.platform)
        return f"{platform.replace('-', '_')}-{f.instrument.lower()}-{times[0]}-{times[1]}.nc"


def statuses(run):
    return {os.path.basename(r["output"]): r["status"] for r in run.records}


def manifest(run):
    """The granules' records of a run's manifest, once its last line is
    checked to be the end record of a completed run with their counts."""
    records, end = read_manifest(run.manifest)
    assert end == run.end and end["end"] == "completed", end
    assert {k: end[k] for k in ("granules", "done", "skipped", "failed")} == {
        "granules": len(records), "done": len(run.done), "skipped": len(run.skipped),
        "failed": len(run.failed)}
    return records


def read_manifest(path):
    """(the granules' records, the end record) of the manifest `path`."""
    with open(path, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f]
    assert lines and "end" in lines[-1] and not any("end" in r for r in lines[:-1]), lines
    return lines[:-1], lines[-1]


def test_outputs_are_the_batch_programs_skipped_when_current_redone_when_changed(
        day, cluster, tmp_path, batch_program):
    root = copy_day(day, tmp_path / "data")
    out = tmp_path / "out"
    granules = sorted(glob.glob(str(root / "day" / "*.nc")))
    names = [pattern_name(g) for g in granules]

    def run(**kw):
        r = process.process_granules([root / "day"], instrument="MODIS", data=root, out=out,
                                     scheduler=cluster.scheduler_address, threads=1, **kw)
        assert r.ok, r.failed
        assert manifest(r) == r.records
        return statuses(r)

    assert run() == dict.fromkeys(names, "done")
    # Each output holds what the batch program writes for its granule.
    for g, n in zip(granules, names):
        subprocess.run([batch_program, "--instrument", "MODIS", "--data", str(root), "-q",
                        "-o", str(tmp_path / "batch.nc"), g], check=True)
        with netCDF4.Dataset(out / n) as a, netCDF4.Dataset(tmp_path / "batch.nc") as b:
            assert set(a.variables) == set(b.variables)
            for v in b.variables:
                assert_same(a[v][...].filled(0), b[v][...].filled(0), v)
            # Provenance: each input and data file's size and SHA-256.
            with open(g, "rb") as f:
                content = f.read()
            assert (a.input_file_count, a.input_file_1, a.input_file_1_size,
                    a.input_file_1_sha256) == (1, g, len(content),
                                               hashlib.sha256(content).hexdigest())
            assert b.input_file_1_sha256 == a.input_file_1_sha256
            assert a.data_file_count == b.data_file_count == 6  # 4 tables, map, urban grid
            for i in range(1, a.data_file_count + 1):
                with open(getattr(a, f"data_file_{i}"), "rb") as f:
                    content = f.read()
                assert getattr(a, f"data_file_{i}_size") == len(content)
                assert getattr(a, f"data_file_{i}_sha256") == hashlib.sha256(content).hexdigest()

    # (what is changed, which outputs are redone)
    first = os.path.basename(granules[0])
    table_file = root / "lookup_land_w0554.v4"
    cases = [
        ("nothing", lambda: None, set()),
        # Another title: the same pixels, other bytes.
        ("one input granule", lambda: set_title(root / "day" / first), {names[0]}),
        # Lines after the last block of a band table are ignored: the same
        # tables, other bytes.
        ("one data file", lambda: append(table_file, b"a line the reader ignores\n"), set(names)),
    ]
    for what, change, redone in cases:
        change()
        got = run()
        assert {n for n, s in got.items() if s == "done"} == redone, what
        assert {n for n, s in got.items() if s == "skipped"} == set(names) - redone, what
    assert run(force=True) == dict.fromkeys(names, "done")
    skipped = process.process_granules([root / "day"], instrument="MODIS", data=root, out=out,
                                       scheduler=cluster.scheduler_address, threads=1)
    # A skipped granule's counts are its output's.
    assert [r["counts"]["ok"] for r in sorted(skipped.records, key=lambda r: r["output"])] == [
        int((netCDF4.Dataset(out / n)["status"][...] == 0).sum()) for n in names]


def set_title(path):
    with netCDF4.Dataset(path, "a") as nc:
        nc.title = "the same pixels under another title"


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def test_a_corrupt_granule_fails_alone_and_the_command_says_so(day, cluster, tmp_path):
    root = copy_day(day, tmp_path / "data")
    good = sorted(glob.glob(str(root / "day" / "*.nc")))
    bad = root / "day" / "demo_20260915T120000.nc"
    with open(good[0], "rb") as f:
        bad.write_bytes(f.read()[:4000])  # cut short: the signature, then nothing
    out = tmp_path / "out"
    p = subprocess.run(
        [sys.executable, "-m", "landaod.process", "--instrument", "MODIS", "--data", str(root),
         "--out", str(out), "--scheduler", cluster.scheduler_address, "--threads", "1",
         str(root / "day")],
        capture_output=True, text=True, timeout=HANG_GUARD_S, env=dict(os.environ),
    )
    assert p.returncode == 1, p.stderr
    assert p.stdout == ""
    [manifest_path] = glob.glob(str(out / "landaod-run-*.jsonl"))
    records = {r["granule"]: r for r in read_manifest(manifest_path)[0]}
    assert sorted(records) == sorted([os.path.basename(g)[:-3] for g in good] + [bad.stem])
    failed = records[bad.stem]
    assert failed["status"] == "failed"
    assert str(bad) in failed["error"] and failed["counts"] == {}
    assert failed["inputs"] == [str(bad)]
    for g in good:
        r = records[os.path.basename(g)[:-3]]
        assert r["status"] == "done" and r["error"] is None
        assert sum(r["counts"].values()) == 16 * 256 and r["seconds"] > 0
    assert not os.path.exists(failed["output"])
    assert f"failed: {bad.stem}: " in p.stderr and "4 done, 0 skipped, 1 failed" in p.stderr


def test_a_worker_killed_mid_granule_leaves_no_partial_output_and_the_granule_is_redone(
        demo_root, cluster, tmp_path, batch_program):
    # The full demo granule: long enough at one thread to be caught running.
    inputs = tmp_path / "in"
    inputs.mkdir()
    shutil.copy(demo_root / "MODIS" / "granule.nc", inputs / "granule.nc")
    data = demo_root / "MODIS"
    out = tmp_path / "out"
    name = pattern_name(inputs / "granule.nc")
    output = out / name
    for attempt in range(5):
        result = []
        worker = threading.Thread(target=lambda: result.append(process.process_granules(
            [inputs], instrument="MODIS", data=data, out=out, threads=1, force=True,
            scheduler=cluster.scheduler_address)))
        worker.start()
        caught = False
        deadline = time.monotonic() + HANG_GUARD_S
        while worker.is_alive() and time.monotonic() < deadline:
            temps = glob.glob(str(out / f".{name}.tmp-*"))
            if temps:
                pid = int(os.path.basename(temps[0])[len(f".{name}.tmp-"):].split("-")[0])
                os.kill(pid, signal.SIGSTOP)
                # Stopped with its output unfinished: nothing under the name.
                caught = os.path.exists(temps[0]) and not output.exists()
                os.kill(pid, signal.SIGKILL if caught else signal.SIGCONT)
                break
            time.sleep(0.001)
        worker.join(HANG_GUARD_S)
        assert not worker.is_alive(), "the run hung"
        if caught:
            break
        output.unlink(missing_ok=True)
    assert caught, "the granule was never caught being retrieved"
    [run] = result
    assert statuses(run) == {name: "done"}
    # The retry's output is complete, and the killed worker's temporary file
    # is gone.
    assert sorted(os.listdir(out)) == sorted([name, os.path.basename(run.manifest)])
    subprocess.run([batch_program, "--instrument", "MODIS", "--data", str(data), "-q",
                    "-o", str(tmp_path / "batch.nc"), str(inputs / "granule.nc")], check=True)
    with netCDF4.Dataset(output) as a, netCDF4.Dataset(tmp_path / "batch.nc") as b:
        for v in b.variables:
            assert_same(a[v][...].filled(0), b[v][...].filled(0), v)


@pytest.mark.parametrize(
    "names, groups",
    [
        # Sensor files of one time make one granule, observation first.
        (["MOD03.A2026258.0850.061.hdf", "MOD021KM.A2026258.0850.061.hdf",
          "MOD35_L2.A2026258.0850.061.hdf", "MOD021KM.A2026258.0855.061.hdf",
          "MOD03.A2026258.0855.061.hdf"],
         [["MOD021KM.A2026258.0850.061.hdf", "MOD03.A2026258.0850.061.hdf",
           "MOD35_L2.A2026258.0850.061.hdf"],
          ["MOD021KM.A2026258.0855.061.hdf", "MOD03.A2026258.0855.061.hdf"]]),
        (["VNP03MOD.A2026258.0850.002.nc", "VNP02MOD.A2026258.0850.002.nc"],
         [["VNP02MOD.A2026258.0850.002.nc", "VNP03MOD.A2026258.0850.002.nc"]]),
        # Granule files stand alone, ordered by the time in their names.
        (["demo_20260915T090000.nc", "demo_20260915T085000.nc", "mine.nc"],
         [["mine.nc"], ["demo_20260915T085000.nc"], ["demo_20260915T090000.nc"]]),
    ],
)
def test_files_are_grouped_into_granules_by_time(tmp_path, names, groups):
    for n in names:
        (tmp_path / n).write_bytes(b"")
    for other in ("mine.aod.nc", "notes.txt", ".hidden.nc"):  # an output, no granule, hidden
        (tmp_path / other).write_bytes(b"")
    got = process.group_granules([tmp_path])
    assert [[os.path.basename(p) for p in g.inputs] for g in got] == groups


@pytest.mark.parametrize(
    "files, errors",
    [
        (["a/MOD03.A2026258.0850.061.hdf"], ["no observation file of this time"]),
        # One name in two directories: one output for two granules.
        (["a/g.nc", "b/g.nc"], ["have one output"] * 2),
    ],
)
def test_granules_that_cannot_be_run_fail_with_the_reason(day, cluster, tmp_path, files, errors):
    for f in files:
        (tmp_path / f).parent.mkdir(exist_ok=True)
        (tmp_path / f).write_bytes(b"")
    inputs = sorted({tmp_path / f.split("/")[0] for f in files})
    run = landaod.process_granules(inputs, instrument="MODIS", data=day,
                                   out=tmp_path / "out", scheduler=cluster.scheduler_address)
    assert len(run.records) == len(errors) and not run.done
    for r, e in zip(run.failed, errors):
        assert e in r["error"]


@pytest.mark.parametrize(
    "instrument, mask_as, uncertainty, flags",
    [
        # The cloud mask given apart (under a name of no product) and the
        # uncertainty asked for.
        ("VIIRS", "cloud_mask", dict(uncertainty=True), ["--uncertainty"]),
        # The cloud mask among the inputs, known by its name; the
        # uncertainty's sigmas set.
        ("MODIS", "input", dict(reflectance_uncertainty=(0.02, 0.03, 0.04), height_uncertainty=0.1),
         ["--reflectance-uncertainty", "0.02,0.03,0.04", "--height-uncertainty", "0.1"]),
    ],
)
def test_a_sensor_granule_has_the_batch_programs_cloud_mask_and_uncertainty(
        demo_root, cluster, tmp_path, batch_program, instrument, mask_as, uncertainty, flags):
    data = demo_root / instrument
    inputs, masks = tmp_path / "in", tmp_path / "masks"
    inputs.mkdir()
    masks.mkdir()
    files = sorted(glob.glob(str(data / "*.hdf")) + glob.glob(str(data / "*0830*.nc")))
    [mask] = [f for f in files if os.path.basename(f).startswith(("MOD35", "CLDMSK"))]
    for f in files:
        shutil.copy(f, inputs if f != mask or mask_as == "input" else masks)
    if mask_as == "cloud_mask":
        os.rename(masks / os.path.basename(mask), masks / "mask.A2023258.0830.nc")
    out = tmp_path / "out"

    def run(**kw):
        r = process.process_granules([inputs], instrument=instrument, data=data, out=out,
                                     scheduler=cluster.scheduler_address, threads=1,
                                     cloud_mask=[masks], **kw)
        assert r.ok, r.failed
        return [rec["status"] for rec in r.records]

    assert run(**uncertainty) == ["done"]
    [output] = glob.glob(str(out / "*-*-*-*.nc"))
    observation = [f for f in files if os.path.basename(f).startswith(("MOD02", "VNP02"))][0]
    geolocation = [f for f in files if os.path.basename(f).startswith(("MOD03", "VNP03"))][0]
    subprocess.run([batch_program, "--instrument", instrument, "--data", str(data), "-q",
                    "--cloud-mask", mask, *flags, "-o", str(tmp_path / "batch.nc"),
                    observation, geolocation], check=True)
    with netCDF4.Dataset(output) as a, netCDF4.Dataset(tmp_path / "batch.nc") as b:
        assert "aod553_uncertainty" in b.variables
        assert set(a.variables) == set(b.variables)
        for f in (a, b):
            assert f["aod553"].ancillary_variables == (
                "status qa_flags aod553_quality aod553_uncertainty")
        for v in b.variables:
            assert_same(a[v][...].filled(0), b[v][...].filled(0), v)
    # An output with the uncertainty is not that of a run without it, nor
    # the other way round.
    assert run() == ["done"]
    assert run() == ["skipped"]
    assert run(**uncertainty) == ["done"]


def test_a_cloud_mask_that_is_none_and_an_uncertainty_of_two_sigmas_are_refused(
        demo_root, tmp_path):
    from landaod import _core

    data = demo_root / "VIIRS"
    [observation] = glob.glob(str(data / "VNP02MOD*.nc"))
    [geolocation] = glob.glob(str(data / "VNP03MOD*.nc"))
    with pytest.raises(ValueError, match="given as the cloud mask, but it is a geolocation"):
        _core.run_granule(landaod.load(data, "VIIRS")._core, [observation],
                          str(tmp_path / "out.nc"), 1, cloud_mask=geolocation)
    assert not os.listdir(tmp_path)
    with pytest.raises(ValueError, match="three values"):
        process.process_granules([observation, geolocation], instrument="VIIRS", data=data,
                                 out=tmp_path / "out", reflectance_uncertainty=(0.02, 0.03))


# Without --instrument each granule's own is taken, and its output is named
# by the documented pattern: satpy's CF reader opens it and finds the
# platform, sensor and times the input says.
@pytest.mark.parametrize("instrument, kind", [("MODIS", "granule"), ("VIIRS", "l1b")])
def test_outputs_are_named_for_satpy_and_say_platform_sensor_and_time(
        instrument, kind, demo_root, cluster, tmp_path):
    import satpy

    root = demo_root / instrument
    inputs = tmp_path / "in"
    inputs.mkdir()
    products = ("granule.nc",) if kind == "granule" else ("VNP02MOD.", "VNP03MOD.", "CLDMSK_")
    for f in os.listdir(root):
        if f.startswith(products):
            shutil.copy(root / f, inputs / f)
    out = tmp_path / "out"
    r = process.process_granules([inputs], data=root, out=out, threads=1,
                                 scheduler=cluster.scheduler_address)
    assert r.ok, r.failed
    [record] = r.records
    platform = {"MODIS": "EOS-Terra", "VIIRS": "Suomi-NPP"}[instrument]
    name = f"{platform.replace('-', '_')}-{instrument.lower()}-20230915083000-20230915083600.nc"
    assert os.path.basename(record["output"]) == name
    scene = satpy.Scene(filenames=[record["output"]], reader="satpy_cf_nc")
    scene.load(["aod553"])
    attrs = scene["aod553"].attrs
    assert (attrs["platform_name"], attrs["sensor"]) == (platform, instrument.lower())
    times = (datetime.datetime(2023, 9, 15, 8, 30), datetime.datetime(2023, 9, 15, 8, 36))
    assert (attrs["start_time"], attrs["end_time"]) == times
    assert (scene.start_time, scene.end_time) == times
    assert float(scene["aod553"].count()) > 0


# A granule of another instrument than the one given fails, naming both;
# the others of the run are done.
def test_a_granule_of_another_instrument_fails(demo_root, cluster, tmp_path):
    inputs = tmp_path / "in"
    inputs.mkdir()
    shutil.copy(demo_root / "MODIS" / "granule.nc", inputs / "modis.nc")
    shutil.copy(demo_root / "VIIRS" / "granule.nc", inputs / "viirs.nc")
    r = process.process_granules([inputs], instrument="VIIRS", data=demo_root / "VIIRS",
                                 out=tmp_path / "out", threads=1,
                                 scheduler=cluster.scheduler_address)
    by_granule = {rec["granule"]: rec for rec in r.records}
    assert by_granule["viirs"]["status"] == "done"
    failed = by_granule["modis"]
    assert failed["status"] == "failed"
    assert "modis.nc" in failed["error"] and "MODIS" in failed["error"] and "VIIRS" in failed["error"]
    assert not os.path.exists(failed["output"])


def write_nc(path, attributes, variables):
    """A small NetCDF file of global `attributes` and float variables."""
    with netCDF4.Dataset(path, "w") as f:
        f.createDimension("x", 2)
        for name in variables:
            f.createVariable(name, "f4", ("x",))[:] = [0.1, 0.2]
        f.setncatts(attributes)


# What a file's content says it is, whatever its name.
NOT_GRANULES = [
    ("batch.nc", {"source": "retrieve_land_aod_batch 1.0.0"}, ["aod553", "latitude"],
     "an output of retrieve_land_aod_batch (its source attribute)"),
    ("runner.nc", {"source": "landaod.process 1.0.0"}, ["aod553"], "an output of landaod.process"),
    ("grid.nc", {"source": "landaod.grid 1.0.0"}, ["aod553_mean"], "an output of landaod.grid"),
    ("renamed.nc", {"title": "mine"}, ["latitude", "aod553", "status"],
     "holds the retrieval's outputs (status, aod553)"),
    ("truth.nc", {"l1b_files": "VNP02MOD.x.nc VNP03MOD.x.nc"}, ["refw466", "l1b_status"],
     "the truth of the L1B files VNP02MOD.x.nc VNP03MOD.x.nc"),
    ("weather.nc", {"source": "a model"}, ["temperature"], "none of the input variables (refw466"),
]


@pytest.mark.parametrize("name, attributes, variables, reason", NOT_GRANULES)
def test_a_file_is_told_from_a_granule_by_its_content(tmp_path, name, attributes, variables,
                                                      reason):
    write_nc(tmp_path / name, attributes, variables)
    got = process._not_a_granule(tmp_path / name)
    assert got is not None and got.startswith("not a granule: ") and reason in got, got


@pytest.mark.parametrize(
    "attributes, variables",
    [
        # The demo's own granules: a source of another program, input
        # variables and their truth.
        ({"source": "make_demo_data"}, ["refw466", "refw644", "aod553_true"]),
        # A source that only starts like one of this project's programs.
        ({"source": "landaodx 2"}, ["refw466"]),
    ],
)
def test_a_file_of_input_variables_may_be_a_granule(tmp_path, attributes, variables):
    write_nc(tmp_path / "g.nc", attributes, variables)
    assert process._not_a_granule(tmp_path / "g.nc") is None
    # One that cannot be opened is left to its run, which names the fault.
    (tmp_path / "cut.nc").write_bytes(b"\x89HDF\r\n")
    assert process._not_a_granule(tmp_path / "cut.nc") is None


def test_files_that_are_no_granule_are_listed_as_skipped_with_the_reason(day, cluster, tmp_path,
                                                                          capsys, monkeypatch):
    inputs = tmp_path / "in"
    inputs.mkdir()
    granule = sorted(glob.glob(str(day / "day" / "*.nc")))[0]
    shutil.copy(granule, inputs / "mine.nc")
    for name, attributes, variables, _ in NOT_GRANULES:
        write_nc(inputs / name, attributes, variables)
    monkeypatch.chdir(tmp_path)
    status = process.main(["--instrument", "MODIS", "--data", str(day), "--out", "out",
                           "--scheduler", cluster.scheduler_address, "--threads", "1", "in"])
    err = capsys.readouterr().err
    assert status == 0, err
    assert f"{1 + len(NOT_GRANULES)} granules: 1 done, {len(NOT_GRANULES)} skipped, 0 failed" in err
    for name, _, _, reason in NOT_GRANULES:
        assert f"  skipped: in/{name}: not a granule: " in err and reason in err, (name, err)
    [path] = glob.glob(str(tmp_path / "out" / "landaod-run-*.jsonl"))
    records = {r["granule"]: r for r in read_manifest(path)[0]}
    assert records["mine"]["status"] == "done" and records["mine"]["reason"] is None
    for name, _, _, reason in NOT_GRANULES:
        r = records[name[:-3]]
        assert r["status"] == "skipped" and reason in r["reason"] and r["output"] is None
    assert sorted(os.listdir(tmp_path / "out")) == sorted(
        [os.path.basename(path), pattern_name(granule)])


@pytest.mark.parametrize(
    "make, args, message",
    [
        # An input that is not there, among ones that are.
        (None, ["--out", "out", "day", "day/missing.nc"], "day/missing.nc: no such file or directory"),
        (None, ["--out", "out", "--cloud-mask", "nomask", "day"], "nomask: no such file or directory"),
        # An OUTDIR that is a file, or would be inside one.
        ("out", ["--out", "out", "day"],
         "out: the output directory cannot be created: out is not a directory"),
        ("out", ["--out", "out/sub", "day"],
         "out/sub: the output directory cannot be created: out is not a directory"),
        # One that cannot be made.
        (None, ["--out", "/proc/landaod-nope", "day"],
         "/proc/landaod-nope: the output directory "),
    ],
)
def test_a_missing_input_or_an_unusable_outdir_is_a_usage_error_before_anything_is_made(
        day, tmp_path, capsys, monkeypatch, make, args, message):
    root = copy_day(day, tmp_path / "data")
    monkeypatch.chdir(root)
    if make:
        (root / make).write_text("a file\n")
    before = sorted(os.listdir(root))
    status = process.main(["--instrument", "MODIS", "--data", "."] + args)
    err = capsys.readouterr().err
    assert status == 2, err
    assert err == f"landaod.process: {message}" + err[len("landaod.process: ") + len(message):]
    assert err.count("\n") == 1 and "Errno" not in err and "b'" not in err, err
    assert sorted(os.listdir(root)) == before
