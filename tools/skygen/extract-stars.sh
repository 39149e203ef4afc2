#!/usr/bin/env bash
# Writes the star list of the simulator's sample field (RA, Dec in degrees, Tycho-2 VT magnitude) from the
# Tycho-2 index files of astrometry.net (Debian package astrometry-data-tycho2-10-19), with query-starkd.
# Run once; the result is kept in the repository as src/resources/samples/Pleiades.stars.
# Usage: extract-stars.sh <folder holding index-tycho2-*.fits> > Pleiades.stars
set -euo pipefail
folder=${1:?index folder}
ra=56.75 dec=24.12 radius=2.6
cat <<HEADER
# Stars of the Pleiades field rendered into the camera simulator's samples "Mono" and "Mono_2x2".
# Taken from the astrometry.net Tycho-2 index files 10 to 19 (query-starkd, radius ${radius} degrees).
# Lines: "centre <RA> <Dec>" (degrees), "size <width> <height>" (pixels), "scale <arcseconds per pixel>",
# "seed <n>" (sky noise), then "star <RA> <Dec> <VT magnitude>".
centre $ra $dec
size 3000 2000
scale 5.0
seed 1
HEADER
for index in "$folder"/index-tycho2-1[0-9]*.fits; do
  query-starkd -r "$ra" -d "$dec" -R "$radius" -t MAG_VT "$index" 2>/dev/null | grep -v '^#' | tr -d ','
done | sort -u -k1,1n -k2,2n | awk 'NF == 3 && $1 ~ /^[0-9.]+$/ { print "star", $1, $2, $3 }'
