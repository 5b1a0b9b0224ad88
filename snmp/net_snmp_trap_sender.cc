#include "snmp/net_snmp_trap_sender.h"

// The library's configuration header must come before its other headers.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <memory>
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
TrapSendStatus SendInform(void* session, PduHandle pdu) {
  netsnmp_pdu* response = nullptr;
  const int status = snmp_sess_synch_response(session, pdu.release(), &response);
  if (response != nullptr) snmp_free_pdu(response);
  switch (status) {
    case STAT_SUCCESS: return TrapSendStatus::kSent;
    case STAT_TIMEOUT: return TrapSendStatus::kNoAnswer;
    default: return TrapSendStatus::kSendFailed;
  }
}

}  // namespace

NetSnmpTrapSender::NetSnmpTrapSender() { InitialiseLibrary(); }

TrapSendStatus NetSnmpTrapSender::Send(const TrapTarget& target,
                                       const TrapContent& content,
                                       std::string& error) {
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
  if (target.kind == TrapKind::kInform) return SendInform(session.get(), std::move(pdu));
  // On success the library owns (and frees) the PDU.
  if (snmp_sess_send(session.get(), pdu.get()) == 0) {
    return TrapSendStatus::kSendFailed;
  }
  pdu.release();
  return TrapSendStatus::kSent;
}

}  // namespace qv
