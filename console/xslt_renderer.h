#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace qv {

// Turns a page document into HTML on the server with its XSL stylesheet
// (libxslt), for browsers that no longer apply stylesheets themselves.
//
// A stylesheet is compiled once and kept: every Render still reads the file
// (a few system calls) and compiles it again only when its bytes have
// changed, so an edited stylesheet is used from the next page on.
//
// Threading: Render may be called from any thread; the console calls it
// under its CGI lock. The library is initialised once per process. The kept
// stylesheets are guarded by `m_cacheMutex`; each is applied under its own
// lock.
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
  struct Compiled;
  // The compiled stylesheet for the file's current bytes, or null.
  std::shared_ptr<Compiled> Stylesheet(const std::string& path) const;

  FileSystem& m_files;
  mutable std::mutex m_cacheMutex;
  mutable std::map<std::string, std::shared_ptr<Compiled>> m_cache;  // by path; guarded by m_cacheMutex
};

}  // namespace qv
