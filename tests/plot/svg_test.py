#!/usr/bin/env python3
"""Checks of generated diagnostic pages: svg_test.py PLOT_SAMPLE WORKDIR GROUP.

Each group has plot_sample write a page, parses it as XML and checks its
structure; the Render group also draws pages with rsvg-convert and checks
the picture is neither blank nor colourless. Exit 0 passed, 1 failed, 77
skipped (rsvg-convert missing: Debian package librsvg2-bin).
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
PANELS = ["histogram", "qq", "profile", "residuals"]
SKIP = 77
MAX_BYTES_AT_A_MILLION = 1_000_000


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def page(sample, workdir, name, records, scenario):
    os.makedirs(workdir, exist_ok=True)
    path = os.path.join(workdir, f"{name}.svg")
    subprocess.run([sample, path, str(records), scenario], check=True)
    return path


def parse(path):
    """The page's root, checked to be SVG 1.1 of 1000x800 px without scripts
    or external references."""
    root = ET.parse(path).getroot()
    check(root.tag == SVG + "svg", f"root is {root.tag}")
    check(root.get("version") == "1.1", "not SVG 1.1")
    check((root.get("width"), root.get("height")) == ("1000", "800"), "page size")
    ids = {e.get("id") for e in root.iter() if e.get("id")}
    for e in root.iter():
        check(e.tag != SVG + "script", "script element")
        check(e.tag not in (SVG + "image", SVG + "use", SVG + "foreignObject"), f"element {e.tag}")
        for key, value in e.attrib.items():
            check("href" not in key, f"reference attribute {key}")
            check(not key.startswith("on"), f"event attribute {key}")
            for ref in re.findall(r"url\(([^)]*)\)", value):
                check(ref.startswith("#") and ref[1:] in ids, f"reference {ref}")
    return root


def panels(root):
    found = {g.get("id"): g for g in root.iter(SVG + "g") if g.get("class") == "panel"}
    check(sorted(found) == sorted(PANELS), f"panels {sorted(found)}")
    return found


def text_of(element):
    return "".join(element.itertext())


def title(panel):
    titles = [t for t in panel.iter(SVG + "text") if t.get("class") == "title"]
    check(len(titles) == 1, "one title per panel")
    return text_of(titles[0])


def notes(panel):
    return [text_of(t) for t in panel.iter(SVG + "text") if t.get("class") == "note"]


def circles(panel):
    return sum(1 for _ in panel.iter(SVG + "circle"))


def structure(sample, workdir):
    root = parse(page(sample, workdir, "structure", 300, "sample"))
    found = panels(root)
    expected_titles = {
        "histogram": "Residuals of Y (sample.dat)",
        "qq": "Normal Q\u2013Q plot, Y (sample.dat)",
        "profile": "Profile log-likelihood of \u03b3\u2081, Y (sample.dat)",
        "residuals": "Residuals against fitted, Y (sample.dat)",
    }
    for name, text in expected_titles.items():
        check(title(found[name]) == text, f"title of {name}: {title(found[name])!r}")
        check(not notes(found[name]), f"unexpected notes in {name}")
    # Every record is drawn at this size: 300 points in each scatter panel.
    check(circles(found["qq"]) >= 300, "Q-Q points")
    check(circles(found["residuals"]) >= 300, "residual points")
    check(found["histogram"].find(f".//{SVG}path") is not None, "histogram bars")
    check(len(list(found["histogram"].iter(SVG + "polyline"))) == 2, "two density curves")
    check(len(list(found["qq"].iter(SVG + "polygon"))) == 1, "Q-Q band")
    header = [t for t in root.iter(SVG + "text") if t.get("class") == "header"]
    check(len(header) == 1 and "n = 300" in text_of(header[0]), "header")


def odd_names(sample, workdir):
    root = parse(page(sample, workdir, "odd", 300, "odd"))
    found = panels(root)
    histogram_title = title(found["histogram"])
    check(histogram_title.startswith("Residuals of a<b & \"c\" 'd' \u00e9\ufffd"), histogram_title)
    check("\u20ac data\ufffd.csv" in histogram_title, histogram_title)
    check(all(ord(c) >= 0x20 for c in histogram_title), "control character in a title")
    check(notes(found["histogram"]) == ["3 records with non-finite fitted value or residual skipped"],
          f"{notes(found['histogram'])}")
    check(notes(found["qq"]) == ["3 records with non-finite quantile residual skipped"], f"{notes(found['qq'])}")


def boundary(sample, workdir):
    root = parse(page(sample, workdir, "boundary", 300, "boundary"))
    found = panels(root)
    profile_notes = notes(found["profile"])
    check(len(profile_notes) == 1 and "boundary" in profile_notes[0], f"{profile_notes}")
    for name in ("histogram", "qq", "residuals"):
        check(not notes(found[name]), f"notes in {name}")
    sample_root = parse(page(sample, workdir, "not_boundary", 300, "sample"))
    check(not notes(panels(sample_root)["profile"]), "boundary note without the verdict")


# Character widths the page assumes (px): bold 12 px notes, 11 px legends.
NOTE_CHAR = 7.2
LEGEND_CHAR = 6.2
DOT = "2 3"


def plot_area(root, name):
    clip = [c for c in root.iter(SVG + "clipPath") if c.get("id") == "clip-" + name][0]
    r = clip.find(SVG + "rect")
    return tuple(float(r.get(k)) for k in ("x", "y", "width", "height"))


def inside(box, area, slack=0.5):
    x, y, w, h = box
    ax, ay, aw, ah = area
    return x >= ax - slack and y >= ay - slack and x + w <= ax + aw + slack and y + h <= ay + ah + slack


def drawn_points(root, name):
    """The vertices of the curves, the markers and the sampled points of the
    non-dotted lines drawn in a panel's plot area, in page px."""
    group = [g for g in root.iter(SVG + "g") if g.get("clip-path") == f"url(#clip-{name})"][0]
    points = []
    for e in group.iter():
        if e.tag == SVG + "polyline":
            points += [tuple(map(float, p.split(","))) for p in e.get("points").split()]
        elif e.tag == SVG + "circle":
            points.append((float(e.get("cx")), float(e.get("cy"))))
        elif e.tag == SVG + "polygon" and e.get("fill-opacity") is None:
            xy = [tuple(map(float, p.split(","))) for p in e.get("points").split()]
            points.append((sum(p[0] for p in xy) / len(xy), sum(p[1] for p in xy) / len(xy)))
        elif e.tag == SVG + "line" and e.get("stroke-dasharray") != DOT:
            x1, y1, x2, y2 = (float(e.get(k)) for k in ("x1", "y1", "x2", "y2"))
            points += [(x1 + (x2 - x1) * k / 100, y1 + (y2 - y1) * k / 100) for k in range(101)]
    return points


def covers(box, points):
    x, y, w, h = box
    return [p for p in points if x <= p[0] <= x + w and y <= p[1] <= y + h]


def rect_of(e):
    return tuple(float(e.get(k)) for k in ("x", "y", "width", "height"))


def placement(sample, workdir):
    """The boundary note and the legends inside their plot areas, covering no
    curve or marker; the note's lines fit its box; the inset near the maximum
    is drawn."""
    for scenario in ("boundary", "sample"):
        root = parse(page(sample, workdir, "placement_" + scenario, 300, scenario))
        found = panels(root)
        for name in PANELS:
            area = plot_area(root, name)
            legends = [g for g in found[name].iter(SVG + "g") if g.get("class") == "legend"]
            check(len(legends) == 1, f"{scenario} {name}: {len(legends)} legends")
            box = rect_of(legends[0].find(SVG + "rect"))
            check(inside(box, area), f"{scenario} {name}: legend {box} outside {area}")
            longest = max(len(text_of(t)) for t in legends[0].iter(SVG + "text"))
            check(box[2] >= 30 + longest * LEGEND_CHAR, f"{scenario} {name}: legend text wider than its box")
            if name in ("profile", "histogram"):
                hit = covers(box, drawn_points(root, name))
                check(not hit, f"{scenario} {name}: the legend covers {hit[:3]}")
        profile = found["profile"]
        area = plot_area(root, "profile")
        insets = [g for g in profile.iter(SVG + "g") if g.get("class") == "inset"]
        check(len(insets) == 1 and "near the maximum" in text_of(insets[0]), f"{scenario}: inset")
        check(inside(rect_of(insets[0].find(SVG + "rect")), area), f"{scenario}: inset outside")
        notes_found = [t for t in profile.iter(SVG + "text") if t.get("class") == "note"]
        if scenario == "sample":
            check(not notes_found, "boundary note without the verdict")
            continue
        check(len(notes_found) == 1, "one boundary note")
        note_box = [r for r in profile.iter(SVG + "rect") if r.get("class") == "note-box"][0]
        nb = rect_of(note_box)
        check(inside(nb, area) and inside(nb, (0, 0, 1000, 800)), f"note box {nb} outside {area}")
        spans = list(notes_found[0].iter(SVG + "tspan"))
        check(len(spans) >= 2, "the long note is wrapped")
        for t in spans:
            x, y = float(t.get("x")), float(t.get("y"))
            width = len(t.text.rstrip()) * NOTE_CHAR
            check(nb[0] <= x and x + width <= nb[0] + nb[2] + 0.5 and nb[1] <= y <= nb[1] + nb[3],
                  f"note line {t.text!r} at {x},{y} outside its box {nb}")
        check("no interior estimate of the skewness" in text_of(notes_found[0]), text_of(notes_found[0]))
        hit = covers(nb, drawn_points(root, "profile"))
        check(not hit, f"the note {nb} covers {hit[:4]}")
        legend_box = rect_of([g for g in profile.iter(SVG + "g") if g.get("class") == "legend"][0].find(SVG + "rect"))
        lx, ly, lw, lh = legend_box
        check(lx + lw <= nb[0] or nb[0] + nb[2] <= lx or ly + lh <= nb[1] or nb[1] + nb[3] <= ly,
              "the note and the legend overlap")


def large(sample, workdir):
    path = page(sample, workdir, "large", 1_000_000, "sample")
    size = os.path.getsize(path)
    check(size < MAX_BYTES_AT_A_MILLION, f"{size} bytes at 10^6 records")
    found = panels(parse(path))
    legend_markers = 3
    inset_points = 40
    check(4000 <= circles(found["qq"]) <= 5000 + legend_markers, f"qq: {circles(found['qq'])} points")
    # The residual panel: the extremes as points on the density of all
    # records, with a caption that says so.
    check(900 <= circles(found["residuals"]) <= 1000 + legend_markers + inset_points,
          f"residuals: {circles(found['residuals'])} points")
    density = [g for g in found["residuals"].iter(SVG + "g") if g.get("class") == "density"]
    check(len(density) == 1 and len(list(density[0].iter(SVG + "path"))) >= 3, "density shading")
    check(any("shading: all 1000000 records" in n for n in notes(found["residuals"])), notes(found["residuals"]))
    bars = found["histogram"].find(f".//{SVG}path").get("d").count("M")
    check(1 <= bars <= 200, f"{bars} bars")


def png_pixels(path):
    """Width, height, bytes per pixel and unfiltered rows of an 8-bit RGB or
    RGBA PNG (no interlacing)."""
    data = open(path, "rb").read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    check(depth == 8 and colour in (2, 6) and interlace == 0,
          f"PNG depth {depth} colour type {colour} interlace {interlace}")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = previous[x]
            c = previous[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, bpp, rows


def render(sample, workdir):
    rsvg = shutil.which("rsvg-convert")
    if rsvg is None:
        print("rsvg-convert not found (Debian package librsvg2-bin): skipped")
        sys.exit(SKIP)
    for name, records, scenario in (("render_sample", 300, "sample"), ("render_boundary", 300, "boundary"),
                                    ("render_large", 1_000_000, "sample")):
        svg = page(sample, workdir, name, records, scenario)
        png = os.path.join(workdir, name + ".png")
        result = subprocess.run([rsvg, "--zoom=0.5", svg, "-o", png], capture_output=True, text=True)
        check(result.returncode == 0 and not result.stderr.strip(), f"rsvg-convert: {result.stderr}")
        width, height, bpp, rows = png_pixels(png)
        check((width, height) == (500, 400), f"rendered size {width}x{height}")
        total = width * height
        inked = blue = vermillion = 0
        for row in rows:
            for x in range(0, len(row), bpp):
                r, g, b = row[x:x + 3]
                a = row[x + 3] if bpp == 4 else 255
                if a > 0 and (r, g, b) != (255, 255, 255):
                    inked += 1
                # Okabe-Ito blue #0072B2 and vermillion #D55E00, antialiased.
                if b > 120 and b - r > 70 and b - g > 20:
                    blue += 1
                if r > 160 and r - b > 90 and r - g > 90:
                    vermillion += 1
        check(0.03 < inked / total < 0.7, f"{name}: {inked / total:.3f} of the pixels inked")
        print(f"{name}: {inked / total:.3f} inked, {blue} blue, {vermillion} vermillion pixels")
        check(blue > 800, f"{name}: {blue} blue pixels")
        check(vermillion > 150, f"{name}: {vermillion} vermillion pixels")


GROUPS = {"Structure": structure, "OddNames": odd_names, "Boundary": boundary, "Placement": placement,
          "Large": large, "Render": render}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in GROUPS:
        print(__doc__)
        return 2
    try:
        GROUPS[sys.argv[3]](sys.argv[1], sys.argv[2])
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
