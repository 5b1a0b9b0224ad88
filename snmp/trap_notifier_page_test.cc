// The SNMP page and the running notifier together: destinations changed on
// the page from several threads while events are sent.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/config_store.h"
#include "console/snmp_page.h"
#include "snmp/trap_notifier.h"
#include "testing/memory_file_system.h"

namespace qv {
namespace {

class CollectingSender : public TrapSender {
 public:
  TrapSendStatus Send(const TrapTarget& target, const TrapContent& content,
                      std::string&) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_sent.push_back({target, content.text});
    return TrapSendStatus::kSent;
  }
  std::vector<std::pair<TrapTarget, std::string>> Sent() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_sent;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<TrapTarget, std::string>> m_sent;
};

HttpRequest SetRequest(int index, const std::string& address, int port) {
  HttpRequest request;
  request.m_params = {{"func", "SetSnmp"},
                      {"trap_port_" + std::to_string(index), std::to_string(port)},
                      {"trap_client_" + std::to_string(index), address},
                      {"check_error", ""}};
  return request;
}

std::string ValidAddress(int index, int round) {
  return "127.0." + std::to_string(index) + "." + std::to_string(round % 200 + 1);
}

TEST(TrapNotifierPageTest, TrapsSentWhileThePageChangesDestinationsGoOnlyToValidOnes) {
  // The settings file in memory: the store saves it at every change.
  MemoryFileSystem files;
  ConfigStore store{files};
  store.SetFileName("/prog/qvrlbnsvr.conf");
  store.SetNoticeSink([](const std::string&) {});
  CollectingSender sender;
  std::ostringstream out;
  TrapNotifier notifier(store, sender, out);
  SnmpPage page(store, notifier, [] { return std::string("srv01"); });

  constexpr int kRounds = 40;
  std::atomic<bool> changing{true};
  std::vector<std::thread> pages;
  for (int index = 1; index <= 3; ++index) {
    pages.emplace_back([&page, index] {
      for (int round = 0; round < kRounds; ++round) {
        // A valid destination, one the notifier refuses, a removed one.
        page.BuildSnmpPage(SetRequest(index, ValidAddress(index, round), 1000 + round));
        page.BuildSnmpPage(SetRequest(index, "300.1.1.1", 9));
        page.BuildSnmpPage(SetRequest(index, "1.2.3.4junk", 9));
      }
      page.BuildSnmpPage(SetRequest(index, ValidAddress(index, kRounds), 2000 + index));
    });
  }
  std::thread events([&notifier, &changing] {
    while (changing.load()) notifier.SendTrap('E', "event");
  });
  for (std::thread& thread : pages) thread.join();
  changing = false;
  events.join();

  // Every trap went to an address the page set as valid, on its port.
  for (const auto& [target, text] : sender.Sent()) {
    EXPECT_NE(target.port, 9) << target.address.ToText();
    const std::string address = target.address.ToText();
    EXPECT_EQ(address.rfind("127.0.", 0), 0u) << address;
  }
  // The last change of each destination is what the next trap uses.
  const size_t before = sender.Sent().size();
  EXPECT_EQ(notifier.SendTestTrap("last"), 3);
  const auto sent = sender.Sent();
  ASSERT_EQ(sent.size(), before + 3);
  for (int index = 1; index <= 3; ++index) {
    const TrapTarget& target = sent[before + static_cast<size_t>(index) - 1].first;
    EXPECT_EQ(target.address.ToText(), ValidAddress(index, kRounds));
    EXPECT_EQ(target.port, 2000 + index);
  }
  // And the store holds the same.
  std::unique_ptr<PageDocument> shown = page.ShowSnmpPage();
  const std::string text = shown->PrintedText();
  for (int index = 1; index <= 3; ++index) {
    EXPECT_NE(text.find("<ip>" + ValidAddress(index, kRounds) + "</ip>\n            <port>" +
                        std::to_string(2000 + index) + "</port>"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace qv
