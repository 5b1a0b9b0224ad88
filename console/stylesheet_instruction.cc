/*
 * Builds the instruction's printed form in one method, Text, which both output paths share: Print
 * writes it to a FILE, while Accept passes it to the visitor inside a temporary unknown node.
 */
#include "console/stylesheet_instruction.h"

#include <memory>

namespace qv {

StylesheetInstruction::StylesheetInstruction() : TiXmlElement(kName) {}

std::string StylesheetInstruction::Text(int depth) const {
  std::string text;
  for (int level = 0; level < depth; ++level) text += "    ";
  text += "<?";
  text += Value();
  for (const TiXmlAttribute* attribute = FirstAttribute(); attribute != nullptr;
       attribute = attribute->Next()) {
    std::string printed;
    attribute->Print(nullptr, 0, &printed);
    text += ' ';
    text += printed;
  }
  text += " ?>";
  return text;
}

void StylesheetInstruction::Print(FILE* file, int depth) const {
  const std::string text = Text(depth);
  std::fwrite(text.data(), 1, text.size(), file);
}

bool StylesheetInstruction::Accept(TiXmlVisitor* visitor) const {
  // TiXmlPrinter prints an unknown node as "<" + value + ">" and does the
  // indenting itself.
  TiXmlUnknown verbatim;
  const std::string text = Text(0);
  // Cuts the first and last characters, since the printer adds both angle brackets again. This
  // relies on depth 0 above: with indentation, a blank would be cut instead of the bracket.
  verbatim.SetValue(text.substr(1, text.size() - 2));
  return verbatim.Accept(visitor);
}

TiXmlNode* StylesheetInstruction::Clone() const {
  auto copy = std::make_unique<StylesheetInstruction>();
  CopyTo(copy.get());
  return copy.release();  // TinyXML's Clone hands ownership to the caller
}

}  // namespace qv
