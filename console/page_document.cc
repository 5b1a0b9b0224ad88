#include "console/page_document.h"

#include <memory>

#include "common/xml_safe_text.h"
#include "console/stylesheet_instruction.h"

namespace qv {
namespace {

// TinyXML's LinkEndChild takes ownership of a node given by raw pointer.
template <typename Node>
Node* Append(TiXmlNode* parent, std::unique_ptr<Node> node) {
  return static_cast<Node*>(parent->LinkEndChild(node.release()));
}

const char* MessageTypeText(int kind) {
  switch (kind) {
    case kMessageWarn:
      return "warn";
    case kMessageError:
      return "error";
    case kMessageConfirm:
      return "confirm";
    default:
      return "info";
  }
}

// TinyXML's printer given copies of every text and attribute value in which
// whatever XML cannot hold is '?': a value read from a hand-edited file or
// from a request header may hold anything, and a strict parser (the
// stylesheet's) would refuse the whole page.
class XmlSafePrinter : public TiXmlPrinter {
 public:
  bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* firstAttribute) override {
    TiXmlElement printable(element.ValueStr());
    for (const TiXmlAttribute* attribute = firstAttribute; attribute != nullptr;
         attribute = attribute->Next()) {
      printable.SetAttribute(attribute->NameTStr(), XmlSafeText(attribute->ValueStr()));
    }
    // The element itself decides, by its children, how its tag is closed.
    return TiXmlPrinter::VisitEnter(element, printable.FirstAttribute());
  }

  bool Visit(const TiXmlText& text) override {
    TiXmlText printable(XmlSafeText(text.ValueStr()));
    printable.SetCDATA(text.CDATA());
    return TiXmlPrinter::Visit(printable);
  }
};

}  // namespace

PageDocument::PageDocument(const std::string& fileName) : TiXmlDocument(fileName) {
  Append(this, std::make_unique<TiXmlDeclaration>("1.0", "UTF-8", "no"));
}

void PageDocument::AddStylesheet(const std::string& href) {
  auto instruction = std::make_unique<StylesheetInstruction>();
  instruction->SetAttribute("type", "text/xsl");
  instruction->SetAttribute("href", href);
  Append(this, std::move(instruction));
  m_stylesheetHref = href;
}

TiXmlElement* PageDocument::CreateRoot(const std::string& name) {
  m_root = Append(this, std::make_unique<TiXmlElement>(name));
  return m_root;
}

void PageDocument::SetTitle(const std::string& title) {
  if (m_root != nullptr) m_root->SetAttribute("title", title);
}

void PageDocument::AddMessage(int kind, const std::string& text, const std::string& yesLink,
                              const std::string& noLink) {
  if (m_root == nullptr || text.empty()) return;
  if (m_messages == nullptr) m_messages = Append(m_root, std::make_unique<TiXmlElement>("messages"));
  auto message = std::make_unique<TiXmlElement>("message");
  Append(message.get(), std::make_unique<TiXmlText>(text));
  message->SetAttribute("type", MessageTypeText(kind));
  if (kind == kMessageConfirm) {
    message->SetAttribute("yeshref", yesLink);
    message->SetAttribute("nohref", noLink);
  }
  Append(m_messages, std::move(message));
}

std::string PageDocument::PrintedText() const {
  XmlSafePrinter printer;
  Accept(&printer);
  return printer.Str();
}

TiXmlElement* PageDocument::AppendElement(TiXmlElement* parent, const std::string& name) {
  return Append(parent, std::make_unique<TiXmlElement>(name));
}

TiXmlElement* PageDocument::AppendTextElement(TiXmlElement* parent, const std::string& name,
                                              const std::string& text) {
  auto element = std::make_unique<TiXmlElement>(name);
  Append(element.get(), std::make_unique<TiXmlText>(text));
  return Append(parent, std::move(element));
}

}  // namespace qv
