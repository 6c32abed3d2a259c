"""The colours of the product's categories, fixed once for every picture
the package draws (the quick-look maps, the grid's picture, the
uncertainty check): a quality flag has the same colour wherever it is
drawn, and "no flag" a colour that no flag has."""

# Pixels without a value (fill values, decoded to NaN).
FILL_GREY = "0.78"
# Optical depths below 0, outside the colour maps of the optical depth; the
# colour of the flag that says so.
NEGATIVE_COLOUR = "#e0218a"
# A retrieved pixel without any quality flag.
NO_FLAG_COLOUR = "#2ca02c"

# One colour per quality flag, by its code (landaod.QA_FLAG_NAMES).
FLAG_COLOURS = {
    "aod553_negative": NEGATIVE_COLOUR,
    "aod553_extrapolated": "#d62728",
    "eta_clamped": "#ff7f0e",
    "rhosfc_negative": "#8c564b",
    "height_above_9km": "#17becf",
    "not_cloud_screened": "#1f77b4",
    "uncertainty_nonlinear": "#9467bd",
    "fit_err_large": "#bcbd22",
    "uncertainty_large": "#ffd92f",
}

# Flags a file names that the table above does not know (a file of another
# version), in the order they come.
OTHER_FLAG_COLOURS = ("#000000", "#aec7e8", "#ffbb78", "#c49c94", "#c5b0d5", "#dbdb8d",
                      "#9edae5", "#7f7f7f")

# aod553_quality 0 (no confidence) to 3 (high): red to green.
QUALITY_COLOURS = ("#d7191c", "#fdae61", "#a6d96a", "#1a9641")
