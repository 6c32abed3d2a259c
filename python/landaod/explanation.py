"""Explain one pixel: what each stage of its retrieval computed, and a picture of it.

The trace comes from the retrieval itself (the C++ core records it while it
retrieves), so every value is the one the retrieval used and the results
are the retrieval's own.  Its members follow the JSON layout of
``docs/explain_json.md`` (schema version 1), with every list of reals
turned into a ``numpy.float32`` array and every list of integers into an
``int32`` array::

    >>> import landaod
    >>> data = landaod.load("demo/MODIS", "MODIS")
    >>> t = landaod.explain(data, refw466=0.10, refw644=0.08, refw212=0.12,
    ...                     solar_zenith=35, solar_azimuth=40, view_zenith=20,
    ...                     view_azimuth=130, longitude=10.3, latitude=15.2,
    ...                     height_km=0.4, month=7)
    >>> t.outcome["code"], t.iproce, t.solution["aod553"]
    >>> t.slots["rhostar_466"]          # (slots, 7 nodes): 2 slots, 1 for procedure 2
    >>> t.trials["err644"]              # 13 trial weights, procedure 1
    >>> t.plot("pixel.png")

The trace of a batch row, written by ``retrieve_land_aod_batch --explain ID``,
is read with :meth:`Explanation.from_json`, or drawn from the shell with
``landaod-explain TRACE.json -o pixel.png``.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from collections.abc import KeysView
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from ._colours import FLAG_COLOURS, NO_FLAG_COLOUR
from ._commands import command_name

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from . import DataSet

__all__ = ["Explanation", "SCHEMA_VERSION", "explain"]

#: The version of the trace's JSON layout this module reads (docs/explain_json.md).
SCHEMA_VERSION = 1

# Non-finite reals are written as these strings (JSON has no such numbers).
_NON_FINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


def _is_real(v: Any) -> bool:
    return isinstance(v, float) or (isinstance(v, str) and v in _NON_FINITE)


def _real(v: Any) -> float:
    return _NON_FINITE[v] if isinstance(v, str) else float(v)


# Members whose value is text, whatever it spells (an id may read "NaN").
_TEXT = {"id", "instrument", "stage", "code", "sentence", "label", "slot"}


def _convert(value: Any) -> Any:
    """Lists of numbers become numpy arrays, recursively; the rest stays."""
    if isinstance(value, dict):
        return {k: v if k in _TEXT else _convert(v) for k, v in value.items()}
    if isinstance(value, list):
        if value and all(isinstance(v, int) and not isinstance(v, bool) for v in value):
            return np.array(value, dtype=np.int32)
        if value and all(_is_real(v) or isinstance(v, int) for v in value):
            # Parsed as doubles, each the shortest text of a float32: the
            # rounding to float32 gives back the retrieval's value.
            return np.array([_real(v) for v in value], dtype=np.float64).astype(np.float32)
        return [_convert(v) for v in value]
    if _is_real(value):
        return np.float32(_real(value))
    return value


def _stack_slots(slots: list[dict] | None) -> dict | None:
    """The per-slot objects as one object of (2, 7) arrays."""
    if slots is None:
        return None
    out: dict[str, Any] = {}
    for key in slots[0]:
        values = [s[key] for s in slots]
        out[key] = np.stack(values) if isinstance(values[0], np.ndarray) else values
    return out


class Explanation:
    """The trace of one pixel.

    Members (see ``docs/explain_json.md``): ``schema_version``, ``id``,
    ``instrument``, ``bands_um``, ``input``, ``stage``, ``outcome``,
    ``geometry``, ``iproce``, ``urban_percent``, ``map_cell``, ``models``,
    ``height``, ``surface_relations``, ``slots`` (each member a (slots, 7)
    array: slot 1 fine, slot 2 coarse; procedure 2 computes slot 1 only),
    ``mixture``, ``trials``, ``solution`` and ``results``, and, when an
    uncertainty was asked for, ``uncertainty`` (``docs/uncertainty.md``).
    Sections of stages the pixel did not reach are None.
    """

    def __init__(self, trace: dict[str, Any]) -> None:
        version = trace.get("schema_version")
        if version != SCHEMA_VERSION:
            raise ValueError(f"trace schema version {version!r}, expected {SCHEMA_VERSION}")
        converted = _convert(trace)
        converted["slots"] = _stack_slots(converted.get("slots"))
        self._members = converted

    @classmethod
    def from_json(cls, text: str) -> Explanation:
        """The trace of the JSON `text` (``retrieve_land_aod_batch --explain``)."""
        return cls(json.loads(text))

    def __getattr__(self, name: str) -> Any:
        members = self.__dict__.get("_members", {})
        if name in members:
            return members[name]
        raise AttributeError(name)

    def __dir__(self) -> list[str]:
        return sorted(set(super().__dir__()) | set(self._members))

    def keys(self) -> KeysView[str]:
        """The names of the trace's members."""
        return self._members.keys()

    @property
    def inverted(self) -> bool:
        return self.stage == "inversion"

    def __repr__(self) -> str:
        r = self.results
        text = f"Explanation(id={self.id!r}, outcome={self.outcome['code']!r}, iproce={self.iproce}"
        if self.inverted:
            text += f", aod553={float(r['aod'][1]):.4f}"
            if self.iproce == 1:
                text += f", eta={float(r['eta']):.2f}"
        return text + ")"

    def plot(self, path: str | None = None, dpi: int = 100) -> Figure:
        """Draws the pixel's inversion and returns the matplotlib Figure.

        Left: the simulated 0.47 and 0.65 um TOA reflectances against the
        0.55 um optical depth, per slot and for the mixture that was
        inverted, with the measured reflectances as horizontal lines and
        the solution marked.  Right, for procedure 1: the relative 0.65 um
        error of each trial fine-mode weight, the chosen one marked.
        Written to `path` as PNG when given.  Uses the Agg renderer, so no
        display is needed.
        """
        if not self.inverted:
            raise ValueError(
                f"pixel not inverted ({self.outcome['code']}: {self.outcome['sentence']}); "
                "nothing to draw"
            )
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        procedure1 = self.iproce == 1
        shares = self._members.get("uncertainty") is not None
        bars = 5 if shares and self._members["uncertainty"].get("surface") is not None else 4
        width = (13.0 if procedure1 else 7.5) + (0.9 * bars if shares else 0.0)
        fig = Figure(figsize=(width, 5.2), dpi=dpi)
        FigureCanvasAgg(fig)
        ratios = [1.25, 1.0] if procedure1 else [1.25]
        if shares:
            ratios.append(0.6)
        axes = list(np.atleast_1d(fig.subplots(1, len(ratios),
                                               gridspec_kw={"width_ratios": ratios})))
        ax_r = axes.pop(0)
        ax_e = axes.pop(0) if procedure1 else None
        self._plot_reflectances(ax_r)
        if ax_e is not None:
            self._plot_trials(ax_e)
        if shares:
            self._plot_shares(axes.pop(0))
        if ax_e is not None or shares:
            fig.suptitle(self._title(), fontsize=11)
        else:
            # One panel: the title over it, centred on the panel, not the figure.
            ax_r.set_title(self._title() + "\n" + ax_r.get_title(), fontsize=10)
        fig.tight_layout()
        if path is not None:
            fig.savefig(path, format="png", dpi=dpi)
        return fig

    # --------------------------------------------------------------- drawing

    def _band_label(self, band: int) -> str:
        return f"{float(self.bands_um[band - 1]):.3g} µm"

    def _title(self) -> str:
        inp, res = self.input, self.results
        pixel = f"pixel {self.id}" if self.id is not None else "pixel"
        lat, lon = float(inp["latitude"]), float(inp["longitude"])
        where = f"{abs(lat):.2f}°{'S' if lat < 0 else 'N'} {abs(lon):.2f}°{'W' if lon < 0 else 'E'}"
        labels = [m["label"].strip() for m in self.models]
        models = labels[0] if labels[0] == labels[1] else " + ".join(labels)
        text = f"{pixel} ({self.instrument}, {where}, month {inp['month']}): procedure {self.iproce}, {models}"
        text += f"\nAOD 0.55 µm = {float(res['aod'][1]):.4f}"
        if self.iproce == 1:
            text += f", fine-mode weight {float(res['eta']):.2f}"
        text += f", 0.65 µm error {float(res['err644']):.4f}"
        return text

    def _plot_reflectances(self, ax) -> None:
        inp, slots, mix, sol = self.input, self.slots, self.mixture, self.solution
        colours = {1: "tab:blue", 3: "tab:red"}
        keys = {1: "rhostar_466", 3: "rhostar_644"}
        measured = {1: float(inp["refw466"]), 3: float(inp["refw644"])}
        procedure1 = self.iproce == 1
        labels = [m["label"].strip() for m in self.models]
        for band in (1, 3):
            c, key, wl = colours[band], keys[band], self._band_label(band)
            if procedure1:
                for isize, style in ((0, "--"), (1, ":")):
                    ax.plot(slots["aod553"][isize], slots[key][isize], style, color=c, lw=1.2,
                            alpha=0.8, label=f"{wl}, {labels[isize]} alone")
                weight = float(sol["eta_trial"])
                mix_label = f"{wl}, mixture at weight {weight:.1f}"
            else:
                mix_label = f"{wl}, {labels[0]}"
            ax.plot(mix["aod553"], mix[key], "-o", color=c, lw=2.0, ms=4, label=mix_label)
            # Named in the legend, not beside the line, where a curve may cross it.
            ax.axhline(measured[band], color=c, lw=1.0, alpha=0.6,
                       label=f"measured {wl}: {measured[band]:.4f}")
        tau = float(sol["aod553"])
        nodes = mix["aod553"]
        if tau < nodes[0] or tau > nodes[-1]:
            # Outside the nodes the inversion extrapolates the end segment.
            end = 0 if tau < nodes[0] else -1
            for band, value in ((1, measured[1]), (3, float(sol["rhostar_644"]))):
                ax.plot([tau, nodes[end]], [value, mix[keys[band]][end]], ":", color=colours[band],
                        lw=1.5)
        ax.axvline(tau, color="0.3", lw=0.8, ls="-.")
        ax.plot([tau], [measured[1]], "*", color="tab:blue", ms=15, mec="k", zorder=5,
                label=f"solution: AOD {tau:.4f}")
        ax.plot([tau], [float(sol["rhostar_644"])], "*", color="tab:red", ms=15, mec="k", zorder=5)
        ax.set_xlabel("optical depth at 0.55 µm")
        ax.set_ylabel("top-of-atmosphere reflectance")
        ax.set_title("simulated reflectance per optical-depth node", fontsize=10)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=7.5, loc="upper left")

    def _plot_trials(self, ax) -> None:
        trials, sol = self.trials, self.solution
        eta, err = trials["eta"], trials["err644"]
        chosen = int(sol["trial"])
        ax.axvspan(-0.15, 0.0, color="0.9")
        ax.axvspan(1.0, 1.15, color="0.9")
        ax.plot(eta, err, "-o", color="tab:purple", ms=4, label="0.65 µm error of the trial (left axis)")
        ax.plot([eta[chosen - 1]], [err[chosen - 1]], "*", color="gold", mec="k", ms=16, zorder=5,
                label=f"chosen: trial {chosen}, weight {float(eta[chosen - 1]):.1f}"
                + (f" (clamped to {float(self.results['eta']):.0f})"
                   if float(eta[chosen - 1]) != float(self.results["eta"]) else ""))
        bad = int(np.sum(~np.isfinite(err)))
        if bad:
            ax.text(0.5, 0.5, f"the 0.65 µm error is not finite\nfor {bad} of {err.size} trials",
                    transform=ax.transAxes, ha="center", va="center", fontsize=10, color="0.3",
                    bbox={"facecolor": "white", "edgecolor": "0.7"}, zorder=6)
        ax.set_xlim(-0.15, 1.15)
        ax.set_xlabel("trial fine-mode weight (shaded: clamped into 0..1)")
        ax.set_ylabel("relative error at 0.65 µm")
        ax.set_title("fit at 0.65 µm over the trial weights", fontsize=10)
        ax.grid(True, alpha=0.3)
        # The trials' optical depths are another quantity on another axis:
        # their own colour and marker, and an axis of that colour.
        tau_colour = "tab:green"
        tau_ax = ax.twinx()
        tau_ax.plot(eta, trials["aod553"], "s", mfc="none", mec=tau_colour, mew=1.3, ms=5,
                    label="optical depth of the trial (right axis)")
        tau_ax.set_ylabel("optical depth at 0.55 µm of the trial", color=tau_colour)
        tau_ax.tick_params(axis="y", colors=tau_colour)
        tau_ax.spines["right"].set_color(tau_colour)
        lines = ax.get_legend_handles_labels()
        more = tau_ax.get_legend_handles_labels()
        ax.legend(lines[0] + more[0], lines[1] + more[1], fontsize=7.5, loc="best")


    def _plot_shares(self, ax) -> None:
        u = self.uncertainty
        labels = {"refw466": "0.47 µm", "refw644": "0.65 µm", "refw212": "2.1 µm",
                  "height_km": "height", "surface relations": "surface"}
        entries = list(u["inputs"])
        if u.get("surface") is not None:
            entries.append(dict(u["surface"], input="surface relations"))
        names = [labels.get(i["input"], i["input"]) for i in entries]
        share = [float(i["share"]) if i["share"] is not None else 0.0 for i in entries]
        # The flag's colour, the same in every picture, where the input
        # changes a discrete choice within its noise.
        colours = [FLAG_COLOURS["uncertainty_nonlinear"] if i["nonlinear"] else NO_FLAG_COLOUR
                   for i in entries]
        ax.bar(range(len(names)), share, color=colours, edgecolor="k", lw=0.6)
        for k, (v, i) in enumerate(zip(share, entries)):
            d = i["sensitivity"]
            text = f"{100 * v:.0f} %" + ("" if d is None else f"\n∂τ/∂x {float(d):.3g}")
            ax.text(k, v + 0.02, text, ha="center", va="bottom", fontsize=7)
        ax.set_xticks(range(len(names)), names, fontsize=8)
        ax.set_ylim(0, 1.22)
        ax.set_yticks([0, 0.2, 0.4, 0.6, 0.8, 1.0])
        ax.set_ylabel("share of the variance of AOD 0.55 µm")
        sigma = float(u["aod553_uncertainty"])
        title = f"σ(AOD) = {sigma:.4f}"
        if u["nonlinear"]:
            title += "\npurple: a discrete choice\nwithin the input's noise"
        ax.set_title(title, fontsize=9)
        ax.grid(True, axis="y", alpha=0.3)


def explain(data: DataSet, *, refw466: ArrayLike, refw644: ArrayLike, refw212: ArrayLike,
            solar_zenith: ArrayLike, solar_azimuth: ArrayLike, view_zenith: ArrayLike,
            view_azimuth: ArrayLike, longitude: ArrayLike, latitude: ArrayLike,
            height_km: ArrayLike, month: ArrayLike, uncertainty: bool = False,
            reflectance_uncertainty: tuple[float, float, float] | None = None,
            height_uncertainty: float | None = None, surface_uncertainty: float | None = None,
            refw466_uncertainty: float | None = None,
            refw644_uncertainty: float | None = None,
            refw212_uncertainty: float | None = None) -> Explanation:
    """Retrieves one pixel and returns its trace (see :class:`Explanation`).

    With ``uncertainty=True`` (or any uncertainty keyword, as for
    ``landaod.retrieve``) the trace also holds ``uncertainty``: the
    sensitivities and each input's share of the variance, which ``plot()``
    draws as a bar chart.

    `data` is a ``landaod.DataSet`` (``landaod.load``).  The inputs are
    scalars, as for ``landaod.retrieve``: reals are rounded once to float32;
    a month that is not an integer from 1 to 12 gives the outcome
    ``bad_row``.  The trace's results equal ``landaod.retrieve``'s for the
    same inputs.
    """
    from . import INPUT_FIELDS, DataSet, _core

    if not isinstance(data, DataSet):
        raise TypeError("data must be a landaod.DataSet (see landaod.load)")
    values = dict(refw466=refw466, refw644=refw644, refw212=refw212, solar_zenith=solar_zenith,
                  solar_azimuth=solar_azimuth, view_zenith=view_zenith,
                  view_azimuth=view_azimuth, longitude=longitude, latitude=latitude,
                  height_km=height_km, month=month)
    numbers = []
    for field in INPUT_FIELDS:
        name = field["name"]
        a = np.asarray(values[name])
        if a.ndim != 0 or a.dtype.kind not in "fiu":
            kind = "number" if field["integer"] else "real number"
            raise TypeError(f"{name} must be one {kind}, not {values[name]!r}")
        # Reals as float32; the month as it is, for the core's month rule.
        numbers.append(float(a) if field["integer"] else float(a.astype(np.float32)))
    own = (refw466_uncertainty, refw644_uncertainty, refw212_uncertainty)
    if not (uncertainty or reflectance_uncertainty is not None or height_uncertainty is not None
            or surface_uncertainty is not None
            or any(v is not None for v in own)):
        return Explanation.from_json(_core.explain_json(data._core, numbers))
    reals = numbers[:10]
    m = numbers[10]
    month_code = _core.month_of(m)
    from . import _uncertainty

    relative, height, surface = _uncertainty.settings(reflectance_uncertainty,
                                                      height_uncertainty, surface_uncertainty)
    given = [math.nan if v is None else float(v) for v in own]
    return Explanation.from_json(_core.explain_json_uncertainty(
        data._core, reals, month_code, given, relative, height, surface))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog=command_name("landaod.explanation", "landaod-explain"),
        description="Draw the trace of one pixel written by retrieve_land_aod_batch --explain.",
    )
    parser.add_argument("trace", help="the trace as JSON ('-': standard input)")
    parser.add_argument("-o", "--output", default="explain.png",
                        help="PNG file to write (default: explain.png)")
    parser.add_argument("--dpi", type=int, default=100, metavar="N",
                        help="resolution of the PNG in dots per inch (default: 100)")
    args = parser.parse_args(argv)
    try:
        if args.trace == "-":
            text = sys.stdin.read()
        else:
            with open(args.trace, encoding="utf-8") as f:
                text = f.read()
        explanation = Explanation.from_json(text)
        explanation.plot(args.output, dpi=args.dpi)
    except (OSError, ValueError, KeyError) as e:
        print(f"landaod-explain: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
