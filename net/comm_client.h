#pragma once

#include <string>

#include "net/loggable.h"

namespace qv {

// Results of Receive, Peek and Send besides byte counts. Any result below 1
// means the connection is over; 0 means the client is not connected.
inline constexpr int kCommTimeout = static_cast<int>(0xC0000001u);
inline constexpr int kCommError = static_cast<int>(0xC0000002u);
inline constexpr int kTimeoutForever = -1;

// One connected byte stream. Timeouts are microseconds, -1 without limit.
//
// Threading: one thread may receive while another sends; Shutdown and Close
// may be called from any thread at any time (Close is serialised).
class CommClient : public Loggable {
 public:
  virtual int Peek(char* buffer, int size, int timeout_us) = 0;
  virtual int Receive(char* buffer, int size, int timeout_us) = 0;
  virtual int Send(const char* data, int length, int timeout_us) = 0;
  // As Send, when more bytes follow at once: they may be held back to fill
  // a packet until the next Send or Flush.
  virtual int SendMore(const char* data, int length, int timeout_us) {
    return Send(data, length, timeout_us);
  }
  // Sends what SendMore held back.
  virtual void Flush() {}
  virtual int IsConnected() = 0;
  virtual int GetTimings(double* record) = 0;
  virtual int Shutdown() { return 0; }
  virtual int Close() = 0;
  virtual int ReportBroken(int code) = 0;
  virtual std::string Describe() { return "Untitled Client"; }
  // The peer's address in dotted-decimal form, or empty when not known.
  virtual std::string PeerAddress() { return ""; }
  // True when the stream is encrypted and the peer cannot be listened to on
  // the way (TLS); the console takes credentials only over such a stream or
  // from this host.
  virtual bool IsEncrypted() { return false; }
};

}  // namespace qv
