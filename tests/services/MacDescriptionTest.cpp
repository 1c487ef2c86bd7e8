#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "services/MacDescription.h"
#include "support/TempDir.h"

namespace mirava {
namespace {

using MacReportProtocol::Screen;

const char* cpuinfo =
    "processor\t: 0\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 2\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\nphysical id\t: 0\ncore id\t\t: 1\n\n";

// A fake system tree and fixed facts; each test removes or changes what it needs.
struct FakeSystem {
  FakeSystem() {
    write("etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    write("proc/cpuinfo", cpuinfo);
    write("sys/class/dmi/id/product_name", "OptiPlex 7090\n");
    sources.root = dir.path();
    sources.hostName = [] { return std::optional<std::string>("studio"); };
    sources.machine = [] { return std::optional<std::string>("x86_64"); };
    sources.kernelRelease = [] { return std::optional<std::string>("6.1.0-18-amd64"); };
    sources.onlineProcessors = [] { return std::optional<std::int64_t>(16); };
    sources.memoryBytes = [] { return std::optional<std::uint64_t>(34359738368ULL); };
    sources.screens = [] { return std::vector<Screen>{{3840, 2160, 2.0}}; };
    sources.appVersion = "0.1.0";
    sources.appBuild = "7";
  }
  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(path)).parent_path());
    std::ofstream(dir.file(path), std::ios::binary) << text;
  }
  void remove(const std::string& path) { std::filesystem::remove(dir.file(path)); }

  test::TempDir dir;
  SystemSources sources;
};

class MacDescriptionTest : public ::testing::Test, public FakeSystem {};

TEST_F(MacDescriptionTest, DescribesTheMachineFromItsFiles) {
  auto mac = describeMac(sources);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->hardwareUUID, appSpecificUUID("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_EQ(mac->hardwareUUID.find("3D1219C7"), std::string::npos) << "the machine id itself never shows";
  EXPECT_TRUE(MacReportProtocol::validUUID(mac->hardwareUUID));
  EXPECT_EQ(mac->name, "studio");
  EXPECT_EQ(mac->hardware.model, "OptiPlex 7090");
  EXPECT_EQ(mac->hardware.cpuModel, "AMD Ryzen 7 5800X 8-Core Processor");
  EXPECT_EQ(mac->hardware.architecture, "x86_64");
  EXPECT_EQ(mac->hardware.cpuCores, 2) << "two distinct cores, three logical processors";
  EXPECT_EQ(mac->hardware.memoryBytes, 34359738368ULL);
  EXPECT_EQ(mac->hardware.screens, (std::vector<Screen>{{3840, 2160, 2.0}}));
  EXPECT_EQ(mac->os, (MacReportProtocol::Software{"6.1.0", "Debian GNU/Linux 12 (bookworm)"}));
  EXPECT_EQ(mac->app, (MacReportProtocol::Software{"0.1.0", "7"}));
  EXPECT_TRUE(MacReportProtocol::requestBody({*mac, {1, MacReportProtocol::Permission::denied, MacReportProtocol::Connection::none,
                                  MacReportProtocol::Display::idle}, {}}))
      << "the description passes the report's rules";
}

TEST_F(MacDescriptionTest, FallbacksAndOptionalFacts) {
  remove("sys/class/dmi/id/product_name");
  write("proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
  write("proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 108.00\n\nprocessor\t: 1\n\nModel\t\t: Raspberry Pi 4 Model B\n");
  sources.machine = [] { return std::optional<std::string>("aarch64"); };
  sources.hostName = [] { return std::optional<std::string>(); };
  sources.screens = [] { return std::vector<Screen>{}; };
  sources.kernelRelease = [] { return std::optional<std::string>("6.6"); };
  auto mac = describeMac(sources);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->hardware.model, "Raspberry Pi 4 Model B Rev 1.4");
  EXPECT_EQ(mac->hardware.cpuModel, "Raspberry Pi 4 Model B");
  EXPECT_EQ(mac->hardware.architecture, "arm64");
  EXPECT_EQ(mac->hardware.cpuCores, 16) << "no core ids: the online processors";
  EXPECT_FALSE(mac->name);
  EXPECT_TRUE(mac->hardware.screens.empty());
  EXPECT_EQ(mac->os.version, "6.6.0");

  remove("proc/device-tree/model");
  EXPECT_EQ(describeMac(sources)->hardware.model, "Linux");
}

TEST_F(MacDescriptionTest, TextsOfTheSystemThatAreNotUtf8AreMadeValid) {
  write("sys/class/dmi/id/product_name", "Vendor\xFF Box\n");
  write("etc/os-release", "PRETTY_NAME=\"Linux \xC3(\"\n");
  auto mac = describeMac(sources);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->hardware.model, "Vendor\uFFFD Box");
  EXPECT_EQ(mac->os.build, "Linux \uFFFD(");
  EXPECT_NO_THROW((void)MacReportProtocol::requestBody({*mac, {1, MacReportProtocol::Permission::denied,
                                                               MacReportProtocol::Connection::none,
                                                               MacReportProtocol::Display::idle}, {}}));
}

TEST_F(MacDescriptionTest, AMissingRequiredFactGivesNoDescription) {
  struct {
    const char* name;
    std::function<void(FakeSystem&)> edit;
  } cases[] = {
      {"no machine id", [](FakeSystem& t) { t.remove("etc/machine-id"); }},
      {"machine id not hex", [](FakeSystem& t) { t.write("etc/machine-id", std::string(32, 'z')); }},
      {"no cpuinfo", [](FakeSystem& t) { t.remove("proc/cpuinfo"); }},
      {"no processor name", [](FakeSystem& t) { t.write("proc/cpuinfo", "processor\t: 0\n"); }},
      {"no os-release", [](FakeSystem& t) { t.remove("etc/os-release"); }},
      {"no memory", [](FakeSystem& t) { t.sources.memoryBytes = [] { return std::optional<std::uint64_t>(); }; }},
      {"no machine", [](FakeSystem& t) { t.sources.machine = [] { return std::optional<std::string>(); }; }},
      {"no app version", [](FakeSystem& t) { t.sources.appVersion.clear(); }},
  };
  for (const auto& c : cases) {
    FakeSystem fresh;
    c.edit(fresh);
    EXPECT_FALSE(describeMac(fresh.sources)) << c.name;
  }
}

TEST(AppSpecificUUID, IsStableVersion4AndNeedsAMachineID) {
  auto a = appSpecificUUID("3d1219c7c4c5404aaa1f6d2a48adfda4");
  auto b = appSpecificUUID("3D1219C7C4C5404AAA1F6D2A48ADFDA4");
  auto other = appSpecificUUID("3d1219c7c4c5404aaa1f6d2a48adfda5");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89AB").find((*a)[19]), std::string::npos);
  EXPECT_EQ(*a, "A46ED629-0C3D-4723-B067-54EAA1794BF9") << "HMAC-SHA256 as computed independently; must not change between versions";
  EXPECT_FALSE(appSpecificUUID(""));
  EXPECT_FALSE(appSpecificUUID(std::string(31, 'a')));
  EXPECT_FALSE(appSpecificUUID(std::string(32, 'g')));
}

}  // namespace
}  // namespace mirava
