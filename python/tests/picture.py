"""Checks of a PNG picture the package drew."""

import matplotlib.image
import numpy as np


def assert_picture(path, width, height):
    """The PNG has the given size in pixels and is not blank."""
    image = matplotlib.image.imread(str(path))
    assert image.shape[:2] == (height, width)
    rgb = image[..., :3].reshape(-1, 3)
    # Many colours, and more than a few per cent of the picture not white
    # (a line plot is mostly white).
    assert len(np.unique(np.round(rgb * 255).astype(int), axis=0)) > 50
    assert np.mean(np.all(rgb > 0.98, axis=1)) < 0.97
