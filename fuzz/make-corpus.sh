#!/usr/bin/env bash
# Makes the seed corpora in fuzz/corpus/ (committed; run again when the formats
# change): the diff fixtures, hand-written file lists, versions and scripts, and
# a patch that the program's own maker makes from fuzz/game-r1 to fuzz/game-r2,
# packed as the publishers pack builds. Needs a build (build/ or $BUILD_DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin="${BUILD_DIR:-$here/build}/bin"
corpus="$here/fuzz/corpus"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rm -rf "$corpus"
mkdir -p "$corpus"/{filelist,version,script,zip,diff,patcher,release} "$tmp/builds" "$tmp/tools"

for rev in 1 2; do
  cp -a "$here/fuzz/game-r$rev" "$tmp/Fernvale Alpha r$rev"
  (cd "$tmp" && 7zz a -bd -y "builds/Fernvale Alpha r$rev.7z" "Fernvale Alpha r$rev" >/dev/null)
done
cp "$bin/Launcher" "$bin/libhdiffz.so" "$tmp/tools/"
(cd "$tmp/tools" && QT_QPA_PLATFORM=offscreen ./Launcher "$tmp/builds/Fernvale Alpha r2.7z" >/dev/null 2>&1)
patch="$tmp/builds/Fernvale Alpha r1-r2.zip"
cp "$patch" "$corpus/patcher/maker-r1-r2.zip"
cp "$patch" "$corpus/zip/maker-r1-r2.zip"
mkdir "$tmp/members"
(cd "$tmp/members" && unzip -q "$patch" && zip -q -0 -X -r "$corpus/zip/stored.zip" .)
cp "$tmp/members/script" "$corpus/script/maker"
cp "$tmp/members/version" "$corpus/version/maker"
cp "$tmp/members/data/meadow.map.patch" "$corpus/diff/maker-meadow"

fixtures="$here/tests/fixtures/hdiffpatch"
cp "$fixtures/text.m.hdiff" "$fixtures/text.s64.hdiff" "$corpus/diff/"
mkdir "$tmp/direct"
cp "$bin/Launcher" "$bin/libhdiffz.so" "$tmp/direct/"
(cd "$tmp/direct" && QT_QPA_PLATFORM=offscreen ./Launcher diff "$fixtures/text.old" \
  "$fixtures/text.new" "$corpus/diff/ours" >/dev/null 2>&1)

printf '[]' >"$corpus/filelist/empty"
printf '[{"name":"Fernvale Alpha r100.zip","size":1048576,"url":"http://127.0.0.1:8080/files/a.zip"},{"name":"Fernvale Alpha r100-r101.zip","size":800,"url":"http://127.0.0.1:8080/files/b.zip"},{"name":"Fernvale Alpha r101-r102.zip","size":45678,"url":"https://example.org/c.zip","extra":[1,{"x":null}]},{"name":"Fernvale Alpha wip r102-r103.zip","size":5,"url":"u"}]' \
  >"$corpus/filelist/chain"
printf '[{"name":"Fernvale Alpha r1-r2.zip","size":1.5},{"name":"r2-r1","size":-3},{"name":"r2-r2"},{"size":"7","url":7}, {"name":"wip r\\u0031-r2.zip"}]' \
  >"$corpus/filelist/odd"

printf 'Fernvale Alpha r12345' >"$corpus/version/name"
printf 'Fernvale Alpha wip r100-r101' >"$corpus/version/wip"
printf '\xef\xbb\xbf  wip r55  \r\n\r\n' >"$corpus/version/bom"
printf '\xff\xfer\x007\x00\r\x00\n\x00' >"$corpus/version/utf16"
printf 'r99999999999 rr12 r12r34 R5' >"$corpus/version/odd"

printf 'del     :  Data\\Old\\x.txt  :  9dd4e461268c8034f5c8564e155c67a6  :    :  \r\nadd     :    :    :  Data\\New\\  :  \nPATCH : a.bin : 0cc175b9c0f1b6a831c399e269772661 : a.bin.patch\rdel:Data\\Old\\' \
  >"$corpus/script/mixed"
printf '\xff\xfea\x00d\x00d\x00:\x00:\x00:\x00x\x00\r\x00\n\x00' >"$corpus/script/utf16"
# A signature line, then a release document as "fvtool publish --sign-key" writes it.
printf 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==\n{\n    "archives": [\n        {\n            "name": "Fernvale Alpha r100-r101.zip",\n            "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",\n            "size": 1676\n        }\n    ],\n    "expires": "2027-01-14T16:00:00Z",\n    "format": "fernvale-release-1",\n    "signed": "2026-12-15T16:00:00Z",\n    "version": 1765814400\n}\n' \
  >"$corpus/release/signed"
printf '\n{"format":"fernvale-release-1","version":2,"signed":"2026-12-15T16:00:00Z","expires":"2026-12-15T16:00:00+01:00","archives":[{"name":"a","size":1,"sha256":"00"},{"name":"a"}]}' \
  >"$corpus/release/odd"
echo "fuzz: seeds in $corpus: $(find "$corpus" -type f | wc -l) files, $(du -sk "$corpus" | cut -f1) KiB"
