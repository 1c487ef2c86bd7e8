// The mirror a release root's packages come from: DEBIAN_MIRROR where it is
// set, else the Debian archive the machine's own apt sources list (one-line
// and deb822 files, in apt's order, past the security archive, other
// vendors' archives, source-only and disabled entries), else none, which
// leaves the choice to debootstrap.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "support/TempDir.h"

namespace mirava {
namespace {

struct Case {
  const char* what;
  // Files under the apt folder ("sources.list", "sources.list.d/NAME").
  std::map<std::string, std::string> files;
  const char* debianMirror;  // DEBIAN_MIRROR, or null for unset
  std::string mirror;        // what the script takes; empty: debootstrap's own
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.what; }

const std::string kSecurity = "deb http://security.debian.org/debian-security bookworm-security main\n";

const Case kCases[] = {
    {"a one-line sources.list",
     {{"sources.list", "# deb cdrom:[Debian GNU/Linux 12 _Bookworm_]/ bookworm main\n" + kSecurity +
                           "deb-src http://ftp.fr.debian.org/debian/ bookworm main\n"
                           "deb http://ftp.fr.debian.org/debian/ bookworm main non-free-firmware\n"}},
     nullptr, "http://ftp.fr.debian.org/debian"},
    {"a deb822 file, as Debian 13 installs it",
     {{"sources.list.d/debian.sources",
       "Types: deb\n# http://snapshot.debian.org/archive/debian/20250520T000000Z\nURIs: http://mirror.example.net/debian/\n"
       "Suites: trixie trixie-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
       "Types: deb\nURIs: http://mirror.example.net/debian-security/\nSuites: trixie-security\nComponents: main\n"}},
     nullptr, "http://mirror.example.net/debian"},
    {"other vendors' archives first, options, a cache, a source-only stanza",
     {{"sources.list", kSecurity},
      {"sources.list.d/brave.list", "deb [arch=amd64 signed-by=/k.gpg] https://apt.example.com/ stable main\n"},
      {"sources.list.d/docker.list", "deb [ arch=amd64 ] https://download.example.com/linux/debian bookworm stable\n"},
      {"sources.list.d/local.sources",
       "Types: deb-src\nURIs: http://src.example.org/debian\nSuites: bookworm\nComponents: main\n\n"
       "Types: deb\nURIs: http://cache.lan:3142/deb.debian.org/debian\nSuites: bookworm\nComponents: contrib\n main\n"}},
     nullptr, "http://cache.lan:3142/deb.debian.org/debian"},
    {"a disabled stanza and files apt does not read",
     {{"sources.list.d/a.sources",
       "Enabled: no\nTypes: deb\nURIs: http://off.example.org/debian\nSuites: bookworm\nComponents: main\n"},
      {"sources.list.d/b.list.disabled", "deb http://disabled.example.org/debian bookworm main\n"},
      {"sources.list.d/c.list", "deb file:/srv/mirror/debian bookworm main\n"}},
     nullptr, "file:/srv/mirror/debian"},
    {"no Debian archive at all", {{"sources.list.d/vendor.list", "deb https://deb.example.com/node nodistro main\n"}},
     nullptr, ""},
    {"no sources", {}, nullptr, ""},
    {"DEBIAN_MIRROR first", {{"sources.list", "deb http://ftp.fr.debian.org/debian/ bookworm main\n"}},
     "http://given.example.org/debian", "http://given.example.org/debian"},
};

class ReleaseRootMirror : public ::testing::TestWithParam<Case> {};

TEST_P(ReleaseRootMirror, ComesFromTheMachinesAptSources) {
  const Case& c = GetParam();
  test::TempDir apt;
  ::mkdir(apt.file("sources.list.d").c_str(), 0755);
  for (const auto& [name, text] : c.files) std::ofstream(apt.file(name)) << text;
  test::ScopedEnv given("DEBIAN_MIRROR", c.debianMirror);
  const std::string command =
      std::string(std::getenv("MIRAVA_SOURCE_DIR")) + "/scripts/release-root mirror " + apt.path() + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_TRUE(out);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out)) said += buffer;
  const int status = ::pclose(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_EQ(said, c.mirror.empty() ? "" : c.mirror + "\n");
}

INSTANTIATE_TEST_SUITE_P(Sources, ReleaseRootMirror, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace mirava
