#!/usr/bin/env bash
# `mavrel create --template vite` as a developer uses it: npm install, npm run build, then
# `mavrel test` on the built www/, and `npm run dev` bringing the page from Vite's server into a
# headless `mavrel dev`. Needs npm and its registry: without them it says why and exits 77
# (skipped).
# Usage: vite-template.sh MAVREL
set -euo pipefail
mavrel=$1

if ! command -v npm >/dev/null; then
  echo "SKIPPED: npm is not installed (the template's packages come from the npm registry)"
  exit 77
fi
registry=$(npm config get registry)
if ! timeout 60 npm ping >/dev/null 2>&1; then
  echo "SKIPPED: the npm registry $registry does not answer"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$mavrel" create "$work/app" --template vite --name "Vite & co"
cd "$work/app"
npm install --no-audit --no-fund
npm run build
[ -f www/index.html ] && [ -f www/test.html ] || { echo "npm run build wrote no pages"; exit 1; }
"$mavrel" test --devices devices.json .
"$mavrel" check .
"$mavrel" package . --deb --out "$work/dist"
dpkg-deb -c "$work"/dist/*.deb | grep -q "/www/index.html" || { echo "the package has no www/"; exit 1; }
if dpkg-deb -c "$work"/dist/*.deb | grep -E "/(src|vendor|node_modules)/"; then
  echo "the package ships the Vite project's sources"
  exit 1
fi

# The dev server's page in the host: headless, the page closes its window once ready.
printf '#!/bin/sh\nexec "%s" "$@" --headless\n' "$mavrel" >"$work/headless"
chmod +x "$work/headless"
MAVREL=$work/headless timeout 300 npm run dev 2>&1 | tee "$work/dev.log"
grep -q "Finished load of: http://127.0.0.1:5173/" "$work/dev.log" ||
  { echo "npm run dev did not bring the page from the dev server into the host"; exit 1; }
