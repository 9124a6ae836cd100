#!/usr/bin/env bash
# `mavrel create --template vite` as a developer uses it: npm install, npm run build, then
# `mavrel test` on the built www/, and `npm run dev` bringing the page from Vite's server into a
# headless `mavrel dev`. Needs the npm registry (and npm, or Node.js to fetch npm with): without
# them it says why and exits 77 (skipped).
# Usage: vite-template.sh MAVREL
set -euo pipefail
mavrel=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Debian's npm brings some 440 packages; npm itself is a package of the registry the test needs
# anyway, so without it the test takes npm 10 (the last for Debian's Node.js 18) from there,
# checked against the registry's integrity hash.
if ! command -v npm >/dev/null && command -v node >/dev/null; then
  mkdir -p "$work/npm/bin"
  if timeout 120 node -e '
    const [version, out] = process.argv.slice(1);
    (async () => {
      const meta = await (await fetch("https://registry.npmjs.org/npm/" + version)).json();
      const bytes = Buffer.from(await (await fetch(meta.dist.tarball)).arrayBuffer());
      const [algorithm, digest] = meta.dist.integrity.split("-");
      if (require("crypto").createHash(algorithm).update(bytes).digest("base64") !== digest) {
        throw new Error("npm " + version + " does not match its integrity hash");
      }
      require("fs").writeFileSync(out, bytes);
    })().catch((error) => { console.error(String(error)); process.exit(1); });
  ' 10.9.2 "$work/npm/npm.tgz"; then
    tar xzf "$work/npm/npm.tgz" -C "$work/npm"
    printf '#!/bin/sh\nexec node "%s/npm/package/bin/npm-cli.js" "$@"\n' "$work" >"$work/npm/bin/npm"
    chmod +x "$work/npm/bin/npm"
    export PATH="$work/npm/bin:$PATH"
  fi
fi
if ! command -v npm >/dev/null; then
  echo "SKIPPED: npm is not installed and could not be taken from the npm registry"
  exit 77
fi
registry=$(npm config get registry)
if ! timeout 60 npm ping >/dev/null 2>&1; then
  echo "SKIPPED: the npm registry $registry does not answer"
  exit 77
fi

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
