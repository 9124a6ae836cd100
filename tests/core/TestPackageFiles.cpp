// The package's own origin: its URLs and the files it serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/PackageFiles.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// Turns the response bytes into a string so that a mismatch prints as text.
std::string bodyOf(const URLSchemeResponse& response) {
  return std::string(response.body.begin(), response.body.end());
}

TEST(PackageFiles, only_files_below_the_web_folder_are_served) {
  testing::TempDir dir;
  // The served root lies one level below the package folder, so config.xml is a real file just
  // outside it and secret.txt lies outside the package altogether.
  const auto www = dir.path() / "app" / "www";
  dir.write("app/www/index.html", "<p>page</p>");
  dir.write("app/www/data/strings.json", "{}");
  dir.write("app/www/a b.txt", "spaced");
  dir.write("app/config.xml", "<widget/>");
  dir.write("secret.txt", "secret");
  // Links are judged by where they end. This one stays below the web folder and is served; the
  // next three leave it by a relative path, an absolute path and a linked folder, and must give
  // 404.
  fs::create_symlink("data/strings.json", www / "inside.json");
  fs::create_symlink("../config.xml", www / "up.xml");
  fs::create_symlink((dir.path() / "secret.txt").string(), www / "absolute.txt");
  fs::create_symlink("..", www / "parent");
  fs::create_directories(www / "folder");
  struct Case {
    std::string url;
    int status;
    std::string body;
  };
  // Paths are decoded before they are judged. a%20b.txt finds "a b.txt", doubled slashes and .
  // segments collapse, and a query or fragment plays no part in finding the file. Encoded dots,
  // encoded slashes and an encoded zero byte must not reach a file, and a folder counts as
  // missing.
  const Case cases[] = {
      {"mvlapp://org.example.app/index.html", 200, "<p>page</p>"},
      {"mvlapp://org.example.app/data/strings.json?v=2#top", 200, "{}"},
      {"mvlapp://org.example.app/a%20b.txt", 200, "spaced"},
      {"mvlapp://org.example.app//data//./strings.json", 200, "{}"},
      {"mvlapp://org.example.app/inside.json", 200, "{}"},
      {"mvlapp://org.example.app/up.xml", 404, ""},
      {"mvlapp://org.example.app/absolute.txt", 404, ""},
      {"mvlapp://org.example.app/parent/config.xml", 404, ""},
      {"mvlapp://org.example.app/%2e%2e/config.xml", 404, ""},
      {"mvlapp://org.example.app/data%2F..%2F..%2Fconfig.xml", 404, ""},
      {"mvlapp://org.example.app/index.html%00.png", 404, ""},
      {"mvlapp://org.example.app/folder", 404, ""},
      {"mvlapp://org.example.app/", 404, ""},
      {"mvlapp://org.example.app/missing.html", 404, ""},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.url);
    // Stops here on a URL that does not parse, since the next line dereferences it.
    ASSERT_TRUE(url) << c.url;
    const auto response = servePackageFile(www, *url);
    EXPECT_EQ(response.status, c.status) << c.url;
    EXPECT_EQ(bodyOf(response), c.body) << c.url;
    // The in-app browser opens the same files, and only those, from their file URLs.
    EXPECT_EQ(packageFileURL("org.example.app", www, *url).has_value(), c.status == 200) << c.url;
  }
}

TEST(PackageFiles, the_file_url_of_a_package_url_keeps_its_query_and_fragment) {
  testing::TempDir dir;
  const auto www = dir.path() / "www";
  dir.write("www/data/a b.html", "<p>page</p>");
  // The identifier is written App and the host app, so the two are compared without regard to
  // case.
  const auto file = packageFileURL("org.example.App", www,
                                   *Url::parse("mvlapp://org.example.app/data/a%20b.html?x=1#top"));
  ASSERT_TRUE(file);
  // The path is decoded to find the file and escaped again in the file URL, with ?x=1#top carried
  // over unchanged.
  EXPECT_EQ(file->absoluteString(),
            Url::fileURL((www / "data/a b.html").string()).absoluteString() + "?x=1#top");
  // Another package's page, or a file URL, is no page of this package.
  EXPECT_FALSE(packageFileURL("org.example.app", www,
                              *Url::parse("mvlapp://org.other.app/data/a%20b.html")));
  // The file exists and is inside the web folder, but only a URL of the package's own scheme is
  // translated.
  EXPECT_FALSE(
      packageFileURL("org.example.app", www,
                     *Url::parse(Url::fileURL((www / "data/a b.html").string()).absoluteString())));
}

TEST(PackageFiles, answers_carry_the_content_type_of_the_extension) {
  // The extension is matched without regard to case, as app.JS shows. In folder.d/README the dot
  // belongs to the folder, so the file has no extension and gets the general binary type.
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html"},
      {"app.JS", "text/javascript"},
      {"module.mjs", "text/javascript"},
      {"strings.json", "application/json"},
      {"style.css", "text/css"},
      {"icon.svg", "image/svg+xml"},
      {"code.wasm", "application/wasm"},
      {"folder.d/README", "application/octet-stream"},
      {"archive.bin", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(packageContentType(name), type) << name;
  }
  testing::TempDir dir;
  dir.write("www/strings.json", "{}");
  // The host x is no real identifier: serving looks only at the path, whereas packageFileURL also
  // compares the host.
  const auto response =
      servePackageFile(dir.path() / "www", *Url::parse("mvlapp://x/strings.json"));
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("cache-control"), "no-cache");
}

TEST(PackageFiles, urls_name_the_package_and_escape_each_segment) {
  // Nothing is created at this path; the URLs are worked out from the paths alone.
  const fs::path www = "/opt/app/www";
  // The host part is put in lower case.
  EXPECT_EQ(packageURL("org.Example.App", www, www / "index.html")->absoluteString(),
            "mvlapp://org.example.app/index.html");
  // An unescaped # or ? in a file name would begin a fragment or a query and cut the path short.
  EXPECT_EQ(packageURL("org.example.app", www, www / "sub/a b#?.html")->absoluteString(),
            "mvlapp://org.example.app/sub/a%20b%23%3F.html");
  // An identifier that cannot serve as a host is replaced by localhost, so a URL still results.
  EXPECT_EQ(packageURL("../x", www, www / "index.html")->host(), "localhost");
  EXPECT_FALSE(packageURL("org.example.app", www, "/opt/app/config.xml"));
  // The path begins with the web folder as text but leads out of it, so a plain prefix comparison
  // would wrongly accept it.
  EXPECT_FALSE(packageURL("org.example.app", www, www / "../config.xml"));
}

}  // namespace
}  // namespace mavrel
