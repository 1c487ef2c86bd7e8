// Owner marks of virtual displays: the text form and what it reads back, and
// which owners may still run.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>

#include "screens/DisplayOwner.h"

namespace mirava {
namespace {

const std::string kBoot = "0884119b-4ff1-442f-9adc-5c6c5f10a399";

struct ParseCase {
  std::string text;
  std::optional<DisplayOwner> owner;
  friend std::ostream& operator<<(std::ostream& out, const ParseCase& c) { return out << '"' << c.text << '"'; }
};

class DisplayOwnerParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DisplayOwnerParseTest, ReadsOnlyTheFormItWrites) {
  EXPECT_EQ(DisplayOwner::parse(GetParam().text), GetParam().owner);
  if (GetParam().owner) {
    EXPECT_EQ(GetParam().owner->text(), GetParam().text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Marks, DisplayOwnerParseTest,
    ::testing::Values(ParseCase{"4242:987654:" + kBoot + ":4026531836", DisplayOwner{4242, 987654, kBoot, 4026531836}},
                      // Marks written before the namespace was recorded.
                      ParseCase{"4242:987654:" + kBoot, DisplayOwner{4242, 987654, kBoot}},
                      ParseCase{"1:0:" + kBoot, DisplayOwner{1, 0, kBoot}},
                      ParseCase{"1:0:" + kBoot + ":", std::nullopt}, ParseCase{"1:0:" + kBoot + ":0", std::nullopt},
                      ParseCase{"1:0:" + kBoot + ":04026531836", std::nullopt},
                      ParseCase{"1:0:" + kBoot + ":4026531836:", std::nullopt},
                      ParseCase{"1:0:" + kBoot + "4026531836", std::nullopt},
                      ParseCase{"1:0:" + kBoot + ":99999999999999999999999", std::nullopt},
                      ParseCase{"", std::nullopt}, ParseCase{"4242", std::nullopt},
                      ParseCase{"4242:987654", std::nullopt}, ParseCase{"0:1:" + kBoot, std::nullopt},
                      ParseCase{"-5:1:" + kBoot, std::nullopt}, ParseCase{"+5:1:" + kBoot, std::nullopt},
                      ParseCase{"5:-1:" + kBoot, std::nullopt}, ParseCase{"05:1:" + kBoot, std::nullopt},
                      ParseCase{"5:087654:" + kBoot, std::nullopt}, ParseCase{"5: 1:" + kBoot, std::nullopt},
                      ParseCase{"99999999999999999999:1:" + kBoot, std::nullopt},
                      ParseCase{"5:1:" + kBoot + "\n", std::nullopt},
                      ParseCase{"5:1:0884119B-4FF1-442F-9ADC-5C6C5F10A399", std::nullopt},
                      ParseCase{"5:1:0884119b-4ff1-442f-9adc-5c6c5f10a39", std::nullopt},
                      ParseCase{"5:1:0884119b:4ff1-442f-9adc-5c6c5f10a399", std::nullopt},
                      ParseCase{std::string("5:1\0:", 5) + kBoot, std::nullopt}));

TEST(DisplayOwnerTest, OnlyAnOwnerThatSurelyEndedCountsAsGone) {
  const DisplayOwner& self = DisplayOwner::self();
  EXPECT_EQ(self.pid, getpid());
  EXPECT_EQ(DisplayOwner::parse(self.text()), self);
  EXPECT_TRUE(self.mayBeAlive());

  // The same pid with another start time is a later process.
  DisplayOwner reused = self;
  reused.startTime += 1;
  EXPECT_FALSE(reused.mayBeAlive());

  // A process that has ended and been reaped.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE((DisplayOwner{child, self.startTime, self.bootID}.mayBeAlive()));

  // A mark written before namespaces were recorded is read as of this one.
  EXPECT_FALSE((DisplayOwner{child, self.startTime, self.bootID, 0}.mayBeAlive()));

  // Another boot: a pid there says nothing about this machine's processes.
  DisplayOwner elsewhere = reused;
  elsewhere.bootID = kBoot == self.bootID ? "00000000-0000-4000-8000-000000000000" : kBoot;
  EXPECT_TRUE(elsewhere.mayBeAlive());

  // Nor does a pid of another PID namespace (a sandboxed copy on the same X server).
  ASSERT_NE(self.pidNamespace, 0u);
  EXPECT_TRUE((DisplayOwner{child, self.startTime, self.bootID, self.pidNamespace + 1}.mayBeAlive()));
}

}  // namespace
}  // namespace mirava
