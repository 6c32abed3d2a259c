#!/usr/bin/env python3
"""Draws the Monte Carlo check of the optical-depth uncertainty.

    build/tools/uncertainty_check --instrument MODIS --data demo/MODIS \\
        --out mc_modis demo/MODIS/granule.nc
    python3 tools/plot_uncertainty_check.py mc_modis [mc_viirs ...] -o docs/uncertainty_check.png

Each PREFIX is one run of uncertainty_check (PREFIX_pixels.csv and
PREFIX_z.csv); each gets a row of three panels: the observed standard
deviation of the retrieved optical depth against the predicted sigma, per
pixel, for the pixels without the uncertainty_nonlinear flag and, in a
panel of their own, for those with it; and the histogram of the z-scores
of the unflagged pixels against the standard normal density.
"""

import argparse
import csv
import math
import pathlib

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure


def read_pixels(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    return {k: np.array([float(r[k]) for r in rows]) for k in rows[0]}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("prefix", nargs="+", help="prefix of an uncertainty_check --out run")
    p.add_argument("--label", action="append", help="title of each run (default: its prefix)")
    p.add_argument("-o", "--output", required=True)
    args = p.parse_args()
    labels = args.label or [pathlib.Path(x).name for x in args.prefix]

    fig = Figure(figsize=(16.5, 4.6 * len(args.prefix)), dpi=100)
    FigureCanvasAgg(fig)
    axes = np.atleast_2d(fig.subplots(len(args.prefix), 3))
    for (ax_u, ax_f, ax_z), prefix, label in zip(axes, args.prefix, labels):
        px = read_pixels(prefix + "_pixels.csv")
        flagged = px["nonlinear"] > 0
        lo, hi = 3e-4, 30.0
        for ax, which, title in ((ax_u, ~flagged, "not flagged"), (ax_f, flagged, "flagged")):
            for sel, colour, name in (
                (which & (px["iproce"] == 1), "tab:blue", "procedure 1"),
                (which & (px["iproce"] == 2), "tab:orange", "procedure 2"),
            ):
                n = int(sel.sum())
                if n == 0:
                    continue
                q = px["observed"][sel] / px["predicted"][sel]
                within = np.mean((q >= 0.67) & (q <= 1.5))
                ax.scatter(np.clip(px["predicted"][sel], lo, hi), np.clip(px["observed"][sel], lo, hi),
                           s=2 if n > 2000 else 7, alpha=0.35 if n > 2000 else 0.8, color=colour,
                           lw=0, label=f"{name}: {n} pixels, median ratio {np.median(q):.2f}, "
                           f"{100 * within:.0f} % within [0.67, 1.5]")
            if not which.any():
                ax.text(0.5, 0.5, f"no {title} pixel", transform=ax.transAxes, ha="center")
            x = np.array([lo, hi])
            ax.plot(x, x, "k-", lw=0.8, label="observed = predicted")
            ax.plot(x, 1.5 * x, "k:", lw=0.8, label="factors 1.5 and 0.67")
            ax.plot(x, x / 1.5, "k:", lw=0.8)
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_xlim(lo, hi)
            ax.set_ylim(lo, hi)
            ax.set_xlabel("predicted σ of AOD 0.55 µm (clipped to the axes)")
            ax.set_ylabel("observed standard deviation over the realisations")
            ax.set_title(f"{label}: {title} ({int(which.sum())} of {len(which)})", fontsize=10)
            ax.grid(True, alpha=0.3)
            ax.legend(fontsize=7, loc="upper left", markerscale=3)

        with open(prefix + "_z.csv", newline="") as f:
            rows = list(csv.DictReader(f))
        z_low = np.array([float(r["z_low"]) for r in rows])
        counts = np.array([float(r["procedure1"]) + float(r["procedure2"]) for r in rows])
        width = z_low[1] - z_low[0]
        total = counts.sum()
        if total > 0:
            centres = z_low + width / 2
            density = counts / (total * width)
            std = math.sqrt(np.sum(counts * centres ** 2) / total - (np.sum(counts * centres) / total) ** 2)
            ax_z.bar(z_low, density, width=width, align="edge", color="tab:blue", alpha=0.6,
                     label=f"unflagged pixels: {int(total)} z-scores (std {std:.2f} in ±6)")
            x = np.linspace(-6, 6, 400)
            ax_z.plot(x, np.exp(-x * x / 2) / math.sqrt(2 * math.pi), "k-", lw=1.0,
                      label="standard normal")
            ax_z.set_yscale("log")
            ax_z.set_ylim(1e-5, 1.0)
            ax_z.legend(fontsize=7.5, loc="upper right")
        else:
            ax_z.text(0.5, 0.5, "no unflagged pixel", transform=ax_z.transAxes, ha="center")
        ax_z.set_xlim(-6, 6)
        ax_z.set_xlabel("z = (noisy retrieval − noise-free retrieval) / predicted σ")
        ax_z.set_ylabel("density")
        ax_z.set_title(f"{label}: z-scores of the unflagged pixels", fontsize=10)
        ax_z.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(args.output, format="png")


if __name__ == "__main__":
    main()
