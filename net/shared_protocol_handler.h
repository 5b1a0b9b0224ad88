#pragma once

#include <memory>

#include "net/protocol_handler.h"

namespace qv {

// Lets several connection servers serve their connections with one handler
// (the console's plain and HTTPS ports share their pages, locks and state):
// each server owns one of these, and the shared handler lives until the
// last of them is gone.
//
// Threading: forwards every call as it comes; the shared handler serves
// the connections of all its servers at once.
class SharedProtocolHandler : public ProtocolHandler {
 public:
  explicit SharedProtocolHandler(std::shared_ptr<ProtocolHandler> shared)
      : m_shared(std::move(shared)) {}

  // Every server passes the same sink on; the shared handler takes it too.
  void SetLogger(Logger* sink) override {
    ProtocolHandler::SetLogger(sink);
    m_shared->SetLogger(sink);
  }
  void ServeReceive(CommClient* client, ClientSession* session) override {
    m_shared->ServeReceive(client, session);
  }
  void ServeSend(CommClient* client, ClientSession* session) override {
    m_shared->ServeSend(client, session);
  }
  bool IsOwnProtocol(CommClient* client) override { return m_shared->IsOwnProtocol(client); }
  bool AdmitsByAddress() const override { return m_shared->AdmitsByAddress(); }

  ProtocolHandler& Shared() const { return *m_shared; }

 private:
  const std::shared_ptr<ProtocolHandler> m_shared;
};

}  // namespace qv
