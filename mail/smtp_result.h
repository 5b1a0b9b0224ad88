#pragma once

namespace qv {

// Result codes of the SMTP session and its authentication exchanges.
inline constexpr int kSmtpOk = 0;
inline constexpr int kSmtpNoConnection = -1;  // also: no usable AUTH mechanism
inline constexpr int kSmtpNoGreeting = static_cast<int>(0xC0000012u);
inline constexpr int kSmtpEhloRefused = static_cast<int>(0xC0000013u);
inline constexpr int kSmtpHeloRefused = static_cast<int>(0xC0000014u);
inline constexpr int kSmtpSenderRefused = static_cast<int>(0xC0000015u);
inline constexpr int kSmtpNoRecipientAccepted = static_cast<int>(0xC0000016u);
inline constexpr int kSmtpDataRefused = static_cast<int>(0xC0000017u);
inline constexpr int kSmtpMessageRefused = static_cast<int>(0xC0000018u);
// AUTH not answered with 334 (or an unusable CRAM-MD5 challenge).
inline constexpr int kSmtpAuthNotStarted = static_cast<int>(0xC0000019u);
// LOGIN: the user name was not answered with 334.
inline constexpr int kSmtpAuthUserRefused = static_cast<int>(0xC000001Au);
// The last step of an exchange failed.
inline constexpr int kSmtpAuthFailed = static_cast<int>(0xC000001Bu);
// A value that would go into a command or header line holds CR, LF or NUL;
// nothing is sent and no connection is made.
inline constexpr int kSmtpUnsafeText = static_cast<int>(0xC000001Cu);
// TLS is required but the server does not offer STARTTLS or refuses it.
inline constexpr int kSmtpTlsUnavailable = static_cast<int>(0xC000001Du);
// The TLS handshake failed, or the server's certificate or name did not pass
// the check.
inline constexpr int kSmtpTlsFailed = static_cast<int>(0xC000001Eu);

}  // namespace qv
