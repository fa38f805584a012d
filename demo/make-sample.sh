#!/bin/sh
# SPDX-License-Identifier: MIT
# Rebuilds demo/sample.7z from a small tree made here, with fixed times, so
# the bundled sample is reproducible.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/sample/bin" "$tree/sample/docs"
printf 'quelmar demo package\n' > "$tree/sample/README.txt"
printf '#!/bin/sh\necho "hello from the device"\n' > "$tree/sample/bin/hello.sh"
printf 'Extracted with quelmar.\n' > "$tree/sample/docs/notes.txt"
ln -s docs/notes.txt "$tree/sample/NOTES"
chmod 0755 "$tree/sample/bin/hello.sh" "$tree/sample/bin"
chmod 0644 "$tree/sample/README.txt" "$tree/sample/docs/notes.txt"
chmod 0755 "$tree/sample" "$tree/sample/docs"
find "$tree/sample" -exec touch -h -d '2026-12-01 12:00:00 UTC' {} +
python3 "$here/../tools/make7z.py" -o "$here/sample.7z" "$tree"
