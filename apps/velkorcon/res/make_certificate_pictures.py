#!/usr/bin/python3
"""Redraws the certificates page's cell pictures (ImageMagick): a gold key,
a certificate, both side by side with a gold or a grey key (128 x 128 and
256 x 128, shown at 15 percent), and the paging chevrons (96 x 96, shown at
20 percent). The PNG files are kept in the tree; run this only when the
artwork changes."""
import os
import subprocess

OUT = ["-depth", "8", "-define", "png:color-type=6", "-define", "png:exclude-chunks=date,time"]


def cert(x):
    return ["-fill", "white", "-stroke", "#13213c", "-strokewidth", "6", "-draw", f"rectangle {x + 10},14 {x + 118},104",
            "-strokewidth", "5", "-draw", f"line {x + 26},38 {x + 100},38", "-draw", f"line {x + 26},58 {x + 88},58",
            "-fill", "#c0392b", "-stroke", "none", "-draw", f"circle {x + 92},94 {x + 92},112"]


def key(colour, x):
    return ["-fill", colour, "-stroke", "none", "-draw", f"circle {x + 40},64 {x + 40},36",
            "-fill", "none", "-stroke", colour, "-strokewidth", "14", "-draw", f"line {x + 60},64 {x + 118},64",
            "-draw", f"line {x + 100},64 {x + 100},90", "-draw", f"line {x + 116},64 {x + 116},84",
            "-fill", "white", "-stroke", "none", "-draw", f"circle {x + 40},64 {x + 40},52"]


def draw(size, parts, name):
    subprocess.run(["convert", "-size", size, "xc:none", *parts, *OUT, name], check=True)


os.chdir(os.path.dirname(os.path.abspath(__file__)))
draw("128x128", key("#d4a017", 0), "cell_key.png")
draw("128x128", cert(0), "cell_cert.png")
draw("256x128", cert(0) + key("#d4a017", 128), "cell_cert_key.png")
draw("256x128", cert(0) + key("#8a8a8a", 128), "cell_cert_grey_key.png")
draw("96x96", ["-fill", "none", "-stroke", "#808080", "-strokewidth", "12", "-draw", "polyline 62,16 30,48 62,80"],
     "chevron_left.png")
subprocess.run(["convert", "chevron_left.png", "-flop", *OUT, "chevron_right.png"], check=True)
