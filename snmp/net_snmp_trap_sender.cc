#include "snmp/net_snmp_trap_sender.h"

// The library's configuration header must come before its other headers.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv {
namespace {

// sysUpTime.0 and snmpTrapOID.0 (RFC 3418), sysDescr.0 (RFC 1213).
const oid kSysUpTimeOid[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const oid kSysDescrOid[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};

// The library's process-wide state: set up by the first sender, released
// at exit.
class NetSnmpLibrary {
 public:
  NetSnmpLibrary() {
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID,
                           NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID,
                           NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID,
                           NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID,
                           NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID,
                           NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
    // The first snmp_sess_init sets up the library's request IDs and its
    // transports; it is not thread-safe, so it runs here once. init_snmp is
    // not called: it would also set up the TLS certificate store (a folder
    // under /var/lib/snmp) and load MIB files, none of which sending a v2c
    // trap needs.
    netsnmp_session unused;
    snmp_sess_init(&unused);
    // The user-based security model of SNMPv3, without any stored state:
    // the users are made from each session's own keys.
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, "qvrlbnsvr");
    init_snmpv3("qvrlbnsvr");
    // The library's own log lines (such as its TLS certificate store, which
    // no trap uses, saying it has none) would reach the console unasked;
    // every failure the sender reports comes with its own text instead.
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
    snmp_call_callbacks(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_POST_PREMIB_READ_CONFIG, nullptr);
    snmp_call_callbacks(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_POST_READ_CONFIG, nullptr);
  }
  ~NetSnmpLibrary() { netsnmp_clear_tdomain_list(); }
  NetSnmpLibrary(const NetSnmpLibrary&) = delete;
  NetSnmpLibrary& operator=(const NetSnmpLibrary&) = delete;
};

void InitialiseLibrary() { static NetSnmpLibrary library; }

struct SessionCloser {
  void operator()(void* session) const { snmp_sess_close(session); }
};
using SessionHandle = std::unique_ptr<void, SessionCloser>;

struct PduFreer {
  void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};
using PduHandle = std::unique_ptr<netsnmp_pdu, PduFreer>;

std::string SessionErrorText(netsnmp_session& session) {
  char* text = nullptr;
  int libraryError = 0;
  int systemError = 0;
  snmp_error(&session, &systemError, &libraryError, &text);
  std::string result = text ? text : "";
  std::free(text);
  return result;
}

bool AddBinding(netsnmp_pdu* pdu, const TrapBinding& binding) {
  std::vector<oid> name(binding.oid.begin(), binding.oid.end());
  switch (binding.kind) {
    case TrapBinding::Kind::kOctets:
      return snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR,
                                   binding.octets.data(), binding.octets.size()) != nullptr;
    case TrapBinding::Kind::kInteger: {
      long value = static_cast<long>(binding.number);
      return snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &value,
                                   sizeof(value)) != nullptr;
    }
    case TrapBinding::Kind::kUnsigned: {
      u_long value = static_cast<u_long>(binding.number);
      return snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_UNSIGNED, &value,
                                   sizeof(value)) != nullptr;
    }
  }
  return false;
}

PduHandle BuildPdu(const TrapContent& content, TrapKind kind) {
  PduHandle pdu(snmp_pdu_create(kind == TrapKind::kInform ? SNMP_MSG_INFORM : SNMP_MSG_TRAP2));
  if (!pdu) return nullptr;
  long upTime = static_cast<long>(content.upTime);
  std::vector<oid> trapOid(content.trapOid.begin(), content.trapOid.end());
  if (!snmp_pdu_add_variable(pdu.get(), kSysUpTimeOid,
                             OID_LENGTH(kSysUpTimeOid), ASN_TIMETICKS,
                             &upTime, sizeof(upTime)) ||
      !snmp_pdu_add_variable(pdu.get(), kSnmpTrapOid,
                             OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID,
                             trapOid.data(), trapOid.size() * sizeof(oid)) ||
      !snmp_pdu_add_variable(pdu.get(), kSysDescrOid,
                             OID_LENGTH(kSysDescrOid), ASN_OCTET_STR,
                             content.text.data(), content.text.size())) {
    return nullptr;
  }
  for (const TrapBinding& binding : content.bindings) {
    if (!AddBinding(pdu.get(), binding)) return nullptr;
  }
  return pdu;
}

// Waits for the acknowledgement; the library frees the request in any case.
// A refusal (a wrong pass phrase, an unknown user) names its cause in
// `error`.
TrapSendStatus SendInform(void* session, PduHandle pdu, std::string& error) {
  netsnmp_pdu* response = nullptr;
  const int status = snmp_sess_synch_response(session, pdu.release(), &response);
  if (response != nullptr) snmp_free_pdu(response);
  switch (status) {
    case STAT_SUCCESS: return TrapSendStatus::kSent;
    case STAT_TIMEOUT: return TrapSendStatus::kNoAnswer;
    default: {
      char* text = nullptr;
      int libraryError = 0;
      int systemError = 0;
      snmp_sess_error(session, &systemError, &libraryError, &text);
      error = text ? text : "";
      std::free(text);
      // The library says "Timeout" for an inform it gave up on itself.
      return libraryError == SNMPERR_TIMEOUT ? TrapSendStatus::kNoAnswer
                                             : TrapSendStatus::kSendFailed;
    }
  }
}

}  // namespace

NetSnmpTrapSender::NetSnmpTrapSender() { InitialiseLibrary(); }

namespace {

// The session's SNMPv3 settings: authPriv with keys made from the pass
// phrases; for a trap this service's engine is the authoritative one (the
// receiver must know the user under that engine ID), for an inform the
// receiver's, which the library discovers.
bool SetUpUsm(netsnmp_session& session, const TrapTarget& target, std::string& engineId,
              std::string& error) {
  const UsmCredentials& usm = target.usm;
  session.version = SNMP_VERSION_3;
  session.securityName = const_cast<char*>(usm.user.c_str());
  session.securityNameLen = usm.user.size();
  session.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
  session.securityAuthProto = usm.auth == UsmCredentials::Auth::kSha512
                                  ? usmHMAC384SHA512AuthProtocol
                                  : usmHMAC192SHA256AuthProtocol;
  session.securityAuthProtoLen = USM_AUTH_PROTO_SHA_LEN;
  session.securityAuthKeyLen = USM_AUTH_KU_LEN;
  session.securityPrivProto = usmAESPrivProtocol;
  session.securityPrivProtoLen = USM_PRIV_PROTO_AES_LEN;
  session.securityPrivKeyLen = USM_PRIV_KU_LEN;
  auto key = [&](const std::string& phrase, u_char* into, size_t* length) {
    return generate_Ku(session.securityAuthProto, static_cast<u_int>(session.securityAuthProtoLen),
                       reinterpret_cast<const u_char*>(phrase.data()), phrase.size(), into,
                       length) == SNMPERR_SUCCESS;
  };
  if (!key(usm.authPassPhrase, session.securityAuthKey, &session.securityAuthKeyLen) ||
      !key(usm.privPassPhrase, session.securityPrivKey, &session.securityPrivKeyLen)) {
    error = "the pass phrases give no key (at least 8 characters are needed)";
    return false;
  }
  if (target.kind == TrapKind::kTrap) {
    engineId = target.engineId;
    auto* id = reinterpret_cast<u_char*>(engineId.data());
    session.securityEngineID = id;
    session.securityEngineIDLen = engineId.size();
    session.contextEngineID = id;
    session.contextEngineIDLen = engineId.size();
    session.engineBoots = 1;
    session.engineTime = static_cast<u_int>(get_uptime() / 100);
    set_enginetime(id, static_cast<u_int>(engineId.size()), session.engineBoots,
                   session.engineTime, TRUE);
  }
  return true;
}

}  // namespace

TrapSendStatus NetSnmpTrapSender::Send(const TrapTarget& target,
                                       const TrapContent& content,
                                       std::string& error) {
  // The library is built without its own locks, and SNMPv3 sessions change
  // its process-wide lists (users, engine times): one send at a time, the
  // notify thread's traps and the inform threads' tries alike. An inform
  // holds it for at most its answer wait.
  static std::mutex library;
  std::lock_guard<std::mutex> hold(library);
  // The peer is built from the parsed address, so no text from outside
  // reaches the library's address parser.
  std::string peer = "udp:" + target.address.ToText() + ":" +
                     std::to_string(target.port);
  std::string localAddress = "0.0.0.0";
  std::string community = target.community;

  netsnmp_session settings;
  snmp_sess_init(&settings);
  settings.version = SNMP_VERSION_2c;
  settings.peername = peer.data();
  settings.localname = localAddress.data();
  settings.community = reinterpret_cast<u_char*>(community.data());
  settings.community_len = community.size();
  std::string engineId;  // the session points into it until it is opened
  if (target.isV3 && !SetUpUsm(settings, target, engineId, error)) {
    return TrapSendStatus::kSessionFailed;
  }
  // An inform is tried once here; the notifier's queue repeats it.
  settings.timeout = kInformAnswerWaitMs * 1000L;
  settings.retries = 0;
  SessionHandle session(snmp_sess_open(&settings));
  if (!session) {
    error = SessionErrorText(settings);
    return TrapSendStatus::kSessionFailed;
  }
  PduHandle pdu = BuildPdu(content, target.kind);
  if (!pdu) return TrapSendStatus::kSendFailed;
  if (target.kind == TrapKind::kInform) return SendInform(session.get(), std::move(pdu), error);
  // On success the library owns (and frees) the PDU.
  if (snmp_sess_send(session.get(), pdu.get()) == 0) {
    return TrapSendStatus::kSendFailed;
  }
  pdu.release();
  return TrapSendStatus::kSent;
}

}  // namespace qv
