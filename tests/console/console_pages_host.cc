// Test host: the console port as the service runs it (listener, connection
// server, web console handler, CGI pages, settings store), on an ephemeral
// loopback port, with a fixed number of controllers. Prints "port N" once
// listening and runs until its standard input closes.
//
//   console_pages_host ROOT SETTINGS_FILE CONTROLLERS
//
// ROOT holds webguiroot/ and HTML/.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "console/cgi_dispatcher.h"
#include "console/config_store.h"
#include "net/connection_server.h"
#include "net/socket_comm_agent.h"
#include "web/http_response.h"
#include "web/web_console_handler.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT SETTINGS_FILE CONTROLLERS\n", argv[0]);
    return 2;
  }
  const std::string root = std::string(argv[1]) + "/";
  const uint32_t controllers = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));

  qv::FileSystem& files = qv::DefaultFileSystem();
  qv::ConfigStore store(files);
  store.SetFileName(argv[2]);
  qv::WebOptions web;
  web.errorPageFolder = root;
  qv::CriticalLock sendLock;
  qv::InstanceIdAllocator instanceIds;

  qv::CgiDispatcher pages(store, root + "webguiroot/", [controllers] { return controllers; }, files,
                          web, sendLock);

  auto handler = std::make_unique<qv::WebConsoleHandler>(files, web, sendLock);
  handler->SetRootFolder(root + "webguiroot/");
  handler->SetCgiPages(&pages);
  auto listener = std::make_unique<qv::SocketCommAgent>(0, false);
  qv::SocketCommAgent* agent = listener.get();
  qv::ConnectionServer server(std::move(listener), std::move(handler), 0, 0, instanceIds);
  if (server.Start() != 0) return 1;
  std::printf("port %d\n", agent->BoundPort());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  return 0;
}
