#include "console/xslt_renderer.h"

#include <libxml/parser.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltutils.h>

#include <climits>
#include <memory>
#include <mutex>

namespace qv {
namespace {

struct DocumentFree {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
struct StylesheetFree {
  void operator()(xsltStylesheet* stylesheet) const { xsltFreeStylesheet(stylesheet); }
};
struct XmlCharFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

using DocumentPtr = std::unique_ptr<xmlDoc, DocumentFree>;
using StylesheetPtr = std::unique_ptr<xsltStylesheet, StylesheetFree>;

// The stylesheet at `path`, parsed from the bytes read through `files`;
// null when it cannot be read or parsed. The path stays the document's
// address, so relative references inside it resolve as before.
StylesheetPtr ReadStylesheet(FileSystem& files, const std::string& path) {
  std::string bytes;
  if (!files.ReadAll(path, &bytes) || bytes.size() > INT_MAX) return nullptr;
  // The options libxslt parses a stylesheet file with; never a network fetch.
  DocumentPtr document(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), path.c_str(),
                                     nullptr, XSLT_PARSE_OPTIONS | XML_PARSE_NONET));
  if (!document) return nullptr;
  StylesheetPtr stylesheet(xsltParseStylesheetDoc(document.get()));
  // On success the stylesheet owns the document.
  if (stylesheet) document.release();
  return stylesheet;
}

}  // namespace

XsltRenderer::XsltRenderer(FileSystem& files) : m_files(files) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
}

bool XsltRenderer::Render(std::string_view document, const std::string& stylesheetPath,
                          std::string& html, std::string& error) const {
  if (document.size() > INT_MAX) {
    error = "document too large";
    return false;
  }
  StylesheetPtr stylesheet = ReadStylesheet(m_files, stylesheetPath);
  if (!stylesheet) {
    error = "stylesheet " + stylesheetPath + " cannot be read";
    return false;
  }
  DocumentPtr input(xmlReadMemory(document.data(), static_cast<int>(document.size()), "page.xml",
                                  nullptr, XML_PARSE_NONET));
  if (!input) {
    error = "document is not well-formed XML";
    return false;
  }
  DocumentPtr output(xsltApplyStylesheet(stylesheet.get(), input.get(), nullptr));
  if (!output) {
    error = "transformation failed";
    return false;
  }
  xmlChar* text = nullptr;
  int length = 0;
  if (xsltSaveResultToString(&text, &length, output.get(), stylesheet.get()) != 0) {
    error = "result cannot be serialised";
    return false;
  }
  std::unique_ptr<xmlChar, XmlCharFree> owner(text);
  html.assign(reinterpret_cast<const char*>(text), text == nullptr ? 0 : length);
  return true;
}

}  // namespace qv
