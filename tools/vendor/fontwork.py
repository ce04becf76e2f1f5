"""Font steps of the vendor generator that need fontTools.

  fontwork.py subset SRC OUT U+XXXX[,U+YYYY...]   keep only those code points, write WOFF2
  fontwork.py instance SRC OUT AXIS=VALUE          pin a variable font, write plain TrueType
"""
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


def do_instance(src, out, pin):
    axis, value = pin.split("=")
    font = TTFont(src, recalcTimestamp=False)
    inst = instancer.instantiateVariableFont(font, {axis: float(value)})
    inst.flavor = None
    inst.save(out)


if __name__ == "__main__":
    cmd, src, out, arg = sys.argv[1:5]
    {"subset": do_subset, "instance": do_instance}[cmd](src, out, arg)
