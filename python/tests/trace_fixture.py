"""A pixel trace in the JSON layout of schema version 1, with plausible
values, for tests that need one without the compiled core."""

import json

import numpy as np

NODES = [0.0, 0.25, 0.5, 1.0, 2.0, 3.0, 5.0]


def _f(x):
    """Shortest text of a float32, as the core writes it."""
    return float(np.format_float_positional(np.float32(x), unique=True, trim="-"))


def _fl(values):
    return [_f(v) for v in values]


def synthetic_trace(iproce=1, chosen=6, pixel_id="7"):
    tau = np.array(NODES)
    fine466 = 0.09 + 0.06 * tau
    coarse466 = 0.09 + 0.035 * tau
    fine644 = 0.07 + 0.03 * tau
    coarse644 = 0.07 + 0.025 * tau
    eta = 0.1 * np.arange(1, 14, dtype=np.float32) - np.float32(0.2)
    err = 0.02 + 0.01 * (np.arange(1, 14) - chosen) ** 2
    order = [int(k) + 1 for k in np.argsort(err, kind="stable")]
    w = float(eta[chosen - 1]) if iproce == 1 else 1.0
    mix466 = w * fine466 + (1 - w) * coarse466
    mix644 = w * fine644 + (1 - w) * coarse644
    slots = [
        {"slot": "fine", "model": 3 if iproce == 1 else 1, "aod553": _fl(tau), "rho_s212": _fl([0.1] * 7),
         "rhostar_466": _fl(fine466), "rhostar_644": _fl(fine644), "rhostar_212": _fl([0.12] * 7)},
        {"slot": "coarse", "model": 5 if iproce == 1 else 1, "aod553": _fl(tau), "rho_s212": _fl([0.1] * 7),
         "rhostar_466": _fl(coarse466), "rhostar_644": _fl(coarse644), "rhostar_212": _fl([0.12] * 7)},
    ]
    label = {1: "CONTN", 3: "SMOKE", 5: "DUST "}
    models = [{"model": s["model"], "label": label[s["model"]]} for s in slots]
    if iproce == 2:
        slots = slots[:1]  # procedure 2 computes slot 1 only
    trace = {
        "schema_version": 1,
        "id": pixel_id,
        "instrument": "MODIS",
        "bands_um": _fl([0.466, 0.554, 0.645, 2.113]),
        "input": {"refw466": 0.15, "refw644": 0.09, "refw212": 0.12, "solar_zenith": 35.0,
                  "solar_azimuth": 40.0, "view_zenith": 20.0, "view_azimuth": 130.0,
                  "longitude": 10.3, "latitude": 15.2, "height_km": 0.4, "month": 7},
        "stage": "inversion",
        "outcome": {"code": "ok", "value": 0, "sentence": "inverted"},
        "geometry": {"relative_azimuth": 90.0, "scattering_angle": 140.33154},
        "iproce": iproce,
        "urban_percent": 0.0,
        "map_cell": {"model": 3, "label": "SMOKE", "column": 192, "row": 75},
        "models": models,
        "height": {"height_km": 0.4, "equivalent_wavelength_um": _fl([0.472, 0.561, 0.653])},
        "surface_relations": {"yint_644": -0.002, "slope_644": 0.59, "yint_466": 0.005, "slope_466": 0.49},
        "slots": slots,
        "mixture": {"aod553": _fl(tau), "rho_s212": _fl([0.1] * 7), "rhostar_466": _fl(mix466),
                    "rhostar_644": _fl(mix644)},
        "trials": None,
        "solution": {"trial": None, "eta_trial": None, "aod553": 1.0, "rhostar_644": 0.1},
        "results": {"aer_type": slots[0]["model"], "aod": [1.2, 1.0, 0.8, 0.2], "aodf": [0.5, 0.4, 0.3, 0.1],
                    "aodc": [0.7, 0.6, 0.5, 0.1], "eta": 0.4 if iproce == 1 else -9999.0, "eta_flag": 0,
                    "err644": _f(err[chosen - 1]), "angstrom": 1.2, "masscon": "Infinity",
                    "rhosfc": [0.04, -9999.0, 0.07, 0.12], "rhosfc212": 0.12, "ave_count": -1},
    }
    if iproce == 1:
        trace["trials"] = {"eta": _fl(eta), "aod553": _fl(np.linspace(1.4, 0.6, 13)),
                           "rhostar_644": _fl(np.linspace(0.1, 0.08, 13)), "rhosfc212": _fl([0.12] * 13),
                           "err644": _fl(err), "sorted_trials": order, "sorted_err644": _fl(np.sort(err))}
        trace["solution"] = {"trial": chosen, "eta_trial": _f(eta[chosen - 1]), "aod553": 1.0,
                             "rhostar_644": 0.1}
    return trace


def synthetic_json(**kw):
    return json.dumps(synthetic_trace(**kw), indent=2)
