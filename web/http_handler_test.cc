/*
 * Runs HttpHandler without a socket: the pieces queued in a recording client are what its receives
 * return, and a recording subclass keeps each request and answers it with one "R". Most tests fill
 * a Served, call Run and compare the requests answered, the bytes sent and the pieces left unread,
 * which show where reading stopped. The session has to be running before the receive side can
 * serve anything. Later tests drive the send side through session states and the receive side's
 * hand-over, then check protocol recognition and the root folder.
 */
#include "web/http_handler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "testing/recording_client.h"

namespace qv {
namespace {

// Records every request it is asked to answer.
class RecordingHandler : public HttpHandler {
 public:
  std::vector<HttpRequest> answered;
  bool keepOpen = true;

  bool Respond(CommClient* client, HttpRequest& request) override {
    // Stores a copy, because the receive loop resets and reuses the same request object after each
    // answer.
    answered.push_back(request);
    // One byte per answer, so the length of `sent` counts the answers.
    client->Send("R", 1, -1);
    return keepOpen;
  }
};

// One connection with its own handler, client and session. Tests build a new one for each case,
// since recorded requests and sent bytes accumulate.
struct Served {
  RecordingHandler handler;
  RecordingClient client;
  ClientSession session;

  // ServeReceive begins by waiting for the session to run; a test for another state sets it before
  // Run.
  Served() { session.SetState(SessionState::kRunning); }
  // Serves on the calling thread and returns when the loop ends, at the latest when the drained
  // client reports less than one byte.
  void Run() { handler.ServeReceive(&client, &session); }
};

// The body is exactly 24 bytes: 12 for "func=SetSnmp", 1 for "&" and 11 for "trap_port_1". `func`
// is also in the URL with another value, so a test can tell which one wins.
const std::string kPost =
    "POST /snmp.cgi?func=Show HTTP/1.0\r\nHost: srv:7402\r\nContent-Length: 24\r\n\r\n"
    "func=SetSnmp&trap_port_1";
// Complete at the blank line, as no body follows.
const std::string kEmptyPost = "POST /email.cgi HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
const std::string kGet = "GET /index.htm?a=%41 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";

TEST(HttpHandlerReceive, RequestsSplitAtEveryByteOffset) {
  for (const std::string& text : {kGet, kPost, kEmptyPost}) {
    HttpRequest whole;
    ASSERT_EQ(whole.Parse(text), ParseResult::Complete);
    // Both pieces are non-empty at every cut. The cuts fall inside the method, the escape "%41",
    // the line ends and the body, and each time the first piece alone must not be answered.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      SCOPED_TRACE(text.substr(0, 20) + "... cut at " + std::to_string(cut));
      Served served;
      served.client.incoming = {text.substr(0, cut), text.substr(cut)};
      served.Run();
      ASSERT_EQ(served.handler.answered.size(), 1u);
      const HttpRequest& got = served.handler.answered[0];
      EXPECT_EQ(got.m_method, whole.m_method);
      EXPECT_EQ(got.m_path, whole.m_path);
      EXPECT_EQ(got.m_params, whole.m_params);
      EXPECT_EQ(got.m_host, whole.m_host);
      EXPECT_EQ(got.m_keepAlive, whole.m_keepAlive);
      EXPECT_EQ(served.client.sent, "R");
    }
  }
}

// Requests a client sends back to back (HTTP/1.1 pipelining): whatever way
// the stream is cut into two receives, every request is answered, in order,
// with its own fields.
TEST(HttpHandlerReceive, PipelinedRequestsSplitAtEveryByteOffset) {
  const std::string getB = "GET /b.htm HTTP/1.1\r\nHost: x\r\n\r\n";
  // The extra line end lies beyond the declared 24 bytes. It must neither count as a request of
  // its own nor spoil the one after it.
  const std::string postThenCrlf = kPost + "\r\n";
  const std::vector<std::vector<std::string>> streams = {
      {kGet, getB},
      {kGet, kPost, kEmptyPost},
      {kPost, kGet},
      {postThenCrlf, getB},
      {kEmptyPost, getB, kGet},
  };
  for (const std::vector<std::string>& requests : streams) {
    std::string stream;
    std::vector<HttpRequest> expected;
    for (const std::string& text : requests) {
      stream += text;
      expected.emplace_back();
      // Each request parsed alone is the reference for what the same text must give inside the
      // stream.
      ASSERT_EQ(expected.back().Parse(text), ParseResult::Complete);
    }
    // The last cut equals the stream's size: everything arrives in one receive, and the check
    // below avoids queuing an empty second piece.
    for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(std::to_string(requests.size()) + " requests from " +
                   stream.substr(0, 20) + "... cut at " + std::to_string(cut));
      Served served;
      served.client.incoming = {stream.substr(0, cut)};
      if (cut < stream.size()) served.client.incoming.push_back(stream.substr(cut));
      served.Run();
      ASSERT_EQ(served.handler.answered.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const HttpRequest& got = served.handler.answered[i];
        EXPECT_EQ(got.m_method, expected[i].m_method);
        EXPECT_EQ(got.m_path, expected[i].m_path);
        EXPECT_EQ(got.m_params, expected[i].m_params);
        EXPECT_EQ(got.m_keepAlive, expected[i].m_keepAlive);
      }
      EXPECT_EQ(served.client.sent, std::string(expected.size(), 'R'));
    }
  }
}

// More pipelined requests than one receive buffer holds: each read is
// parsed to its end before the next one is taken.
TEST(HttpHandlerReceive, ManyPipelinedRequestsAcrossReceiveBuffers) {
  Served served;
  std::string stream;
  for (int i = 0; i < 300; ++i) stream += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  // The stream has 6190 bytes, so receives of at most 2048 need four or more, and requests are
  // split at the buffer ends.
  ASSERT_GT(stream.size(), 2u * HttpHandler::kReceiveBufferSize);
  served.client.incoming = {stream};
  served.Run();
  ASSERT_EQ(served.handler.answered.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(served.handler.answered[static_cast<std::size_t>(i)].m_path,
              "/" + std::to_string(i));
  }
}

// The requests that must stay unserved arrive in the same piece as the first one, so they are
// already buffered when the loop ends. The second case is malformed because its request line has
// no version.
TEST(HttpHandlerReceive, PipelinedRequestsAfterAFinalAnswerAreNotServed) {
  struct Case {
    const char* name;
    std::string stream;
    bool keepOpen;
    std::size_t answered;
  } cases[] = {
      {"respond ends the connection", kGet + kGet, false, 1},
      {"malformed second request", kGet + "GET /\r\n\r\n" + kGet, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    served.handler.keepOpen = c.keepOpen;
    // The separate last piece is a marker: if it is still queued, no further receive took place.
    served.client.incoming = {c.stream, kGet};
    served.Run();
    EXPECT_EQ(served.handler.answered.size(), c.answered);
    EXPECT_EQ(served.client.incoming.size(), 1u);  // nothing more was read
  }
}

// The bytes kept over from one request count toward the limit of the next.
TEST(HttpHandlerReceive, KeptBytesCountTowardTheRequestLimit) {
  // 96 bytes: 16 for the request line and 80 of filler. Against the limit of 150 used below, one
  // filler fits, two (192) do not, and one with the closing line ends (100) is served.
  const std::string filler = "GET / HTTP/1.1\r\n" + std::string(80, 'x');  // no blank line yet
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t answered;
    std::size_t unread;
  } cases[] = {
      {"kept bytes alone over the limit", {kGet + filler + filler, "\r\n\r\n"}, 1, 1},
      {"kept bytes and the next piece over the limit", {kGet + filler, filler, "\r\n\r\n"}, 1,
       1},
      {"kept bytes under the limit", {kGet + filler, "\r\n\r\n"}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    // The limit is checked only while a request is incomplete. In the first case 249 bytes arrive
    // at once, yet the leading request is answered before the 192 kept bytes end the connection.
    served.handler.SetRequestLimit(150);
    served.client.incoming.assign(c.pieces.begin(), c.pieces.end());
    served.Run();
    EXPECT_EQ(served.handler.answered.size(), c.answered);
    EXPECT_EQ(served.client.incoming.size(), c.unread);
  }
}

TEST(HttpHandlerReceive, OneByteAtATime) {
  Served served;
  for (char c : kPost) served.client.incoming.push_back(std::string(1, c));
  served.Run();
  ASSERT_EQ(served.handler.answered.size(), 1u);
  // The body's value replaces "Show" from the URL.
  EXPECT_EQ(served.handler.answered[0].m_params.at("func"), "SetSnmp");
}

TEST(HttpHandlerReceive, KeepAliveServesRequestsInTurnWithFreshParameters) {
  Served served;
  // Each request is a piece of its own, so nothing is kept over and the loop receives anew each
  // time. The second does not ask for keep-alive, yet the third is served: the loop goes by
  // Respond's result, not by m_keepAlive.
  served.client.incoming = {kGet, "GET /b.htm HTTP/1.0\r\n\r\n", kEmptyPost};
  served.Run();
  ASSERT_EQ(served.handler.answered.size(), 3u);
  EXPECT_EQ(served.handler.answered[0].m_params.size(), 1u);
  EXPECT_EQ(served.handler.answered[1].m_path, "/b.htm");
  // Shows that the first request's parameter `a` did not survive the reset.
  EXPECT_TRUE(served.handler.answered[1].m_params.empty());
  EXPECT_EQ(served.handler.answered[2].m_method, kMethodPost);
  EXPECT_EQ(served.client.sent, "RRR");
}

TEST(HttpHandlerReceive, ConnectionEndsWhenRespondSaysSo) {
  Served served;
  served.handler.keepOpen = false;
  // Unlike the pipelined case, the second request is still with the client when the loop ends.
  served.client.incoming = {kGet, kGet};
  served.Run();
  EXPECT_EQ(served.handler.answered.size(), 1u);
  EXPECT_EQ(served.client.incoming.size(), 1u);  // the second request was never read
}

TEST(HttpHandlerReceive, MalformedEndsWithoutAnswer) {
  Served served;
  // The missing version makes the first request malformed. The loop ends before Respond is called,
  // so nothing is sent.
  served.client.incoming = {"GET /\r\n\r\n", kGet};
  served.Run();
  EXPECT_TRUE(served.handler.answered.empty());
  EXPECT_TRUE(served.client.sent.empty());
  EXPECT_EQ(served.client.incoming.size(), 1u);
}

TEST(HttpHandlerReceive, OtherMethodIsAnsweredAtItsFirstSpace) {
  Served served;
  served.client.incoming = {"DELETE ", "/x HTTP/1.0\r\n\r\n"};
  // The request counts as complete after "DELETE ", with its path still unread. If the connection
  // stayed open, the rest would be taken for the start of another request.
  served.handler.keepOpen = false;
  served.Run();
  ASSERT_EQ(served.handler.answered.size(), 1u);
  EXPECT_EQ(served.handler.answered[0].m_method, kMethodOther);
}

TEST(HttpHandlerReceive, OversizedRequestEndsTheConnection) {
  Served served;
  served.handler.SetRequestLimit(4096);
  std::string headers = "GET / HTTP/1.0\r\n";
  // 200 lines of 22 bytes and the 16 of the request line make 4416. Four pieces of 1000 stay
  // within 4096; the fifth exceeds it, leaving only the closing line end unread.
  for (int i = 0; i < 200; ++i) headers += "X-Filler: 0123456789\r\n";
  for (std::size_t at = 0; at < headers.size(); at += 1000) {
    served.client.incoming.push_back(headers.substr(at, 1000));
  }
  served.client.incoming.push_back("\r\n");
  served.Run();
  EXPECT_TRUE(served.handler.answered.empty());
  EXPECT_FALSE(served.client.incoming.empty());  // refused before the end arrived
  EXPECT_TRUE(served.client.sent.empty());
}

TEST(HttpHandlerReceive, RequestUnderTheLimitIsServed) {
  Served served;
  served.handler.SetRequestLimit(4096);
  // 4020 bytes in all, so no incomplete stage exceeds 4096.
  std::string text = "GET / HTTP/1.0\r\n" + std::string(4000, 'x') + "\r\n\r\n";
  for (std::size_t at = 0; at < text.size(); at += 1000) {
    served.client.incoming.push_back(text.substr(at, 1000));
  }
  served.Run();
  EXPECT_EQ(served.handler.answered.size(), 1u);
}

TEST(HttpHandlerReceive, IdleConnectionIsEndedAtTheLimit) {
  Served served;
  served.handler.SetIdleLimit(std::chrono::milliseconds(60));
  served.client.incoming = {"GET / HTTP/1.0\r\n"};
  // After the one incomplete piece, receives report a timeout, which ends the loop like any other
  // result below 1.
  served.client.whenDrained = kCommTimeout;
  served.Run();
  EXPECT_TRUE(served.handler.answered.empty());
  ASSERT_GE(served.client.receiveTimeouts.size(), 2u);
  for (int timeout : served.client.receiveTimeouts) {
    EXPECT_GT(timeout, 0);
    // 60 ms is 60000 microseconds. The deadline is set at the opening and not moved by partial
    // data, so no receive may be given longer; a remainder of zero ends the loop before another
    // receive.
    EXPECT_LE(timeout, 60000);
  }
}

TEST(HttpHandlerReceive, ReturnsAtOnceWhenTheSessionEndsFirst) {
  Served served;
  // Overrides the running state set by Served. The queued request must stay untouched, which the
  // empty list of receive timeouts proves.
  served.session.SetState(SessionState::kEnded);
  served.client.incoming = {kGet};
  served.Run();
  EXPECT_TRUE(served.client.receiveTimeouts.empty());
}

TEST(HttpHandlerSend, WaitsWhileRunningAndSendsNothing) {
  RecordingHandler handler;
  RecordingClient client;
  ClientSession session;
  // Whether the sender first sees launching or running, it has to keep waiting; only closing lets
  // the join below return.
  session.SetState(SessionState::kLaunching);
  std::thread sender([&] { handler.ServeSend(&client, &session); });
  session.SetState(SessionState::kRunning);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  session.SetState(SessionState::kClosing);
  sender.join();
  EXPECT_TRUE(client.sends.empty());

  session.SetState(SessionState::kEnded);
  handler.ServeSend(&client, &session);  // returns at once
}

// The receive side may finish before the send thread ever sees the session
// running (it goes from launching through running to closing in between two
// of its looks); the send side must still return.
TEST(HttpHandlerSend, ReturnsWhenTheReceiveSideEndedUnseen) {
  RecordingHandler handler;
  RecordingClient client;
  ClientSession session;
  session.SetState(SessionState::kRunning);
  client.incoming = {"GET / HTTP/1.0\r\n\r\n"};
  handler.keepOpen = false;
  // Runs to its end on this thread, so the hand-over is already made before the send side takes
  // its first look.
  handler.ServeReceive(&client, &session);
  session.SetState(SessionState::kClosing);  // the receive side's release
  handler.ServeSend(&client, &session);
  EXPECT_EQ(handler.answered.size(), 1u);
}

// The receive side's end wakes the waiting send side while the session is
// still running: the slot is freed without waiting for the server.
TEST(HttpHandlerSend, ReturnsAsSoonAsTheReceiveSideHandsOverItsEnd) {
  RecordingHandler handler;
  RecordingClient client;
  ClientSession session;
  session.SetState(SessionState::kRunning);
  std::thread sender([&] { handler.ServeSend(&client, &session); });
  // The sender is already running here, but ServeSend does not touch the client or `keepOpen`.
  client.incoming = {"GET / HTTP/1.0\r\n\r\n"};
  handler.keepOpen = false;
  handler.ServeReceive(&client, &session);
  sender.join();
  // Still running, so it was the hand-over and not a change of state that released the sender.
  EXPECT_EQ(session.State(), SessionState::kRunning);
  EXPECT_EQ(session.Handed(), HandOver::kReceiveEnded);
}

TEST(HttpHandlerSend, ReturnsWhenTheReceiveSideFailed) {
  struct FailingHandler : RecordingHandler {
    bool Respond(CommClient*, HttpRequest&) override { throw std::runtime_error("boom"); }
  } handler;
  RecordingClient client;
  ClientSession session;
  session.SetState(SessionState::kRunning);
  client.incoming = {"GET / HTTP/1.0\r\n\r\n"};
  // The exception must pass through to the caller. The end is handed over while it unwinds.
  EXPECT_THROW(handler.ServeReceive(&client, &session), std::runtime_error);
  session.SetState(SessionState::kClosing);
  handler.ServeSend(&client, &session);
}

TEST(HttpHandlerProtocol, RecognisesGetAndPost) {
  // Four queued bytes are enough ("POST"), fewer are not ("GE"). The comparison respects case, and
  // leading line ends are not skipped.
  struct Case {
    const char* queued;
    bool own;
  } cases[] = {
      {"GET / HTTP/1.0", true}, {"POST /x", true}, {"POST", true},  {"PUT /x", false},
      {"get /", false},         {"GE", false},     {"", false},      {"\r\nGET /", false},
  };
  RecordingHandler handler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    RecordingClient client;
    client.peekBytes = c.queued;
    EXPECT_EQ(handler.IsOwnProtocol(&client), c.own);
  }
  EXPECT_FALSE(handler.IsOwnProtocol(nullptr));
}

// A closing backslash counts as a separator too. An empty folder stays empty: a "/" added there
// would turn relative paths into absolute ones.
TEST(HttpHandlerRoot, SetRootFolder) {
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {
      {"/opt/qv/webguiroot", "/opt/qv/webguiroot/"},
      {"/opt/qv/webguiroot/", "/opt/qv/webguiroot/"},
      {"webguiroot\\", "webguiroot\\"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    RecordingHandler handler;
    handler.SetRootFolder(c.given);
    EXPECT_EQ(handler.RootFolder(), c.stored);
  }
}

}  // namespace
}  // namespace qv
