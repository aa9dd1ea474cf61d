"""One picture of a demo run: the last frame of each camera and the GNSS track as a small map."""
import math

import cv2
import numpy as np

TILE_W, TILE_H = 400, 300
TITLE_H = 28
BACKGROUND = (32, 32, 32)
TEXT = (235, 235, 235)
FONT = cv2.FONT_HERSHEY_SIMPLEX


def _fit(image, width, height):
    """The image scaled to fit, centred on a dark tile."""
    tile = np.full((height, width, 3), BACKGROUND, np.uint8)
    if image is None:
        cv2.putText(tile, "no frame", (width // 2 - 50, height // 2), FONT, 0.6, TEXT, 1, cv2.LINE_AA)
        return tile
    if image.ndim == 2:
        image = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    scale = min(width / float(image.shape[1]), height / float(image.shape[0]))
    size = (max(1, int(image.shape[1] * scale)), max(1, int(image.shape[0] * scale)))
    small = cv2.resize(image, size, interpolation=cv2.INTER_AREA)
    top, left = (height - size[1]) // 2, (width - size[0]) // 2
    tile[top:top + size[1], left:left + size[0]] = small
    return tile


def _titled(title, body):
    bar = np.full((TITLE_H, body.shape[1], 3), (60, 60, 60), np.uint8)
    cv2.putText(bar, title, (8, 19), FONT, 0.5, TEXT, 1, cv2.LINE_AA)
    return np.vstack([bar, body])


def _projector(points, width, height, margin=24, min_span_m=100.0):
    """Latitude/longitude to pixels: local metres east and north, `points` fitted into the tile, north up."""
    lat0 = sum(p[0] for p in points) / len(points)
    kx = math.cos(math.radians(lat0)) * 111320.0
    ky = 110540.0
    xs = [p[1] * kx for p in points]
    ys = [p[0] * ky for p in points]
    span = max(max(xs) - min(xs), max(ys) - min(ys), min_span_m)
    scale = min(width - 2 * margin, height - 2 * margin) / span
    cx, cy = (max(xs) + min(xs)) / 2, (max(ys) + min(ys)) / 2

    def project(p):
        return (int(round(width / 2 + (p[1] * kx - cx) * scale)), int(round(height / 2 - (p[0] * ky - cy) * scale)))

    return project, scale  # scale: pixels per metre


def track_map(track, route=None, width=TILE_W, height=TILE_H):
    """The received positions (green, newest red) over the planned route (grey)."""
    tile = np.full((height, width, 3), (44, 48, 44), np.uint8)
    # Fitted to the track, with the route around it for context.
    points = list(track) if track else list(route or [])
    if not points:
        cv2.putText(tile, "no position", (width // 2 - 55, height // 2), FONT, 0.6, TEXT, 1, cv2.LINE_AA)
        return tile
    project, px_per_m = _projector(points, width, height)
    if route:
        cv2.polylines(tile, [np.array([project(p) for p in route], np.int32)], False, (110, 110, 110), 6, cv2.LINE_AA)
    if len(track) > 1:
        cv2.polylines(tile, [np.array([project(p) for p in track], np.int32)], False, (80, 220, 80), 3, cv2.LINE_AA)
    if track:
        cv2.circle(tile, project(track[0]), 5, (255, 255, 255), -1, cv2.LINE_AA)
        cv2.circle(tile, project(track[-1]), 7, (40, 40, 230), -1, cv2.LINE_AA)
    # North arrow and a scale bar of a round length, at most 40 % of the tile.
    cv2.arrowedLine(tile, (width - 22, 46), (width - 22, 18), TEXT, 2, cv2.LINE_AA, tipLength=0.35)
    cv2.putText(tile, "N", (width - 28, 62), FONT, 0.45, TEXT, 1, cv2.LINE_AA)
    metres = max([m for m in (10, 20, 50, 100, 200, 500, 1000) if m * px_per_m <= 0.4 * width] or [10])
    bar = int(round(metres * px_per_m))
    cv2.line(tile, (12, height - 14), (12 + bar, height - 14), TEXT, 2)
    cv2.putText(tile, "%d m" % metres, (12, height - 20), FONT, 0.4, TEXT, 1, cv2.LINE_AA)
    return tile


def compose(tiles, footer_lines):
    """tiles: (title, image) pairs, laid out in one row; footer lines of text below."""
    row = np.hstack([_titled(title, image if image.shape[:2] == (TILE_H, TILE_W) else _fit(image, TILE_W, TILE_H))
                     if image is not None else _titled(title, _fit(None, TILE_W, TILE_H)) for title, image in tiles])
    footer = np.full((14 + 20 * len(footer_lines), row.shape[1], 3), BACKGROUND, np.uint8)
    for i, line in enumerate(footer_lines):
        cv2.putText(footer, line, (8, 22 + 20 * i), FONT, 0.45, TEXT, 1, cv2.LINE_AA)
    return np.vstack([row, footer])
