/*
 * Logs the SMTP client in by LOGIN, CRAM-MD5, PLAIN or DIGEST-MD5. Each exchange sends its AUTH
 * command, waits for the reply before it sends the next piece, and ends in Finish unless an
 * earlier step fails. Send results are not looked at: a step is judged by the reply that follows
 * it. Nothing is kept between calls.
 */
#include "mail/smtp_auth.h"

#include <cstring>
#include <optional>
#include <string>

#include "mail/base64.h"
#include "mail/digest_md5.h"
#include "mail/md5_digest.h"
#include "mail/random_token.h"
#include "mail/settings_text.h"
#include "mail/smtp_reply_readers.h"
#include "mail/smtp_result.h"

namespace qv {
namespace {

constexpr int kChallenge = 334;
constexpr int kAuthenticated = 235;
constexpr size_t kMaxChallengeBytes = 1024;  // what a 1024-byte reply can decode to
constexpr int kCnonceBytes = 16;

int SendLine(SmtpConnection& connection, std::string_view text) {
  std::string line(text);
  line.append("\r\n");
  return connection.SendText(line);
}

int Finish(SmtpConnection& connection) {
  return ExpectReply(connection, kAuthenticated) ? kSmtpOk : kSmtpAuthFailed;
}

// Escapes before it adds the outer quotes, so a quote inside a login name does not end the value
// early.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  quoted.append(EscapeQuoted(text)).append("\"");
  return quoted;
}

// The rspauth value of the server's second challenge, or nothing.
std::optional<std::string> ServerProof(std::string_view challenge) {
  std::optional<std::string> decoded = Base64DecodeText(challenge, kMaxChallengeBytes);
  std::string value;
  if (!decoded || ExtractQuotedField(*decoded, "rspauth", &value) != 0) return std::nullopt;
  return value;
}

}  // namespace

// The step that fails picks the code: the command, the name or the password. The prompts' text is
// not read, and the password goes out only after the second 334.
int AuthLogin(SmtpConnection& connection, const SmtpSettings& settings) {
  connection.SendText("AUTH LOGIN\r\n");
  if (!ExpectReply(connection, kChallenge)) return kSmtpAuthNotStarted;
  SendLine(connection, Base64EncodeText(FieldText(settings.szLoginName)));
  if (!ExpectReply(connection, kChallenge)) return kSmtpAuthUserRefused;
  SendLine(connection, Base64EncodeText(FieldText(settings.szPassword)));
  return Finish(connection);
}

int AuthCramMd5(SmtpConnection& connection, const SmtpSettings& settings) {
  connection.SendText("AUTH CRAM-MD5\r\n");
  std::string text;
  if (!ReadChallenge(connection, kChallenge, &text)) return kSmtpAuthNotStarted;
  std::optional<std::string> challenge = Base64DecodeText(text, kMaxChallengeBytes);
  // An empty challenge would give the same answer at every login, so it is turned down like an
  // undecodable one.
  if (!challenge || challenge->empty()) return kSmtpAuthNotStarted;
  Md5Digest md5;
  std::string answer(FieldText(settings.szLoginName));
  answer.append(" ").append(md5.HmacHex(*challenge, FieldText(settings.szPassword)));
  std::string encoded = Base64EncodeText(answer);
  if (encoded.empty()) return kSmtpAuthFailed;
  SendLine(connection, encoded);
  return Finish(connection);
}

int AuthPlain(SmtpConnection& connection, const SmtpSettings& settings) {
  std::string message(FieldText(settings.szLoginName));
  // push_back adds the separators, since a NUL appended as a C string would add nothing. Name L
  // and password P give L NUL L NUL P.
  message.push_back('\0');
  message.append(FieldText(settings.szLoginName));
  message.push_back('\0');
  message.append(FieldText(settings.szPassword));
  std::string encoded = Base64EncodeText(message);
  if (encoded.empty()) return kSmtpAuthFailed;
  connection.SendText("AUTH PLAIN " + encoded + "\r\n");
  return Finish(connection);
}

int AuthDigestMd5(SmtpConnection& connection, const SmtpSettings& settings) {
  return AuthDigestMd5(connection, settings, RandomToken(kCnonceBytes));
}

int AuthDigestMd5(SmtpConnection& connection, const SmtpSettings& settings,
                  std::string_view cnonce) {
  connection.SendText("AUTH DIGEST-MD5\r\n");
  std::string text;
  if (!ReadChallenge(connection, kChallenge, &text)) return kSmtpAuthNotStarted;
  std::optional<std::string> challenge = Base64DecodeText(text, kMaxChallengeBytes);
  // Stops before anything derived from the password is sent; an empty cnonce ends here too.
  if (!challenge || challenge->empty() || cnonce.empty()) return kSmtpAuthFailed;

  std::string realm;
  std::string nonce;
  // A challenge without a realm leaves it empty, and the empty value then goes into both the
  // secret and the answer.
  ExtractQuotedField(*challenge, "realm", &realm);
  ExtractQuotedField(*challenge, "nonce", &nonce);
  std::string_view login = FieldText(settings.szLoginName);
  std::string base(login);
  base.append(":").append(realm).append(":").append(FieldText(settings.szPassword));
  Md5Digest md5;
  unsigned char secret[Md5Digest::kDigestBytes];
  std::memcpy(secret, md5.Digest(base), sizeof secret);
  std::string digestUri = "smtp/";
  digestUri.append(FieldText(settings.szSMTPServer));

  char response[33];
  // The count 1 and "auth" must agree with nc=00000001 and qop=auth in the line below, or the
  // server's own computation comes out different.
  DigestMd5Response(response, secret, nonce, 1, cnonce, "auth", nullptr, digestUri,
                    DigestSide::kClient);
  std::string line = "username=" + Quoted(login) + ",realm=" + Quoted(realm) +
                     ",nonce=" + Quoted(nonce) + ",cnonce=" + Quoted(cnonce) +
                     ",nc=00000001,qop=auth,cipher=\"rc4\",charset=utf-8,digest-uri=" +
                     Quoted(digestUri) + ",response=" + response;
  std::string encoded = Base64EncodeText(line);
  if (encoded.empty()) return kSmtpAuthFailed;
  SendLine(connection, encoded);

  if (!ReadChallenge(connection, kChallenge, &text)) return kSmtpAuthFailed;
  char expected[33];
  // The same inputs for the server's side: a match shows that the server knows the secret too. A
  // mismatch ends the exchange before the empty line.
  DigestMd5Response(expected, secret, nonce, 1, cnonce, "auth", nullptr, digestUri,
                    DigestSide::kServer);
  std::optional<std::string> proof = ServerProof(text);
  if (!proof || *proof != expected) return kSmtpAuthFailed;
  // The empty line answers the second challenge; the final 235 is expected only after it.
  connection.SendText("\r\n");
  return Finish(connection);
}

}  // namespace qv
