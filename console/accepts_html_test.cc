/*
 * Checks AcceptsHtml against a table of Accept header values, each listed with the answer it must
 * give.
 */
#include "console/accepts_html.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(AcceptsHtml, MediaRanges) {
  struct Case {
    const char* accept;
    bool html;
  };
  // The refusal rows mark the edge of a zero quality: 0, 0.000 and "0." all refuse, while 0.001 is
  // above zero and still asks for HTML.
  const Case cases[] = {
      // What browsers send for a page.
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
       true},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
      {"TEXT/HTML", true},
      {"application/xml, text/html ;level=1", true},
      {"text/html;q=0.5", true},
      {"text/html; q=1.0", true},
      // Not naming text/html.
      {"", false},
      {"*/*", false},
      {"text/*", false},
      {"application/xml", false},
      {"text/htmlx", false},
      {"xtext/html", false},
      {"text/plain, text/xhtml", false},
      // Refused with a zero quality.
      {"text/html;q=0", false},
      {"text/html; Q=0.000, */*", false},
      {"text/html;q=0.,application/xml", false},
      {"text/html;q=0.001", true},
  };
  for (const Case& c : cases) {
    // Puts the header value into a failure message, since one assertion serves all the rows.
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(AcceptsHtml(c.accept), c.html);
  }
}

}  // namespace
}  // namespace qv
