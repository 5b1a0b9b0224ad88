#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "net/comm_agent.h"
#include "net/tls_client.h"
#include "net/tls_server_context.h"

namespace qv {

// A listener whose accepted clients speak TLS: every client the inner
// listener accepts is handed out wrapped in a TlsClient on the shared
// context. Accepting does no TLS work (the handshake runs later, on the
// connection's own thread), so a client that never completes its handshake
// does not hold up the next one.
//
// Threading: as the inner listener's (Accept on one thread, Close and the
// others from any); SetContext from any thread, `m_contextMutex` guards the
// context.
class TlsCommAgent : public CommAgent {
 public:
  TlsCommAgent(std::unique_ptr<CommAgent> inner, std::shared_ptr<const TlsServerContext> context,
               std::chrono::milliseconds handshakeLimit = TlsClient::kHandshakeLimit);

  void SetLogger(Logger* sink) override;
  int Listen() override { return m_inner->Listen(); }
  int Accept(std::unique_ptr<CommClient>& client) override;
  int Close() override { return m_inner->Close(); }
  int IsListening() override { return m_inner->IsListening(); }
  bool HasWaitingClient() override { return m_inner->HasWaitingClient(); }
  // Clients accepted from now on handshake on `context`; those accepted
  // before keep the one they were given.
  void SetContext(std::shared_ptr<const TlsServerContext> context);

 private:
  const std::unique_ptr<CommAgent> m_inner;
  std::mutex m_contextMutex;
  std::shared_ptr<const TlsServerContext> m_context;  // guarded by m_contextMutex
  const std::chrono::milliseconds m_handshakeLimit;
};

}  // namespace qv
