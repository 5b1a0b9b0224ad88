/*
 * Checks PageDocument by building small pages and comparing their XML text exactly, including
 * indentation and attribute order. Most tests start from Frame, which makes the calls in the order
 * a page needs, and read the result through Saved. PrintedText is compared with the saved form for
 * ordinary values and tested by itself for values XML cannot hold. The last tests cover
 * StylesheetInstruction, both alone and inside a copied document.
 */
#include "console/page_document.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/stream_capture.h"

#include "testing/page_test_support.h"
#include "console/stylesheet_instruction.h"

namespace qv {
namespace {

// The two lines before the root of a page from Frame; the href must match the one given there.
constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"test.xsl\" ?>\n";

// A page frame as every page starts it.
std::unique_ptr<PageDocument> Frame() {
  auto page = std::make_unique<PageDocument>("test.xml");
  page->AddStylesheet("test.xsl");
  page->CreateRoot(kPageRootName);
  page->SetTitle("Test Page");
  return page;
}

// What TinyXML's SaveFile writes, the form every client receives (into a
// binary stream: a file that SaveFile opens itself is a text file on
// Windows, with "\r\n" at each line's end).
std::string Saved(const PageDocument& page) {
  // A capture that fails is reported here and gives an empty text, so the caller's comparison
  // fails as well instead of reading an empty optional.
  const std::optional<std::string> text =
      CaptureStream([&page](std::FILE* stream) { return page.SaveFile(stream); });
  EXPECT_TRUE(text);
  return text.value_or("");
}

TEST(PageDocument, FrameWithoutMessagesHasNoMessagesElement) {
  auto page = Frame();
  EXPECT_EQ(Saved(*page), std::string(kHead) + "<qvr_lbn_page title=\"Test Page\" />\n");
  EXPECT_EQ(page->Messages(), nullptr);
  EXPECT_EQ(page->StylesheetHref(), "test.xsl");
  EXPECT_STREQ(page->Value(), "test.xml");
}

// "messages" is created by the first AddMessage, so it stands after content added earlier; the
// second message goes into the same element.
TEST(PageDocument, MessagesKeepTheirOrderUnderOneElement) {
  auto page = Frame();
  PageDocument::AppendTextElement(page->Root(), "content", "7");
  page->AddMessage(kMessageError, "first");
  page->AddMessage(kMessageWarn, "second");
  EXPECT_EQ(Saved(*page), std::string(kHead) +
                              "<qvr_lbn_page title=\"Test Page\">\n"
                              "    <content>7</content>\n"
                              "    <messages>\n"
                              "        <message type=\"error\">first</message>\n"
                              "        <message type=\"warn\">second</message>\n"
                              "    </messages>\n"
                              "</qvr_lbn_page>\n");
}

TEST(PageDocument, MessageKindsAndTheirAttributes) {
  struct Case {
    int kind;
    const char* printed;
  };
  // Both links are passed for each kind, but only the confirm message may print them. 7 and -1 lie
  // outside the enum and come out as "info".
  const Case cases[] = {
      {kMessageWarn, "<message type=\"warn\">m</message>"},
      {kMessageError, "<message type=\"error\">m</message>"},
      {kMessageInfo, "<message type=\"info\">m</message>"},
      {kMessageConfirm, "<message type=\"confirm\" yeshref=\"yes.cgi\" nohref=\"no.cgi\">m</message>"},
      {7, "<message type=\"info\">m</message>"},
      {-1, "<message type=\"info\">m</message>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto page = Frame();
    page->AddMessage(c.kind, "m", "yes.cgi", "no.cgi");
    const std::string text = Saved(*page);
    // Eight blanks before and a line feed after make this a match up to the line's end: a message
    // lies two levels deep, at four blanks a level.
    EXPECT_NE(text.find(std::string("        ") + c.printed + "\n"), std::string::npos) << text;
  }
}

// SetTitle and AddMessage return early while there is no root, whereas AddStylesheet appends to
// the document itself and needs none.
TEST(PageDocument, TitleAndMessageBeforeTheRootChangeNothing) {
  PageDocument page("early.xml");
  page.AddStylesheet("early.xsl");
  page.SetTitle("ignored");
  page.AddMessage(kMessageError, "ignored");
  EXPECT_EQ(page.Root(), nullptr);
  EXPECT_EQ(page.Messages(), nullptr);
  EXPECT_EQ(Saved(page),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"early.xsl\" ?>\n");
}

TEST(PageDocument, EmptyMessageTextAddsNothing) {
  auto page = Frame();
  page->AddMessage(kMessageError, "");
  EXPECT_EQ(page->Messages(), nullptr);
}

TEST(PageDocument, MarkupInTextsIsEscaped) {
  auto page = std::make_unique<PageDocument>("test.xml");
  // A value with a double quote is printed by TinyXML between single quotes, and the quote inside
  // is still escaped.
  page->AddStylesheet("a\"b.xsl");
  page->CreateRoot(kPageRootName);
  page->SetTitle("<T&>");
  page->AddMessage(kMessageError, "1 < 2 & 3 > 2");
  const std::string text = Saved(*page);
  EXPECT_NE(text.find("<?xml-stylesheet type=\"text/xsl\" href='a&quot;b.xsl' ?>"), std::string::npos)
      << text;
  EXPECT_NE(text.find("title=\"&lt;T&amp;&gt;\""), std::string::npos) << text;
  EXPECT_NE(text.find(">1 &lt; 2 &amp; 3 &gt; 2</message>"), std::string::npos) << text;
}

// A value from a hand-edited settings file or from a request header can hold
// anything; the printed page must still parse as XML 1.0, or the browser
// gets no page at all.
TEST(PageDocument, ValuesAreAlwaysPrintedAsXmlCanHoldThem) {
  struct Case {
    std::string value;
    std::string printed;  // as text, and inside the attribute's quotes
  } cases[] = {
      {"plain", "plain"},
      {"a\x01" "b\x18" "c\x1f" "d", "a?b?c?d"},
      {"tab\there", "tab&#x09;here"},
      {"del\x7f", "del\x7f"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"host\xff\xfe", "host??"},
      {"surrogate \xed\xa0\x80", "surrogate ?"},
      {"&#x18; &#65; &amp;", "&amp;#x18; &amp;#65; &amp;amp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    auto page = Frame();
    // The same value goes in as text and as attribute, since XmlSafePrinter treats the two in
    // separate methods.
    PageDocument::AppendTextElement(page->Root(), "v", c.value)->SetAttribute("a", c.value);
    EXPECT_EQ(page->PrintedText(), std::string(kHead) +
                                       "<qvr_lbn_page title=\"Test Page\">\n"
                                       "    <v a=\"" + c.printed + "\">" + c.printed + "</v>\n"
                                       "</qvr_lbn_page>\n");
  }
}

// For values XML can hold, XmlSafePrinter must change nothing. "empty" and "item" cover both ways
// to close a tag: the printer passes the real element on because its copy has no children and
// would be closed as empty.
TEST(PageDocument, PrintingToMemoryMatchesTheSavedFile) {
  auto page = Frame();
  TiXmlElement* list = PageDocument::AppendElement(page->Root(), "list");
  PageDocument::AppendTextElement(list, "item", "a & b");
  PageDocument::AppendElement(list, "empty");
  page->AddMessage(kMessageConfirm, "sure?", "y", "n");
  EXPECT_EQ(page->PrintedText(), Saved(*page));
}

TEST(StylesheetInstruction, PrintsIndentedAtDepth) {
  StylesheetInstruction instruction;
  instruction.SetAttribute("type", "text/xsl");
  instruction.SetAttribute("href", "x.xsl");
  EXPECT_EQ(instruction.Text(0), "<?xml-stylesheet type=\"text/xsl\" href=\"x.xsl\" ?>");
  // Depth 2 gives eight blanks, the same step TinyXML uses for elements.
  EXPECT_EQ(instruction.Text(2), "        <?xml-stylesheet type=\"text/xsl\" href=\"x.xsl\" ?>");
  StylesheetInstruction bare;
  EXPECT_EQ(bare.Text(0), "<?xml-stylesheet ?>");
}

TEST(StylesheetInstruction, CopyOfADocumentKeepsTheInstruction) {
  auto page = Frame();
  PageDocument::AppendTextElement(page->Root(), "content", "x");
  // Copying clones each node through its base class, so the instruction survives only if its own
  // type makes the clone. TinyXML's plain printer will do here, as no value on this page needs
  // replacing.
  TiXmlDocument copy(*page);
  TiXmlPrinter printer;
  copy.Accept(&printer);
  EXPECT_EQ(printer.Str(), page->PrintedText());
}

}  // namespace
}  // namespace qv
