/*
 * Writes a TypeScript project built with Vite, whose pages come from the host's page library.
 * writeViteProject creates the folders, writes the configuration, pages and sources, and last
 * copies the page library to vendor/mavrel, from where package.json installs it. Templates that
 * need the project's values are functions using fmt or JSON; the rest are constants written as
 * they stand. Several files depend on each other by plain text, such as element ids, page names
 * and the vendor folder, and must change together.
 */
#include "app/commands/ViteTemplate.h"

#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/CreateCommand.h"
#include "base/Files.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

/// The identifier's last part, which create already reduced to letters, digits and hyphens.
std::string packageName(const std::string& identifier) {
  // Without a dot, rfind gives npos and adding 1 wraps it to 0, so the whole identifier is used.
  // "com.example.My-App" gives "my-app".
  std::string name;
  for (const char c : identifier.substr(identifier.rfind('.') + 1)) {
    name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // An identifier that ends in a dot leaves nothing, and a leading hyphen makes a poor package
  // name, so both become "app".
  return name.empty() || name.front() == '-' ? "app" : name;
}

std::string packageJson(const ViteProject& project) {
  // An ordered_json keeps the keys in the order written here, where the plain type would sort
  // them. The build runs tsc first because Vite strips types without checking them. The mavrel
  // dependency must name the folder that writeViteProject copies the page library to.
  const nlohmann::ordered_json package = {
      {"name", packageName(project.identifier)},
      {"private", true},
      {"version", "1.0.0"},
      {"type", "module"},
      {"scripts", {{"dev", "vite"}, {"build", "tsc --noEmit && vite build"}}},
      {"dependencies", {{"mavrel", "file:vendor/mavrel"}}},
      {"devDependencies", {{"typescript", "^5.6.0"}, {"vite", "^6.0.0"}}}};
  return package.dump(2) + "\n";
}

// The dev server listens on the loopback address only, the one origin `mavrel dev --dev-url`
// gives the bridge to; its port is fixed so that the URL is the one the host was given.
std::string viteConfig(const ViteProject& project) {
  // Braces meant for the TypeScript are doubled for fmt; the single pair after MAVREL takes the
  // program's path as a JSON string, which is also a valid, fully escaped JavaScript literal. Port
  // 5173 stands both in the URL and in the server settings, and strictPort makes Vite stop rather
  // than move to another port that the host would not know. emptyOutDir clears www/ at each build,
  // so nothing kept by hand belongs there.
  return fmt::format(R"(import {{ spawn }} from 'node:child_process';
import {{ defineConfig, type Plugin }} from 'vite';

// The host `npm run dev` starts; MAVREL names another.
const mavrel = process.env.MAVREL || {};

// Once the dev server listens, the app runs in `mavrel dev` with its pages from the server, whose
// own hot reload then reaches the window. Closing the window ends the server too.
function mavrelDev(): Plugin {{
  return {{
    name: 'mavrel-dev',
    apply: 'serve',
    configureServer(server) {{
      server.httpServer?.once('listening', () => {{
        const url = 'http://127.0.0.1:5173/';
        const host = spawn(mavrel, ['dev', '.', '--dev-url', url], {{ stdio: 'inherit' }});
        const stop = (code: number) => void server.close().then(() => process.exit(code));
        host.on('error', (error) => {{
          console.error(`cannot start ${{mavrel}}: ${{error.message}}`);
          stop(1);
        }});
        host.on('exit', (code) => stop(code ?? 1));
      }});
    }},
  }};
}}

export default defineConfig({{
  // Relative URLs: the built pages load from the app's own origin, not from a server root.
  base: './',
  server: {{ host: '127.0.0.1', port: 5173, strictPort: true }},
  build: {{
    outDir: 'www',
    emptyOutDir: true,
    rollupOptions: {{ input: {{ index: 'index.html', test: 'test.html' }} }},
  }},
  plugins: [mavrelDev()],
}});
)",
                     nlohmann::json(project.program.string()).dump());
}

// Written without fmt, so its braces are single. tsc only checks here, as Vite writes the output,
// and it starts from src/, which leaves vite.config.ts out of the check. The empty types list
// keeps installed @types packages from adding globals.
constexpr std::string_view kTsconfig = R"({
  "compilerOptions": {
    "target": "ES2020",
    "module": "ESNext",
    "moduleResolution": "bundler",
    "lib": ["ES2020", "DOM"],
    "strict": true,
    "noEmit": true,
    "isolatedModules": true,
    "types": []
  },
  "include": ["src"]
}
)";

std::string indexHtml(const ViteProject& project) {
  // The name is used in the title and the heading, so it is escaped for markup. kMainTs finds the
  // paragraph by its id "status", and the test in kTestTs looks for the word "deviceready" in this
  // page, so both must survive an edit.
  return fmt::format(R"(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{0}</title>
</head>
<body>
  <h1>{0}</h1>
  <p id="status">Waiting for deviceready…</p>
  <script type="module" src="/src/main.ts"></script>
</body>
</html>
)",
                     escapeXml(project.name));
}

constexpr std::string_view kMainTs =
    R"(// The app's page. Each page module comes by its path, with its types ('mavrel/camera',
// 'mavrel/file' ...); config.xml names the plugin behind it.
import hostConsole from 'mavrel/console';

document.addEventListener('deviceready', () => {
  const status = document.getElementById('status');
  if (status) {
    status.textContent = 'deviceready';
  }
  hostConsole.log('deviceready');
  // A headless run ends when the page closes its window.
  if (/Headless/.test(navigator.userAgent)) {
    window.close();
  }
});
)";

// One of the two pages named as inputs in vite.config.ts. It is built to www/test.html, the
// default test page of `mavrel test`.
constexpr std::string_view kTestHtml = R"(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <title>Tests</title>
</head>
<body>
  <script type="module" src="/src/test.ts"></script>
</body>
</html>
)";

// The built page is fetched as text, so the test sees the paragraph as written in index.html,
// before any script changes it.
constexpr std::string_view kTestTs =
    R"(// `mavrel test` runs these in the built page, www/test.html.
import { assert, test } from 'mavrel/test';

test('the start page is part of the app', async () => {
  const response = await fetch('index.html');
  assert(response.ok, `index.html answered ${response.status}`);
  const text = await response.text();
  assert(text.includes('deviceready'), 'index.html waits for deviceready');
});
)";

// Both folders can be made again, by npm install and by the build. vendor/ is not listed because
// package.json needs it to install.
constexpr std::string_view kGitignore = "node_modules/\nwww/\n";

// `mavrel package` ships www/ as the build wrote it, not the project around it.
constexpr std::string_view kMavrelignore =
    R"(# The Vite project around www/, which npm run build fills.
/node_modules/
/vendor/
/src/
/index.html
/test.html
/package.json
/package-lock.json
/tsconfig.json
/vite.config.ts
)";

bool isPageLibraryFile(const fs::path& file) {
  const auto name = file.filename().string();
  return name == "package.json" || name.ends_with(".js") || name.ends_with(".d.ts");
}

/// The page library's package as npm installs it: the scripts, esm/ and their declarations
/// (a build tree's folder also holds the build's own files).
std::optional<std::string> copyPageLibrary(const fs::path& from, const fs::path& to) {
  std::error_code error;
  // Checked first, so that a wrong folder gives a clear message before anything is copied.
  if (!fs::is_regular_file(from / "package.json", error)) {
    return fmt::format("the page library in {} has no package.json", from.string());
  }
  for (auto it = fs::recursive_directory_iterator(from, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && it->path().filename() == "CMakeFiles") {
      // Skipping the entry alone would still let the iterator walk into the folder on its next
      // step.
      it.disable_recursion_pending();
      continue;
    }
    // Other folders also end up here: they are not copied themselves, but the iterator goes on
    // into them.
    if (!it->is_regular_file(error) || !isPageLibraryFile(it->path())) {
      continue;
    }
    // The path below the library's folder is kept, so esm/camera.js lands in esm/camera.js under
    // the target. Parent folders are made as files need them, so folders without a matching file
    // do not appear.
    const auto target = to / it->path().lexically_relative(from);
    fs::create_directories(target.parent_path(), error);
    if (!error) {
      fs::copy_file(it->path(), target, error);
    }
  }
  if (error) {
    return fmt::format("cannot copy the page library from {}: {}", from.string(), error.message());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> writeViteProject(const fs::path& dir, const ViteProject& project) {
  std::error_code error;
  fs::create_directories(dir / "src", error);
  // The chain stops at the first failure, and files written before it stay in place. src/ has to
  // exist before the two sources are written into it.
  const bool written = !error && writeWholeFile(dir / "package.json", packageJson(project)) &&
                       writeWholeFile(dir / "vite.config.ts", viteConfig(project)) &&
                       writeWholeFile(dir / "tsconfig.json", kTsconfig) &&
                       writeWholeFile(dir / "index.html", indexHtml(project)) &&
                       writeWholeFile(dir / "test.html", kTestHtml) &&
                       writeWholeFile(dir / "src/main.ts", kMainTs) &&
                       writeWholeFile(dir / "src/test.ts", kTestTs) &&
                       writeWholeFile(dir / ".gitignore", kGitignore) &&
                       writeWholeFile(dir / ".mavrelignore", kMavrelignore);
  if (!written) {
    // A reason is added only when creating the folders failed, as writeWholeFile tells no more
    // than whether it worked.
    return fmt::format("cannot write the Vite project in {}{}{}", dir.string(), error ? ": " : "",
                       error ? error.message() : "");
  }
  // The folder must match the "file:vendor/mavrel" dependency in package.json. An empty result
  // here means success for the whole project.
  return copyPageLibrary(project.pageLibraryDir, dir / "vendor/mavrel");
}

}  // namespace mavrel
