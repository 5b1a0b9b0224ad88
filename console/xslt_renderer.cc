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

// The stylesheet parsed from `bytes`, the file at `path`; null when they
// cannot be parsed. The path stays the document's address, so relative
// references inside it resolve as before.
StylesheetPtr ParseStylesheet(const std::string& bytes, const std::string& path) {
  if (bytes.size() > INT_MAX) return nullptr;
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

struct XsltRenderer::Compiled {
  std::string bytes;  // the file as compiled
  StylesheetPtr stylesheet;
  std::mutex applying;  // one transformation at a time on this stylesheet
};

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
  std::shared_ptr<Compiled> compiled = Stylesheet(stylesheetPath);
  if (!compiled) {
    error = "stylesheet " + stylesheetPath + " cannot be read";
    return false;
  }
  DocumentPtr input(xmlReadMemory(document.data(), static_cast<int>(document.size()), "page.xml",
                                  nullptr, XML_PARSE_NONET));
  if (!input) {
    error = "document is not well-formed XML";
    return false;
  }
  std::lock_guard<std::mutex> applying(compiled->applying);
  xsltStylesheet* stylesheet = compiled->stylesheet.get();
  DocumentPtr output(xsltApplyStylesheet(stylesheet, input.get(), nullptr));
  if (!output) {
    error = "transformation failed";
    return false;
  }
  xmlChar* text = nullptr;
  int length = 0;
  if (xsltSaveResultToString(&text, &length, output.get(), stylesheet) != 0) {
    error = "result cannot be serialised";
    return false;
  }
  std::unique_ptr<xmlChar, XmlCharFree> owner(text);
  html.assign(reinterpret_cast<const char*>(text), text == nullptr ? 0 : length);
  return true;
}

std::shared_ptr<XsltRenderer::Compiled> XsltRenderer::Stylesheet(const std::string& path) const {
  std::string bytes;
  if (!m_files.ReadAll(path, &bytes)) return nullptr;
  std::lock_guard<std::mutex> hold(m_cacheMutex);
  std::shared_ptr<Compiled>& kept = m_cache[path];
  if (kept && kept->bytes == bytes) return kept;
  StylesheetPtr stylesheet = ParseStylesheet(bytes, path);
  if (!stylesheet) return nullptr;
  // A Render still using the old one keeps it until it is done.
  auto compiled = std::make_shared<Compiled>();
  compiled->bytes = std::move(bytes);
  compiled->stylesheet = std::move(stylesheet);
  kept = compiled;
  return compiled;
}

}  // namespace qv
