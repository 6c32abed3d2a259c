"""Runs two builds' single-pixel programs on the same damaged data
directories and compares, case by case, their standard output, standard
error, exit status and land_retrieval.csv (its bytes and mode, or what
stands in its place), byte for byte.

The cases are those of tests/test_bad_input.cpp made again (files missing,
empty, directories, cut short, garbled, binary, CRLF, megabyte lines,
trailing garbage, two bad files at once) for every data file of both
instruments, field spellings the table reader must read or refuse in every
row kind, and result files that exist, are devices or cannot be created.
Each sandbox links the intact data files and holds the damaged ones.

    /usr/bin/python3 scripts/compare_damaged_runs.py OLD_PROGRAM NEW_PROGRAM DATA_ROOT [NAME_PART [-v]]

DATA_ROOT holds MODIS/ and VIIRS/ data sets as written by make_demo_data;
NAME_PART runs only the cases whose name holds it; -v prints every case's
exit status and message.  Exits 1 if any case differs.
"""
import os, shutil, stat, subprocess, sys, tempfile

if len(sys.argv) < 4:
    sys.exit(__doc__)
OLD, NEW, DEMO = (os.path.realpath(a) for a in sys.argv[1:4])
only = sys.argv[4] if len(sys.argv) > 4 else None
BANDS = {"MODIS": ["lookup_land_w0466.v4", "lookup_land_w0554.v4", "lookup_land_w0645.v4", "lookup_land_w2113.v4"],
         "VIIRS": ["lookup_land_w0488.npp3", "lookup_land_w0554.v4", "lookup_land_w0670.npp3", "lookup_land_w2257.npp3"]}
MAP, URBAN, INPUT, CSV = "aerosol_land_map.v3", "urban_global.dat", "land_input.dat", "land_retrieval.csv"

class Box:
    def __init__(self, root, inst):
        self.d = root
        src = os.path.join(DEMO, inst)
        for f in os.listdir(src):
            if f.endswith(".nc") or f.endswith(".csv") or f.endswith(".hdf"): continue
            os.symlink(os.path.realpath(os.path.join(src, f)), os.path.join(root, f))
        self.inst = inst
    def p(self, n): return os.path.join(self.d, n)
    def read(self, n):
        with open(self.p(n), "rb") as f: return f.read()
    def write(self, n, data):
        self.remove(n)
        with open(self.p(n), "wb") as f: f.write(data)
    def remove(self, n):
        if os.path.islink(self.p(n)) or os.path.isfile(self.p(n)): os.remove(self.p(n))
        elif os.path.isdir(self.p(n)): shutil.rmtree(self.p(n))
    def mkdir(self, n):
        self.remove(n); os.mkdir(self.p(n))
    def lines(self, n): return self.read(n).split(b"\n")[:-1]
    def write_lines(self, n, l, eol=b"\n"): self.write(n, b"".join(x + eol for x in l))
    def edit_line(self, n, i, fn):
        l = self.lines(n); l[i] = fn(l[i]); self.write_lines(n, l)
    def input(self, refl="0.11475 0.08620 0.12000", geom="35.0 150.0 20.0 30.0", pos="-60.30 -10.20 0.20", month="8", flag=None):
        flag = flag if flag is not None else self.inst
        self.write(INPUT, ("refw466 refw644 refw212\n%s\nsolar_zenith solar_azimuth view_zenith view_azimuth\n%s\nlon lat height_km\n%s\nmonth\n%s\ninstrument flag\n%s\n" % (refl, geom, pos, month, flag)).encode("latin-1"))

def kind_of(i):
    m = i % 1409
    if m == 0: return "view"
    if m == 1: return "azimuth"
    t = (m - 2) % 201
    if t == 0: return "tau_skip"
    if t == 1: return "properties"
    if t == 2: return "wavelength"
    s = (t - 3) % 18
    return {0: "sza", 1: "trans", 2: "sza_skip"}.get(s, "path")

def edit_table(b, n, kind, fn):
    l = b.lines(n)
    for i in range(len(l)):
        if kind_of(i) == kind: l[i] = fn(l[i])
    b.write_lines(n, l)

def fields_path(fn):
    """Applies fn to every 11-column field of every path line."""
    def edit(line):
        return b"".join(fn(line[k:k+11]) for k in range(0, len(line), 11))
    return edit

cases = []
def case(name, inst, damage, csv_state=None):
    cases.append((name, inst, damage, csv_state))

for inst in ("MODIS", "VIIRS"):
    case("intact_" + inst, inst, lambda b: None)
    case("intact_existing_long_csv_" + inst, inst, lambda b: b.write(CSV, b"x" * 10000 + b"\n"))
    case("intact_existing_short_csv_" + inst, inst, lambda b: b.write(CSV, b"abc"))
    case("input_missing_" + inst, inst, lambda b: b.remove(INPUT))
    case("map_missing_" + inst, inst, lambda b: b.remove(MAP))
    case("map_empty_" + inst, inst, lambda b: b.write(MAP, b""))
    for t in BANDS[inst]:
        case("table_missing_%s_%s" % (inst, t), inst, lambda b, t=t: b.remove(t))
        case("table_empty_%s_%s" % (inst, t), inst, lambda b, t=t: b.write(t, b""))
        case("table_dir_%s_%s" % (inst, t), inst, lambda b, t=t: b.mkdir(t))
        case("table_short_%s_%s" % (inst, t), inst, lambda b, t=t: b.write_lines(t, b.lines(t)[:7044]))
        case("table_letters_last_%s_%s" % (inst, t), inst, lambda b, t=t: b.edit_line(t, 7044, lambda l: b"  0.1ab2E+0" + l[11:]))
        case("table_cut_last_line_%s_%s" % (inst, t), inst, lambda b, t=t: b.write(t, b.read(t)[:-1][:b.read(t)[:-1].rfind(b"\n") + 101]))
        case("table_no_final_eol_%s_%s" % (inst, t), inst, lambda b, t=t: b.write(t, b.read(t)[:-1]))
    case("geom_outside_" + inst, inst, lambda b: b.input(geom="85.0 150.0 20.0 30.0"))
    case("gate_" + inst, inst, lambda b: b.input(refl="0.3 0.3 0.9"))
    case("proc2_" + inst, inst, lambda b: b.input(refl="0.30 0.25 0.27"))
    case("month13_" + inst, inst, lambda b: b.input(month="13"))
    case("highland_" + inst, inst, lambda b: b.input(pos="30.3 -25.20 2.5"))

M, V = "MODIS", "VIIRS"
t466, t213 = "lookup_land_w0466.v4", "lookup_land_w2113.v4"
case("input_empty", M, lambda b: b.write(INPUT, b""))
case("input_dir", M, lambda b: b.mkdir(INPUT))
case("input_five_lines", M, lambda b: b.write_lines(INPUT, b.lines(INPUT)[:5]))
case("input_height_missing", M, lambda b: b.input(pos="-60.30 -10.20"))
case("input_letters", M, lambda b: b.input(refl="0.11475 0.0x862 0.12"))
case("input_binary", M, lambda b: b.input(refl="0.11475 \x01\x02\xff 0.12"))
case("input_commas", M, lambda b: b.input(refl="0.1,,0.2 0.3"))
case("input_month_nan", M, lambda b: b.input(month="NaN"))
case("input_flag_lower", M, lambda b: b.input(flag="modis"))
case("input_flag_quote", M, lambda b: b.input(flag="'MODIS"))
case("input_crlf", M, lambda b: b.write_lines(INPUT, b.lines(INPUT), b"\r\n"))
case("input_megabyte_label", M, lambda b: b.write(INPUT, b"x" * (1 << 20) + b"\n" + b"\n".join(b.read(INPUT).split(b"\n")[1:])))
case("input_no_final_eol", M, lambda b: b.write(INPUT, b.read(INPUT).rstrip(b"\n")))
case("input_fifo_like_dev", M, lambda b: (b.remove(INPUT), os.symlink("/dev/zero", b.p(INPUT))))
case("table_binary_property", M, lambda b: edit_table(b, t466, "properties", lambda l: l[:20] + b"\0\377\001" + l[23:]))
case("table_q_exponent", M, lambda b: b.edit_line(t466, 8, lambda l: b"    1.2Q-01" + l[11:]))
case("table_nan_axis", M, lambda b: edit_table(b, t213, "azimuth", lambda l: l[:5] + b"NotANumb" + l[13:]))
case("table_binary_skipped", M, lambda b: (edit_table(b, t466, "sza_skip", lambda l: b"\0\377\033x"), edit_table(b, t466, "tau_skip", lambda l: b"")))
case("table_megabyte_after", M, lambda b: b.edit_line(t466, 8, lambda l: l.ljust(176) + b"#" * (1 << 20)))
case("table_crlf", M, lambda b: b.write_lines(t213, b.lines(t213), b"\r\n"))
case("table_cr_only_line", M, lambda b: b.write(t213, b.read(t213).replace(b"\n", b"\r\n", 5)))
case("table_trailing_garbage", M, lambda b: b.write(t213, b.read(t213) + b"garbage\001\n" + b"z" * 5000 + b"\n"))
case("table_nan_unused", M, lambda b: edit_table(b, t466, "path", lambda l: b"        NaN" + l[11:]))
for v in (b"NaN", b"Infinity", b"1.0E+39", b"-1.0E+39", b"0.1E-45", b"1.0E-39"):
    case("table_all_path_" + v.decode(), M, lambda b, v=v: edit_table(b, t466, "path", lambda l: v.rjust(11) * 16))
# field spellings the fast path must either read exactly or hand on
spell = {
 "lower_e": lambda f: f.replace(b"E", b"e"),
 "d_exp": lambda f: f.replace(b"E", b"D"),
 "lower_d": lambda f: f.replace(b"E", b"d"),
 "blank_inside": lambda f: f[:4] + b" " + f[5:] if f[4:5] != b" " else f,
 "leading_blank_fewer_digits": lambda f: b" " + f[:6] + f[7:],
 "no_point": lambda f: f[:1] + f[2:7] + b" " + f[7:],
 "plus_sign": lambda f: b"+" + f[:6] + f[7:],
 "minus_sign": lambda f: b"-" + f[:6] + f[7:],
 "exp_3digit": lambda f: f[:7] + b"+000",
 "exp_noletter": lambda f: f[:7] + b"-001" if f[7:8] == b"E" else f,
 "big_exp": lambda f: f[:9] + b"38",
 "neg_big_exp": lambda f: f[:8] + b"-38",
 "exp_45": lambda f: f[:8] + b"-45",
 "zero_mantissa": lambda f: b"0.00000" + f[7:],
 "nine_digits": lambda f: b"9.99999E+09",
 "colon": lambda f: f[:3] + b":" + f[4:],
 "slash": lambda f: f[:3] + b"/" + f[4:],
 "tab": lambda f: f[:3] + b"\t" + f[4:],
 "point_end": lambda f: b"  123456.E0",
 "all_blank": lambda f: b" " * 11,
 "e_blank_exp": lambda f: f[:8] + b"  ",
 "sign_no_digits": lambda f: f[:8] + b"+ 1",
}
for nm, fn in spell.items():
    case("table_path_" + nm, M, lambda b, fn=fn: edit_table(b, t466, "path", fields_path(fn)))
    case("table_trans_" + nm, M, lambda b, fn=fn: edit_table(b, t466, "trans", lambda l, fn=fn: l[:3] + b"".join(fn(l[3 + 11*k:14 + 11*k]) for k in range(15))))
    case("table_path_one_" + nm, M, lambda b, fn=fn: b.edit_line(t466, 20, lambda l, fn=fn: l[:33] + fn(l[33:44]) + l[44:]))
case("table_path_short_line", M, lambda b: edit_table(b, t466, "path", lambda l: l[:100]))
case("table_path_long_line", M, lambda b: edit_table(b, t466, "path", lambda l: l + b"    extra"))
case("table_path_last_line_short_noeol", M, lambda b: b.write(t466, b.read(t466)[:-40]))
case("table_sza_lower", M, lambda b: edit_table(b, t466, "sza", lambda l: l.replace(b"E", b"e")))
case("map_dir", M, lambda b: b.mkdir(MAP))
case("map_short", M, lambda b: b.write_lines(MAP, b.lines(MAP)[:723]))
case("map_letter", M, lambda b: b.edit_line(MAP, 50, lambda l: l[:98] + b"x" + l[99:]))
case("map_sign", M, lambda b: b.edit_line(MAP, 600, lambda l: b"-" + l[1:]))
case("map_binary", M, lambda b: b.edit_line(MAP, 723, lambda l: l[:718] + b"\0" + l[719:]))
case("map_separators", M, lambda b: b.write_lines(MAP, [b"\0\377 9999" if k % 181 == 0 else bytes(c if p % 2 == 0 else 0xff for p, c in enumerate(l)) for k, l in enumerate(b.lines(MAP))]))
case("map_megabyte", M, lambda b: b.edit_line(MAP, 1, lambda l: l + b"7" * (1 << 20)))
case("map_crlf", M, lambda b: b.write_lines(MAP, b.lines(MAP), b"\r\n"))
case("map_cut_last", V, lambda b: b.write(MAP, b.read(MAP)[:-1][:b.read(MAP)[:-1].rfind(b"\n") + 719]))
case("map_short_row", M, lambda b: b.edit_line(MAP, 70, lambda l: l[:300]))
case("map_digits_above3", M, lambda b: b.write(MAP, b.read(MAP).replace(b"0 0 0", b"9 8 7")))
case("urban_missing", M, lambda b: b.remove(URBAN))
case("urban_empty", M, lambda b: b.write(URBAN, b""))
case("urban_three", M, lambda b: b.write(URBAN, b"\x64\x4a\x8b"))
case("urban_dir", M, lambda b: b.mkdir(URBAN))
case("urban_text", M, lambda b: b.write(URBAN, b"hello, urban world\n"))
case("urban_cut", M, lambda b: b.write(URBAN, b.read(URBAN)[:4 + 3601*1801*4 - 1]))
case("urban_dir_viirs", V, lambda b: b.mkdir(URBAN))
case("two_missing_bands", M, lambda b: (b.remove(BANDS[M][1]), b.remove(BANDS[M][0])))
case("missing_last_garbled_second", M, lambda b: (b.edit_line(BANDS[M][1], 9, lambda l: b"x.y" + l[3:]), b.remove(BANDS[M][3])))
case("garbled_first_garbled_last", M, lambda b: (b.edit_line(BANDS[M][3], 8, lambda l: b"x.y" + l[3:]), b.edit_line(BANDS[M][0], 7000, lambda l: b"x.y" + l[3:])))
case("missing_map_garbled_band", M, lambda b: (b.edit_line(BANDS[M][2], 8, lambda l: b"x.y" + l[3:]), b.remove(MAP)))
case("garbled_band_garbled_map", M, lambda b: (b.edit_line(MAP, 1, lambda l: b"x.y" + l[3:]), b.edit_line(BANDS[M][2], 8, lambda l: b"x.y" + l[3:])))
case("bad_urban_garbled_band", M, lambda b: (b.edit_line(BANDS[M][1], 8, lambda l: b"x.y" + l[3:]), b.write(URBAN, b"abc")))
case("missing_map_bad_urban", M, lambda b: (b.write(URBAN, b"abc"), b.remove(MAP)))
case("truncated_band_and_map", M, lambda b: (b.write(BANDS[M][2], b.read(BANDS[M][2])[:-50]), b.write(MAP, b.read(MAP)[:-3])))
case("csv_dir", M, lambda b: b.mkdir(CSV))
case("csv_link_missing_dir", M, lambda b: os.symlink("no_such_dir/x.csv", b.p(CSV)))
case("csv_dev_full", V, lambda b: os.symlink("/dev/full", b.p(CSV)))
case("csv_dev_full_bad_input", V, lambda b: (os.symlink("/dev/full", b.p(CSV)), b.input(month="x")))
case("csv_dev_null", M, lambda b: os.symlink("/dev/null", b.p(CSV)))
case("csv_existing_bad_input", M, lambda b: (b.write(CSV, b"old content\n" * 100), b.input(month="x")))
case("csv_existing_outside", M, lambda b: (b.write(CSV, b"old content\n" * 100), b.input(geom="85.0 150.0 20.0 30.0")))
case("csv_readonly_dir", M, lambda b: (os.chmod(b.d, 0o555)))

def entry(path):
    if os.path.islink(path) and not os.path.exists(path): return ("dangling", os.readlink(path))
    if os.path.isdir(path): return ("dir",)
    if not os.path.exists(path): return ("missing",)
    st = os.stat(path)
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f: return ("file", f.read(), stat.S_IMODE(st.st_mode))
    return ("other", st.st_mode)

def run(prog, d):
    r = subprocess.run([prog], cwd=d, capture_output=True, timeout=120)
    return r.returncode, r.stdout, r.stderr, entry(os.path.join(d, CSV))

bad = 0
n = 0
work = tempfile.mkdtemp(prefix="cmp_err_")
for name, inst, damage, _ in cases:
    if only and only not in name: continue
    res = []
    for side, prog in (("old", OLD), ("new", NEW)):
        d = os.path.join(work, side + "_" + name)
        os.mkdir(d)
        b = Box(d, inst)
        damage(b)
        res.append(run(prog, d))
        os.chmod(d, 0o755)
        shutil.rmtree(d)
    n += 1
    if res[0] != res[1]:
        bad += 1
        print("DIFFERS:", name)
        for k, what in enumerate(("status", "stdout", "stderr", "csv")):
            if res[0][k] != res[1][k]:
                print("  %s old: %r" % (what, res[0][k] if what != "csv" else res[0][k][:2]))
                print("  %s new: %r" % (what, res[1][k] if what != "csv" else res[1][k][:2]))
    elif len(sys.argv) > 5:
        print(name, res[0][0], res[0][2][:150])
shutil.rmtree(work)
print("%d cases, %d differ" % (n, bad))
sys.exit(1 if bad else 0)
