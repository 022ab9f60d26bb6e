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


def large(sample, workdir):
    path = page(sample, workdir, "large", 1_000_000, "sample")
    size = os.path.getsize(path)
    check(size < MAX_BYTES_AT_A_MILLION, f"{size} bytes at 10^6 records")
    found = panels(parse(path))
    legend_markers = 3
    for name in ("qq", "residuals"):
        check(circles(found[name]) <= 5000 + legend_markers, f"{name}: {circles(found[name])} points")
        check(circles(found[name]) >= 4000, f"{name}: {circles(found[name])} points")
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


GROUPS = {"Structure": structure, "OddNames": odd_names, "Boundary": boundary, "Large": large, "Render": render}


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
