#include "snmp/net_snmp_trap_sender.h"

// The library's configuration header must come before its other headers.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_api.h"
#include "platform/unique_fd.h"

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


// The library is built without its own locks, and SNMPv3 sessions change
// its process-wide lists (users, engine times): every sender's thread holds
// this while the library works, never while it waits for the network.
std::mutex& LibraryMutex() {
  static std::mutex library;
  return library;
}

// The session's SNMPv3 settings: authPriv with keys made from the pass
// phrases, and the authoritative engine: for a trap this service's own (the
// receiver must know the user under that engine ID), for an inform the
// receiver's, which the probe found. The library's own probe is never used:
// it would wait for the answer on this thread.
bool SetUpUsm(netsnmp_session& session, const TrapTarget& target, std::string& engineId,
              std::string& error) {
  const UsmCredentials& usm = target.usm;
  session.version = SNMP_VERSION_3;
  session.flags |= SNMP_FLAGS_DONT_PROBE;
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
  auto* id = reinterpret_cast<u_char*>(engineId.data());
  session.securityEngineID = id;
  session.securityEngineIDLen = engineId.size();
  session.contextEngineID = id;
  session.contextEngineIDLen = engineId.size();
  if (target.kind == TrapKind::kTrap) {
    session.engineBoots = 1;
    session.engineTime = static_cast<u_int>(get_uptime() / 100);
    set_enginetime(id, static_cast<u_int>(engineId.size()), session.engineBoots,
                   session.engineTime, TRUE);
  }
  return true;
}

// The request that finds a receiver's engine ID: an SNMPv3 get without a
// user, unauthenticated (RFC 3414 section 4). The library frees the name with
// the PDU.
netsnmp_pdu* MakeProbePdu() {
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  if (pdu == nullptr) return nullptr;
  pdu->version = SNMP_VERSION_3;
  pdu->securityName = strdup("");
  pdu->securityNameLen = 0;
  pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
  pdu->securityModel = SNMP_SEC_MODEL_USM;
  return pdu;
}

// What a session is opened for.
enum class SessionUse { kSend, kProbe };

// Opens a session to `target` from 0.0.0.0 with a port the system chooses;
// null with the library's text in `error` when it cannot. A probe session is
// SNMPv3 without a user (the receiver answers it with a report naming its
// engine ID). `engineId`: the authoritative engine of an SNMPv3 session.
void* OpenSession(const TrapTarget& target, SessionUse use, std::string engineId,
                  long answerWaitUs, std::string& error) {
  // The peer is built from the parsed address, so no text from outside
  // reaches the library's address parser.
  std::string peer = "udp:" + target.address.ToText() + ":" + std::to_string(target.port);
  std::string localAddress = "0.0.0.0";
  std::string community = target.community;
  std::string noUser;
  netsnmp_session settings;
  snmp_sess_init(&settings);
  settings.version = SNMP_VERSION_2c;
  settings.peername = peer.data();
  settings.localname = localAddress.data();
  settings.community = reinterpret_cast<u_char*>(community.data());
  settings.community_len = community.size();
  // One try per Send: the inform queue repeats it.
  settings.timeout = answerWaitUs;
  settings.retries = 0;
  if (use == SessionUse::kProbe) {
    settings.version = SNMP_VERSION_3;
    settings.flags |= SNMP_FLAGS_DONT_PROBE;
    settings.securityName = noUser.data();
    settings.securityNameLen = 0;
    settings.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
  } else if (target.isV3 && !SetUpUsm(settings, target, engineId, error)) {
    return nullptr;
  }
  // The library copies what it keeps of the settings.
  void* session = snmp_sess_open(&settings);
  if (session == nullptr) {
    error = SessionErrorText(settings);
    return nullptr;
  }
  // The library's copy of the settings loses the flag, and its own probe
  // would wait for the answer here.
  snmp_sess_session(session)->flags |= settings.flags & SNMP_FLAGS_DONT_PROBE;
  return session;
}

}  // namespace

// One Send waiting for its outcome. Guarded by the worker's mutex.
struct SendRequest {
  const TrapTarget* target = nullptr;
  const TrapContent* content = nullptr;
  bool done = false;
  TrapSendStatus status = TrapSendStatus::kNoAnswer;
  std::string error;
};

// The sender's thread and what it owns: the sessions of the tries waiting
// for an answer, each with its deadline.
class NetSnmpTrapSender::Worker {
 public:
  explicit Worker(std::chrono::milliseconds answerWait);
  ~Worker();

  TrapSendStatus Send(const TrapTarget& target, const TrapContent& content, std::string& error);

 private:
  // An inform's try (or its SNMPv3 probe first) waiting for the answer.
  // The thread's own.
  struct Try {
    SendRequest* request = nullptr;
    void* session = nullptr;
    bool probing = false;
    bool answered = false;  // the outcome below is known
    TrapSendStatus status = TrapSendStatus::kNoAnswer;
    std::string error;
    std::string engineId;  // the probe's answer
    std::chrono::steady_clock::time_point deadline;
  };

  void Run();
  void Start(SendRequest& request);
  // Sends the inform of `attempt` on a new session; false (with the outcome
  // set) when it could not.
  bool SendInform(Try& attempt);
  void SendTrap(SendRequest& request);
  void WaitForAnswers();
  void FinishAnswered();
  void Finish(SendRequest& request, TrapSendStatus status, std::string error);
  static int OnAnswer(int operation, netsnmp_session* session, int requestId, netsnmp_pdu* pdu,
                      void* magic);

  const std::chrono::milliseconds m_answerWait;
  UniqueFd m_wake;
  std::vector<std::unique_ptr<Try>> m_tries;  // the thread's own

  std::mutex m_mutex;  // guards the members below and every SendRequest
  std::condition_variable m_finished;
  std::deque<SendRequest*> m_incoming;
  int m_callers = 0;  // inside Send
  bool m_stop = false;
  std::thread m_thread;  // started last, joined by the destructor
};

NetSnmpTrapSender::Worker::Worker(std::chrono::milliseconds answerWait)
    : m_answerWait(answerWait) {
  // Without its wake-up the thread could not be told of work nor stopped:
  // every Send says so instead.
  if (SocketApi::System().OpenWakeEvent(&m_wake) != 0) return;
  m_thread = std::thread([this] { Run(); });
}

NetSnmpTrapSender::Worker::~Worker() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stop = true;
  }
  if (!m_thread.joinable()) return;
  SocketApi::System().SignalWakeEvent(m_wake.Get());
  m_thread.join();
  // Every caller was answered; the last ones may still be on their way out.
  std::unique_lock<std::mutex> hold(m_mutex);
  m_finished.wait(hold, [this] { return m_callers == 0; });
}

TrapSendStatus NetSnmpTrapSender::Worker::Send(const TrapTarget& target,
                                               const TrapContent& content, std::string& error) {
  SendRequest request;
  request.target = &target;
  request.content = &content;
  std::unique_lock<std::mutex> hold(m_mutex);
  if (m_stop || !m_thread.joinable()) {
    error = m_stop ? "the SNMP sender has stopped"
                   : "the SNMP sender is not running (it had no event descriptor to wake it)";
    return TrapSendStatus::kSessionFailed;
  }
  m_incoming.push_back(&request);
  ++m_callers;
  SocketApi::System().SignalWakeEvent(m_wake.Get());
  m_finished.wait(hold, [&] { return request.done; });
  --m_callers;
  m_finished.notify_all();
  error = std::move(request.error);
  return request.status;
}

void NetSnmpTrapSender::Worker::Finish(SendRequest& request, TrapSendStatus status,
                                       std::string error) {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    request.status = status;
    request.error = std::move(error);
    request.done = true;
  }
  m_finished.notify_all();
}

void NetSnmpTrapSender::Worker::Run() {
  for (;;) {
    std::deque<SendRequest*> incoming;
    bool stop = false;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      incoming.swap(m_incoming);
      stop = m_stop;
    }
    if (stop) break;
    for (SendRequest* request : incoming) Start(*request);
    FinishAnswered();
    WaitForAnswers();
    FinishAnswered();
  }
  // Stopped: every try still waiting ends unanswered, and so does whatever
  // came in meanwhile.
  {
    std::lock_guard<std::mutex> library(LibraryMutex());
    for (auto& attempt : m_tries) {
      if (attempt->session != nullptr) snmp_sess_close(attempt->session);
      attempt->session = nullptr;
    }
  }
  for (auto& attempt : m_tries) Finish(*attempt->request, TrapSendStatus::kNoAnswer, "");
  m_tries.clear();
  std::deque<SendRequest*> left;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    left.swap(m_incoming);
  }
  for (SendRequest* request : left) Finish(*request, TrapSendStatus::kNoAnswer, "");
}

void NetSnmpTrapSender::Worker::Start(SendRequest& request) {
  if (request.target->kind == TrapKind::kTrap) {
    SendTrap(request);
    return;
  }
  auto attempt = std::make_unique<Try>();
  attempt->request = &request;
  attempt->deadline = std::chrono::steady_clock::now() + 2 * m_answerWait;
  if (!request.target->isV3) {
    if (!SendInform(*attempt)) attempt->answered = true;
    m_tries.push_back(std::move(attempt));
    return;
  }
  // The receiver's engine ID first: a request without a user, which it
  // answers with a report.
  std::lock_guard<std::mutex> library(LibraryMutex());
  attempt->probing = true;
  attempt->session = OpenSession(*request.target, SessionUse::kProbe, "",
                                 m_answerWait.count() * 1000L, attempt->error);
  netsnmp_pdu* probe = attempt->session ? MakeProbePdu() : nullptr;
  if (attempt->session == nullptr) {
    attempt->status = TrapSendStatus::kSessionFailed;
    attempt->answered = true;
  } else if (probe == nullptr ||
             snmp_sess_async_send(attempt->session, probe, OnAnswer, attempt.get()) == 0) {
    if (probe != nullptr) snmp_free_pdu(probe);
    attempt->status = TrapSendStatus::kSendFailed;
    attempt->answered = true;
  }
  m_tries.push_back(std::move(attempt));
}

bool NetSnmpTrapSender::Worker::SendInform(Try& attempt) {
  std::lock_guard<std::mutex> library(LibraryMutex());
  const TrapTarget& target = *attempt.request->target;
  attempt.probing = false;
  attempt.session = OpenSession(target, SessionUse::kSend, attempt.engineId,
                                m_answerWait.count() * 1000L, attempt.error);
  if (attempt.session == nullptr) {
    attempt.status = TrapSendStatus::kSessionFailed;
    return false;
  }
  PduHandle pdu = BuildPdu(*attempt.request->content, TrapKind::kInform);
  // On success the library owns (and frees) the PDU.
  if (!pdu || snmp_sess_async_send(attempt.session, pdu.get(), OnAnswer, &attempt) == 0) {
    attempt.status = TrapSendStatus::kSendFailed;
    return false;
  }
  pdu.release();
  attempt.deadline = std::chrono::steady_clock::now() + 2 * m_answerWait;
  return true;
}

void NetSnmpTrapSender::Worker::SendTrap(SendRequest& request) {
  std::string error;
  TrapSendStatus status = TrapSendStatus::kSent;
  {
    std::lock_guard<std::mutex> library(LibraryMutex());
    void* session = OpenSession(*request.target, SessionUse::kSend,
                                request.target->engineId, m_answerWait.count() * 1000L, error);
    if (session == nullptr) {
      status = TrapSendStatus::kSessionFailed;
    } else {
      PduHandle pdu = BuildPdu(*request.content, TrapKind::kTrap);
      // On success the library owns (and frees) the PDU.
      if (!pdu || snmp_sess_send(session, pdu.get()) == 0) {
        status = TrapSendStatus::kSendFailed;
      } else {
        pdu.release();
      }
      snmp_sess_close(session);
    }
  }
  Finish(request, status, std::move(error));
}

int NetSnmpTrapSender::Worker::OnAnswer(int operation, netsnmp_session* session, int,
                                        netsnmp_pdu* pdu, void* magic) {
  Try& attempt = *static_cast<Try*>(magic);
  if (attempt.answered) return 1;  // a close's farewell to a try already done
  switch (operation) {
    case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
      if (attempt.probing) {
        // The report names the receiver's engine; any other answer names
        // none, and there is nothing to send to.
        if (pdu->command == SNMP_MSG_REPORT && pdu->securityEngineID != nullptr) {
          attempt.engineId.assign(reinterpret_cast<const char*>(pdu->securityEngineID),
                                  pdu->securityEngineIDLen);
        }
        attempt.status = TrapSendStatus::kNoAnswer;
      } else if (pdu->command != SNMP_MSG_REPORT) {
        attempt.status = TrapSendStatus::kSent;
      } else {
        const int report = snmpv3_get_report_type(pdu);
        // The library repeats the request at once with the receiver's time.
        if (report == SNMPERR_NOT_IN_TIME_WINDOW) return 1;
        // A refusal (a wrong pass phrase, an unknown user) names its cause.
        attempt.status = TrapSendStatus::kSendFailed;
        attempt.error = snmp_api_errstring(report);
      }
      break;
    case NETSNMP_CALLBACK_OP_TIMED_OUT:
      attempt.status = TrapSendStatus::kNoAnswer;
      break;
    case NETSNMP_CALLBACK_OP_SEND_FAILED:
      attempt.status = TrapSendStatus::kSendFailed;
      attempt.error = session ? SessionErrorText(*session) : "";
      break;
    default:
      // A report's notice ahead of the report itself, a repeat: the outcome
      // comes later.
      return 1;
  }
  attempt.answered = true;
  return 1;
}

void NetSnmpTrapSender::Worker::WaitForAnswers() {
  const auto now = std::chrono::steady_clock::now();
  auto until = now + std::chrono::hours(1);
  std::vector<int> sockets;
  std::vector<Try*> waiting;
  {
    std::lock_guard<std::mutex> library(LibraryMutex());
    for (auto& attempt : m_tries) {
      if (attempt->answered) return;  // FinishAnswered first
      until = std::min(until, attempt->deadline);
      int count = 0;
      int block = 1;
      timeval wait{};
      netsnmp_large_fd_set unused;
      netsnmp_large_fd_set_init(&unused, FD_SETSIZE);
      snmp_sess_select_info2(attempt->session, &count, &unused, &wait, &block);
      netsnmp_large_fd_set_cleanup(&unused);
      if (block == 0) {
        until = std::min(until, now + std::chrono::seconds(wait.tv_sec) +
                                    std::chrono::microseconds(wait.tv_usec));
      }
      sockets.push_back(snmp_sess_transport(attempt->session)->sock);
      waiting.push_back(attempt.get());
    }
  }
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
  std::vector<bool> readable;
  const SocketWait waited = SocketApi::System().WaitAnyReadableOrWokenFor(
      sockets, m_wake.Get(), static_cast<int>(std::max<long long>(timeout, 0)), &readable);
  SocketApi::System().ClearWakeEvent(m_wake.Get());
  std::lock_guard<std::mutex> library(LibraryMutex());
  for (size_t i = 0; i < waiting.size(); ++i) {
    Try& attempt = *waiting[i];
    if (waited == SocketWait::kReady && readable[i]) {
      netsnmp_large_fd_set ready;
      netsnmp_large_fd_set_init(&ready, FD_SETSIZE);
      NETSNMP_LARGE_FD_SET(sockets[i], &ready);
      snmp_sess_read2(attempt.session, &ready);
      netsnmp_large_fd_set_cleanup(&ready);
    }
    if (!attempt.answered) snmp_sess_timeout(attempt.session);
    // The library's own wait ends first; this one covers an answer it
    // dropped without a word (a report it repeated for too often).
    if (!attempt.answered && std::chrono::steady_clock::now() >= attempt.deadline) {
      attempt.status = TrapSendStatus::kNoAnswer;
      attempt.answered = true;
    }
  }
}

void NetSnmpTrapSender::Worker::FinishAnswered() {
  for (size_t i = 0; i < m_tries.size();) {
    Try& attempt = *m_tries[i];
    if (!attempt.answered) {
      ++i;
      continue;
    }
    {
      std::lock_guard<std::mutex> library(LibraryMutex());
      if (attempt.session != nullptr) snmp_sess_close(attempt.session);
      attempt.session = nullptr;
    }
    // A probe answered with the engine ID: now the inform itself.
    if (attempt.probing && !attempt.engineId.empty()) {
      attempt.answered = false;
      if (!SendInform(attempt)) attempt.answered = true;
      continue;
    }
    Finish(*attempt.request, attempt.status, std::move(attempt.error));
    m_tries.erase(m_tries.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

NetSnmpTrapSender::NetSnmpTrapSender(std::chrono::milliseconds answerWait) {
  InitialiseLibrary();
  m_worker = std::make_unique<Worker>(answerWait);
}

NetSnmpTrapSender::~NetSnmpTrapSender() = default;

TrapSendStatus NetSnmpTrapSender::Send(const TrapTarget& target, const TrapContent& content,
                                       std::string& error) {
  return m_worker->Send(target, content, error);
}

}  // namespace qv
