// Bus addresses as libdbus takes them from the environment: the endpoints
// this program can ask itself, in order, with %-escapes undone; transports
// only libdbus reaches are noted; anything malformed gives nothing.

#include "platform/BusAddress.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace mirava {

// gtest finds this by argument-dependent lookup when it prints the endpoints of a failed
// comparison, so it has to stay outside the unnamed namespace below, which that lookup does not
// search.
std::ostream& operator<<(std::ostream& out, const BusEndpoint& endpoint) {
  return out << static_cast<int>(endpoint.kind) << ":" << endpoint.name << ":" << endpoint.port;
}

namespace {

using Kind = BusEndpoint::Kind;

// An empty address means parse must refuse the text. Otherwise the flag beside the endpoints is
// true when the text also names a transport that only libdbus reaches.
struct Case {
  const char* text;
  std::optional<BusAddress> address;
};

// Without this gtest would show a failing parameter as raw bytes instead of its text.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << '"' << c.text << '"'; }

class BusAddressTest : public ::testing::TestWithParam<Case> {};

TEST_P(BusAddressTest, ReadsTheEndpointsItCanReach) {
  const auto parsed = BusAddress::parse(GetParam().text);
  // Compares presence first and stops on a mismatch, so past the return below both optionals hold
  // a value and may be dereferenced.
  ASSERT_EQ(parsed.has_value(), GetParam().address.has_value());
  if (!parsed) return;
  EXPECT_EQ(parsed->endpoints, GetParam().address->endpoints);
  EXPECT_EQ(parsed->others, GetParam().address->others);
}

// Separators are found before escapes are undone: in "/tmp/a%20b%2c" the %2c becomes a comma
// inside the path, while a plain comma starts the next key. A missing or an empty host both read
// as localhost, and a trailing semicolon adds no endpoint. One bad part refuses the whole text,
// such as an escape cut short or port 65536, one past what 16 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Addresses, BusAddressTest,
    ::testing::Values(
        Case{"unix:path=/run/user/1000/bus", BusAddress{{{Kind::path, "/run/user/1000/bus", 0}}, false}},
        Case{"unix:path=/tmp/dbus-x,guid=0123abcd", BusAddress{{{Kind::path, "/tmp/dbus-x", 0}}, false}},
        Case{"unix:abstract=/tmp/dbus-Qa1,guid=99", BusAddress{{{Kind::abstract, "/tmp/dbus-Qa1", 0}}, false}},
        Case{"unix:path=/tmp/a%20b%2c", BusAddress{{{Kind::path, "/tmp/a b,", 0}}, false}},
        Case{"tcp:host=127.0.0.1,port=4000", BusAddress{{{Kind::tcp, "127.0.0.1", 4000}}, false}},
        Case{"tcp:port=4000", BusAddress{{{Kind::tcp, "localhost", 4000}}, false}},
        Case{"tcp:host=,port=4000", BusAddress{{{Kind::tcp, "localhost", 4000}}, false}},
        Case{"autolaunch:;unix:path=/b;", BusAddress{{{Kind::path, "/b", 0}}, true}},
        Case{"unix:path=/a;unix:abstract=b", BusAddress{{{Kind::path, "/a", 0}, {Kind::abstract, "b", 0}}, false}},
        Case{"unixexec:path=/bin/true", BusAddress{{}, true}},
        Case{"unix:tmpdir=/tmp", BusAddress{{}, true}},
        Case{"", std::nullopt},
        Case{"no colon", std::nullopt},
        Case{":path=/x", std::nullopt},
        Case{"unix:path", std::nullopt},
        Case{"unix:=x", std::nullopt},
        Case{"unix:path=/x%2", std::nullopt},
        Case{"unix:path=/x%zz", std::nullopt},
        Case{"tcp:host=h,port=65536", std::nullopt},
        Case{"tcp:host=h,port=-1", std::nullopt},
        Case{"tcp:host=h,port=12x", std::nullopt}));

// The text is well formed but maxBytes + 11 long, so only its length can refuse it.
TEST(BusAddressTest, ALongerTextThanAnyAddressGivesNothing) {
  EXPECT_FALSE(BusAddress::parse("unix:path=/" + std::string(BusAddress::maxBytes, 'a')));
}

// The session's address is the environment's, else the user's bus socket;
// the system's the environment's, else the well-known socket.
TEST(BusAddressTest, TheDefaultAddressesAreLibdbusOwn) {
  std::map<std::string, std::string> environment;
  // Stands in for the process environment and gives an empty string for an unset name. It captures
  // the map by reference, so each assignment below is seen by the next call.
  auto variable = [&](const char* name) {
    auto it = environment.find(name);
    return it == environment.end() ? std::string{} : it->second;
  };
  EXPECT_EQ(BusAddress::session(variable), "");
  EXPECT_EQ(BusAddress::system(variable), "unix:path=/var/run/dbus/system_bus_socket");
  // A runtime directory without a bus socket in it must not produce an address, so the session's
  // stays empty.
  environment["XDG_RUNTIME_DIR"] = "/nonexistent-runtime";
  EXPECT_EQ(BusAddress::session(variable), "");
  // The two values differ, so reading the wrong variable for either bus would show.
  environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/x";
  environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/y";
  EXPECT_EQ(BusAddress::session(variable), "unix:path=/x");
  EXPECT_EQ(BusAddress::system(variable), "unix:path=/y");
}

}  // namespace
}  // namespace mirava
