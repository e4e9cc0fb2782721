# Sourced by the release scripts: what they know of the project, read from
# where the build itself reads it, so that nothing is spelled twice.
#   version          from VERSION, as CMakeLists.txt reads it
#   dos_zip          the DOS ZIP's 8.3 name for that version
#   toolchain_of P   the toolchain file of the configure preset P (empty for
#                    this machine's own), from CMakePresets.json
root=${root:?}
version=$(head -n 1 "$root/VERSION")
# Every archive carries a program for each of nodes 1 to 9.
nodes=(1 2 3 4 5 6 7 8 9)
release_digits=$(IFS=';'; echo "${nodes[*]}")
# An 8.3 name for any version: RATLK100 for 1.0.0, RATL1100 for 1.10.0.
dos_zip_digits=$(echo "$version" | tr -d .)
if [ ${#dos_zip_digits} -gt 7 ]; then
    echo "packaging: version $version has too many digits for an 8.3 ZIP name" >&2
    exit 1
fi
dos_zip_prefix=RATLK
dos_zip=${dos_zip_prefix:0:$((8 - ${#dos_zip_digits}))}$dos_zip_digits.ZIP

toolchain_of() {
    python3 - "$root" "$1" <<'PYTHON'
import json, sys
root, wanted = sys.argv[1], sys.argv[2]
presets = {p["name"]: p for p in json.load(open(root + "/CMakePresets.json"))["configurePresets"]}
preset = presets[wanted]
while True:
    variables = preset.get("cacheVariables", {})
    toolchain = preset.get("toolchainFile") or variables.get("RATELOK_TEST_PROGRAMS_TOOLCHAIN")
    if toolchain or "inherits" not in preset:
        break
    preset = presets[preset["inherits"]]
print((toolchain or "").replace("${sourceDir}", root))
PYTHON
}
