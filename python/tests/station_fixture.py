"""Station files written for the tests, in the network's text format and
the plain CSV form, and stations made from the truth of a demo day.

    /usr/bin/python3 python/tests/station_fixture.py DAY_DIR OUT_DIR [--bias B]
        [--sites-per-granule N]

writes one all-points file (level 2.0) per site into OUT_DIR, each site at
a pixel of the demo day's granules (N a granule, 2 by default), its
optical depth the granules' truth (aod553_true) within 25 km, every 10
minutes from 06:00 to 11:00 UTC, plus B.
"""

import argparse
import datetime
import os
import sys

import numpy as np

# The bands a site of the network measures, nm (the others hold the fill).
BANDS = (1640, 1020, 870, 675, 500, 440, 380, 340)
ALL_BANDS = (1640, 1020, 870, 865, 779, 675, 667, 620, 560, 555, 551, 532, 531, 510, 500, 490,
             443, 440, 412, 400, 380, 340)
PAIRS = ("440-870", "380-500", "440-675", "500-870", "340-440")


def header_lines(site, level="2.0", daily=False):
    kind = "Daily Averages" if daily else "All Points"
    return [
        "Sun photometer network Version 3; Direct Sun Algorithm",
        site,
        f"Version 3: AOD Level {level}",
        "The following data are automatically cloud cleared and quality assured.",
        "Contact: the network's principal investigators of the site",
        ("Daily Averages," if daily else "") + f"UNITS can be found at the end of the file ({kind})",
    ]


def column_names(extra=True):
    names = ["Date(dd:mm:yyyy)", "Time(hh:mm:ss)", "Day_of_Year", "Day_of_Year(Fraction)"]
    names += [f"AOD_{b}nm" for b in ALL_BANDS]
    if extra:
        names += ["Precipitable_Water(cm)"]
    names += [f"{p}_Angstrom_Exponent" for p in PAIRS]
    if extra:
        names += ["Instrument_Number", "N[AOD_500nm]"]
    names += ["Data_Quality_Level", "AERONET_Site_Name", "Site_Latitude(Degrees)",
              "Site_Longitude(Degrees)", "Site_Elevation(m)"]
    return names


def network_rows(site, lat, lon, times, aod550, alpha=1.4, bands=BANDS, level="lev20",
                 elevation=500.0, extra=True):
    """The measurement lines: the optical depth of each band on the power
    law of exponent `alpha` through aod550 at 550 nm, so every pair's
    exponent is alpha and the nearest band's extrapolation is exact."""
    rows = []
    for t, tau in zip(times, aod550):
        t = t.astype("datetime64[s]").astype(datetime.datetime)
        values = ["-999.000000" if b not in bands or not np.isfinite(tau) else
                  f"{tau * (b / 550.0) ** -alpha:.6f}" for b in ALL_BANDS]
        day = t.timetuple().tm_yday
        fraction = day + (t.hour * 3600 + t.minute * 60 + t.second) / 86400.0
        fields = [t.strftime("%d:%m:%Y"), t.strftime("%H:%M:%S"), str(day), f"{fraction:.6f}"]
        fields += values
        if extra:
            fields += ["1.234567"]
        fields += [f"{alpha:.6f}" if np.isfinite(tau) else "-999.000000" for _ in PAIRS]
        if extra:
            fields += ["1234", "1"]
        fields += [level, site, f"{lat:.6f}", f"{lon:.6f}", f"{elevation:.6f}"]
        rows.append(",".join(fields))
    return rows


def write_network(path, site, lat, lon, times, aod550, *, alpha=1.4, level="2.0", daily=False,
                  bands=BANDS, trailing_comma=False, closing_br=False, extra=True):
    lines = header_lines(site, level, daily)
    lines.append(",".join(column_names(extra)))
    lines += network_rows(site, lat, lon, np.asarray(times), aod550, alpha, bands,
                          "lev" + level.replace(".", ""), extra=extra)
    if trailing_comma:
        lines = lines[:6] + [line + "," for line in lines[6:]]
    if closing_br:
        lines.append("</br>")
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    return path


def write_plain(path, site, lat, lon, times, aod550):
    with open(path, "w", encoding="ascii") as f:
        f.write("site,latitude,longitude,time,aod550\n")
        for t, tau in zip(times, aod550):
            f.write(f"{site},{lat},{lon},{np.datetime_as_string(t, unit='s')}Z,{tau}\n")
    return path


def demo_sites(day_dir, sites_per_granule=2, radius_km=25.0):
    """(name, lat, lon, truth) of sites at pixels of each demo granule, the
    truth the mean aod553_true within `radius_km`."""
    import xarray as xr

    out = []
    for name in sorted(os.listdir(day_dir)):
        if not name.endswith(".nc"):
            continue
        ds = xr.open_dataset(os.path.join(day_dir, name))
        lat = ds["latitude"].values.astype(float)
        lon = ds["longitude"].values.astype(float)
        truth = ds["aod553_true"].values.astype(float)
        rows, cols = lat.shape
        for k in range(sites_per_granule):
            r, c = rows // 2, (k + 1) * cols // (sites_per_granule + 1)
            la, lo = lat[r, c], lon[r, c]
            d = 6371.0088 * np.arccos(np.clip(
                np.sin(np.radians(la)) * np.sin(np.radians(lat))
                + np.cos(np.radians(la)) * np.cos(np.radians(lat)) * np.cos(np.radians(lon - lo)),
                -1, 1))
            near = (d <= radius_km) & np.isfinite(truth)
            if near.sum() < 20:
                continue
            out.append((f"Demo_{name[5:20]}_{k + 1}", la, lo, float(truth[near].mean())))
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description="station files from a demo day's truth")
    p.add_argument("day_dir")
    p.add_argument("out_dir")
    p.add_argument("--bias", type=float, default=0.0)
    p.add_argument("--sites-per-granule", type=int, default=2)
    args = p.parse_args(argv)
    os.makedirs(args.out_dir, exist_ok=True)
    start = np.datetime64("2023-09-15T06:00:00")
    times = start + np.arange(0, 5 * 3600, 600).astype("timedelta64[s]")
    for name, lat, lon, truth in demo_sites(args.day_dir, args.sites_per_granule):
        write_network(os.path.join(args.out_dir, f"{name}.lev20"), name, lat, lon, times,
                      np.full(times.size, truth + args.bias))
    return 0


if __name__ == "__main__":
    sys.exit(main())
