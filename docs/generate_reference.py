"""Writes the output reference of the documentation from the tables the
Python binding exposes, so that the reference cannot drift from what the
programs write.

    /usr/bin/python3 docs/generate_reference.py OUT.md

``schema()`` is the one place that reads the tables: point it elsewhere
when the tables move, and the rest follows.
"""

import sys


def schema():
    """The output tables: statuses, quality flags and NetCDF variables."""
    import landaod
    from landaod import _core

    return dict(
        statuses=list(zip(range(len(landaod.STATUS_NAMES)), landaod.STATUS_NAMES,
                          landaod.STATUS_DESCRIPTIONS)),
        qa_flags=list(zip(landaod.QA_FLAG_BITS, landaod.QA_FLAG_NAMES,
                          landaod.QA_FLAG_DESCRIPTIONS)),
        variables=[dict(v) for v in _core.OUTPUT_VARIABLES],
        version=landaod.__version__,
    )


def _cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def reference(tables):
    out = ["# Output reference", "",
           f"Generated from the tables of version {tables['version']} of the retrieval core, "
           "through the Python binding (`landaod`): the programs, the NetCDF output and the "
           "Python package write exactly these.", "",
           "## Statuses", "",
           "The `status` column of the batch output, the `status` variable of the NetCDF "
           "output and `landaod.STATUS_NAMES[code]`.", "",
           "| Code | Status | Meaning |", "|---|---|---|"]
    out += [f"| {code} | `{name}` | {_cell(text)} |" for code, name, text in tables["statuses"]]
    out += ["", "## Quality flags", "",
            "The `qa_flags` column and variable: a sum of these bits "
            "(`landaod.QA_FLAG_BITS`, `landaod.QA_FLAG_NAMES`). A flag never changes a value "
            "or a status.", "",
            "| Bit | Value | Flag | Set when |", "|---|---|---|---|"]
    for bit, name, text in tables["qa_flags"]:
        out.append(f"| {bit.bit_length() - 1} | {bit} | `{name}` | {_cell(text)} |")
    out += ["", "## Output variables", "",
            "One variable per output column, under the same name in NetCDF, Python and the "
            "trace JSON (the CSV column in the second column; a per-band variable has the "
            "dimension `band` first, whose coordinate is the band centre in µm, and the CSV "
            "columns NAME1 to NAME4). Physical values (float32) have `_FillValue` -9999 "
            "(NaN in Python, null in JSON); codes and masks have no `_FillValue` and a value "
            "of their flag table for every pixel. Every variable has `long_name`, `units` and "
            "`coordinates`.", "",
            "| Variable | CSV | Type | Per band | long_name | units | standard_name | Flags |",
            "|---|---|---|---|---|---|---|---|"]
    for v in tables["variables"]:
        if "flag_masks" in v:
            flags = "masks " + ", ".join(f"{m} `{w}`" for m, w in
                                         zip(v["flag_masks"], v["flag_meanings"]))
        elif "flag_values" in v:
            flags = ", ".join(f"{c} `{w}`" for c, w in zip(v["flag_values"], v["flag_meanings"]))
        else:
            flags = ""
        out.append(f"| `{v['name']}` | `{v['csv_name']}` | {v['dtype']} | "
                   f"{'yes' if v['per_band'] else ''} | "
                   f"{_cell(v['long_name'])} | {_cell(v['units'] or '(none)')} | "
                   f"{_cell(v['standard_name'])} | {flags} |")
    return "\n".join(out) + "\n"


def main(argv):
    with open(argv[1], "w", encoding="utf-8") as f:
        f.write(reference(schema()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
