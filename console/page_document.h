#pragma once

#include <tinyxml.h>

#include <string>

namespace qv {

// Kinds of a page message; any other value is shown as Info.
enum PageMessageKind : int {
  kMessageWarn = 0,
  kMessageError = 1,
  kMessageInfo = 2,
  kMessageConfirm = 3,
};

// Names the stylesheets rely on.
inline constexpr char kPageRootName[] = "qvr_lbn_page";

// One console page: an XML document whose value is the name of the file it
// is written to. It holds the declaration, the stylesheet instruction, the
// root element with the page title and, once a message is added, the
// "messages" element. Every node belongs to the document.
//
// Pages call, in this order: the constructor, AddStylesheet, CreateRoot with
// kPageRootName, SetTitle; then they add their content under Root(), and
// their messages last.
//
// Threading: built, written and destroyed by one thread.
class PageDocument : public TiXmlDocument {
 public:
  explicit PageDocument(const std::string& fileName);
  PageDocument(const PageDocument&) = delete;
  PageDocument& operator=(const PageDocument&) = delete;

  // Appends the instruction type="text/xsl" href=`href`.
  void AddStylesheet(const std::string& href);
  // Appends an element named `name` as the root and returns it.
  TiXmlElement* CreateRoot(const std::string& name);
  // Sets the root's "title"; nothing without a root.
  void SetTitle(const std::string& title);
  // Appends a "message" (with `text` as its content) to "messages", which is
  // created under the root on first use. Nothing without a root or text.
  // The links are used by kMessageConfirm only.
  void AddMessage(int kind, const std::string& text, const std::string& yesLink = "",
                  const std::string& noLink = "");

  TiXmlElement* Root() const { return m_root; }
  TiXmlElement* Messages() const { return m_messages; }
  // The href of the stylesheet instruction, empty before AddStylesheet.
  const std::string& StylesheetHref() const { return m_stylesheetHref; }
  // The document as SaveFile writes it, except that every text and
  // attribute value is printed so that the page parses as XML 1.0 whatever
  // it holds: characters XML cannot hold and bytes that are not UTF-8 come
  // out as '?'.
  std::string PrintedText() const;

  // Appends an empty element named `name` to `parent` and returns it.
  static TiXmlElement* AppendElement(TiXmlElement* parent, const std::string& name);
  // Appends an element named `name` holding `text` to `parent`.
  static TiXmlElement* AppendTextElement(TiXmlElement* parent, const std::string& name,
                                         const std::string& text);

 private:
  TiXmlElement* m_root = nullptr;
  TiXmlElement* m_messages = nullptr;
  std::string m_stylesheetHref;
};

}  // namespace qv
