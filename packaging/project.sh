# Sourced by the release scripts: what they know of the project, read from
# where the build itself reads it, so that nothing is spelled twice.
#   version        from VERSION, as CMakeLists.txt reads it, and the suffix
#                  of a release of a tree with changes (release_suffix)
#   nodes          the nodes every archive carries a program for (the Linux
#                  ones carry links to RATELOK1 for every other node too)
#   dos_nodes      the nodes the DOS ZIP carries a program for
#   presets        the workflows whose builds the archives are made of
#   dos_zip        the DOS ZIP's 8.3 name for that version
#   built_using F  what the links of dependency files F took in, as Built-Using
#   linked_files   the programs of those nodes in a build
root=${root:?}
release_suffix=${release_suffix-}
version=$(head -n 1 "$root/VERSION")$release_suffix
nodes=(1 2 3 4 5 6 7 8 9)
# The DOS programs are built one for each node: the DOS ZIP carries every
# node name of one digit or letter, in the order of their names.
dos_nodes=(0 1 2 3 4 5 6 7 8 9 A B C D E F G H I J K L M N O P Q R S T U V W X Y Z)
presets=(test windows dos arm64 armhf)
# An 8.3 name for any version: RATLK100 for 1.0.0, RATL1100 for 1.10.0, and
# RATL100D for 1.0.0 with changes.
dos_zip_digits=$(head -n 1 "$root/VERSION" | tr -d .)${release_suffix:+D}
if [ ${#dos_zip_digits} -gt 7 ]; then
    echo "packaging: version $version has too many digits for an 8.3 ZIP name" >&2
    exit 1
fi
dos_zip_prefix=RATLK
dos_zip=${dos_zip_prefix:0:$((8 - ${#dos_zip_digits}))}$dos_zip_digits.ZIP

# built_using DEPENDENCY_FILE...: the Debian source packages, with their
# versions, of every file outside the build that a link took in (the linker
# writes the list), as Built-Using names them. A file of no package, or of a
# package whose licence the archives do not carry, stops the release.
built_using() {
    local package source
    linked_packages "$@" | while read -r package; do
            source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$package")
            case $source in
            "glibc "* | "gcc-12 "* | "mingw-w64 "* | "gcc-mingw-w64 "*) echo "$source" ;;
            *) echo "packaging: a program links files of $package, of $source, whose licence the archives do not carry" >&2; exit 1 ;;
            esac
        done | sort -u | paste -sd, - | sed 's/,/, /g'
}

# linked_packages LINKED...: the Debian packages that hold the files the
# programs' links took in, one a line.
linked_packages() {
    local file
    sed -e 's/\\$//' "$@" | tr ' ' '\n' | sed -e 's/:$//' | grep '^/' | grep -vF -- "$root/" | sort -u \
        | while read -r file; do
            dpkg -S "$(readlink -f "$file")" 2>/dev/null | sed 's/: .*//; s/, /\n/g' | head -n 1 | grep . \
                || { echo "packaging: a program links $file, which no Debian package holds" >&2; exit 1; }
        done | sort -u
}

# linked_files FOLDER SUFFIX: in a build, the files of the programs of the
# nodes every archive carries.
linked_files() { # FOLDER SUFFIX
    local node
    for node in "${nodes[@]}"; do
        echo "$1/RATELOK$node$2"
    done
}

