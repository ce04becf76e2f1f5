"""Font steps of the vendor generator that need fontTools.

  fontwork.py subset SRC OUT U+XXXX[,U+YYYY...]
      keep only those code points, write WOFF2
  fontwork.py tilefaces OUTDIR wght=VALUE NAME=SRC...
      pin each variable font at that weight, write OUTDIR/NAME.ttf; then read a JSON list of
      [NAME, text] from standard input and print the advance width of each text in ems
"""
import json
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer


def do_subset(src, out, unicodes):
    opts = subset.Options()
    opts.flavor = "woff2"
    opts.layout_features = []
    opts.recalc_timestamp = False  # byte-identical output on every run
    opts.notdef_outline = True
    font = TTFont(src, recalcTimestamp=False)
    sub = subset.Subsetter(options=opts)
    sub.populate(unicodes=[int(u.replace("U+", ""), 16) for u in unicodes.split(",")])
    sub.subset(font)
    subset.save_font(font, out, opts)


def do_tilefaces(outdir, pin, *faces):
    axis, value = pin.split("=")
    fonts = {}
    for face in faces:
        name, src = face.split("=", 1)
        font = instancer.instantiateVariableFont(TTFont(src, recalcTimestamp=False), {axis: float(value)})
        font.flavor = None
        font.save(os.path.join(outdir, name + ".ttf"))
        fonts[name] = font
    widths = []
    for name, text in json.load(sys.stdin):
        font = fonts[name]
        cmap, hmtx = font.getBestCmap(), font["hmtx"]
        units = sum(hmtx[cmap[ord(c)]][0] if ord(c) in cmap else font["head"].unitsPerEm // 2 for c in text)
        widths.append(units / font["head"].unitsPerEm)
    json.dump(widths, sys.stdout)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"subset": do_subset, "tilefaces": do_tilefaces}[cmd](*args)
