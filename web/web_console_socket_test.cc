// The console handler behind a real connection server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "net/connection_server.h"
#include "net/socket_client.h"
#include "net/socket_comm_agent.h"
#include "web/http_response.h"
#include "testing/temp_folder.h"
#include "web/web_console_handler.h"

namespace qv {
namespace {

// Runs the console handler behind a connection server on a real loopback socket and checks what a
// client sees: response text, keep-alive, closing and time limits. The fixture writes small pages
// to a temporary folder, starts the server with an idle limit chosen by the test, and hands out
// clients for the port that was bound. Options and extra pages are set up before StartServer, and
// clients connect after it. Tests then send raw request text and compare the bytes that come back.
constexpr int kInet = 2;  // AF_INET
// Shorter than the 30000 ms idle limit some tests use, so within one such wait a reply or close
// cannot be the idle limit's doing.
constexpr int kWait = 10 * 1000 * 1000;  // generous bound for any one reply, us

class ConsoleOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder.Write("webguiroot/images/index.htm", "index page");
    m_folder.Write("HTML/fnf.html", "not found");
    m_folder.Write("HTML/mna.html", "no method");
    m_web.errorPageFolder = m_folder.Path();
  }
  // The server is null if the test never started one.
  void TearDown() override {
    if (m_server) m_server->Stop();
    m_server.reset();
  }

  void StartServer(std::chrono::milliseconds idleLimit) {
    auto listener = std::make_unique<SocketCommAgent>(0, false);
    // Kept because the listener is moved into the server below, yet the bound port must still be
    // asked of it.
    SocketCommAgent* agent = listener.get();
    auto handler = std::make_unique<WebConsoleHandler>(DefaultFileSystem(), m_web, m_sendLock);
    handler->SetRootFolder(m_folder.Path() + "webguiroot");
    handler->SetIdleLimit(idleLimit);
    m_server = std::make_unique<ConnectionServer>(std::move(listener), std::move(handler), 0, 0,
                                                 m_instanceIds);
    ASSERT_EQ(m_server->Start(), 0);
    // Read only after Start, since the agent was created with port 0 and the number is not known
    // beforehand.
    m_port = agent->BoundPort();
    ASSERT_GT(m_port, 0);
  }

  std::unique_ptr<SocketClient> Connect() {
    auto client = std::make_unique<SocketClient>("127.0.0.1", m_port, kInet);
    EXPECT_EQ(client->IsConnected(), 1);
    return client;
  }

  static void SendText(SocketClient& client, const std::string& text) {
    ASSERT_EQ(client.Send(text.data(), static_cast<int>(text.size()), kWait),
              static_cast<int>(text.size()));
  }

  // Reads one whole response (header block and Content-Length body bytes).
  static std::string ReadResponse(SocketClient& client) {
    // May hold more than one response if further bytes arrived together, and holds a partial one
    // if the connection ends or the wait runs out.
    std::string text;
    char buffer[4096];
    for (;;) {
      std::size_t end = text.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t at = text.find("Content-Length: ");
        // The 16 skips "Content-Length: " itself. With the header block's end found at 60 and a
        // length of 10, the text is whole at 60 + 4 + 10 = 74 bytes. Without the header the length
        // counts as 0.
        std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
        if (text.size() >= end + 4 + length) return text;
      }
      int got = client.Receive(buffer, sizeof buffer, kWait);
      if (got < 1) return text;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // True once the server has closed the connection (within the generous wait).
  static bool EndedByServer(SocketClient& client) {
    char byte;
    // A leftover response byte would make this false, so read the whole response first.
    return client.Receive(&byte, 1, kWait) < 1;
  }

  static std::string Body(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
  }

  TempFolder m_folder;
  WebOptions m_web;                  // read when the server is started
  CriticalLock m_sendLock;           // outlives the server
  InstanceIdAllocator m_instanceIds;  // outlives the server
  // Declared after the lock and the allocator, because members are destroyed in reverse order.
  std::unique_ptr<ConnectionServer> m_server;
  int m_port = 0;
};

TEST_F(ConsoleOnLoopback, KeepAliveRequestsThenIdleClose) {
  StartServer(std::chrono::milliseconds(400));
  auto client = Connect();
  // All three requests use one connection, so the later ones succeed only if it was kept open.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    SendText(*client, "GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    std::string response = ReadResponse(*client);
    EXPECT_TRUE(response.starts_with("HTTP/1.0 200 OK\r\n")) << response;
    EXPECT_NE(response.find("\r\nConnection: Keep-Alive\r\n"), std::string::npos);
    EXPECT_EQ(Body(response), "index page");
  }
  // Nothing more is sent, so the 400 ms idle limit has to end the connection.
  EXPECT_TRUE(EndedByServer(*client));
}

TEST_F(ConsoleOnLoopback, ClosesAfterAResponseWithoutKeepAlive) {
  StartServer(std::chrono::milliseconds(30000));
  auto client = Connect();
  SendText(*client, "GET /index.htm HTTP/1.0\r\n\r\n");
  std::string response = ReadResponse(*client);
  EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(EndedByServer(*client));
}

TEST_F(ConsoleOnLoopback, DeleteGetsTheNotImplementedPageAtItsFirstSpace) {
  StartServer(std::chrono::milliseconds(30000));
  auto client = Connect();
  // No path or line end follows, so the answer must come from the method and its space alone.
  SendText(*client, "DELETE ");
  std::string response = ReadResponse(*client);
  EXPECT_TRUE(response.starts_with("HTTP/1.0 501 Not Implemented\r\n")) << response;
  EXPECT_EQ(Body(response), "no method");
  EXPECT_TRUE(EndedByServer(*client));
}

TEST_F(ConsoleOnLoopback, RequestSentInPiecesIsAnswered) {
  StartServer(std::chrono::milliseconds(30000));
  auto client = Connect();
  const std::string text = "GET /index.htm HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // The 44 characters go out one per send, with pauses so that the server is likely to see the
  // request in fragments, even within "\r\n\r\n".
  for (char c : text) {
    SendText(*client, std::string(1, c));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Body(ReadResponse(*client)), "index page");
}

// Two keep-alive requests in one send (HTTP/1.1 pipelining) get two whole
// answers in order, long before the idle limit.
TEST_F(ConsoleOnLoopback, PipelinedRequestsInOneSendAreAnsweredInOrder) {
  m_folder.Write("webguiroot/images/b.htm", "page b");
  StartServer(std::chrono::milliseconds(30000));
  auto client = Connect();
  // The second request does not ask for keep-alive, so the server closes after it, which ends the
  // read loop below.
  SendText(*client,
           "GET /index.htm HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive\r\n\r\n"
           "GET /b.htm HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string stream;
  char buffer[4096];
  for (;;) {
    int got = client->Receive(buffer, sizeof buffer, kWait);
    if (got < 1) break;
    stream.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string bodyA = "index page";
  // The first answer ends with its 10-byte body; whatever follows must begin the second answer
  // directly, with no stray bytes between.
  std::size_t firstEnd = stream.find(bodyA);
  ASSERT_NE(firstEnd, std::string::npos) << stream;
  std::string first = stream.substr(0, firstEnd + bodyA.size());
  std::string second = stream.substr(first.size());
  EXPECT_TRUE(first.starts_with("HTTP/1.0 200 OK\r\n")) << first;
  EXPECT_NE(first.find("\r\nConnection: Keep-Alive\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nContent-Length: 10\r\n"), std::string::npos) << first;
  EXPECT_TRUE(second.starts_with("HTTP/1.0 200 OK\r\n")) << second;
  EXPECT_NE(second.find("\r\nConnection: close\r\n"), std::string::npos) << second;
  EXPECT_EQ(Body(second), "page b");
}

// Silent connections fill every slot of the port; the idle limit frees them
// so that a browser still gets in.
TEST_F(ConsoleOnLoopback, IdleConnectionsDoNotLockTheConsoleOut) {
  StartServer(std::chrono::milliseconds(300));
  std::vector<std::unique_ptr<SocketClient>> idle;
  for (std::size_t i = 0; i < ConnectionServer::kMaxClients; ++i) idle.push_back(Connect());
  // One connection more than the slots, so its answer may have to wait until the 300 ms limit
  // frees one.
  auto browser = Connect();
  SendText(*browser, "GET /index.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Body(ReadResponse(*browser)), "index page");
  for (auto& client : idle) EXPECT_TRUE(EndedByServer(*client));
}

// A peer that requests a large file and never reads must not keep other
// console responses waiting beyond the send time limit.
TEST_F(ConsoleOnLoopback, StalledReaderDoesNotHoldOtherResponses) {
  // Must precede StartServer, which is when the options are read.
  m_web.sendTimeLimit = std::chrono::milliseconds(300);
  // 32 MiB is meant to exceed what the socket buffers absorb, so that sending stalls while the
  // client does not read.
  m_folder.Write("webguiroot/images/big.jpg", std::string(32 * 1024 * 1024, 'j'));
  StartServer(std::chrono::milliseconds(30000));
  auto stalled = Connect();
  SendText(*stalled, "GET /big.jpg HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  // Gives the server time to begin the large response before the second request arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto browser = Connect();
  SendText(*browser, "GET /index.htm HTTP/1.0\r\n\r\n");
  // The wait of 10 s leaves ample room for the 300 ms send limit but ends before the 30 s idle
  // limit could help.
  EXPECT_EQ(Body(ReadResponse(*browser)), "index page");
}

}  // namespace
}  // namespace qv
