#include "login/login_page.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/page_dir.h"

namespace login {
namespace {

TEST(LoginPage, RendersTheFullPageWithoutData) {
  testsupport::PageDir dir;
  dir.WriteProbeTemplates({"login"}, {});
  int status = 0;
  EXPECT_EQ(testsupport::Serve(LoginPage, status), "<!DOCTYPE html>login:no-paths||");
}

// The project's own template renders without an error answer, with the form that logs in.
TEST(LoginPage, ShippedTemplateRenders) {
  testsupport::PageDir dir;
  dir.CopyShippedTemplates();
  testsupport::ExpectPageHolds(LoginPage, "hx-post=\"/api/login\"");
}

}  // namespace
}  // namespace login
