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


# ------------------------------------------------------------ resume, locks and signals
# These run on the local worker processes (no scheduler), the default.


def values(path, name="aod553"):
    with netCDF4.Dataset(path) as nc:
        return nc[name][...].filled(np.nan)


def set_values(path):
    with netCDF4.Dataset(path, "a") as nc:
        nc["aod553"][0, :] = 0.5


def flip_bytes(path):
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        block = f.read(64)
        f.seek(-len(block), os.SEEK_CUR)
        f.write(bytes(b ^ 0xFF for b in block))


def rename_status(path):
    with netCDF4.Dataset(path, "a") as nc:
        nc.renameVariable("status", "status_old")


def truncate(path):
    os.truncate(path, os.path.getsize(path) // 3)


def forget_record(path):
    """The manifests' lines of the output `path` taken out."""
    for m in glob.glob(os.path.join(os.path.dirname(path), "landaod-run-*.jsonl")):
        with open(m, encoding="utf-8") as f:
            lines = [x for x in f if json.loads(x).get("output") != path]
        with open(m, "w", encoding="utf-8") as f:
            f.writelines(lines)


def rename_status_recorded(path):
    """Its status variable renamed, and the manifests' records of it made to
    match its new content: only the check of its variables finds it."""
    rename_status(path)
    with open(path, "rb") as f:
        content = f.read()
    for m in glob.glob(os.path.join(os.path.dirname(path), "landaod-run-*.jsonl")):
        with open(m, encoding="utf-8") as f:
            lines = [json.loads(x) for x in f]
        for r in lines:
            if r.get("output") == path:
                r.update(size=len(content), sha256=hashlib.sha256(content).hexdigest())
        with open(m, "w", encoding="utf-8") as f:
            f.writelines(json.dumps(r) + "\n" for r in lines)


# (what is done to an output, whether a resume keeps it)
TAMPERED = [
    ("nothing", lambda p: None, True),
    ("its values changed in place", set_values, False),
    ("64 bytes flipped", flip_bytes, False),
    ("its status variable missing", rename_status, False),
    ("its status variable missing, its record matching", rename_status_recorded, False),
    ("cut short", truncate, False),
    # Right as it is, but no manifest recorded its content (its worker died
    # before the record was written).
    ("no record", forget_record, False),
]


def test_resume_keeps_only_outputs_that_check_out_and_redoes_the_others(day, tmp_path):
    out = tmp_path / "out"

    def run():
        r = process.process_granules([day / "day"], instrument="MODIS", data=day, out=out,
                                     workers=2, threads=1)
        assert r.ok, r.failed
        assert manifest(r) == r.records
        return {os.path.basename(rec["output"]): rec for rec in r.records}

    names = sorted(run())
    originals = {n: values(out / n) for n in names}
    # The cases of TAMPERED, one output each, as many at a time as there are
    # outputs.
    for start in range(0, len(TAMPERED), len(names)):
        cases = dict(zip(names, TAMPERED[start:start + len(names)]))
        for n, (_, tamper, _) in cases.items():
            tamper(str(out / n))
        got = run()
        for n in names:
            what, _, kept = cases.get(n, ("untouched", None, True))
            assert got[n]["status"] == ("skipped" if kept else "done"), what
            assert got[n]["error"] is None, what
            # Each record carries its output's content, as it is now.
            with open(out / n, "rb") as f:
                content = f.read()
            assert (got[n]["size"], got[n]["sha256"]) == (
                len(content), hashlib.sha256(content).hexdigest()), what
            assert_same(values(out / n), originals[n], what)


def hold_lock(out):
    """The lock of `out` held as another run would hold it."""
    import fcntl

    out.mkdir(exist_ok=True)
    fd = os.open(out / process.LOCK_NAME, os.O_RDWR | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.write(fd, b"pid 12345 on elsewhere\n")
    return fd


def test_a_second_run_on_one_outdir_is_refused_in_one_line(day, tmp_path, capsys):
    out = tmp_path / "out"
    fd = hold_lock(out)
    try:
        status = process.main(["--instrument", "MODIS", "--data", str(day), "--out", str(out),
                               "-q", str(day / "day")])
    finally:
        os.close(fd)
    err = capsys.readouterr().err
    assert status == 2
    assert err == (f"landaod.process: {out}: another run is writing into it "
                   "(pid 12345 on elsewhere); wait for it to end, or give another --out\n")
    assert sorted(os.listdir(out)) == [process.LOCK_NAME]  # nothing written


def test_two_runs_started_together_on_one_outdir_fail_no_granule(day, tmp_path):
    out = tmp_path / "out"
    command = [sys.executable, "-m", "landaod.process", "--instrument", "MODIS", "--data",
               str(day), "--out", str(out), "--workers", "2", "--threads", "1", "--force", "-q",
               str(day / "day")]
    for trial in range(2):
        runs = [subprocess.Popen(command, stderr=subprocess.PIPE, text=True) for _ in range(2)]
        results = [(p.wait(HANG_GUARD_S), p.stderr.read()) for p in runs]
        for status, err in results:
            # Each either ran every granule or was refused whole.
            assert (status, err) == (0, "") or (
                status == 2 and "another run is writing into it" in err
                and err.count("\n") == 1), (trial, err)
        assert any(status == 0 for status, _ in results)
    left = [n for n in os.listdir(out) if n.startswith(".")]
    assert left == [], left  # no lock file, no temporary


def test_only_temporaries_of_dead_writers_are_removed(tmp_path):
    output = str(tmp_path / "x.nc")
    dead = subprocess.Popen(["true"])
    dead.wait()
    long_ago = time.time() - 10 * 365 * 86400
    # (writer's pid, last written, removed)
    cases = [
        (os.getpid(), None, False),     # this process, writing now
        (dead.pid, None, True),         # a writer that ended
        (os.getpid(), long_ago, True),  # written before this process began: its pid reused
        (1, None, False),               # a process of this machine since boot
    ]
    paths = []
    for i, (pid, written, _) in enumerate(cases):
        path = tmp_path / f".x.nc.tmp-{pid}-{i}"
        path.write_bytes(b"")
        if written is not None:
            os.utime(path, (written, written))
        paths.append(path)
    other = tmp_path / ".y.nc.tmp-999999-0"  # another output's
    other.write_bytes(b"")
    process._remove_dead_temporaries(output)
    assert [not p.exists() for p in paths] == [removed for _, _, removed in cases]
    assert other.exists()


@pytest.mark.parametrize(
    "make, given, shown",
    [
        ("fifo", "g.nc", "g.nc: a FIFO"),
        ("fifo", "dir", "dir/g.nc: a FIFO"),  # in a directory of granules
        ("dir", "dir", "dir/g.nc: a directory"),  # a directory named as a granule file
        ("device", os.devnull, f"{os.devnull}: a character device"),
        ("fifo", "a\x1b[2Jb.nc", "a\\x1b[2Jb.nc: a FIFO"),  # the name escaped
    ],
)
def test_an_input_that_is_no_regular_file_is_refused_before_any_granule(
        day, tmp_path, capsys, monkeypatch, make, given, shown):
    monkeypatch.chdir(tmp_path)
    where = tmp_path / ("dir/g.nc" if given == "dir" else given)
    where.parent.mkdir(exist_ok=True)
    if make == "fifo":
        os.mkfifo(where)
    elif make == "dir":
        where.mkdir()
    granule = sorted(glob.glob(str(day / "day" / "*.nc")))[0]
    shutil.copy(granule, tmp_path / "good.nc")
    status = process.main(["--instrument", "MODIS", "--data", str(day), "--out", "out", "-q",
                           "good.nc", given])
    err = capsys.readouterr().err
    assert status == 2
    assert err == f"landaod.process: {shown}, not a granule file: refused\n"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "name, shown",
    [
        ("plain/é name.nc", "plain/é name.nc"),
        ("a\x1b[2Jb", "a\\x1b[2Jb"),          # a terminal escape
        ("one\ntwo\rthree\tfour", "one\\ntwo\\rthree\\tfour"),
        ("back\\slash", "back\\\\slash"),    # doubled, so that escapes stay unambiguous
        ("del\x7f c1\x9b", "del\\x7f c1\\xc2\\x9b"),  # as UTF-8 bytes, as the batch program
        ("abc\u202edcba.nc", "abc\\xe2\\x80\\xaedcba.nc"),  # a right-to-left override
        ("zero\u200bwidth", "zero\\xe2\\x80\\x8bwidth"),
        (os.fsdecode(b"not\xffutf8"), "not\\xffutf8"),  # a byte that is not UTF-8
        (b"bytes\x00nul", "bytes\\x00nul"),
    ],
)
def test_names_in_messages_show_what_would_drive_a_terminal_as_escapes(name, shown):
    from landaod._commands import shown_message, shown_name

    assert shown_name(name) == shown
    # A message made elsewhere may show escapes already: its backslashes stay.
    if isinstance(name, str):
        assert shown_message(name) == shown.replace("\\\\", "\\")


def session_processes(sid):
    """The processes of the session `sid`, but for zombies."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


def run_command(args, stop=None, out=None, group=False):
    """The command in a session of its own; with `stop` (a signal), sent
    once the first output of `out` is there, to the command or with
    `group` to all its processes (as a batch scheduler ends a job).
    Returns (status, standard error), once every process of the session is
    gone."""
    # SIGINT as a terminal's command gets it, even where this test runs with
    # it ignored (a shell's background job).
    p = subprocess.Popen([sys.executable, "-m", "landaod.process"] + args, text=True,
                         stderr=subprocess.PIPE, start_new_session=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    if stop is not None:
        deadline = time.monotonic() + HANG_GUARD_S
        while p.poll() is None and time.monotonic() < deadline:
            if glob.glob(str(out / "EOS_*.nc")):
                (os.killpg if group else os.kill)(p.pid, stop)
                break
            time.sleep(0.0005)
    try:
        status = p.wait(HANG_GUARD_S)
        err = p.stderr.read()
        assert session_processes(p.pid) == [], "processes left behind"
    finally:
        for pid in session_processes(p.pid):
            os.kill(pid, signal.SIGKILL)
    return status, err


@pytest.fixture(scope="module")
def longer_day(tmp_path_factory):
    """A day of twelve granules of 32 rows: a run long enough to stop."""
    generator = program("LANDAOD_MAKE_DEMO_DATA", "tools/make_demo_data")
    root = tmp_path_factory.mktemp("longer")
    subprocess.run([generator, "--instrument", "MODIS", "--out", str(root), "--no-granule",
                    "--day", "12", "--day-rows", "32"], check=True, capture_output=True)
    return root


@pytest.mark.parametrize("stop, group, executor", [
    (signal.SIGINT, False, []),
    # To every process of the run, its workers too.
    (signal.SIGTERM, True, []),
    # A Dask LocalCluster started by the command: its processes go with it.
    (signal.SIGINT, False, ["--scheduler", "local"]),
])
def test_a_stopped_run_lists_every_output_it_made_and_how_it_ended(longer_day, tmp_path, stop,
                                                                   group, executor):
    name = signal.Signals(stop).name
    for attempt in range(5):
        out = tmp_path / f"out{attempt}"
        status, err = run_command(["--instrument", "MODIS", "--data", str(longer_day), "--out",
                                   str(out), "--workers", "1", "--threads", "1", "-q",
                                   str(longer_day / "day")] + executor, stop=stop, out=out,
                                  group=group)
        if status != 0:
            break
    assert status == 128 + stop, err
    assert err == (f"landaod.process: stopped by {name}; the manifest lists what was done, no "
                   "output is left half-written, and the same command does the granules left\n")
    [path] = glob.glob(str(out / "landaod-run-*.jsonl"))
    records, end = read_manifest(path)
    assert end == {"end": "interrupted", "signal": name, "error": None,
                   "granules": len(records), "done": len(records), "skipped": 0, "failed": 0}
    assert 0 < len(records) < 12
    # Every output there is listed, with its content; nothing else is left.
    outputs = sorted(glob.glob(str(out / "EOS_*.nc")))
    assert sorted(r["output"] for r in records) == outputs
    for r in records:
        with open(r["output"], "rb") as f:
            assert r["sha256"] == hashlib.sha256(f.read()).hexdigest()
    assert sorted(os.listdir(out)) == sorted([os.path.basename(p) for p in outputs + [path]])
    # The same command then does what is left.
    status, err = run_command(["--instrument", "MODIS", "--data", str(longer_day), "--out",
                               str(out), "-q", str(longer_day / "day")])
    assert status == 0, err
    newest = max(glob.glob(str(out / "landaod-run-*.jsonl")))
    records2, _ = read_manifest(newest)
    assert sorted(r["status"] for r in records2) == sorted(
        ["skipped"] * len(records) + ["done"] * (12 - len(records)))


def test_no_process_is_left_behind_and_libraries_stay_quiet(day, tmp_path):
    args = ["--instrument", "MODIS", "--data", str(day), "--out", str(tmp_path / "out"),
            "--workers", "2", str(day / "day")]
    status, err = run_command(args)
    assert status == 0 and err.startswith("landaod.process: 4 granules: 4 done"), err
    # A granule that fails, under a name that would clear the terminal, and
    # a usage error.
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "cut\x1b[2J.nc").write_bytes(b"\x89HDF\r\n\x1a\n" + bytes(100))
    status, err = run_command(args[:-1] + [str(bad)])
    assert status == 1 and "1 failed" in err and "HDF5" not in err, err
    assert "  failed: cut\\x1b[2J: " in err and "\x1b" not in err, err
    status, err = run_command(args[:-1] + [str(tmp_path / "missing")])
    assert status == 2, err


def test_a_full_disk_names_the_output_and_the_libraries_say_nothing(day, tmp_path):
    import resource

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

    out = tmp_path / "out"
    out.mkdir()
    granule = sorted(glob.glob(str(day / "day" / "*.nc")))[0]
    p = subprocess.run([sys.executable, "-m", "landaod.process", "--instrument", "MODIS",
                        "--data", str(day), "--out", str(out), "-q", granule],
                       capture_output=True, text=True, timeout=HANG_GUARD_S,
                       preexec_fn=small_files)
    assert p.returncode == 1, p.stderr
    name = pattern_name(granule)
    [line] = [x for x in p.stderr.splitlines() if x.startswith("  failed: ")]
    assert f"{out / name}: " in line and ".tmp-" not in line, line
    assert "HDF5" not in p.stderr and p.stderr.count("\n") == 2, p.stderr
    assert [n for n in os.listdir(out) if not n.startswith("landaod-run-")] == []


def test_a_worker_killed_fails_its_granule_with_the_reason(demo_root, tmp_path):
    inputs = tmp_path / "in"
    inputs.mkdir()
    shutil.copy(demo_root / "MODIS" / "granule.nc", inputs / "granule.nc")
    out = tmp_path / "out"
    name = pattern_name(inputs / "granule.nc")
    for attempt in range(5):
        result = []
        runner = threading.Thread(target=lambda: result.append(process.process_granules(
            [inputs], instrument="MODIS", data=demo_root / "MODIS", out=out, threads=1,
            force=True)))
        runner.start()
        caught = False
        deadline = time.monotonic() + HANG_GUARD_S
        while runner.is_alive() and time.monotonic() < deadline:
            temps = glob.glob(str(out / f".{name}.tmp-*"))
            if temps:
                os.kill(int(temps[0].rsplit(".tmp-", 1)[1].split("-")[0]), signal.SIGKILL)
                caught = True
                break
            time.sleep(0.001)
        runner.join(HANG_GUARD_S)
        assert not runner.is_alive(), "the run hung"
        if caught and result[0].failed:
            break
    [run] = result
    [record] = run.failed
    assert record["error"] == ("its worker process was killed by SIGKILL while retrieving it; "
                               "no output was written")
    assert run.end["end"] == "completed" and run.end["failed"] == 1
    # Its temporary file is gone with it.
    assert sorted(os.listdir(out)) == [os.path.basename(run.manifest)]


def test_threads_come_from_the_cpus_the_run_may_use(day, tmp_path):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.fail("needs two CPUs to restrict the run to one of them")
    out = tmp_path / "out"
    p = subprocess.run([sys.executable, "-m", "landaod.process", "--instrument", "MODIS",
                        "--data", str(day), "--out", str(out), "--workers", "1", "-q",
                        str(day / "day")], capture_output=True, text=True, timeout=HANG_GUARD_S,
                       preexec_fn=lambda: os.sched_setaffinity(0, cpus[:1]))
    assert p.returncode == 0, p.stderr
    [path] = glob.glob(str(out / "landaod-run-*.jsonl"))
    # One CPU for the run: one thread, not the machine's count (two or more).
    assert {r["threads"] for r in read_manifest(path)[0]} == {1}


def test_a_run_that_fails_itself_ends_its_manifest_with_the_error(day, tmp_path, monkeypatch):
    def broken(make_tasks, n_granules, n_workers, warm, keep_fds, take):
        [first, *_] = make_tasks()
        take(process._failed_record(first, "a granule's own failure"))
        raise OSError("the scratch file system went away")

    monkeypatch.setattr(process, "_run_local", broken)
    out = tmp_path / "out"
    with pytest.raises(OSError, match="went away"):
        process.process_granules([day / "day"], instrument="MODIS", data=day, out=out)
    [path] = glob.glob(str(out / "landaod-run-*.jsonl"))
    records, end = read_manifest(path)
    assert [r["error"] for r in records] == ["a granule's own failure"]
    assert end == {"end": "failed", "signal": None, "error": "the scratch file system went away",
                   "granules": 1, "done": 0, "skipped": 0, "failed": 1}
    assert sorted(os.listdir(out)) == [os.path.basename(path)]  # the lock released
