#pragma once

namespace qv {

// The byte stream under an SMTP session: a plain TCP connection, or TLS
// layered over one. The session code is the same over either.
//
// Results: a byte count above 0, or a value below 1 when the stream is over
// (timeout, error, closed by the peer). Timeouts are microseconds.
//
// Threading: one session's thread only.
class SmtpTransport {
 public:
  virtual ~SmtpTransport() = default;

  // Receives what has arrived, at most `size` bytes, waiting up to
  // `timeoutUs` for the first of them.
  virtual int Receive(char* buffer, int size, int timeoutUs) = 0;
  // Sends all `length` bytes, each wait for the stream to take more bounded
  // by `timeoutUs`; returns `length`, or a value below 1.
  virtual int Send(const char* data, int length, int timeoutUs) = 0;
};

}  // namespace qv
