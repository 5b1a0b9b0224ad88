#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace qv {

// Turns a page document into HTML on the server with its XSL stylesheet
// (libxslt), for browsers that no longer apply stylesheets themselves.
//
// Threading: Render may be called from any thread; the console calls it
// under its CGI lock. The library is initialised once per process.
class XsltRenderer {
 public:
  // The stylesheet files are read through `files`, which must outlive the
  // renderer. (The files a stylesheet includes, such as the console's
  // layout.xsl, are read by the library itself, relative to the stylesheet.)
  explicit XsltRenderer(FileSystem& files);

  // Applies the stylesheet file at `stylesheetPath` to the XML text
  // `document` and writes the serialised result to `html`. False, with a
  // short reason in `error` and `html` untouched, when the stylesheet or
  // the document cannot be parsed or the transformation fails.
  bool Render(std::string_view document, const std::string& stylesheetPath, std::string& html,
              std::string& error) const;

 private:
  FileSystem& m_files;
};

}  // namespace qv
