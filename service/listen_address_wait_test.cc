/*
 * Drives WaitFor without real time: each pause advances the fake clock by the length asked for,
 * and the number of pauses decides when the awaited address joins the host. Pause counts and
 * printed lines are therefore exact.
 */
#include "service/listen_address_wait.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "console/config_store.h"
#include "testing/fake_clock.h"
#include "testing/memory_file_system.h"

namespace qv {
namespace {

constexpr uint32_t kAwaited = 0xC0000201;  // 192.0.2.1

// A settings store in memory, a host whose address 192.0.2.1 appears after
// a number of looks (never, with -1), and a pause that moves a fake clock.
class ListenAddressWaitTest : public ::testing::Test {
 protected:
  ListenAddressWaitTest() {
    m_store.SetFileName("/srv/qvrlbnsvr.conf");
    m_store.SetNoticeSink([](const std::string&) {});
  }

  ListenAddressWait MakeWait() {
    return ListenAddressWait(
        m_store,
        [this](uint32_t address) {
          return address == 0x7F000001 || (address == kAwaited && m_appearsAfter >= 0 &&
                                           m_pauses >= m_appearsAfter);
        },
        m_clock, m_out);
  }

  ListenAddressWait::Pause Pausing() {
    return [this](std::chrono::milliseconds length) {
      ++m_pauses;
      EXPECT_LE(length, ListenAddressWait::kLookInterval);
      m_clock.Advance(length);
      return true;
    };
  }

  MemoryFileSystem m_memory;
  ConfigStore m_store{m_memory};
  FakeClock m_clock;
  std::ostringstream m_out;
  int m_appearsAfter = -1;
  int m_pauses = 0;
};

TEST_F(ListenAddressWaitTest, OnlyAnIpv4AddressNotYetThisHostsIsWaitedFor) {
  struct Case {
    const char* value;  // null: no setting
    int appearsAfter;
    int pauses;
    const char* printed;
  };
  // The first four values return before any pause. An address that never appears costs 60,000 ms /
  // 250 ms = 240 pauses, and the padded one is printed without its spaces.
  const Case cases[] = {
      {nullptr, -1, 0, ""},
      {"0.0.0.0", -1, 0, ""},
      {"127.0.0.1", -1, 0, ""},
      {"not an address", -1, 0, ""},
      {" 192.0.2.1 ", 3, 3,
       "Listen address 192.0.2.1 of /root is not an address of this host yet; waiting up to 60 "
       "s for it\nListen address 192.0.2.1 of /root is there\n"},
      {"192.0.2.1", -1, 240,
       "Listen address 192.0.2.1 of /root is not an address of this host yet; waiting up to 60 "
       "s for it\nListen address 192.0.2.1 of /root did not appear within 60 s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    m_store.SetString("/root", "listenaddress", c.value ? c.value : "");
    m_appearsAfter = c.appearsAfter;
    m_pauses = 0;
    m_out.str("");
    // A new wait for each case, since a used one keeps its deadline.
    ListenAddressWait wait = MakeWait();
    EXPECT_TRUE(wait.WaitFor("/root", Pausing()));
    EXPECT_EQ(m_pauses, c.pauses);
    EXPECT_EQ(m_out.str(), c.printed);
  }
}

// The limit is one for the whole start: once it has passed, a second
// address is not waited for (its fallback line follows as always).
TEST_F(ListenAddressWaitTest, TheLimitIsSharedByEveryAddressOfAStart) {
  // Both paths name the same absent address, so the first wait uses up the whole limit and the
  // second must return without a pause or a line.
  m_store.SetString("/root", "listenaddress", "192.0.2.1");
  m_store.SetString("/root/controller0", "listenaddress", "192.0.2.1");
  ListenAddressWait wait = MakeWait();
  EXPECT_TRUE(wait.WaitFor("/root", Pausing()));
  m_out.str("");
  m_pauses = 0;
  EXPECT_TRUE(wait.WaitFor("/root/controller0", Pausing()));
  EXPECT_EQ(m_pauses, 0);
  EXPECT_EQ(m_out.str(), "");
}

// The pause refuses at once, and WaitFor passes that on as false although the deadline is still
// ahead.
TEST_F(ListenAddressWaitTest, AStopEndsTheWait) {
  m_store.SetString("/root", "listenaddress", "192.0.2.1");
  ListenAddressWait wait = MakeWait();
  EXPECT_FALSE(wait.WaitFor("/root", [](std::chrono::milliseconds) { return false; }));
}

}  // namespace
}  // namespace qv
