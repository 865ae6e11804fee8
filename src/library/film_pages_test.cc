#include "library/film_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/page_dir.h"

namespace library {
namespace {

TEST(LibraryFragment, RendersTheFragmentWithoutData) {
  testsupport::PageDir dir;
  dir.WriteProbeTemplates({}, {"library"});
  int status = 0;
  EXPECT_EQ(testsupport::Serve(LibraryFragment, status), "library:no-paths||");
}

// The project's own template renders without an error answer.
TEST(LibraryFragment, ShippedTemplateRenders) {
  testsupport::PageDir dir;
  dir.CopyShippedTemplates();
  testsupport::ExpectPageHolds(LibraryFragment, "</");
}

}  // namespace
}  // namespace library
