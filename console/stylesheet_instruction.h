#pragma once

#include <tinyxml.h>

#include <cstdio>
#include <string>

namespace qv {

// The "xml-stylesheet" processing instruction of a page document. TinyXML
// has no node type for processing instructions, so this is an element whose
// printing is replaced: it comes out as
//   <?xml-stylesheet type="text/xsl" href="controllers.xsl" ?>
// with its attributes in the order they were set.
//
// Threading: like any TinyXML node, owned by one document on one thread.
class StylesheetInstruction : public TiXmlElement {
 public:
  static constexpr const char* kName = "xml-stylesheet";

  StylesheetInstruction();

  // The printed form of a node at nesting depth `depth` (four blanks each).
  std::string Text(int depth) const;

  // What SaveFile and Print call.
  void Print(FILE* file, int depth) const override;
  // What TiXmlPrinter (printing to memory) calls: the instruction is handed
  // to the visitor as an unknown node, which it prints verbatim.
  bool Accept(TiXmlVisitor* visitor) const override;
  // A copy keeps its printed form.
  TiXmlNode* Clone() const override;
};

}  // namespace qv
