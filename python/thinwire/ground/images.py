"""Images in the ground plane z = 0.

The image of a current element reverses its horizontal part and keeps its
vertical one; its charge is opposite.  The image segment keeps the source's
local coordinate u (mirrored end points)."""

import numpy as np

from ..geometry.straight import unit_tangents

MIRROR = np.array([1.0, 1.0, -1.0])
IMAGE_DIRECTION = np.array([-1.0, -1.0, 1.0])


def mirror(points):
    """Points mirrored in z = 0."""
    return points * MIRROR


def image_tangents(tangents):
    """Direction of the image current over a perfect ground: horizontal parts reversed."""
    return tangents * IMAGE_DIRECTION


def image_geometry(seg_l, seg_r):
    """(img_l, img_r, t, t_img): the image segments' end points, the
    segments' unit tangents and the image currents' directions."""
    t = unit_tangents(seg_l, seg_r)
    return mirror(seg_l), mirror(seg_r), t, image_tangents(t)
