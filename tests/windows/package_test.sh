#!/usr/bin/env bash
# The zip a Windows user receives, as scripts/package windows leaves it, checked field by field:
# its files, the checksum beside it, the Scoop manifest (Scoop itself does not run here), the .exe
# stripped and carrying its version resource, and the texts for Notepad.
# Usage: package_test.sh ZIP FOLDER, FOLDER holding the zip unpacked. Environment: QUILBO_VERSION.
set -uo pipefail
zip=$1
unpacked=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*" >&2; }
check() {  # name, want, got
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1"; echo "  want: $(printf %q "$2")" >&2; echo "  got:  $(printf %q "$3")" >&2; fi
}
name=$(basename "$zip")
check "the zip's name" "quilbo-bot-$QUILBO_VERSION-windows-x86_64.zip" "$name"
check "the zip's files" "quilbo-bot/LICENSE.txt quilbo-bot/README-Windows.txt quilbo-bot/quilbo-bot.exe quilbo-bot/quilbo-bot.txt" \
  "$(python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip")"
sum=$(sha256sum "$zip" | cut -d' ' -f1)
check "the checksum file beside the zip" "$sum  $name" "$(cat "$zip.sha256" 2>/dev/null)"
(cd "$(dirname "$zip")" && sha256sum --quiet -c "$name.sha256") && pass "sha256sum -c accepts it" || fail "sha256sum -c accepts it"

# Scoop's manifest: the fields Scoop reads to install it, each against what it must be.
got=$(python3 - "$(dirname "$zip")/quilbo-bot.json" "$QUILBO_VERSION" "$sum" "$name" "$unpacked" <<'PY' 2>&1
import json, os, re, sys
path, version, sha, name, unpacked = sys.argv[1:]
m = json.load(open(path, encoding="utf-8"))
problems = []
def want(cond, what):
    if not cond: problems.append(what)
want(set(m) <= {"version", "description", "homepage", "license", "notes", "architecture", "extract_dir", "bin"},
     "only fields Scoop knows: %s" % sorted(m))
want(m.get("version") == version, "version %r" % m.get("version"))
for f in ("description", "homepage", "license"):
    want(isinstance(m.get(f), str) and m[f].strip(), f)
want(re.fullmatch(r"https://[^/\s]+(/\S*)?", m.get("homepage", "")), "homepage is an https URL")
arch = m.get("architecture", {}).get("64bit", {})
want(re.match(r"^https://[^\s]+/" + re.escape(name) + "$", arch.get("url", "")), "url %r names the zip" % arch.get("url"))
want(arch.get("hash") == sha, "hash %r is the zip's sha256" % arch.get("hash"))
want(re.fullmatch(r"[0-9a-f]{64}", arch.get("hash", "")), "hash is 64 hex digits")
exe = os.path.join(unpacked, m.get("extract_dir", ""), m.get("bin", ""))
want(os.path.isfile(exe) and exe.endswith(".exe"), "extract_dir and bin name the .exe in the zip")
print("; ".join(problems) or "fine")
PY
)
check "the Scoop manifest's fields" "fine" "$got"

exe=$unpacked/quilbo-bot/quilbo-bot.exe
if [ -n "$(x86_64-w64-mingw32-objdump -h "$exe" | grep -E ' \.debug|\.stab')" ]; then fail "no debug sections"; else pass "no debug sections"; fi
check "no symbols left" "" "$(x86_64-w64-mingw32-nm "$exe" 2>/dev/null)"

# The version resource: VS_FIXEDFILEINFO's numbers and the strings Explorer shows.
got=$(python3 - "$exe" <<'PY' 2>&1
import struct, sys
b = open(sys.argv[1], "rb").read()
def string(key):
    k = key.encode("utf-16-le") + b"\0\0"
    i = b.find(k)
    if i < 0: return None
    j = i + len(k)
    j += (-j) % 4
    end = b.find(b"\0\0", j)
    while end >= 0 and (end - j) % 2: end = b.find(b"\0\0", end + 1)
    return b[j:end].decode("utf-16-le")
fixed = b.find(struct.pack("<I", 0xFEEF04BD))
ms, ls = struct.unpack_from("<II", b, fixed + 8)
print("%d.%d.%d.%d|%s|%s|%s" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF,
      string("FileVersion"), string("ProductVersion"), string("ProductName")))
PY
)
check "the version resource" "$QUILBO_VERSION.0|$QUILBO_VERSION|$QUILBO_VERSION|quilbo-bot" "$got"

manual=$unpacked/quilbo-bot/quilbo-bot.txt
check "the manual: no word split by hyphenation (U+2010)" "0" "$(grep -c $'\u2010' "$manual")"
grep -q 'timeout_seconds' "$manual" && pass "the manual: timeout_seconds whole" || fail "the manual: timeout_seconds whole"
for f in quilbo-bot.txt LICENSE.txt README-Windows.txt; do
  check "$f: every line ends with CR LF" "0" "$(grep -vc $'\r$' "$unpacked/quilbo-bot/$f")"
done
readme=$unpacked/quilbo-bot/README-Windows.txt
check "README-Windows.txt is README's Windows section" "$(awk '/^## /{on = ($0 == "## Windows")} on' "$QUILBO_SOURCE_DIR/README.md")" \
  "$(tr -d '\r' <"$readme")"
for needle in '%AppData%\quilbo-bot\config.json' '\\quilbo-bot.exe",' 'schtasks' 'Git for Windows' 'usr\bin' \
  'sh.exe' 'UTF-8' 'UTF-16'; do
  grep -qF -- "$needle" "$readme" && pass "README-Windows.txt says $needle" || fail "README-Windows.txt says $needle"
done

echo "package: $failures failed" >&2
[ "$failures" -eq 0 ]
