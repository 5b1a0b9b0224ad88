#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/loggable.h"
#include "platform/scsi_port_backend.h"
#include "platform/scsi_request_header.h"

namespace qv {

// The one way to the RAID controllers: finds up to four of them behind the
// host's SCSI ports (a virtual device whose INQUIRY product text contains
// "RCM DEVICE") and exchanges data buffers with their management firmware
// through READ BUFFER / WRITE BUFFER pass-through requests.
//
// A controller that stops answering (a transfer fails for want of an
// answer: the transport broke or timed out, nothing answers at its address,
// the system or the adapter failed the request) is logged once, at level 2,
// with what was sent and why ("controller 0 (port 3, path 0, target 1) is not
// answering: WRITE BUFFER of 2048 bytes (buffer 2, instance 5) failed:
// emulator connection broken"); its later failures stay silent. The first
// transfer it answers again (done, or failed by a status of the controller's
// own) is logged once at level 0 ("controller 0 (port 3, path 0, target 1)
// answers again"). A failure the controller answers with itself is how its
// firmware refuses or ends a stream: the callers judge it, it is not logged.
// A probe that cannot reach a device because the system refused (the sg node
// could not be opened) is logged at level 1; targets where nothing answers
// are the probe's normal answer and are not.
//
// A rescan (while the service runs) adds the controllers found since, after
// those known, and marks those that no longer answer their INQUIRY as gone
// (a gone controller found again at its place is back). Indices never move:
// a controller keeps its index while the process lives.
//
// Where a controller was found and what its INQUIRY data calls it (the
// standard identification fields, blanks and zero bytes at the end removed).
// Threading: a plain value.
struct ControllerIdentity {
  uint32_t port = 0;
  uint8_t pathId = 0;
  uint8_t targetId = 0;
  std::string vendor;    // bytes 8 to 15
  std::string product;   // bytes 16 to 31
  std::string revision;  // bytes 32 to 35
  bool operator==(const ControllerIdentity&) const = default;
};

// Threading: Instance() is safe from any thread (the first call enumerates).
// The table only grows: an entry is complete before the count that makes it
// visible is raised, and is never changed afterwards, so it is read without
// a lock; every Read and Write of every channel, and every INQUIRY of a
// rescan (one at a time), is serialised by one process-wide lock.
// Each controller's "not answering" mark is written only under that lock,
// together with its log line, and read without it (it is atomic), so that
// IsAnswering never waits for a transfer under way.
class ControllerChannel : public Loggable {
 public:
  static constexpr uint32_t kMaxControllers = 4;
  // Requests of this total size (data + 60-byte header) or more are refused,
  // so the 24-bit length of the command block never overflows.
  static constexpr uint32_t kMaxRequestSize = 0x1000000;
  static constexpr uint32_t kHeaderSize = 60;

  // Receives each product line the probe prints (without the line end).
  using ProbePrinter = std::function<void(const char* productText)>;

  // A controller's change between answering and not, as logged.
  struct AnsweringChange {
    uint32_t index = 0;
    bool answering = false;
    std::string cause;  // not answering: the transfer that failed and why
  };
  // Called under the channel lock, on the thread of the transfer that saw
  // the change: it must return at once and must not use the channel.
  using AnsweringListener = std::function<void(const AnsweringChange&)>;

  // The process-wide channel on the process's SCSI backend (the emulator when
  // QVRLBN_SCSI_EMULATOR is set, else Linux SCSI generic).
  static ControllerChannel* Instance();

  // A channel of its own on `backend` (tests). Nothing is probed until
  // Enumerate. `printer` defaults to printing "%s\n" on standard output.
  explicit ControllerChannel(std::unique_ptr<ScsiPortBackend> backend,
                             ProbePrinter printer = {});
  ~ControllerChannel() override;
  ControllerChannel(const ControllerChannel&) = delete;
  ControllerChannel& operator=(const ControllerChannel&) = delete;

  // Probes port 0, 1, ... until a port cannot be opened. Runs once.
  void Enumerate();
  // Probes one port; false only when the port cannot be opened.
  bool ProbePort(uint32_t portNumber);

  // What a rescan changed, by controller index.
  struct RescanResult {
    std::vector<uint32_t> found;  // new controllers, at the end of the table
    std::vector<uint32_t> gone;   // known ones that no longer answer
    std::vector<uint32_t> back;   // gone ones that answer again
  };
  // Looks again: each known controller with one INQUIRY at its place, then
  // every port without a controller, as Enumerate does. Each change is
  // logged (found and back at level 0, gone at level 1). A gone controller
  // is not answering, one back answers: the answering listener hears of
  // each once, whether a transfer or the rescan saw it first. One rescan at
  // a time; the channel lock is held for one INQUIRY at a time only.
  // `step` (may be empty) is called after each INQUIRY, on the rescanning
  // thread and without a lock held, so that a long rescan can show that it
  // moves (the service's watchdog).
  using RescanStep = std::function<void()>;
  RescanResult Rescan(const RescanStep& step = {});
  // False for a controller the last rescan found gone (or an index out of
  // range): it is not polled, and nothing new is sent its way.
  bool IsPresent(uint32_t index) const;

  uint32_t Count() const;
  uint8_t PathId(uint32_t index) const;
  uint8_t TargetId(uint32_t index) const;
  // Empty for an index out of range.
  ControllerIdentity Identity(uint32_t index) const;
  // False from a transfer of controller `index` that went unanswered until
  // one of its transfers is answered again; true for an index out of range.
  bool IsAnswering(uint32_t index) const;
  // Replaces the listener of answering changes (empty: none). Takes the
  // channel lock, so it never races a transfer's call of the old one.
  void SetAnsweringListener(AnsweringListener listener);

  // READ BUFFER into `dest` (exactly `length` bytes are copied on success).
  // Returns the bytes the device moved, or -1.
  int32_t Read(uint32_t index, uint32_t bufferId, uint32_t instanceId,
               uint8_t* dest, uint32_t length);
  // WRITE BUFFER of `length` bytes from `src`. Returns the bytes the device
  // took, -1 for a refused size or short memory, 0 when the request failed.
  int32_t Write(uint32_t index, uint32_t bufferId, uint32_t instanceId,
                const uint8_t* src, uint32_t length);

 private:
  struct Controller {
    std::unique_ptr<ScsiPort> m_port;
    uint32_t m_portNumber = 0;
    uint8_t m_pathId = 0;
    uint8_t m_targetId = 0;
    ControllerIdentity m_identity;
    // The request image of the controller's transfers, kept between them so
    // that a transfer allocates nothing; guarded by the channel lock.
    std::vector<uint8_t> m_request;
  };

  // The controller's request image sized for `length` data bytes (its
  // contents are left from before), or null when memory is short. Called
  // under the channel lock; a rare large request gets `spare` instead, so
  // the kept image stays small.
  std::vector<uint8_t>* RequestImage(uint32_t index, uint32_t length,
                                     std::vector<uint8_t>& spare);
  // Sends a READ/WRITE BUFFER image (under the channel lock, held by the
  // caller); logs the controller's change between answering and not.
  bool Transfer(uint32_t index, std::vector<uint8_t>& request);
  void ReportTransfer(uint32_t index, const ScsiRequestHeader& sent,
                      const PassThroughResult& result);
  void ReportProbe(uint32_t portNumber, uint8_t pathId, uint8_t targetId,
                   const PassThroughResult& result) const;
  // Probes an opened port; when a controller answers, adds it (at most
  // kMaxControllers) and gives its index. `printAll`: every device's product
  // line goes to the printer (Enumerate), else only a new controller's.
  std::optional<uint32_t> ProbeOpened(std::unique_ptr<ScsiPort> port, uint32_t portNumber,
                                      bool printAll, const RescanStep& step = {});
  // Why the known controller `index` does not answer an INQUIRY as a
  // controller; empty when it does.
  std::string GoneCause(uint32_t index);
  // Tells the listener that a rescan found `index` gone (with `cause`) or
  // back, unless its transfers have told it so already.
  void ReportPresence(uint32_t index, bool there, const std::string& cause);
  bool PortHasController(uint32_t portNumber) const;
  static int32_t TransferredCount(const std::vector<uint8_t>& request, uint32_t length);

  std::unique_ptr<ScsiPortBackend> m_backend;
  ProbePrinter m_printer;
  bool m_enumerated = false;
  // Entries below m_count are complete and never change; the next one is
  // filled (under the channel lock, by Enumerate or a rescan) before
  // m_count is raised past it.
  std::array<Controller, kMaxControllers> m_controllers;
  std::atomic<uint32_t> m_count{0};
  std::mutex m_rescanMutex;  // one rescan at a time; taken before the channel lock
  // By controller index; written under the channel lock, read without it.
  std::array<std::atomic<bool>, kMaxControllers> m_notAnswering{};
  // By controller index; written by a rescan, read without a lock.
  std::array<std::atomic<bool>, kMaxControllers> m_gone{};
  AnsweringListener m_answeringListener;  // guarded by the channel lock
};

// 0 when `pattern` occurs in the zero-terminated `text` (byte for byte,
// case-sensitive), else -1; -1 also for a null pointer or an empty text.
int FindText(const char* text, const char* pattern);

}  // namespace qv
