"""The public API's uses as the documentation shows them, for a type
checker to read (never run): every call here must check, and each line
marked ``type: ignore[...]`` must be refused, so that an annotation that
rejects a documented use or accepts anything fails the check."""

import numpy as np
import xarray as xr

import landaod
from landaod import explanation, grid, l1b, process

data: landaod.DataSet = landaod.load("demo/MODIS", "MODIS")
r = landaod.retrieve(data, refw466=np.zeros(3, np.float32), refw644=0.1, refw212=[0.1, 0.2, 0.3],
                     solar_zenith=35.0, solar_azimuth=40, view_zenith=20, view_azimuth=130,
                     longitude=10.3, latitude=15.2, height_km=0.4, month=7, threads=2,
                     reflectance_uncertainty=(0.03, 0.02, 0.02), height_uncertainty=0.05)
aod: np.ndarray = r["aod553"]
ds: xr.Dataset = landaod.retrieve_dataset(data, xr.Dataset(), names={"month": 7, "sza": "x"},
                                          uncertainty={"height_uncertainty": 0.1})
files: list[str] = data.files
bands: tuple[float, ...] = data.band_centres_um

status = landaod.Status(int(r["status"][0]))
sentence: str = status.description
ok: bool = status == landaod.Status["ok"]
flags = landaod.QaFlag(int(r["qa_flags"][0]))
clamped: bool = landaod.QaFlag["eta_clamped"] in flags
names: tuple[str, ...] = landaod.STATUS_NAMES

try:
    landaod.load("elsewhere", "VIIRS")
except landaod.DataError as e:
    where: str = e.filename
except landaod.OutputError as e:
    code: int | None = e.errno
except landaod.Error as e:
    text: str = str(e)

t: explanation.Explanation = explanation.explain(
    data, refw466=0.1, refw644=0.08, refw212=0.12, solar_zenith=35, solar_azimuth=40,
    view_zenith=20, view_azimuth=130, longitude=10.3, latitude=15.2, height_km=0.4, month=7)
t.plot("pixel.png", dpi=80)

cells: xr.Dataset = grid.grid(["a.aod.nc"], 0.5, extent=(0.0, 0.0, 1.0, 1.0),
                              exclude_qa_flags=["eta_clamped", 4], min_count=3,
                              date="2026-09-15")
grid.write(cells, "grid.nc")
month: xr.Dataset = grid.composite(["d1.nc", cells], span=("2026-09-01", "2026-09-30"))
grid.to_geotiff(month, "month.tif", variable="aod553_count")
run: process.ProcessRun = process.process_granules(["day"], instrument="MODIS", data="demo",
                                                   out="out", workers=2, threads=1)
failed: list[str] = [rec["error"] for rec in run.failed]
granules: list[process.Granule] = process.group_granules(["day"])
scene: xr.Dataset = l1b.open_l1b(["VNP02MOD.nc", "VNP03MOD.nc"], "CLDMSK.nc", chunk_lines=32)
l1b.retrieve_l1b(data, scene, threads=None)

# Refused: a check that lets these through has lost its annotations.
landaod.load(data, "MODIS")  # type: ignore[arg-type]
landaod.retrieve(data, threads="all")  # type: ignore[call-arg, arg-type]
grid.grid(["a.aod.nc"], "half")  # type: ignore[arg-type]
grid.composite(["d1.nc"], min_count="3")  # type: ignore[arg-type]
bad: int = data.files  # type: ignore[assignment]
l1b.open_l1b(["a.nc"], chunk_lines=1.5)  # type: ignore[arg-type]
process.output_path("out", "granule")  # type: ignore[arg-type]
