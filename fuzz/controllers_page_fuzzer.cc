// The controllers page built from request parameters the input gives (as a
// query string), on a settings store in memory with two controllers. The
// settings file stays small whatever the parameters are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/config_store.h"
#include "console/controllers_page.h"
#include "testing/memory_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  qv::MemoryFileSystem files;
  qv::ConfigStore store(files);
  store.SetFileName("/etc/qv/qvrlbnsvr.conf");
  store.SetNoticeSink([](const std::string&) {});
  qv::HttpRequest request;
  qv::HttpRequest::ParseParameters(input, request.m_params);
  request.m_host = input.substr(0, input.find('&'));
  qv::ControllersPageSources sources;
  sources.store = &store;
  sources.controllerCount = [] { return 2u; };
  sources.localAddress = [] { return std::string("127.0.0.1"); };
  const std::string page = qv::BuildControllersPage(request, sources)->PrintedText();
  if (page.empty()) std::abort();
  if (files.FileText("/etc/qv/qvrlbnsvr.conf").size() > 1000) std::abort();
  qv::ReadDecimalPort(input);
  qv::HostPartOf(input);
  return 0;
}
