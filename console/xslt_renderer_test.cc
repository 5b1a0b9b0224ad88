/*
 * Checks how XsltRenderer turns an XML document and a stylesheet into HTML, and what it reports
 * when either cannot be used. The page tests build their document with ControllersDocument, pass
 * it through Render with controllers.xsl, and search the HTML for expected markup. The other tests
 * call the renderer directly, because they also check the error text and that a failed render
 * leaves the output string as it was. The last two keep small stylesheets in memory, where a read
 * can fail or its content change between renders.
 */
#include "console/xslt_renderer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/page_test_support.h"
#include "testing/faulty_file_system.h"
#include "testing/memory_file_system.h"

namespace qv {
namespace {

const std::string kStylesheet = std::string(QV_WEBGUIROOT) + "/xsl/controllers.xsl";

// The arguments go into the XML as they are, without escaping. A caller that wants a special
// character in the page passes it as an entity, as in a&quot;b, and passes messages as a complete
// element.
std::string ControllersDocument(const std::string& controllers, const std::string& ip,
                                const std::string& messages = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
         "<?xml-stylesheet type=\"text/xsl\" href=\"controllers.xsl\" ?>\n"
         "<qvr_lbn_page title=\"Controller Management\">\n"
         "    <controllers>" + controllers + "</controllers>\n"
         "    <ip>" + ip + "</ip>\n" + messages +
         "</qvr_lbn_page>\n";
}

const char kTwoControllers[] =
    "<controller id=\"0\"><httpport>7412</httpport><cliport>7414</cliport></controller>"
    "<controller id=\"1\"><httpport>7422</httpport><cliport>7424</cliport></controller>";

// A failed render is recorded with its error text but does not stop the test; the caller goes on
// with whatever the string holds.
std::string Render(const std::string& document) {
  XsltRenderer renderer(DefaultFileSystem());
  std::string html;
  std::string error;
  EXPECT_TRUE(renderer.Render(document, kStylesheet, html, error)) << error;
  return html;
}

TEST(XsltRenderer, ControllersPageShowsPortsLinksAndForm) {
  const std::string html = Render(ControllersDocument(kTwoControllers, "srv01"));
  const char* expected[] = {
      "<title>Controller Management</title>",
      "<a href=\"http://srv01:7412/\">http://srv01:7412/</a>",
      "<a href=\"http://srv01:7422/\">http://srv01:7422/</a>",
      "name=\"controller_httpport_0\" value=\"7412\"",
      "name=\"controller_cliport_0\" value=\"7414\"",
      "name=\"controller_httpport_1\" value=\"7422\"",
      "name=\"controller_cliport_1\" value=\"7424\"",
      "<form method=\"post\" action=\"controllers.cgi\">",
      "<img src=\"logo.gif\"",
  };
  for (const char* text : expected) {
    SCOPED_TRACE(text);
    EXPECT_NE(html.find(text), std::string::npos) << html;
  }
  EXPECT_EQ(html.find("role=\"alert\""), std::string::npos);
  EXPECT_EQ(html.find("xml-stylesheet"), std::string::npos);
}

TEST(XsltRenderer, AControllerNotAnsweringIsShownSoInItsRow) {
  const std::string html = Render(ControllersDocument(
      "<controller id=\"0\"><httpport>7412</httpport><cliport>7414</cliport></controller>"
      "<controller id=\"1\" answering=\"no\"><httpport>7422</httpport><cliport>7424</cliport>"
      "</controller>",
      "srv01"));
  // Each piece runs from the row's id to the end of the page, so row0 also contains the row of
  // index 1. If an id is missing, find gives npos and substr throws std::out_of_range, which ends
  // the test.
  const std::string row0 = html.substr(html.find("id=\"controller-0\""));
  const std::string row1 = html.substr(html.find("id=\"controller-1\""));
  const size_t mark = row1.find(
      "<th scope=\"row\">Controller 2 <strong class=\"not-answering\">Not answering</strong>");
  EXPECT_NE(mark, std::string::npos) << html;
  // The first closing th tag in row1 ends that row's header cell, so a smaller position puts the
  // mark inside it and not in a later cell.
  EXPECT_LT(mark, row1.find("</th>")) << "in the controller's own cell";
  // People count from 1, as the alerts do; the names keep the index.
  EXPECT_NE(row0.find("<th scope=\"row\">Controller 1</th>"), std::string::npos) << html;
  EXPECT_NE(row0.find("aria-label=\"Web interface port of controller 1\""), std::string::npos);
  EXPECT_NE(row0.find("name=\"controller_httpport_0\""), std::string::npos);
  // The two positions agree when the text occurs once. They would also agree, both npos, if it
  // were absent, but the check of mark covers that case.
  EXPECT_EQ(html.find("Not answering"), html.rfind("Not answering")) << "one mark, index 1's";
  EXPECT_NE(row1.find("name=\"controller_httpport_1\" value=\"7422\""), std::string::npos)
      << "its ports can still be changed";
}

TEST(XsltRenderer, MessagesAreShownAsText) {
  const std::string html = Render(ControllersDocument(
      kTwoControllers, "srv01",
      "    <messages><message type=\"error\">Port number should be in the range 1 to "
      "65535.</message><message type=\"info\">a &lt;b&gt; &amp; c</message></messages>\n"));
  EXPECT_NE(html.find("<div class=\"message error\" role=\"alert\">"), std::string::npos) << html;
  EXPECT_NE(html.find("Port number should be in the range 1 to 65535."), std::string::npos);
  EXPECT_NE(html.find("a &lt;b&gt; &amp; c"), std::string::npos) << html;
}

TEST(XsltRenderer, NoControllersSaysSo) {
  const std::string html = Render(ControllersDocument("", "10.0.0.5"));
  EXPECT_NE(html.find("No controllers were found."), std::string::npos) << html;
  EXPECT_EQ(html.find("<form"), std::string::npos);
}

TEST(XsltRenderer, AddressWithQuotesStaysInsideTheLink) {
  // The entity becomes a plain quote when the document is parsed. Written unchanged into the page,
  // it would end the href value early.
  const std::string html = Render(ControllersDocument(kTwoControllers, "a&quot;b"));
  // The HTML serialiser escapes the quote inside the URI.
  EXPECT_NE(html.find("href=\"http://a%22b:7412/\""), std::string::npos) << html;
}

TEST(XsltRenderer, Failures) {
  struct Case {
    const char* what;
    std::string document;
    std::string stylesheet;
    std::string error;
  };
  TempFolder folder;
  const std::string broken = folder.PathOf("broken.xsl");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the renderer reads it. The text stops inside the root tag.
  std::ofstream(broken) << "<xsl:stylesheet version=\"1.0\"";
  // The first two lines of the document take 115 characters, so the 150 kept by substr end inside
  // the title attribute of the root element. A missing and a broken stylesheet give the same error
  // text apart from the path.
  const Case cases[] = {
      {"missing stylesheet", ControllersDocument("", "x"), folder.PathOf("none.xsl"),
       "stylesheet " + folder.PathOf("none.xsl") + " cannot be read"},
      {"broken stylesheet", ControllersDocument("", "x"), broken,
       "stylesheet " + broken + " cannot be read"},
      {"document cut short", ControllersDocument("", "x").substr(0, 150), kStylesheet,
       "document is not well-formed XML"},
      {"empty document", "", kStylesheet, "document is not well-formed XML"},
  };
  XsltRenderer renderer(DefaultFileSystem());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string html = "untouched";
    std::string error;
    EXPECT_FALSE(renderer.Render(c.document, c.stylesheet, html, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(html, "untouched");
  }
}

TEST(XsltRenderer, TheStylesheetIsReadThroughTheFileSystem) {
  MemoryFileSystem memory;
  memory.AddFile("/web/xsl/page.xsl",
                 "<xsl:stylesheet version=\"1.0\" "
                 "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                 "<xsl:output method=\"html\"/>"
                 "<xsl:template match=\"/\"><p><xsl:value-of select=\"/a\"/></p></xsl:template>"
                 "</xsl:stylesheet>");
  FaultyFileSystem files(memory);
  XsltRenderer renderer(files);
  std::string html;
  std::string error;
  ASSERT_TRUE(renderer.Render("<a>text</a>", "/web/xsl/page.xsl", html, error)) << error;
  EXPECT_EQ(html, "<p>text</p>\n");
  EXPECT_EQ(files.Calls(), std::vector<std::string>{"ReadAll /web/xsl/page.xsl"});

  // This path has just been rendered, yet the read error must still reach the caller instead of
  // the earlier stylesheet being used.
  files.FailNth(FileOperation::kRead, "/web/xsl/page.xsl", 1, EACCES);
  html = "untouched";
  EXPECT_FALSE(renderer.Render("<a>text</a>", "/web/xsl/page.xsl", html, error));
  EXPECT_EQ(error, "stylesheet /web/xsl/page.xsl cannot be read");
  EXPECT_EQ(html, "untouched");
}

// The compiled stylesheet is kept, but a changed file is compiled again for
// the next page, and a stylesheet broken by an edit is reported as before.
TEST(XsltRenderer, AnEditedStylesheetIsUsedFromTheNextRenderOn) {
  auto sheet = [](const std::string& element) {
    return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
           "<xsl:output method=\"html\"/><xsl:template match=\"/\"><" + element +
           "><xsl:value-of select=\"/a\"/></" + element + "></xsl:template></xsl:stylesheet>";
  };
  MemoryFileSystem files;
  XsltRenderer renderer(files);
  struct Step {
    std::string stylesheet;
    bool rendered;
    std::string html;
  };
  // The second step repeats the first text, so a kept stylesheet has to give the same page. After
  // the broken text, the last step returns to p, so a failure must not stay with the path.
  const Step steps[] = {
      {sheet("p"), true, "<p>text</p>\n"},
      {sheet("p"), true, "<p>text</p>\n"},
      {sheet("b"), true, "<b>text</b>\n"},
      {"<xsl:stylesheet", false, "untouched"},
      {sheet("p"), true, "<p>text</p>\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.stylesheet);
    files.AddFile("/web/xsl/page.xsl", step.stylesheet);
    std::string html = "untouched";
    std::string error;
    EXPECT_EQ(renderer.Render("<a>text</a>", "/web/xsl/page.xsl", html, error), step.rendered);
    EXPECT_EQ(html, step.html);
    if (!step.rendered) {
      EXPECT_EQ(error, "stylesheet /web/xsl/page.xsl cannot be read");
    }
  }
}

}  // namespace
}  // namespace qv
