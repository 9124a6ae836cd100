// The overlay of the page's uncaught errors that `mavrel dev` draws over the page, in the real
// window under Xvfb.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backends/gtk/Display.h"
#include "backends/gtk/GtkErrorOverlay.h"
#include "backends/gtk/PageErrors.h"
#include "tests/e2e/WindowedAppTest.h"

namespace mavrel::e2e {
namespace {

std::string labelText(GtkWidget* widget) {
  return GTK_IS_LABEL(widget) ? gtk_label_get_text(GTK_LABEL(widget)) : "";
}

class ErrorOverlay : public WindowedAppTest {};

TEST_F(ErrorOverlay, errors_show_over_the_page_with_their_place_until_dismissed) {
  openApp("overlay", {"mavrel.js"});
  writeText(_app / "www" / "fault.js",
            "function explode() {\n  throw new Error('boom');\n}\n"
            "document.addEventListener('deviceready', function () {\n"
            "  setTimeout(explode, 0);\n"
            "  Promise.reject('just text');\n"
            "});\n");
  showPage("", R"(<!DOCTYPE html><html><body><p>page</p>
<script src="mavrel.js"></script><script src="fault.js"></script></body></html>)");
  auto& webView = dynamic_cast<GtkWebView&>(*_controller->webView());
  GtkErrorOverlay overlay(_platform->gtkScreens().sheetHost());
  int reported = 0;
  webView.setPageErrorHandler([&](const PageError& error) {
    overlay.show(error);
    ++reported;
  });
  ASSERT_TRUE(waitFor([&] { return reported == 2 && shown("mavrel-error-overlay"); }))
      << allLines();

  const auto entries = shownNamed("mavrel-error");
  ASSERT_EQ(entries.size(), 2u);
  const std::string uncaught = labelText(entries[0]) + labelText(entries[1]);
  EXPECT_NE(uncaught.find("www/fault.js:2:"), std::string::npos) << uncaught;
  EXPECT_NE(uncaught.find("Uncaught Error: boom"), std::string::npos) << uncaught;
  EXPECT_NE(uncaught.find("at explode (www/fault.js:2:"), std::string::npos) << uncaught;
  // A rejected value that is no Error has no place; its text still shows.
  EXPECT_NE(uncaught.find("Unhandled rejection: just text"), std::string::npos) << uncaught;
  EXPECT_TRUE(hasLine("[page] ERROR: Unhandled rejection: just text")) << allLines();
  // The page's own document stays as it was, under the overlay.
  EXPECT_TRUE(gtk_widget_get_mapped(webView.widget()));

  gtk_widget_activate(shown("mavrel-error-dismiss"));
  EXPECT_TRUE(waitFor([] { return shown("mavrel-error-overlay") == nullptr; }));
  webView.setPageErrorHandler({});
}

}  // namespace
}  // namespace mavrel::e2e

int main(int argc, char** argv) {
  mavrel::ensureDisplay(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
