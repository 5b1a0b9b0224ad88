/*
 * Turns the plain connections an inner listener accepts into TLS ones, passing its result code
 * through unchanged.
 */
#include "net/tls_comm_agent.h"

namespace qv {

TlsCommAgent::TlsCommAgent(std::unique_ptr<CommAgent> inner,
                           std::shared_ptr<const TlsServerContext> context,
                           std::chrono::milliseconds handshakeLimit)
    : m_inner(std::move(inner)), m_context(std::move(context)), m_handshakeLimit(handshakeLimit) {}

void TlsCommAgent::SetLogger(Logger* sink) {
  CommAgent::SetLogger(sink);
  m_inner->SetLogger(sink);
}

void TlsCommAgent::SetContext(std::shared_ptr<const TlsServerContext> context) {
  std::lock_guard<std::mutex> hold(m_contextMutex);
  m_context = std::move(context);
}

int TlsCommAgent::Accept(std::unique_ptr<CommClient>& client) {
  std::unique_ptr<CommClient> plain;
  const int result = m_inner->Accept(plain);
  // Clears what the caller passed in, so `client` stays null when the inner listener hands out no
  // connection.
  client.reset();
  if (plain) {
    std::shared_ptr<const TlsServerContext> context;
    {
      // Only the pointer is copied under the lock; the connection's share keeps its context alive
      // after SetContext swaps it.
      std::lock_guard<std::mutex> hold(m_contextMutex);
      context = m_context;
    }
    client = std::make_unique<TlsClient>(std::move(plain), std::move(context), m_handshakeLimit);
    client->SetLogger(CurrentLogger());
  }
  return result;
}

}  // namespace qv
